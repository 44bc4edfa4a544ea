/*
 * Takes a finished frame from the back end to the screen and does the per-frame bookkeeping after
 * it. The RGBA and BGRA callbacks meet in ml_vk_present_pixels, which hands the frame either to a
 * host's present callback or, with no host configuration, through widening, interpolation and
 * channel swapping to the window. Both routes then reach capture, lens capture and
 * ml_vk_frame_completed, in that order, because the captures name their files by the frame counter
 * that the last step advances. File-level statics hold the previous frame, the kept buffers and
 * the one-time log flags, and ml_vk_present_reset clears them.
 */
#include "vulkan/vk_present.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "guest/host_time.h"
#include "guest/marlune_profile.h"
#include "host/display_settings.h"
#include "host/fb_present_sdl.h"
#include "kernel/kernel_timer.h"
#include "nv2a/nv2a_flip_hold.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_interp.h"
#include "vulkan/vk_pipeline_cache.h"
#include "vulkan/vk_runtime.h"
#include "vulkan/vk_target.h"

namespace {

// The picture size last given to the window.
uint32_t s_picture_w, s_picture_h;
// The lens capture's one-time lines.
uint32_t s_lens_found, s_lens_missing;
// Kept readback buffer for the lens surface, grown by ml_vk_capture_lens and released by
// ml_vk_present_reset.
uint8_t *s_lens;
uint64_t s_lens_capacity;
// The interval log: the previous completed frame's time and vertical-blank count.
uint64_t s_previous_ns;
uint32_t s_last_vblank;

// MAX_MADE sizes the made buffer and the group array and caps ml_vk_interp_frames, so these hold
// together only while all three use the same constant.
enum { PATH_MAX_BYTES = 4096, MAX_MADE = 3 };

// The 16:9 copy of a frame, grown and kept.
uint8_t *s_wide;
uint64_t s_wide_capacity;

const ml_vk_interp_ops k_gpu_interp = {ml_vk_interp_create, ml_vk_interp_make, ml_vk_interp_destroy};

// Interpolation: the interpolator, the previous real frame and the made
// frames, the size they were made for and the present counter.
struct interp_state {
    const ml_vk_interp_ops *ops;
    ml_vk_interp *interp;
    uint8_t *previous;
    uint8_t *made; // MAX_MADE frames
    // Doubles as the buffers' total byte count: 4 bytes a pixel for the previous frame plus 3 x 4
    // for the made ones gives 16. It compares pixel counts only, so 640 x 480 and 480 x 640 share
    // buffers, and previous_w and previous_h tell such frames apart.
    uint64_t sized_for; // pixels x 16 of the buffers' size
    uint32_t previous_w, previous_h;
    uint64_t previous_present; // 0: none stored
    // Counts the presents that reach interpolate, including those that make no frames. It numbers
    // the dump files and shows whether the stored frame is the one directly before the current
    // one.
    uint64_t presents;
    int off;    // VULKAN_INTERP: -1 unread, 0 on, 1 off
    int failed; // creation failed: never tried again
    // Frames made and the nanoseconds spent making them, both running totals, from which the log
    // line takes its average.
    uint64_t count, ns;
    int told;   // the first "made per flip" line was printed
};
// The values are positional, so a field added to or moved in interp_state must be matched here and
// in ml_vk_present_reset. The -1 is the off field, meaning that VULKAN_INTERP has not been read
// yet.
interp_state s_interp = {&k_gpu_interp, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0};

// A setting (its name and value) read as a whole decimal number; unset gives 0 with *given 0. A
// value that is no decimal number is reported once per setting and counts as
// unset.
uint64_t decimal_setting(const char *name, const char *v, int *given)
{
    *given = 0;
    if (!v)
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(v, &end, 10);
    // strtoull accepts a sign and stops quietly at the first foreign character, so both are tested
    // here: "12x" leaves end at the x and is refused, as are "-1", an empty string and a number
    // too large for the type (errno set).
    if (!*v || *v == '-' || *v == '+' || errno || *end) {
        static const char *reported[8];
        int seen = 0;
        // Entries fill from the front and are compared by pointer, not by text. That works because
        // each setting has one call site and so passes the same literal every time. A ninth name
        // would find no free entry and go unreported.
        for (const char *&r : reported) {
            if (r == name)
                seen = 1;
            if (!seen && !r) {
                r = name;
                fprintf(stderr, "[Vulkan] %s=\"%.64s\" is not a decimal number: ignored\n", name, v);
                break;
            }
        }
        return 0;
    }
    *given = 1;
    return n;
}

// Grows a kept buffer to bytes; 0 when it cannot.
int grow(uint8_t **buffer, uint64_t *capacity, uint64_t bytes)
{
    // Capacity never shrinks, so a smaller frame after a larger one costs no allocation.
    if (*capacity >= bytes)
        return 1;
    if (bytes > (uint64_t)SIZE_MAX)
        return 0;
    void *p = realloc(*buffer, (size_t)bytes);
    // A failed realloc leaves the old block alone, so the buffer and its capacity still agree and
    // stay usable for smaller frames.
    if (!p)
        return 0;
    *buffer = (uint8_t *)p;
    *capacity = bytes;
    return 1;
}

// Deletes the temporary file, prints why and answers -3.
int capture_failed(const char *tmp, const char *what)
{
    fprintf(stderr, "[Vulkan] capture %s: %s\n", tmp, what);
    remove(tmp);
    return ML_VK_BAD;
}

// The RGB bytes of n 4-byte pixels (the first three; r and b swapped for BGRA) into the capture buffer.
const uint8_t *rgb_of(const void *pixels, uint64_t n, int bgra)
{
    // The result lives in the runtime block's single capture buffer, so the next call overwrites
    // it. Callers write it out before converting another image.
    ml_vk_runtime_state *rt = ml_vk_runtime_block();
    if (!grow(&rt->capture, &rt->capture_capacity, n * 3))
        return nullptr;
    const uint8_t *src = (const uint8_t *)pixels;
    uint8_t *dst = rt->capture;
    const int r = bgra ? 2 : 0, b = bgra ? 0 : 2;
    for (uint64_t i = 0; i < n; i++, src += 4, dst += 3) {
        dst[0] = src[r];
        dst[1] = src[1];
        dst[2] = src[b];
    }
    return rt->capture;
}

// Writes a PPM file directly: 0, or -1 (no buffer) and -3 (a failed write) after a line.
int write_ppm(const char *path, const void *pixels, uint32_t width, uint32_t height, int bgra)
{
    const uint64_t n = (uint64_t)width * height;
    const uint8_t *rgb = rgb_of(pixels, n, bgra);
    if (!rgb) {
        fprintf(stderr, "[Vulkan] capture %s: %s\n", path, strerror(ENOMEM));
        return ML_VK_NO_MEMORY;
    }
    FILE *f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "[Vulkan] capture %s: %s\n", path, strerror(errno));
        return ML_VK_BAD;
    }
    const int head = fprintf(f, "P6\n%u %u\n255\n", width, height);
    const size_t wrote = n ? fwrite(rgb, 3, (size_t)n, f) : 0;
    // Output is buffered, so a full disk may show only when fclose flushes; its result counts as
    // much as the write counts. The file is closed first in every case, so no handle is left open.
    if (fclose(f) != 0 || head < 0 || wrote != (size_t)n) {
        fprintf(stderr, "[Vulkan] capture %s: short write\n", path);
        return ML_VK_BAD;
    }
    return ML_VK_OK;
}

