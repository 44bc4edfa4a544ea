// The stand-in's "display" scenario: a 640x480 picture of 32-bit pixels in
// contiguous memory, shown through AvSetDisplayMode and drawn entirely by the
// GPU front end from the scenario's push buffer (the title never stores a
// pixel itself), with a block that moves 4 pixels each frame, the frame
// number in a strip of cells, a 3D scene over the colour bars and a turning
// quad; frames follow the vertical-blank interrupt. The picture's rules are
// here so that tests can tell what each frame must show.
#pragma once
#include <cmath>
#include <cstdint>

#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, eax = failed checks).
void sub_00012C00(void);
// Writes the clears of the picture's still part at edi: the colour bars and the band below them.
void sub_00012D00(void);
// Writes the clears of frame n's moving part (argument) at edi: the block and the frame number's cells.
// stdcall, 4 bytes.
void sub_00012D80(void);
// The vertical-blank interrupt routine (object, context = its DPC): stdcall, 8 bytes.
void sub_00012E00(void);
// The vertical-blank DPC (dpc, context = the frame event, two arguments):
// acknowledges the interrupt and sets the event. stdcall, 16 bytes.
void sub_00012E80(void);
// Writes frame n's push-buffer stretch (argument): the whole picture, the 3D
// scene and the quad, the flip and fence n; advances DMA_PUT. stdcall, 4 bytes.
void sub_00012F00(void);
// The push buffer's kick-off (argument: flags): DMA_PUT past everything written. stdcall, 4 bytes.
void sub_00012F80(void);
// Block-on-time (fence, flags): waits until the GPU semaphore reached the
// fence. Replaced by the runtime's fence wait (an override row). stdcall, 8 bytes.
void sub_00012FC0(void);

#define STANDIN_DISPLAY_TABLE_ROWS                                                                        \
    {0x00012C00, sub_00012C00}, {0x00012D00, sub_00012D00}, {0x00012D80, sub_00012D80},                   \
        {0x00012E00, sub_00012E00}, {0x00012E80, sub_00012E80}, {0x00012F00, sub_00012F00}, \
        {0x00012F80, sub_00012F80}, {0x00012FC0, sub_00012FC0}
#define STANDIN_DISPLAY_OVERRIDE_ROWS {0x00012FC0, sub_00012FC0}

// AvSetDisplayMode(registers, step, 640x480 mode, X8R8G8B8, pitch, physical
// address of the framebuffer fb), called as the title calls it.
void standin_display_show(uint32_t fb, uint32_t return_address);

// Reads the FRAMES setting into the scenario's word (the title's start-up hook calls it).
void standin_display_settings(void);

// The scenario's words in the image's zero-filled data.
enum : uint32_t {
    DISPLAY_FRAMES_VA = 0x00023D80u,    // frames to show; 0: until the window closes
    DISPLAY_VBLANKS_VA = 0x00023D84u,   // vertical blanks the interrupt routine claimed
    DISPLAY_ACKS_VA = 0x00023D88u,      // acknowledgements by the DPC
    DISPLAY_TIMEOUTS_VA = 0x00023D8Cu,  // frame waits that ended without a vertical blank
    DISPLAY_FB_VA = 0x00023D90u,        // the framebuffer's guest address
    DISPLAY_SHOWN_VA = 0x00023D94u,     // frames drawn so far
    DISPLAY_INTERVAL_VA = 0x00023D98u,  // i64 time-out of the frame wait
    DISPLAY_PB_VA = 0x00023DA0u,        // the push buffer's guest address
    DISPLAY_PB_PUT_VA = 0x00023DA4u,    // the next word's offset in it
    DISPLAY_DEVICE_GLOBAL_VA = 0x00023DA8u,  // the Direct3D device global: the device's address
    DISPLAY_SEMAPHORE_VA = 0x00023DACu,      // the GPU semaphore the push buffer releases
    DISPLAY_KICKOFFS_VA = 0x00023DB0u,       // kick-offs run
    DISPLAY_FENCES_VA = 0x00023DB4u,         // 1: every frame waits on its fence (FENCES setting)
    DISPLAY_DEVICE_VA = 0x00023DC0u,         // the device object (64 bytes)
    DISPLAY_DEVICE_HEAD = 44,                // its push-buffer head word: the newest fence
    DISPLAY_DEVICE_SEMAPHORE = 48,           // its pointer to the semaphore
};

// ---- The push buffer --------------------------------------------------------------------------
// Each frame goes to the GPU as one stretch of commands in a 32 KiB push
// buffer in contiguous memory (standin_gpu.h): the surface, a clear per bar,
// band, block and cell, the depth clear, the 3D scene (standin_scene.h), the
// surface and render states again, the quad, then the flip and the release of
// fence n on the semaphore, with DMA_PUT moved past them. A stretch that
// would not fit is preceded by a jump back to the buffer's start.

