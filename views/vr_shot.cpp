/*
 * Measures how far along the aim line or the gun's ray the drawn scene is met, by copying boxes of
 * the eye target's depth into host memory and walking them on the CPU. The work is spread over
 * flips: ml_vk_shot_probe first collects finished copies, then submits a new one into a free slot,
 * so an answer arrives at a later call and belongs to an earlier frame. A slot's busy flag marks a
 * copy not yet collected, and result with result_frame carries the latest answer. Fences are
 * waited for when an eye target goes and at teardown, not while probing.
 */
#include "views/vr_shot.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_backend.h"
#include "vulkan/vk_batch.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_target.h"

namespace {

constexpr double DEGREES = 57.29578;
constexpr uint32_t FAILURE_LINES = 4;

// Waits for a probe's fence; a failure or a timeout is fatal.
void wait_or_die(const ml_vk_shot_state *p, VkFence fence, const char *what)
{
    const VkResult r = ml_vk_fn_of(p->device)->WaitForFences(p->device, 1, &fence, VK_TRUE, ML_VK_FENCE_WAIT_NS);
    if (r != VK_SUCCESS)
        ml_vk_backend_fatal((int)r, what);
}

// Returns at the first failure and undoes nothing; the caller then runs ml_vk_shot_free, which can
// take down a half-built state because calloc leaves the handles of slots not reached null.
int setup(ml_vk_shot_state *p, uint64_t size)
{
    const ml_vk_fn *vk = ml_vk_fn_of(p->device);
    p->buffer_size = size;
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                  VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, p->family};
    VkResult r = vk->CreateCommandPool(p->device, &pi, nullptr, &p->pool);
    if (r != VK_SUCCESS)
        return (int)r;
    p->slots = (ml_vk_shot_slot *)calloc(ML_VK_SHOT_SLOTS, sizeof *p->slots);
    if (!p->slots)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    for (uint32_t i = 0; i < ML_VK_SHOT_SLOTS; ++i) {
        ml_vk_shot_slot &s = p->slots[i];
        // Both sets of flags ask for coherent memory, since the mapping is not invalidated before
        // copied_depth reads it.
        const VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        r = ml_vk_buffer_create(p->physical, p->device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                coherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, coherent, &s.buffer, &s.memory,
                                nullptr, nullptr);
        if (r == VK_SUCCESS)
            r = vk->MapMemory(p->device, s.memory, 0, VK_WHOLE_SIZE, 0, &s.mapped);
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, p->pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        if (r == VK_SUCCESS)
            r = vk->AllocateCommandBuffers(p->device, &ai, &s.cb);
        VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        if (r == VK_SUCCESS)
            r = vk->CreateFence(p->device, &fi, nullptr, &s.fence);
        if (r != VK_SUCCESS)
            return (int)r;
    }
    const char *log = getenv("MARLUNE_VULKAN_SHOT_LOG");
    p->log = log ? (int32_t)strtol(log, nullptr, 10) : 0;
    const char *both = getenv("MARLUNE_VULKAN_SHOT_BOTH");
    p->both = both && strtol(both, nullptr, 10) > 0;
    return 0;
}

// Prints the first four failures of a counter and then falls silent, so a probe that fails at each
// flip cannot flood the log. Aim and ray probes are counted apart.
void failed(uint32_t *count, const char *kind, uint64_t frame, int r)
{
    if ((*count)++ < FAILURE_LINES)
        fprintf(stderr, "[immersive] the %s, frame %llu: VkResult %d\n", kind, (unsigned long long)frame, r);
}

// Answers at once, without a copy: 0 stands for nothing met, dated with the current frame.
void out_of_view(ml_vk_shot_state *p, uint64_t frame)
{
    p->result = 0.0f;
    p->result_frame = frame;
}

