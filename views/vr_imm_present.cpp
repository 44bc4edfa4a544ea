/*
 * Shows each stereo frame by publishing it to a mailbox, taking it back at once and reading the
 * copied pixels through mapped host memory. One static record holds the mailbox, the device and
 * the buffers, and a present starts the mailbox itself when none exists. The order inside a
 * present is fixed: buffers large enough, publish, take, wait, read, release. The pixels belong to
 * the slot until the release, so captures, the gun test and the window hand-off come before it.
 * Stopping destroys the mailbox before the buffers it copies into.
 */
#include "views/vr_imm_present.h"

#include <cstdio>
#include <cstring>

#include "guest/marlune_profile.h"
#include "views/vr_imm_flip.h"
#include "views/vr_mailbox.h"
#include "views/vr_view_desktop.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_present.h"
#include "vulkan/vk_runtime.h"
#include "vulkan/vk_target.h"

namespace {

constexpr float CULL_HALF_ANGLE = 1.2217305f;  // 70 degrees

// The mailbox, its device and its four host-visible shared buffers, each
// mapped whole for as long as it lives.
struct test_mailbox {
    // Null means not started; start, present and stop all decide by this pointer.
    ml_vk_gpu_mailbox *box;
    VkPhysicalDevice physical;
    VkDevice device;
    VkBuffer buffers[4];
    VkDeviceMemory memory[4];
    uint8_t *mapped[4];
    // Bytes in each of the four buffers; 0 while there are none, so the first frame with a nonzero
    // need makes them.
    uint64_t size;
    // 1 only when all four memories are host-coherent; otherwise a read must invalidate the
    // mapping first.
    uint32_t coherent;
};
test_mailbox s_test;

// Each handle is tested on its own, so this also clears up a set that was only partly made. The
// entries are nulled afterwards, and the zero size makes the next fit build new buffers.
void free_buffers(void)
{
    if (!s_test.device)
        return;
    const ml_vk_fn *vk = ml_vk_fn_of(s_test.device);
    for (int i = 0; i < 4; ++i) {
        if (s_test.mapped[i])
            vk->UnmapMemory(s_test.device, s_test.memory[i]);
        if (s_test.buffers[i])
            vk->DestroyBuffer(s_test.device, s_test.buffers[i], nullptr);
        if (s_test.memory[i])
            vk->FreeMemory(s_test.device, s_test.memory[i], nullptr);
        s_test.mapped[i] = nullptr;
        s_test.buffers[i] = VK_NULL_HANDLE;
        s_test.memory[i] = VK_NULL_HANDLE;
    }
    s_test.size = 0;
}

// Four buffers of at least `size` bytes, given to the mailbox. Called
// between frames only (every frame is released before its present returns,
// so no slot reads the old buffers).
int fit_buffers(uint64_t size)
{
    // Buffers only grow: after a frame needing 8 MiB, one needing 6 MiB keeps the 8 MiB set.
    if (s_test.size >= size)
        return ML_VK_OK;
    // The mailbox gives up the old handles before they are destroyed, so it never holds a dead
    // buffer.
    ml_vk_gpu_mailbox_set_buffers(s_test.box, nullptr, 0);
    free_buffers();
    const ml_vk_fn *vk = ml_vk_fn_of(s_test.device);
    uint32_t coherent = 1;
    for (int i = 0; i < 4; ++i) {
        VkMemoryPropertyFlags flags = 0;
        // Of the two property sets, host-visible is in both and coherent only in the first; the
        // flags that come back tell which kind of memory was obtained.
        VkResult r = ml_vk_buffer_create(s_test.physical, s_test.device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, &s_test.buffers[i], &s_test.memory[i],
                                         &flags, nullptr);
        void *p = nullptr;
        if (r == VK_SUCCESS)
            r = vk->MapMemory(s_test.device, s_test.memory[i], 0, VK_WHOLE_SIZE, 0, &p);
        // A failure at buffer 2, for example, frees buffers 0 and 1 and whatever exists of 2. The
        // mailbox then has no buffers, the size is 0, and the next present tries again.
        if (r != VK_SUCCESS) {
            free_buffers();
            return (int)r;
        }
        s_test.mapped[i] = (uint8_t *)p;
        coherent &= (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) ? 1u : 0u;
    }
    s_test.size = size;
    s_test.coherent = coherent;
    ml_vk_gpu_mailbox_set_buffers(s_test.box, s_test.buffers, size);
    return ML_VK_OK;
}

// The bytes a frame's targets take in a slot's buffer.
uint64_t bytes_needed(const ml_vk_immersive_frame *frame, ml_vk_target *hud, ml_vk_target *lens)
{
    uint32_t hw = 0, hh = 0, lw = 0, lh = 0;
    if (hud)
        ml_vk_target_size(hud, &hw, &hh);
    // A lens target can exist without a fresh picture in this frame; its size then stays 0 x 0 and
    // adds no bytes.
    if (lens && frame->lens_present)
        ml_vk_target_size(lens, &lw, &lh);
    ml_vk_gpu_layout lay;
    const uint64_t lens_bytes = 4ull * lw * lh;
    ml_vk_gpu_layout_of(frame->eye_width, frame->eye_height, 4ull * hw * hh, lens_bytes, UINT64_MAX, &lay);
    // The need is the end of the last image: the lens when the layout holds one, else the HUD.
    // Without a HUD its length is 0, so the end is simply the HUD's offset.
    return lay.lens ? lay.lens_offset + lens_bytes : lay.hud_offset + 4ull * hw * hh;
}

// The taken frame's bytes as the host sees them once its copies are done.
const uint8_t *frame_bytes(const ml_vk_gpu_frame *f)
{
    // Call this only after the frame's wait: an invalidate makes finished device writes visible
    // and cannot wait for them. Using the whole range avoids having to align it to the device's
    // atom size.
    if (!s_test.coherent) {
        const VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, s_test.memory[f->slot], 0,
                                           VK_WHOLE_SIZE};
        ml_vk_fn_of(s_test.device)->InvalidateMappedMemoryRanges(s_test.device, 1, &range);
    }
    return s_test.mapped[f->slot];
}