enum : uint32_t {
    DISPLAY_PB_FRAME_BYTES = 0x800,  // the most one frame's stretch takes besides its scene
};

// ---- The picture ------------------------------------------------------------------------------

enum : uint32_t {
    DISPLAY_W = 640,
    DISPLAY_H = 480,
    DISPLAY_PITCH = 2560,
    DISPLAY_BAR_W = 80,        // eight bars over rows 0..DISPLAY_BARS_H - 1
    DISPLAY_BARS_H = 320,
    DISPLAY_BAND = 0x102040,   // rows DISPLAY_BARS_H..479
    DISPLAY_BLOCK = 0xFFFFFF,  // the moving block
    DISPLAY_BLOCK_SIZE = 48,
    DISPLAY_BLOCK_Y = 344,
    DISPLAY_BLOCK_X0 = 32,
    DISPLAY_BLOCK_STEP = 4,
    DISPLAY_BLOCK_SPAN = 512,  // the block's x runs DISPLAY_BLOCK_X0 + (4n mod 512)
    DISPLAY_CELL_Y = 440,      // 16 cells of 16x16, bit 15 first, at x = 64 + 24 i
    DISPLAY_CELL_X0 = 64,
    DISPLAY_CELL_STEP = 24,
    DISPLAY_CELL_SIZE = 16,
    DISPLAY_CELL_ON = 0xFFFFFF,
    DISPLAY_CELL_OFF = 0x404040,
};

// Colours of the bars, left to right (0xRRGGBB).
inline constexpr uint32_t k_display_bars[8] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000,
                                               0xC000C0, 0xC00000, 0x0000C0, 0x8040C0};

// The block's left edge in frame n.
inline constexpr uint32_t display_block_x(uint32_t n)
{
    return DISPLAY_BLOCK_X0 + (DISPLAY_BLOCK_STEP * n) % DISPLAY_BLOCK_SPAN;
}
// The colour of pixel (x, y) in frame n.
inline uint32_t display_pixel(uint32_t n, uint32_t x, uint32_t y)
{
    if (y < DISPLAY_BARS_H)
        return k_display_bars[x / DISPLAY_BAR_W];
    const uint32_t bx = display_block_x(n);
    if (y >= DISPLAY_BLOCK_Y && y < DISPLAY_BLOCK_Y + DISPLAY_BLOCK_SIZE && x >= bx && x < bx + DISPLAY_BLOCK_SIZE)
        return DISPLAY_BLOCK;
    if (y >= DISPLAY_CELL_Y && y < DISPLAY_CELL_Y + DISPLAY_CELL_SIZE && x >= DISPLAY_CELL_X0) {
        const uint32_t i = (x - DISPLAY_CELL_X0) / DISPLAY_CELL_STEP;
        if (i < 16 && (x - DISPLAY_CELL_X0) % DISPLAY_CELL_STEP < DISPLAY_CELL_SIZE)
            return (n >> (15 - i)) & 1 ? DISPLAY_CELL_ON : DISPLAY_CELL_OFF;
    }
    return DISPLAY_BAND;
}

// ---- The quad the GPU draws -------------------------------------------------------------------
// After the scene each frame's stretch also draws a vertex-coloured, alpha-blended
// square (a two-triangle strip from an inline array) that turns a quarter
// radian per frame, centred in the band between the block's rows and the
// cells, over the band that the frame's clears drew.

enum : uint32_t {
    DISPLAY_QUAD_X = 592,  // centre
    DISPLAY_QUAD_Y = 416,
    DISPLAY_QUAD_HALF = 14,          // half the side
    DISPLAY_QUAD_BOX = 21,           // the box its turns stay in: centre +- this
    DISPLAY_QUAD_ARGB = 0x80FF8000u, // its vertices' colour
};

// Corner k (0..3, in turning order) of the quad in frame n, in window pixels.
inline void display_quad_corner(uint32_t n, uint32_t k, float *x, float *y)
{
    const float a = 0.25f * (float)(n % 1024) + 0.7853982f + 1.5707964f * (float)k;
    const float r = 1.4142136f * (float)DISPLAY_QUAD_HALF;
    *x = (float)DISPLAY_QUAD_X + r * cosf(a);
    *y = (float)DISPLAY_QUAD_Y + r * sinf(a);
}
// The quad's colour over the band (source alpha blend).
inline uint32_t display_quad_over_band(void)
{
    const uint32_t a = DISPLAY_QUAD_ARGB >> 24;
    uint32_t out = 0;
    for (uint32_t s = 0; s < 24; s += 8)
        out |= (((DISPLAY_QUAD_ARGB >> s & 0xFF) * a + (DISPLAY_BAND >> s & 0xFF) * (255 - a) + 127) / 255) << s;
    return out;
}