// VULKAN_INTERP_DUMP: the previous, the first made and the current frame.
void dump_interpolation(const uint8_t *current, uint32_t width, uint32_t height, int bgra)
{
    const char *dir = ml_env("VULKAN_INTERP_DUMP");
    if (!dir || !*dir)
        return;
    // The order gives the file suffixes 0, 1 and 2. The previous buffer must still hold the older
    // frame, which is why interpolate calls this before its final memcpy.
    const uint8_t *frames[3] = {s_interp.previous, s_interp.made, current};
    for (int i = 0; i < 3; i++) {
        char path[PATH_MAX_BYTES];
        const int len = snprintf(path, sizeof path, "%s/interp-%06llu-%d.ppm", dir,
                                 (unsigned long long)s_interp.presents, i);
        if (len > 0 && len < PATH_MAX_BYTES)
            write_ppm(path, frames[i], width, height, bgra);
    }
}

// Whether frames are made at all for this present; makes the interpolator on first need.
uint32_t interpolation_wanted(void)
{
    if (s_interp.off < 0) {
        const char *v = ml_env("VULKAN_INTERP");
        s_interp.off = v && strcmp(v, "0") == 0;
    }
    // The display rate and swap interval are asked for at every present, so interpolation can
    // start or stop during a run. The checks below come before creation, so the interpolator is
    // not built until frames are really wanted.
    const uint32_t k = ml_vk_interp_frames(zel_fps_get(), nv2a_pb_exec_swap_interval());
    if (s_interp.off || k == 0 || s_interp.failed)
        return 0;
    if (!s_interp.interp) {
        const ml_vk_runtime_state *rt = ml_vk_runtime();
        const int r = s_interp.ops->create(rt->physical_device, rt->device, rt->queue, rt->queue_family,
                                           rt->pipeline_cache, &s_interp.interp);
        // A success code with no interpolator is treated as a failure too and reported as
        // ML_VK_BAD. The failed flag then stops further attempts, and so repeated log lines, until
        // the calls are replaced or the state is reset.
        if (r != 0 || !s_interp.interp) {
            fprintf(stderr, "[Vulkan] frame interpolation unavailable (VkResult=%d): real frames only\n",
                    r != 0 ? r : ML_VK_BAD);
            s_interp.interp = nullptr;
            s_interp.failed = 1;
            return 0;
        }
    }
    return k;
}