// The captures of a captured frame, from the slot's buffer, and their line.
void capture(const ml_vk_gpu_frame *f, const uint8_t *bytes, ml_vk_target *hud)
{
    const ml_vk_immersive_frame &i = f->info;
    // The eyes start at offset 0 of the slot and form one image two eyes wide.
    ml_vk_dump_rgba("eyes", bytes, 2 * i.eye_width, i.eye_height);
    if (i.hud_present && hud) {
        uint32_t w = 0, h = 0;
        ml_vk_target_size(hud, &w, &h);
        ml_vk_dump_rgba("hud", bytes + f->hud_offset, w, h);
    }
    if (i.lens_present)
        ml_vk_dump_rgba("lens", bytes + i.lens_offset, i.lens_width, i.lens_height);
    fprintf(stderr,
            "[Vulkan] immersive test frame %llu: eyes %ux%u, HUD %s, lens %s (%ux%u at %llu), shot meets the scene "
            "%s %.4f\n",
            (unsigned long long)ml_vk_runtime()->frame, i.eye_width, i.eye_height, i.hud_present ? "yes" : "no",
            i.lens_present ? "fresh" : "0", i.lens_width, i.lens_height, (unsigned long long)i.lens_offset,
            i.shot_distance > 0 ? "at" : "nowhere", (double)i.shot_distance);
}

// The desktop gun test's view of a frame that carries a view.
void desktop_frame(const ml_vk_immersive_frame &i)
{
    // Starts zeroed, so fields not set below reach the gun test as 0. The size passed on is the
    // frame's own width and height, not the eye size that the projection does not refer to.
    zel_vr_frame f = {};
    f.valid = 1;
    f.view = i.view;
    f.projection[0] = i.focal_x;
    f.projection[1] = i.focal_y;
    f.projection[2] = i.centre_x;
    f.projection[3] = i.centre_y;
    f.depth_factor = i.depth_factor;
    f.projection_known = i.projection_known;
    f.width = (int32_t)i.width;
    f.height = (int32_t)i.height;
    f.hit_distance = i.shot_distance;
    zel_vr_desktop_frame(&f);
}

} // namespace