// Turns the aim angles into a line on the first eye's picture and submits a copy of the depth box
// that goes with it. The line, box and step count stay in the slot, because collect() needs them
// to walk the depth later.
void aim_probe(ml_vk_shot_state *p, ml_vk_shot_slot &s, const ml_vk_shot_input *in)
{
    const float r = in->render_scale;
    // Written as a negated range so that a NaN scale is refused too.
    if (!(r > 0.0f && r <= 1.0f) || !in->eye_width || !in->eye_height)
        return;
    const float yaw = in->lens->yaw, pitch = in->lens->pitch;
    if (!std::isfinite(yaw) || !std::isfinite(pitch))
        return;
    ml_vk_shot_line line;
    ml_vk_shot_box box;
    uint32_t steps = 0;
    if (!ml_vk_shot_aim_line(in->view->view_proj[0], yaw, pitch, in->eye_width * r, in->eye_height * r, &line, &box,
                             &steps)) {
        out_of_view(p, in->frame);
        if (p->log)
            fprintf(stderr, "[immersive shot] frame %llu aim yaw %.3f pitch %.3f deg: out of the eye's view\n",
                    (unsigned long long)in->frame, yaw * DEGREES, pitch * DEGREES);
        return;
    }
    int32_t packed = 0;
    int res = (int)ml_vk_one_shot_begin(p->device, s.cb, s.fence);
    if (res == 0)
        res = ml_vk_target_record_depth_box(in->eyes, s.cb, s.buffer, 0, (uint32_t)box.x, (uint32_t)box.y, box.width,
                                            box.height, &packed);
    if (res == 0)
        res = (int)ml_vk_one_shot_submit(p->device, p->queue, s.cb, s.fence);
    if (res) {
        failed(&p->aim_failures, "shot's probe", in->frame, res);
        return;
    }
    // Set after the submit has succeeded; a failure before this leaves the slot free, with no
    // fence that someone would wait for in vain.
    s.busy = 1;
    s.kind = ML_VK_SHOT_AIM;
    s.eyes = 1;
    s.packed = packed == 1;
    s.frame = in->frame;
    s.target = in->eyes;
    s.aim_line = line;
    s.aim_box = box;
    s.aim_steps = steps;
    s.yaw = yaw;
    s.pitch = pitch;
    s.render_scale = r;
    s.eye_width = in->eye_width;
    s.eye_height = in->eye_height;
}

void ray_probe(ml_vk_shot_state *p, ml_vk_shot_slot &s, const ml_vk_shot_input *in)
{
    const float r = in->render_scale;
    const bool both = p->both && r == 1.0f;
    if ((!both && !(r > 0.0f && r <= 1.0f)) || !in->eye_width || !in->eye_height)
        return;
    const zel_vr_view *v = in->view;
    const float w = in->eye_width * r, h = in->eye_height * r;
    ml_vk_shot_eye eyes[2];
    if (!ml_vk_shot_ray_eye(v->view_proj[0], v->gun_origin, v->gun_direction, w, h, &eyes[0])) {
        out_of_view(p, in->frame);
        if (p->log)
            fprintf(stderr,
                    "[immersive shot] frame %llu ray from %.3f %.3f %.3f along %.4f %.4f %.4f: out of the eye's view\n",
                    (unsigned long long)in->frame, v->gun_origin[0], v->gun_origin[1], v->gun_origin[2],
                    v->gun_direction[0], v->gun_direction[1], v->gun_direction[2]);
        return;
    }
    // A ray outside the right eye's view is no failure: the probe goes ahead with the left eye
    // alone.
    const bool second = both && ml_vk_shot_ray_eye(v->view_proj[1], v->gun_origin, v->gun_direction, w, h, &eyes[1]);
    ml_vk_shot_copy_box list[2 * ML_VK_SHOT_MAX_SEGMENTS];
    const uint32_t n = ml_vk_shot_copy_list(&eyes[0], second ? &eyes[1] : nullptr, in->eye_width, list);
    ml_vk_depth_box boxes[2 * ML_VK_SHOT_MAX_SEGMENTS];
    for (uint32_t i = 0; i < n; ++i)
        boxes[i] = {list[i].offset, (uint32_t)list[i].x, (uint32_t)list[i].y, list[i].width, list[i].height};
    int32_t packed = 0;
    int res = (int)ml_vk_one_shot_begin(p->device, s.cb, s.fence);
    if (res == 0)
        res = ml_vk_target_record_depth_boxes(in->eyes, s.cb, s.buffer, boxes, n, &packed);
    if (res == 0)
        res = (int)ml_vk_one_shot_submit(p->device, p->queue, s.cb, s.fence);
    if (res) {
        failed(&p->ray_failures, "gun ray's probe", in->frame, res);
        return;
    }
    s.busy = 1;
    s.kind = ML_VK_SHOT_RAY;
    s.packed = packed == 1;
    s.eyes = second ? 2 : 1;
    s.frame = in->frame;
    s.target = in->eyes;
    s.render_scale = r;
    s.eye_width = in->eye_width;
    s.eye_height = in->eye_height;
    s.eye[0] = eyes[0];
    s.eye[1] = second ? eyes[1] : ml_vk_shot_eye{};
    // Copied because the log needs this probe's own ray and matrices at a later flip, when the
    // input describes another frame.
    memcpy(s.gun, v->gun_origin, sizeof v->gun_origin);
    memcpy(s.gun + 3, v->gun_direction, sizeof v->gun_direction);
    memcpy(s.matrices, v->view_proj, sizeof s.matrices);
}