// Makes the frames between the previous real frame and this one into the
// made buffer; answers how many (0: only the real frame is shown).
uint32_t interpolate(const uint8_t *current, uint32_t width, uint32_t height, int bgra)
{
    const uint64_t present = ++s_interp.presents;
    const uint32_t k = interpolation_wanted();
    if (k == 0) {
        s_interp.previous_present = 0; // a skipped present forgets the previous frame
        return 0;
    }
    const uint64_t n = (uint64_t)width * height;
    // Both buffers are replaced together when the pixel count changes. The old frame goes with
    // them, so previous_present is cleared and this present only stores its frame. If either
    // allocation fails, both are dropped and sized_for becomes 0, which makes the next present try
    // again.
    if (s_interp.sized_for != n * 16) {
        free(s_interp.previous);
        free(s_interp.made);
        s_interp.previous = n * 4 <= SIZE_MAX ? (uint8_t *)malloc((size_t)(n * 4)) : nullptr;
        s_interp.made = n * 4 * MAX_MADE <= SIZE_MAX ? (uint8_t *)malloc((size_t)(n * 4 * MAX_MADE)) : nullptr;
        s_interp.previous_present = 0;
        if (!s_interp.previous || !s_interp.made) {
            free(s_interp.previous);
            free(s_interp.made);
            s_interp.previous = s_interp.made = nullptr;
            s_interp.sized_for = 0;
            return 0;
        }
        s_interp.sized_for = n * 16;
    }
    uint32_t made = 0;
    // Frames are made only between two directly consecutive presents of equal size. After a gap or
    // a size change the stored frame is no valid starting point, so this present is shown alone
    // and becomes the new one.
    if (s_interp.previous_present && s_interp.previous_present + 1 == present && s_interp.previous_w == width &&
        s_interp.previous_h == height) {
        const uint64_t start = xbox_HostNowNs();
        for (uint32_t c = 1; c <= k; c++) {
            // With k = 3 the times are 0.25, 0.5 and 0.75, and the results lie one after another,
            // n x 4 bytes apart, where ml_vk_present_pixels picks them up by index.
            const int r = s_interp.ops->make(s_interp.interp, s_interp.previous, current, width, height,
                                             (float)c / (float)(k + 1), s_interp.made + (c - 1) * n * 4);
            // A failure ends the loop but keeps the frames already made. The real frame is still
            // shown and stored, so the next present can try again.
            if (r != 0) {
                fprintf(stderr, "[Vulkan] frame interpolation failed (VkResult=%d)\n", r);
                break;
            }
            made++;
        }
        s_interp.ns += xbox_HostNowNs() - start;
        s_interp.count += made;
        if (made && !s_interp.told) {
            s_interp.told = 1;
            fprintf(stderr, "[Vulkan] frame interpolation: %d made per flip (display %d fps, swap interval %u)\n",
                    (int)k, (int)zel_fps_get(), nv2a_pb_exec_swap_interval());
        }
        if (made && present % 150 == 0)
            dump_interpolation(current, width, height, bgra);
    }
    if (present % 300 == 0 && s_interp.count)
        fprintf(stderr, "[Vulkan] frame interpolation: %llu made, %.2f ms each\n",
                (unsigned long long)s_interp.count, (double)s_interp.ns / 1e6 / (double)s_interp.count);
    // Has to come after making and dumping, which both read the older frame. It copies the pixels
    // because the stored frame must outlive the caller's buffer until the next present.
    memcpy(s_interp.previous, current, (size_t)(n * 4));
    s_interp.previous_w = width;
    s_interp.previous_h = height;
    s_interp.previous_present = present;
    return made;
}

} // namespace

