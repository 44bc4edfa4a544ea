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
// Settings (through ml_env, read at every frame):
// - VULKAN_DUMP_DIR: folder of the captures "frame-%06llu.ppm". Alone it
//   captures frame 0; VULKAN_DUMP_FIRST (default 0), VULKAN_DUMP_COUNT
//   (default 1) and VULKAN_DUMP_EVERY (default 0, none) choose the frames:
//   f >= FIRST is captured when f - FIRST < COUNT or, with EVERY, when
//   f - FIRST is a multiple of EVERY.
// - VULKAN_INTERVAL_LOG set: one line per frame with its interval.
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
// Counts one completed frame: logs, wakes the cache saver, ends the process at the frame limit.
void ml_vk_frame_completed(const ml_vk_frame_info *frame);

// Converts n RGBA pixels to B, G, R, A (the same swap converts back).
void ml_vk_swap_red_blue(uint32_t *dst, const uint32_t *src, uint64_t n);
// Forgets the picture size last given to the window (at runtime stop).
void ml_vk_present_reset(void);