const char *verdict(float d) { return d > 0.0f ? "hit at" : d < 0.0f ? "hidden by a picture" : "nothing met"; }

// The copied depth at an eye pixel, -1 outside the eye's boxes.
double copied_depth(const ml_vk_shot_slot &s, uint32_t e, double x, double y)
{
    if (e >= s.eyes)
        return -1.0;
    const ml_vk_shot_eye &eye = s.eye[e];
    // Uses floor because a plain cast would turn -0.5 into 0 and read the first column of a box
    // that starts there; floor gives -1, which is outside.
    const int32_t px = (int32_t)floor(x), py = (int32_t)floor(y);
    const uint8_t *base = (const uint8_t *)s.mapped + (size_t)e * ML_VK_SHOT_EYE1_OFFSET;
    for (uint32_t g = 0; g < eye.segments; ++g) {
        const ml_vk_shot_box &b = eye.boxes[g];
        if (px < b.x || py < b.y || px >= b.x + (int32_t)b.width || py >= b.y + (int32_t)b.height)
            continue;
        uint32_t word;
        // Boxes lie ML_VK_SHOT_BOX_BYTES apart, with their rows tightly packed. Pixel 12,7 in a
        // box 8 wide at 10,5 is (2 * 8 + 2) * 4 = 72 bytes into that box.
        memcpy(&word, base + (size_t)g * ML_VK_SHOT_BOX_BYTES + ((size_t)(py - b.y) * b.width + (px - b.x)) * 4, 4);
        if (s.packed)
            return (double)(word & 0xFFFFFFu) / 16777215.0;
        float f;
        memcpy(&f, &word, 4);
        return f;
    }
    return -1.0;
}

// The hit point as each eye sees it: " left eye texel x,y depth d, the eye's there z".
void eye_texel(char *out, size_t size, const ml_vk_shot_slot &s, uint32_t e, float distance)
{
    out[0] = 0;
    double len = 0;
    for (int i = 0; i < 3; ++i)
        len += (double)s.gun[3 + i] * s.gun[3 + i];
    len = sqrt(len);
    if (!(len > 0))
        return;
    double p[3], c[4];
    // Dividing by the length makes the distance independent of how long the direction is: along
    // 0,0,2 a distance of 3 gives a point 3 away, not 6.
    for (int i = 0; i < 3; ++i)
        p[i] = s.gun[i] + distance * s.gun[3 + i] / len;
    const float *m = s.matrices[e];
    for (int k = 0; k < 4; ++k)
        c[k] = m[k] * p[0] + m[4 + k] * p[1] + m[8 + k] * p[2] + m[12 + k];
    // A point level with or behind the eye has no place in the picture, so the text stays empty.
    if (!(c[3] > 0))
        return;
    const double w = s.eye_width * (double)s.render_scale, h = s.eye_height * (double)s.render_scale;
    const double x = (c[0] / c[3] + 1) * w / 2, y = (1 - c[1] / c[3]) * h / 2;
    // The right eye's picture ends at the right edge of the side-by-side image: with an eye width
    // of 2000 and a scale of 0.5 it is 1000 wide and starts at 1.5 * 2000 = 3000. copied_depth
    // gets x without this shift, as the boxes are in the eye's own pixels.
    const double shift = e == 1 ? (2.0 - s.render_scale) * s.eye_width : 0.0;
    snprintf(out, size, " %s eye texel %.1f,%.1f depth %.6f, the eye's there %.6f", e ? "right" : "left", x + shift, y,
             copied_depth(s, e, x, y), c[2] / c[3] * 0.5 + 0.5);
}