// Green and alpha stay in place while the lowest byte and the third byte trade places: 0xFF102030
// becomes 0xFF302010. Each word is read before it is written, so dst may equal src. The second
// loop handles the last n % 16 pixels.
void ml_vk_swap_red_blue(uint32_t *dst, const uint32_t *src, uint64_t n)
{
    // Sixteen pixels a step; the compiler keeps the step in vector registers.
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; k++) {
            const uint32_t w = src[i + k];
            dst[i + k] = (w & 0xFF00FF00u) | (w & 0xFFu) << 16 | (w >> 16 & 0xFFu);
        }
    for (; i < n; i++) {
        const uint32_t w = src[i];
        dst[i] = (w & 0xFF00FF00u) | (w & 0xFFu) << 16 | (w >> 16 & 0xFFu);
    }
}

int ml_vk_capture_due(void)
{
    if (!ml_env("VULKAN_DUMP_DIR"))
        return 0;
    int has_first, has_count, has_every;
    const uint64_t first = decimal_setting("VULKAN_DUMP_FIRST", ml_env("VULKAN_DUMP_FIRST"), &has_first);
    uint64_t count = decimal_setting("VULKAN_DUMP_COUNT", ml_env("VULKAN_DUMP_COUNT"), &has_count);
    const uint64_t every = decimal_setting("VULKAN_DUMP_EVERY", ml_env("VULKAN_DUMP_EVERY"), &has_every);
    const uint64_t f = ml_vk_runtime()->frame;
    if (!has_first && !has_count && !has_every)
        return f == 0;
    // With FIRST or EVERY given but no COUNT, one frame is taken at the start. FIRST 10, COUNT 2
    // and EVERY 5 capture frames 10, 11, 15, 20 and so on, since k is 0, 1, 5 and 10. An explicit
    // COUNT of 0 leaves only the EVERY frames.
    if (!has_count)
        count = 1;
    if (f < first)
        return 0;
    const uint64_t k = f - first;
    return k < count || (every != 0 && k % every == 0);
}

int ml_vk_capture_pixels(const ml_vk_frame_info *frame, const void *pixels, int bgra)
{
    const char *dir = ml_env("VULKAN_DUMP_DIR");
    if (!frame || !pixels || !dir)
        return ML_VK_BAD;
    ml_vk_runtime_state *rt = ml_vk_runtime_block();
    const uint64_t n = (uint64_t)frame->width * frame->height;
    // Converts before any file is opened, so running out of memory leaves nothing on disk. The
    // result is read back below through rt->capture.
    if (!rgb_of(pixels, n, bgra))
        return ML_VK_NO_MEMORY;

    char path[PATH_MAX_BYTES], tmp[PATH_MAX_BYTES];
    const int len = snprintf(path, sizeof path, "%s/frame-%06llu.ppm", dir, (unsigned long long)rt->frame);
    if (len < 0 || len >= PATH_MAX_BYTES || snprintf(tmp, sizeof tmp, "%s.tmp", path) >= PATH_MAX_BYTES)
        return ML_VK_BAD;
    FILE *f = fopen(tmp, "wb");
    if (!f) {
        fprintf(stderr, "[Vulkan] capture %s: %s\n", path, strerror(errno));
        return ML_VK_BAD;
    }
    const int head = fprintf(f, "P6\n%u %u\n255\n", frame->width, frame->height);
    const size_t wrote = n ? fwrite(rt->capture, 3, (size_t)n, f) : 0;
    const int closed = fclose(f);
    if (head < 0 || wrote != (size_t)n || closed != 0)
        return capture_failed(tmp, "short write");
    // Where rename refuses an existing target, the old capture is removed and the rename tried
    // once more. If that fails as well, the temporary file is deleted.
    if (rename(tmp, path) != 0) {
        remove(path);
        if (rename(tmp, path) != 0)
            return capture_failed(tmp, strerror(errno));
    }
    fprintf(stderr, "[Vulkan] captured %s\n", path);
    return ML_VK_OK;
}