int ml_vk_immersive_test_view(uint64_t, zel_vr_view *view)
{
    const int on = zel_vr_view_latch(view);
    const game_profile *p = marlune_profile();
    // The hook runs on every call, also while the view is off, so the 0 takes back the wide angle
    // after the head is switched off.
    if (p && p->vr_cull_hook)
        p->vr_cull_hook(on ? CULL_HALF_ANGLE : 0.0f);
    return on;
}

int ml_vk_immersive_test_start(VkPhysicalDevice physical, VkDevice device)
{
    if (!physical || !device)
        return ML_VK_BAD;
    // A repeated start for the same device succeeds and changes nothing; another device is refused
    // until a stop has cleared the record.
    if (s_test.box)
        return s_test.device == device ? ML_VK_OK : ML_VK_BAD;
    const int e = ml_vk_gpu_mailbox_create(&s_test.box);
    if (e != 0)
        return e;
    // The window reads the eyes from host memory: they are copied, never lent.
    ml_vk_gpu_mailbox_copy_eyes(s_test.box);
    // The handles are stored only once the mailbox exists, so a failed create leaves the record
    // without a device.
    s_test.physical = physical;
    s_test.device = device;
    return ML_VK_OK;
}

void ml_vk_immersive_test_stop(void)
{
    if (!s_test.box)
        return;
    // When the mailbox refuses, the record stays whole: freeing the buffers here would pull memory
    // from under the frame that is still out.
    if (ml_vk_gpu_mailbox_destroy(s_test.box) != 0) {
        fprintf(stderr, "[Vulkan] immersive test mailbox: a frame is still out at shut-down; kept\n");
        return;
    }
    free_buffers();
    // Clearing the record lets a later start choose a different device.
    memset(&s_test, 0, sizeof s_test);
}

ml_vk_gpu_mailbox *ml_vk_immersive_test_mailbox(void) { return s_test.box; }

int ml_vk_immersive_test_present(uint64_t, const nv2a_surface_desc *surface, ml_vk_target *eyes, ml_vk_target *hud,
                                 ml_vk_target *lens, const ml_vk_immersive_frame *frame)
{
    if (!surface || !eyes || !frame)
        return ML_VK_BAD;
    if (!s_test.box) {
        const int e = ml_vk_immersive_test_start(ml_vk_target_physical(eyes), ml_vk_target_device(eyes));
        if (e != ML_VK_OK)
            return e;
    }
    // Catches a mailbox started earlier for another device; its buffers could not receive copies
    // from this target.
    if (ml_vk_target_device(eyes) != s_test.device)
        return ML_VK_BAD;
    // Must come before the publish, which copies into these buffers.
    int e = fit_buffers(bytes_needed(frame, hud, lens));
    if (e != ML_VK_OK)
        return e;
    e = ml_vk_gpu_mailbox_publish_immersive(s_test.box, surface, eyes, hud, lens, frame);
    if (e != 0)
        return e;
    ml_vk_gpu_frame f;
    // Cleared first because the release below also runs when the take fails and the record was
    // perhaps never filled.
    memset(&f, 0, sizeof f);
    e = ml_vk_gpu_mailbox_take(s_test.box, &f);
    if (e == 0)
        e = (int)ml_vk_gpu_frame_wait(&f);
    if (e != 0) {
        ml_vk_gpu_frame_release(&f);
        return e;
    }
    const uint8_t *bytes = frame_bytes(&f);
    // From here the size comes from the taken frame. With eyes of 1024 x 1024 the picture is 2048
    // x 1024, 8192 bytes a row and 8 MiB in all.
    const uint32_t w = 2 * f.info.eye_width, h = f.info.eye_height;
    if (ml_vk_capture_due())
        capture(&f, bytes, hud);
    if (f.info.view.on)
        desktop_frame(f.info);
    const ml_vk_frame_info info = {surface->color_addr, w, h, w * 4, 4, 0, 0};
    e = ml_vk_present_pixels(&info, bytes, (uint64_t)w * h * 4, 0);
    // Released whatever the window answered, so a failed hand-off does not keep the slot; the
    // present's own result is still returned.
    ml_vk_gpu_frame_release(&f);
    return e;
}