void log_probe(const ml_vk_shot_state *p, const ml_vk_shot_slot &s, const float d[2], uint64_t now)
{
    if (s.kind == ML_VK_SHOT_AIM) {
        const ml_vk_shot_line &l = s.aim_line;
        // s_near and s_far are reciprocals of depth, so a far end of 0 is printed as infinite.
        fprintf(stderr,
                "[immersive shot] frame %llu aim yaw %.3f pitch %.3f deg: box %ux%u at %d,%d, %u steps, eye depth "
                "%.3f..%.3f -> %s %.4f (at frame %llu)\n",
                (unsigned long long)s.frame, s.yaw * DEGREES, s.pitch * DEGREES, s.aim_box.width, s.aim_box.height,
                s.aim_box.x, s.aim_box.y, s.aim_steps, 1.0 / l.s_near, l.s_far > 0 ? 1.0 / l.s_far : INFINITY,
                d[0] > 0 ? "hit at" : "nothing met", d[0], (unsigned long long)now);
        return;
    }
    char left[160] = "", right[160] = "", second[96] = "";
    // The result has been updated before this runs, so for a negative answer the line prints
    // p->result, the value that now stands.
    const bool kept = d[0] < 0;
    if (s.eyes == 2)
        snprintf(second, sizeof second, "; right %u segments -> %s %.4f", s.eye[1].segments, verdict(d[1]), d[1]);
    if (d[0] > 0) {
        eye_texel(left, sizeof left, s, 0, d[0]);
        eye_texel(right, sizeof right, s, 1, d[0]);
    }
    fprintf(stderr,
            "[immersive shot] frame %llu ray from %.3f %.3f %.3f along %.4f %.4f %.4f: left %u segments %u steps -> "
            "%s %.4f%s;%s%s (at frame %llu)\n",
            (unsigned long long)s.frame, s.gun[0], s.gun[1], s.gun[2], s.gun[3], s.gun[4], s.gun[5],
            s.eye[0].segments, s.eye[0].steps, kept ? "hidden by a picture, kept" : verdict(d[0]),
            kept ? p->result : d[0], second, left, right, (unsigned long long)now);
}

// Collects the finished probes, oldest first, stopping at the first unfinished one.
void collect(ml_vk_shot_state *p, uint64_t now)
{
    // Taking the lowest frame number and stopping at an unfinished copy hands the answers over in
    // frame order, whichever slots they used. A fence status other than VK_SUCCESS, an error
    // included, ends the round.
    for (;;) {
        ml_vk_shot_slot *oldest = nullptr;
        for (uint32_t i = 0; i < ML_VK_SHOT_SLOTS; ++i)
            if (p->slots[i].busy && (!oldest || p->slots[i].frame < oldest->frame))
                oldest = &p->slots[i];
        if (!oldest || ml_vk_fn_of(p->device)->GetFenceStatus(p->device, oldest->fence) != VK_SUCCESS)
            return;
        ml_vk_shot_slot &s = *oldest;
        // The slot's data is still read below; that works because a new probe picks its slot after
        // collect() has returned.
        s.busy = 0;
        float d[2] = {0, 0};
        if (s.kind == ML_VK_SHOT_AIM) {
            d[0] = ml_vk_shot_walk_aim(&s.aim_line, s.aim_steps, &s.aim_box, s.mapped, (int)s.packed);
        } else {
            for (uint32_t e = 0; e < s.eyes; ++e)
                d[e] = ml_vk_shot_walk_ray(&s.eye[e], (const uint8_t *)s.mapped + (size_t)e * ML_VK_SHOT_EYE1_OFFSET,
                                           (int)s.packed);
        }
        // The first eye's answer alone goes into the result; d[1] reaches just the log.
        ml_vk_shot_result_update(&p->result, &p->result_frame, s.frame, s.kind == ML_VK_SHOT_RAY, d[0]);
        if (p->log)
            log_probe(p, s, d, now);
    }
}

} // namespace