void ml_vk_frame_completed(const ml_vk_frame_info *frame)
{
    ml_vk_runtime_state *rt = ml_vk_runtime_block();
    const uint64_t f = ++rt->frame;

    if (ml_env("VULKAN_INTERVAL_LOG")) {
        const uint64_t now = xbox_HostNowNs();
        const uint32_t vblank = xbox_VblankCount();
        // The first frame has no predecessor to measure from, so it only stores its time and
        // vertical-blank count.
        if (f >= 2) {
            const uint64_t last_vblank_ns = xbox_VblankLastNs();
            const double after_vblank =
                (last_vblank_ns && last_vblank_ns < now) ? (double)(now - last_vblank_ns) / 1e6 : -1.0;
            fprintf(stderr,
                    "[Vulkan present intervals] frame=%llu interval_ms=%.3f vblanks=%u after_vblank_ms=%.3f "
                    "publish_ms=%.3f\n",
                    (unsigned long long)f, (double)(now - s_previous_ns) / 1e6, vblank - s_last_vblank, after_vblank,
                    (double)rt->publish_ns / 1e6);
        }
        s_previous_ns = now;
        s_last_vblank = vblank;
    }

    ml_vk_pipeline_cache_frame(f);

    if (frame && (f == 1 || f % 60 == 0))
        fprintf(stderr, "[Vulkan] completed frame %llu: %ux%u, guest=%08X\n", (unsigned long long)f, frame->width,
                frame->height, frame->color_addr);

    int limited = 0;
    // A limit of 0 or an unreadable value means no limit. The counter has already been advanced,
    // so a limit of 100 ends the process when the hundredth frame completes.
    const uint64_t limit = decimal_setting("VULKAN_FRAME_LIMIT", ml_env("VULKAN_FRAME_LIMIT"), &limited);
    if (limited && limit != 0 && f >= limit) {
        fprintf(stderr, "[Vulkan] diagnostic frame limit reached: %llu\n", (unsigned long long)f);
        // Saving and flushing must happen here because _exit runs no exit handlers and does not
        // flush the C streams.
        save_pipeline_cache();
        fflush(nullptr);
        // At once: the guest, the front end and the window still run on other
        // threads, and exit handlers would tear down what they use.
        _exit(0);
    }
}

void ml_vk_dump_rgba(const char *name, const void *rgba, uint32_t width, uint32_t height)
{
    const char *dir = ml_env("VULKAN_DUMP_DIR");
    if (!dir || !name || !rgba)
        return;
    char path[PATH_MAX_BYTES];
    const int len = snprintf(path, sizeof path, "%s/%s-%06llu.ppm", dir, name,
                             (unsigned long long)ml_vk_runtime()->frame);
    if (len > 0 && len < PATH_MAX_BYTES)
        write_ppm(path, rgba, width, height, 0);
}

uint32_t ml_vk_wide_width(uint32_t width, uint32_t height)
{
    // Compares width / height with 16 / 9 by cross-multiplying in 64 bits, so nothing is rounded
    // or overflows. A frame already widened passes: 854 x 9 = 7686 is at least 480 x 16 = 7680.
    if ((uint64_t)width * 9 >= (uint64_t)height * 16)
        return width;
    // Rounds up to a whole pixel and then up to an even one. Height 480 gives 7688 / 9 = 854,
    // which stays 854; height 240 gives 3848 / 9 = 427, which becomes 428.
    return (uint32_t)((((uint64_t)height * 16 + 8) / 9 + 1) & ~1ull);
}

