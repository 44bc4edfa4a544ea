// Presentation of finished frames: the present callbacks the runtime puts
// into the attach configuration, and the per-frame bookkeeping behind them.
//
// At every guest flip the back end reads the presented surface and calls
// ml_vk_present (RGBA pixels) or ml_vk_present_bgra (32-bit pixels, B, G,
// R, A in memory). The frame is converted to the window's B, G, R, A layout
// and handed to the window's frame slots; then chosen frames are written as
// PPM captures, the frame is counted and logged, and at a diagnostic frame
// limit the process ends.
//
// Before the hand-off a 4:3 frame is widened to 16:9 with opaque black side
// bars when the 16:9 view is chosen (640 x 480 becomes 854 x 480, 107
// columns each side), unless the frame is already that wide. When the
// display runs faster than the game (display rate x swap interval at least
// 120, swap interval 1..4), one to three motion-interpolated frames (1 at
// 120, 2 at 180, 3 at 240) are made between the previous real frame and this
// one at t = c / (k + 1), and the group (made frames, then the real one) goes
// to the window, which paces it over the flip interval. A size change shows
// only the real frame; an interpolator that cannot be made leaves real frames
// only for the rest of the run.
//
// Settings (through ml_env, read at every frame):
// - VULKAN_DUMP_DIR: folder of the captures "frame-%06llu.ppm". Alone it
//   captures frame 0; VULKAN_DUMP_FIRST (default 0), VULKAN_DUMP_COUNT
//   (default 1) and VULKAN_DUMP_EVERY (default 0, none) choose the frames:
//   f >= FIRST is captured when f - FIRST < COUNT or, with EVERY, when
//   f - FIRST is a multiple of EVERY.
// - VULKAN_INTERVAL_LOG set: one line per frame with its interval.
// - VULKAN_INTERP "0" (read once): no interpolated frames.
// - VULKAN_INTERP_DUMP, a folder: every 150th present with made frames writes
//   "interp-%06llu-%d.ppm" 0 (previous), 1 (first made) and 2 (current).
// - VULKAN_FRAME_LIMIT, a non-zero decimal: after that many completed frames
//   the pipeline cache is saved, every stream is flushed and the process ends
//   at once with exit code 0 (no exit handlers run: other threads still use
//   what they would tear down).
//
// Everything runs on the thread that executes the back end's flips, one
// frame at a time; the window hand-off is the only crossing to another
// thread. Buffers are kept in the runtime block and only grown.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_records.h"

// The frame's description handed to the present callbacks, in the layout of
// nv2a_surface_desc: a guest surface's record (which begins with its
// description) is passed as it is.
struct ml_vk_frame_info {
    uint32_t color_addr;
    uint32_t width, height;
    uint32_t pitch;
    uint32_t bytes_per_pixel;
    uint32_t aa_x, aa_y;
};
static_assert(sizeof(ml_vk_frame_info) == sizeof(nv2a_surface_desc), "frame info has the surface record's layout");

// The present callbacks (user data ignored). 0 on success; -3 when the byte
// count is not width x height x 4 or a capture cannot be written; -1 when a
// buffer cannot be had.
int ml_vk_present(uint64_t user, const ml_vk_frame_info *frame, const void *rgba, uint64_t bytes);
int ml_vk_present_bgra(uint64_t user, const ml_vk_frame_info *frame, const void *bgra, uint64_t bytes);
// Both of them: bgra tells the pixels' channel order.
int ml_vk_present_pixels(const ml_vk_frame_info *frame, const void *pixels, uint64_t bytes, int bgra);

// Whether the current frame (the runtime's frame counter) is captured.
int ml_vk_capture_due(void);
// Writes the frame as "<VULKAN_DUMP_DIR>/frame-%06llu.ppm" through a ".tmp"
// file and a rename: 0, -1 (no buffer) or -3 (no folder, a path too long, a
// failed write or rename).
int ml_vk_capture_pixels(const ml_vk_frame_info *frame, const void *pixels, int bgra);
// When a frame is captured and the configuration names a lens surface with
// a target, writes its colour as "<VULKAN_DUMP_DIR>/lens-%06llu.ppm" (one
// line the first time it has a target and the first time it has none).
void ml_vk_capture_lens(void);
// Counts one completed frame: logs, wakes the cache saver, ends the process at the frame limit.
void ml_vk_frame_completed(const ml_vk_frame_info *frame);

// Writes "<VULKAN_DUMP_DIR>/<name>-%06llu.ppm" (the frame number) with the
// first three bytes of each 4-byte pixel.
void ml_vk_dump_rgba(const char *name, const void *rgba, uint32_t width, uint32_t height);

// The width of a frame widened to 16:9: (16 h + 8) / 9 + 1 with bit 0
// cleared; the width itself when it is already 16:9 or wider.
uint32_t ml_vk_wide_width(uint32_t width, uint32_t height);
// Places each row of the width x height frame in the middle of a row of
// wide_width opaque black pixels (0xFF000000).
void ml_vk_pillarbox(uint32_t *dst, const uint32_t *src, uint32_t width, uint32_t height, uint32_t wide_width);
// Frames made between two real ones for a display rate and swap interval: 0
// outside interval 1..4 or below 120 in all, else min(rate x interval / 60 - 1, 3).
uint32_t ml_vk_interp_frames(uint32_t rate, uint32_t interval);

struct ml_vk_interp;
// The interpolator's calls (vk_interp.h). Tests put a fake in their place.
struct ml_vk_interp_ops {
    int (*create)(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, VkPipelineCache cache,
                  ml_vk_interp **out);
    int (*make)(ml_vk_interp *interp, const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t height, float t,
                uint8_t *out);
    void (*destroy)(ml_vk_interp *interp);
};
// Null restores the GPU interpolator. Call while no frame is presented.
void ml_vk_present_interp_ops(const ml_vk_interp_ops *ops);
// Frames made so far and the presents counted.
struct ml_vk_interp_counts {
    uint64_t made, presents;
    uint32_t unavailable; // creation failed: real frames only
};
ml_vk_interp_counts ml_vk_present_interp_counts(void);

// Converts n RGBA pixels to B, G, R, A (the same swap converts back).
void ml_vk_swap_red_blue(uint32_t *dst, const uint32_t *src, uint64_t n);
// Forgets the picture size last given to the window and the interpolation
// state, destroying the interpolator (at runtime stop, before the device goes).
void ml_vk_present_reset(void);