// Creates no Vulkan object: the zeroed state makes the first flip that needs a probe run the
// setup.
void ml_vk_shot_init(ml_vk_shot_state *p, VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family)
{
    memset(p, 0, sizeof *p);
    p->physical = physical;
    p->device = device;
    p->queue = queue;
    p->family = family;
}

void ml_vk_shot_probe(ml_vk_shot_state *p, const ml_vk_shot_input *in)
{
    if (!p || !in || !in->view || p->state < 0)
        return;
    const bool aim = in->lens && in->lens->follow;
    const bool gun = in->view->gun_present != 0;
    if (p->state == 0) {
        if (!aim && !gun)
            return;
        // Set before the setup so that a failure stays at -1, and later calls return at the top
        // instead of trying again.
        p->state = -1;
        // The first kind of probe fixes the buffer size for good, which is why the ray branch
        // below checks it.
        const int r = setup(p, aim ? ML_VK_SHOT_AIM_BUFFER : ML_VK_SHOT_RAY_BUFFER);
        if (r) {
            fprintf(stderr, "[immersive] the shot's probe: VkResult %d -- the rifle's dot stays at the laser's end\n",
                    r);
            ml_vk_shot_free(p);
            return;
        }
        p->state = 1;
    }
    // Comes before the search for a slot, so that one just finished can be used again at once, and
    // before the test for eyes, so that answers still arrive at a flip without a target.
    collect(p, in->frame);
    ml_vk_shot_slot *free_slot = nullptr;
    for (uint32_t i = 0; i < ML_VK_SHOT_SLOTS && !free_slot; ++i)
        if (!p->slots[i].busy)
            free_slot = &p->slots[i];
    // With all slots in flight, this flip goes without a probe rather than wait.
    if (!free_slot || !in->eyes)
        return;
    if (aim)
        aim_probe(p, *free_slot, in);
    else if (gun && p->buffer_size >= ML_VK_SHOT_RAY_BUFFER)
        ray_probe(p, *free_slot, in);
}

// Waits but leaves the slot busy, so the next probe call still collects its answer. The stored
// target is compared and not dereferenced.
void ml_vk_shot_wait_target(ml_vk_shot_state *p, const ml_vk_target *target)
{
    if (!p || !p->slots)
        return;
    for (uint32_t i = 0; i < ML_VK_SHOT_SLOTS; ++i)
        if (p->slots[i].busy && p->slots[i].target == target)
            wait_or_die(p, p->slots[i].fence, "the shot's probe before an eye target goes");
}

// Vulkan forbids destroying objects that a submitted copy still uses, so a busy slot is waited for
// first. Freeing the memory also unmaps it, and destroying the pool frees its command buffers.
void ml_vk_shot_free(ml_vk_shot_state *p)
{
    if (!p || !p->device)
        return;
    const ml_vk_fn *vk = ml_vk_fn_of(p->device);
    if (p->slots) {
        for (uint32_t i = 0; i < ML_VK_SHOT_SLOTS; ++i) {
            ml_vk_shot_slot &s = p->slots[i];
            if (s.busy)
                wait_or_die(p, s.fence, "shot_free");
            if (s.fence)
                vk->DestroyFence(p->device, s.fence, nullptr);
            if (s.buffer)
                vk->DestroyBuffer(p->device, s.buffer, nullptr);
            if (s.memory)
                vk->FreeMemory(p->device, s.memory, nullptr);
        }
        free(p->slots);
        // Cleared, like the pool below, so a second call finds nothing to destroy.
        p->slots = nullptr;
    }
    if (p->pool)
        vk->DestroyCommandPool(p->device, p->pool, nullptr);
    p->pool = VK_NULL_HANDLE;
}