void ml_vk_pillarbox(uint32_t *dst, const uint32_t *src, uint32_t width, uint32_t height, uint32_t wide_width)
{
    // Needs wide_width to be at least width, as the subtraction is unsigned. When the difference
    // is odd the right bar takes the extra column: 641 in 854 leaves 106 on the left and 107 on
    // the right.
    const uint32_t left = (wide_width - width) / 2, right = wide_width - width - left;
    for (uint32_t y = 0; y < height; y++) {
        uint32_t *row = dst + (uint64_t)y * wide_width;
        for (uint32_t x = 0; x < left; x++)
            row[x] = 0xFF000000u;
        memcpy(row + left, src + (uint64_t)y * width, (size_t)width * 4);
        for (uint32_t x = 0; x < right; x++)
            row[left + width + x] = 0xFF000000u;
    }
}

uint32_t ml_vk_interp_frames(uint32_t rate, uint32_t interval)
{
    if (interval < 1 || interval > 4 || (uint64_t)rate * interval < 120)
        return 0;
    // Integer division drops part steps: 144 Hz at interval 1 gives 2 - 1 = 1 frame, and 60 Hz at
    // interval 4 gives 4 - 1 = 3. The lower bound of 120 above keeps the subtraction from going
    // below zero.
    const uint64_t k = (uint64_t)rate * interval / 60 - 1;
    return k < MAX_MADE ? (uint32_t)k : MAX_MADE;
}

void ml_vk_present_interp_ops(const ml_vk_interp_ops *ops)
{
    // The old interpolator has to be destroyed through the calls that created it, so this comes
    // before ops is replaced. Clearing failed gives the new calls a fresh attempt, and the next
    // present only stores its frame.
    if (s_interp.interp)
        s_interp.ops->destroy(s_interp.interp);
    s_interp.interp = nullptr;
    s_interp.failed = 0;
    s_interp.previous_present = 0;
    s_interp.ops = ops ? ops : &k_gpu_interp;
}

ml_vk_interp_counts ml_vk_present_interp_counts(void)
{
    return {s_interp.count, s_interp.presents, (uint32_t)s_interp.failed};
}

void ml_vk_capture_lens(void)
{
    const ml_vk_backend *b = ml_vk_backend_active();
    const uint32_t lens = b && b->config.lens_surface ? b->config.lens_surface() : 0;
    // Tested before the target is looked up, so frames that are not captured cost no readback and
    // print no lens line.
    if (!lens || !ml_vk_capture_due())
        return;
    ml_vk_target *t = ml_vk_backend_target((ml_vk_backend *)b, lens);
    if (!t) {
        if (!s_lens_missing++)
            fprintf(stderr, "[Vulkan] lens surface %08X: no target\n", lens);
        return;
    }
    uint32_t w = 0, h = 0;
    ml_vk_target_size(t, &w, &h);
    if (!s_lens_found++)
        fprintf(stderr, "[Vulkan] lens surface %08X: target %ux%u\n", lens, w, h);
    const uint64_t bytes = (uint64_t)w * h * 4;
    int r = grow(&s_lens, &s_lens_capacity, bytes) ? 0 : ML_VK_NO_MEMORY;
    if (r == 0)
        r = ml_vk_target_read_color(t, s_lens, (size_t)bytes);
    if (r != 0) {
        fprintf(stderr, "[Vulkan] lens surface %08X: capture failed (VkResult=%d)\n", lens, r);
        return;
    }
    ml_vk_dump_rgba("lens", s_lens, w, h);
}

