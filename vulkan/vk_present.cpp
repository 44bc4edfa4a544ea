#include "vulkan/vk_present.h"

#include "vulkan/vk_pipeline_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "guest/host_time.h"
#include "guest/marlune_profile.h"
#include "host/fb_present_sdl.h"
#include "kernel/kernel_timer.h"
#include "vulkan/vk_pipeline_cache.h"
#include "vulkan/vk_runtime.h"

namespace {

// The picture size last given to the window.
uint32_t s_picture_w, s_picture_h;
// The interval log: the previous completed frame's time and vertical-blank count.
uint64_t s_previous_ns;
uint32_t s_last_vblank;

enum { PATH_MAX_BYTES = 4096 };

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
    if (!*v || *v == '-' || *v == '+' || errno || *end) {
        static const char *reported[8];
        int seen = 0;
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
    if (*capacity >= bytes)
        return 1;
    if (bytes > (uint64_t)SIZE_MAX)
        return 0;
    void *p = realloc(*buffer, (size_t)bytes);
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

} // namespace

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
    if (!grow(&rt->capture, &rt->capture_capacity, n * 3))
        return ML_VK_NO_MEMORY;
    const uint8_t *src = (const uint8_t *)pixels;
    uint8_t *dst = rt->capture;
    const int r = bgra ? 2 : 0, b = bgra ? 0 : 2;
    for (uint64_t i = 0; i < n; i++, src += 4, dst += 3) {
        dst[0] = src[r];
        dst[1] = src[1];
        dst[2] = src[b];
    }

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
    const uint64_t limit = decimal_setting("VULKAN_FRAME_LIMIT", ml_env("VULKAN_FRAME_LIMIT"), &limited);
    if (limited && limit != 0 && f >= limit) {
        fprintf(stderr, "[Vulkan] diagnostic frame limit reached: %llu\n", (unsigned long long)f);
        save_pipeline_cache();
        fflush(nullptr);
        // At once: the guest, the front end and the window still run on other
        // threads, and exit handlers would tear down what they use.
        _exit(0);
    }
}

int ml_vk_present_pixels(const ml_vk_frame_info *frame, const void *pixels, uint64_t bytes, int bgra)
{
    if (!frame || !pixels)
        return ML_VK_BAD;
    const uint64_t n = (uint64_t)frame->width * frame->height;
    if (bytes != n * 4)
        return ML_VK_BAD;

    const ml_vk_attach_config *host = ml_vk_runtime_host_config();
    if (host) {
        if (host->present) {
            const int r = host->present(host->host_user_data, frame, pixels, bytes);
            if (r != 0)
                return r;
        }
    } else {
        if (frame->width != s_picture_w || frame->height != s_picture_h) {
            xbox_FramebufferWindowSetPicture(frame->width, frame->height);
            s_picture_w = frame->width;
            s_picture_h = frame->height;
        }
        const void *shown = pixels;
        if (!bgra) {
            ml_vk_runtime_state *rt = ml_vk_runtime_block();
            if (!grow(&rt->bgra, &rt->bgra_capacity, n * 4))
                return ML_VK_NO_MEMORY;
            ml_vk_swap_red_blue((uint32_t *)rt->bgra, (const uint32_t *)pixels, n);
            shown = rt->bgra;
        }
        const void *frames[1] = {shown};
        xbox_FramebufferWindowPresentFrames(frames, 1, frame->width, frame->height, frame->width * 4, 4);
    }

    if (ml_vk_capture_due()) {
        const int r = ml_vk_capture_pixels(frame, pixels, bgra);
        if (r != 0)
            return r;
    }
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
    s_picture_w = s_picture_h = 0;
    s_previous_ns = 0;
    s_last_vblank = 0;
}