int ml_vk_present_pixels(const ml_vk_frame_info *given, const void *pixels, uint64_t bytes, int bgra)
{
    if (!given || !pixels)
        return ML_VK_BAD;
    // Widening changes the width and pitch, so it works on a copy and the caller's record keeps
    // its values.
    ml_vk_frame_info local = *given;
    ml_vk_frame_info *frame = &local;
    uint64_t n = (uint64_t)frame->width * frame->height;
    if (bytes != n * 4)
        return ML_VK_BAD;

    const ml_vk_attach_config *host = ml_vk_runtime_host_config();
    if (host) {
        if (host->present) {
            // The host gets the caller's own record and pixels, neither widened nor swapped. An
            // error from it ends the present before the frame is captured or counted.
            const int r = host->present(host->host_user_data, given, pixels, bytes);
            if (r != 0)
                return r;
        }
    } else {
        // 16:9: black side bars around a narrower frame (one drawn wide already stays as it is).
        if (zel_wide_get() == 1 && n) {
            const uint32_t wide_w = ml_vk_wide_width(frame->width, frame->height);
            const uint64_t wide_n = (uint64_t)wide_w * frame->height;
            // If the wide buffer cannot be had, the frame goes on at its own width. After
            // widening, n, pixels and the local record all describe the wide image, so
            // interpolation and capture see the side bars too.
            if (wide_w != frame->width && grow(&s_wide, &s_wide_capacity, wide_n * 4)) {
                ml_vk_pillarbox((uint32_t *)s_wide, (const uint32_t *)pixels, frame->width, frame->height, wide_w);
                pixels = s_wide;
                frame->width = wide_w;
                frame->pitch = wide_w * 4;
                n = wide_n;
            }
        }
        // The window is told only when the size differs from the last one given; the zeros left by
        // a reset make the first present tell it again.
        if (frame->width != s_picture_w || frame->height != s_picture_h) {
            xbox_FramebufferWindowSetPicture(frame->width, frame->height);
            s_picture_w = frame->width;
            s_picture_h = frame->height;
        }
        // The group: the made frames in order, then the real one.
        const uint32_t made = n ? interpolate((const uint8_t *)pixels, frame->width, frame->height, bgra) : 0;
        const void *group[MAX_MADE + 1];
        for (uint32_t i = 0; i < made; i++)
            group[i] = s_interp.made + (uint64_t)i * n * 4;
        group[made] = pixels;
        const uint32_t count = made + 1;
        if (!bgra) {
            ml_vk_runtime_state *rt = ml_vk_runtime_block();
            // One block holds the whole group, n x 4 bytes for each frame, and the group entries
            // are redirected into it. The variable pixels still points to the unswapped frame, so
            // the capture below reads it with the same bgra flag.
            if (!grow(&rt->bgra, &rt->bgra_capacity, n * 4 * count))
                return ML_VK_NO_MEMORY;
            for (uint32_t i = 0; i < count; i++) {
                uint32_t *dst = (uint32_t *)rt->bgra + (uint64_t)i * n;
                ml_vk_swap_red_blue(dst, (const uint32_t *)group[i], n);
                group[i] = dst;
            }
        }
        xbox_FramebufferWindowPresentFrames(group, count, frame->width, frame->height, frame->width * 4, 4);
    }

    // Must run before ml_vk_frame_completed: both the choice of frame and the file name use the
    // counter before it is advanced, so the first frame is number 0.
    if (ml_vk_capture_due()) {
        const int r = ml_vk_capture_pixels(frame, pixels, bgra);
        if (r != 0)
            return r;
    }
    ml_vk_capture_lens();
    ml_vk_frame_completed(frame);
    return ML_VK_OK;
}

int ml_vk_present(uint64_t, const ml_vk_frame_info *frame, const void *rgba, uint64_t bytes)
{
    return ml_vk_present_pixels(frame, rgba, bytes, 0);
}

int ml_vk_present_bgra(uint64_t, const ml_vk_frame_info *frame, const void *bgra, uint64_t bytes)
{
    return ml_vk_present_pixels(frame, bgra, bytes, 1);
}

void ml_vk_present_reset(void)
{
    if (s_interp.interp)
        s_interp.ops->destroy(s_interp.interp);
    free(s_interp.previous);
    free(s_interp.made);
    // The chosen calls survive the reset, so a replacement set through ml_vk_present_interp_ops
    // stays in force. Everything else starts over, including the counts and the reading of
    // VULKAN_INTERP.
    const ml_vk_interp_ops *ops = s_interp.ops;
    s_interp = interp_state{ops, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0};
    free(s_wide);
    s_wide = nullptr;
    s_wide_capacity = 0;
    free(s_lens);
    s_lens = nullptr;
    s_lens_capacity = 0;
    s_lens_found = s_lens_missing = 0;
    s_picture_w = s_picture_h = 0;
    s_previous_ns = 0;
    s_last_vblank = 0;
}
