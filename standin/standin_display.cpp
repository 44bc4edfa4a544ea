// The stand-in's "display" scenario, in the form of translated code: it takes
// a 640x480 framebuffer of 32-bit pixels from contiguous memory, draws its
// picture there on the CPU, names it to the video output with
// AvSetDisplayMode, and then moves the picture's block once per vertical
// blank. The vertical-blank interrupt (vector 3) is connected to a routine
// that queues a DPC; the DPC acknowledges the interrupt and sets the frame
// event the loop waits on. With the FRAMES setting it stops after that many
// frames and checks what it saw; without, it runs until the window closes.
#include "standin/standin_display.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/marlune_profile.h"
#include "nv2a/d3d_fence.h"
#include "standin/standin_guest.h"
#include "standin/standin_scene.h"
#include "standin/standin_timers.h"

namespace {

// Kernel import slots (standin_image.txt); the timer and interrupt ones are
// the timers scenario's (standin_timers.h).
enum : uint32_t {
    K_AvSetDisplayMode = 0x00021004u,
    K_KeWaitForSingleObject = 0x00021030u,
    K_MmAllocateContiguousMemory = 0x00021038u,
    K_KeSetEvent = 0x00021084u,
};

// NV2A registers: interrupt enables and the display controller's status.
enum : uint32_t {
    NV2A_PMC_INTR_EN = 0xFD000140u,
    NV2A_PCRTC_INTR = 0xFD600100u,
    NV2A_PCRTC_INTR_EN = 0xFD600140u,
    NV2A_DMA_PUT = 0xFD800040u,
    NV2A_DMA_GET = 0xFD800044u,
};

// A method header: count << 18 | subchannel << 13 | method (subchannel 0).
constexpr uint32_t pb_hdr(uint32_t method, uint32_t count) { return count << 18 | method; }

enum : uint32_t {
    DISPLAY_MODE = 0x04010101u,  // 640x480, progressive, 60 Hz
    FORMAT_X8R8G8B8 = 0x1E,      // linear 32-bit pixels
    WAIT_TIMEOUT_STATUS = 0x102,
    FRAME_WAIT_100NS = 1000000,  // 100 ms
};

// The frame of sub_00012C00 (offsets below ebp).
enum : uint32_t {
    F_INTERRUPT = 0x30,  // 44-byte interrupt object
    F_DPC = 0x50,        // 32-byte DPC object
    F_EVENT = 0x60,      // 16-byte event object
    F_TIMER = 0x88,      // 40-byte timer object
    F_TEXT = 0x100,      // message text
    F_SIZE = 0x100,
};

uint32_t local(uint32_t offset) { return g_regs.ebp - offset; }

void say(const char *text, uint32_t return_address) { standin_say(text, local(F_TEXT), return_address); }

void check(int ok, const char *what) { standin_check(ok, what, local(F_TEXT), 0x00012CF0); }

void kcall(uint32_t slot, uint32_t return_address) { sg_icall(sg_rd32(slot), return_address); }

uint32_t one_arg_call(uint32_t slot, uint32_t argument, uint32_t return_address)
{
    sg_push(argument);
    kcall(slot, return_address);
    return g_regs.eax;
}

// The bits of a float, as fstp to memory leaves them.
uint32_t f32_word(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

enum : uint32_t {
    F_ONE = 0x3F800000u,     // 1.0f
    QUAD_VERTEX_WORD = 41,   // the inline array's first word in a frame's stretch
    HEAD_WORDS = 10,         // surface and clear: the scene follows them
};

// Fills a rectangle of the framebuffer (rep stosd per row).
void fill(uint32_t fb, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t colour)
{
    for (uint32_t row = y; row < y + h; row++) {
        g_regs.edi = fb + row * DISPLAY_PITCH + 4 * x;
        for (g_regs.ecx = w; g_regs.ecx != 0; g_regs.ecx--, g_regs.edi += 4)
            sg_wr32(g_regs.edi, colour);
    }
}

} // namespace

void standin_display_settings(void)
{
    const char *frames = ml_env("FRAMES");
    sg_wr32(DISPLAY_FRAMES_VA, frames ? (uint32_t)strtoul(frames, nullptr, 0) : 0);
    const char *fences = ml_env("FENCES");
    sg_wr32(DISPLAY_FENCES_VA, !fences || fences[0] != '0');
}

void standin_display_show(uint32_t fb, uint32_t return_address)
{
    sg_push(fb & 0x7FFFFFFFu);
    sg_push(DISPLAY_PITCH);
    sg_push(FORMAT_X8R8G8B8);
    sg_push(DISPLAY_MODE);
    sg_push(0);
    sg_push(0xFD000000u);
    kcall(K_AvSetDisplayMode, return_address);
}

// draw_still(): the colour bars and the band below them.
void sub_00012D00(void)
{
    sg_enter();
    const uint32_t fb = sg_rd32(DISPLAY_FB_VA);
    for (uint32_t bar = 0; bar < 8; bar++)
        fill(fb, bar * DISPLAY_BAR_W, 0, DISPLAY_BAR_W, DISPLAY_BARS_H, k_display_bars[bar]);
    fill(fb, 0, DISPLAY_BARS_H, DISPLAY_W, DISPLAY_H - DISPLAY_BARS_H, DISPLAY_BAND);
    sg_leave();
    sg_ret();
}

// draw_frame(n): the block at its place for frame n (drawn before the part of
// the old block it no longer covers is cleared), the box of the GPU's quad cleared,
// then the frame number's cells.
void sub_00012D80(void)
{
    sg_enter();
    const uint32_t n = sg_arg(2);
    const uint32_t fb = sg_rd32(DISPLAY_FB_VA);
    const uint32_t x = display_block_x(n), old = display_block_x(n - 1);
    fill(fb, x, DISPLAY_BLOCK_Y, DISPLAY_BLOCK_SIZE, DISPLAY_BLOCK_SIZE, DISPLAY_BLOCK);
    if (n != 0 && old != x) {
        if (old < x) {
            const uint32_t w = x - old < DISPLAY_BLOCK_SIZE ? x - old : DISPLAY_BLOCK_SIZE;
            fill(fb, old, DISPLAY_BLOCK_Y, w, DISPLAY_BLOCK_SIZE, DISPLAY_BAND);
        } else {  // the block wrapped back to the left
            fill(fb, old, DISPLAY_BLOCK_Y, DISPLAY_BLOCK_SIZE, DISPLAY_BLOCK_SIZE, DISPLAY_BAND);
        }
    }
    fill(fb, DISPLAY_QUAD_X - DISPLAY_QUAD_BOX, DISPLAY_QUAD_Y - DISPLAY_QUAD_BOX, 2 * DISPLAY_QUAD_BOX + 1,
         2 * DISPLAY_QUAD_BOX + 1, DISPLAY_BAND);  // the GPU's quad of the last frame
    for (uint32_t i = 0; i < 16; i++)
        fill(fb, DISPLAY_CELL_X0 + DISPLAY_CELL_STEP * i, DISPLAY_CELL_Y, DISPLAY_CELL_SIZE, DISPLAY_CELL_SIZE,
             (n >> (15 - i)) & 1 ? DISPLAY_CELL_ON : DISPLAY_CELL_OFF);
    sg_leave();
    sg_ret(4);
}

// push_frame(n): the frame's stretch (surface, clear, flip) at the push
// buffer's put offset, then DMA_PUT past it.
void sub_00012F00(void)
{
    sg_enter();
    const uint32_t n = sg_arg(2);
    const uint32_t pb = sg_rd32(DISPLAY_PB_VA), fb = sg_rd32(DISPLAY_FB_VA);
    uint32_t put = sg_rd32(DISPLAY_PB_PUT_VA);
    if (put + 4 * (DISPLAY_PB_FRAME_WORDS + 1) + SCENE_MAX_BYTES > DISPLAY_PB_SIZE) {
        sg_wr32(pb + put, 0x20000000u | ((pb & 0x7FFFFFFFu) & 0x1FFFFFFCu)); // jump to the start
        put = 0;
    }
    const uint32_t words[] = {
        pb_hdr(0x200, 6), DISPLAY_W << 16, DISPLAY_H << 16, 0x128, DISPLAY_PITCH, fb & 0x7FFFFFFFu, 0,
        pb_hdr(0x1D90, 2), display_clear_colour(n), 0x03,  // colour, then CLEAR_SURFACE of depth and stencil only:
                                                           // the picture is drawn by the title itself
        // The quad over the picture (draw_frame cleared its box): the fixed-function transform with an
        // identity composite (the vertices are in window pixels), source-alpha blending, position
        // (float x3) and colour (D3DCOLOR) in 16-byte inline vertices.
        pb_hdr(0x1E94, 1), 0,
        pb_hdr(0x680, 16), F_ONE, 0, 0, 0, 0, F_ONE, 0, 0, 0, 0, F_ONE, 0, 0, 0, 0, F_ONE,
        pb_hdr(0x304, 1), 1,
        pb_hdr(0x344, 2), 0x302, 0x303,                    // source alpha, one minus source alpha
        pb_hdr(0x1760, 1), 2 | 3 << 4 | 16 << 8,
        pb_hdr(0x176C, 1), 0 | 4 << 4 | 16 << 8,
        pb_hdr(0x17FC, 1), 6,                              // triangle strip
        0x40000000u | pb_hdr(0x1818, 16),                  // the vertices, written below
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        pb_hdr(0x17FC, 1), 0,
        pb_hdr(0x304, 1), 0,
        pb_hdr(0x12C, 1), 0,                               // flip
        pb_hdr(0x130, 1), 0,                               // flip stall
        pb_hdr(0x100, 1), n,                               // no operation carrying the frame number
        pb_hdr(0x1D70, 1), n,                              // semaphore release: fence n is done
    };
    static_assert(sizeof words / 4 == DISPLAY_PB_FRAME_WORDS, "the frame's stretch");
    g_regs.edi = pb + put;
    for (g_regs.ecx = 0; g_regs.ecx < HEAD_WORDS; g_regs.ecx++, g_regs.edi += 4)
        sg_wr32(g_regs.edi, words[g_regs.ecx]);
    const uint32_t scene = standin_scene_push(n, g_regs.edi);  // the 3D scene after the clear
    g_regs.edi += scene;
    for (; g_regs.ecx < DISPLAY_PB_FRAME_WORDS; g_regs.ecx++, g_regs.edi += 4)
        sg_wr32(g_regs.edi, words[g_regs.ecx]);
    // The quad's strip (corners 0, 1, 3, 2) over the inline array's zeros.
    static const uint32_t k_strip[4] = {0, 1, 3, 2};
    g_regs.edi = pb + put + scene + 4 * QUAD_VERTEX_WORD;
    for (uint32_t v = 0; v < 4; v++, g_regs.edi += 16) {
        float x, y;
        display_quad_corner(n, k_strip[v], &x, &y);
        sg_wr32(g_regs.edi, f32_word(x));
        sg_wr32(g_regs.edi + 4, f32_word(y));
        sg_wr32(g_regs.edi + 8, f32_word(0.5f));
        sg_wr32(g_regs.edi + 12, DISPLAY_QUAD_ARGB);
    }
    put += 4 * DISPLAY_PB_FRAME_WORDS + scene;
    sg_wr32(DISPLAY_PB_PUT_VA, put);
    sg_wr32(DISPLAY_DEVICE_VA + DISPLAY_DEVICE_HEAD, n);  // the newest fence
    sg_wr32(NV2A_DMA_PUT, (pb & 0x7FFFFFFFu) + put);
    sg_leave();
    sg_ret(4);
}

// kick_off(flags): DMA_PUT past everything written so far.
void sub_00012F80(void)
{
    g_regs.eax = sg_rd32(DISPLAY_PB_VA);
    if (g_regs.eax)
        sg_wr32(NV2A_DMA_PUT, (g_regs.eax & 0x7FFFFFFFu) + sg_rd32(DISPLAY_PB_PUT_VA));
    sg_wr32(DISPLAY_KICKOFFS_VA, sg_rd32(DISPLAY_KICKOFFS_VA) + 1);
    sg_ret(4);
}

// block_on_time(fence, flags): the runtime waits on the real semaphore.
void sub_00012FC0(void) { marlune_d3d_block_on_time(); }

// The vertical-blank interrupt routine (object, context = the DPC): claims a
// vertical blank that the display controller shows and queues the DPC.
void sub_00012E00(void)
{
    g_regs.eax = sg_rd32(NV2A_PCRTC_INTR);
    if (g_regs.eax & 1) {
        sg_wr32(DISPLAY_VBLANKS_VA, sg_rd32(DISPLAY_VBLANKS_VA) + 1);
        g_regs.ecx = sg_arg(2);  // mov ecx, [esp + 8] before the pushes move esp
        sg_push(0);
        sg_push(0);
        sg_push(g_regs.ecx);
        kcall(K_KeInsertQueueDpc, 0x00012E2A);
        g_regs.eax = 1;
    } else {
        g_regs.eax = 0;
    }
    sg_ret(8);
}

// The vertical-blank DPC (dpc, context = the frame event, two arguments):
// acknowledges by writing the display controller's status bit and sets the event.
void sub_00012E80(void)
{
    sg_wr32(NV2A_PCRTC_INTR, 1);
    sg_wr32(DISPLAY_ACKS_VA, sg_rd32(DISPLAY_ACKS_VA) + 1);
    g_regs.ecx = sg_arg(2);
    sg_push(0);
    sg_push(0);
    sg_push(g_regs.ecx);
    kcall(K_KeSetEvent, 0x00012EA4);
    sg_ret(16);
}

// "display": the picture, the display mode, and one frame per vertical blank.
void sub_00012C00(void)
{
    sg_enter();
    g_regs.esp -= F_SIZE;
    sg_push(g_regs.esi);
    g_regs.esi = g_regs.esp;  // every call below leaves esp here
    sg_wr32(STANDIN_FAILURES_VA, 0);
    for (uint32_t va = DISPLAY_VBLANKS_VA; va <= DISPLAY_SHOWN_VA; va += 4)
        sg_wr32(va, 0);

    // The framebuffer, drawn before it is shown.
    const uint32_t fb = one_arg_call(K_MmAllocateContiguousMemory, DISPLAY_PITCH * DISPLAY_H, 0x00012C1A);
    if (fb == 0) {
        check(0, "MmAllocateContiguousMemory of the framebuffer");
        g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
        g_regs.esp = g_regs.esi;
        g_regs.esi = sg_pop();
        sg_leave();
        sg_ret();
        return;
    }
    sg_wr32(DISPLAY_FB_VA, fb);
    // The device as Direct3D lays it out: the head word and the semaphore pointer.
    for (uint32_t off = 0; off < 64; off += 4)
        sg_wr32(DISPLAY_DEVICE_VA + off, 0);
    sg_wr32(DISPLAY_DEVICE_VA + DISPLAY_DEVICE_SEMAPHORE, DISPLAY_SEMAPHORE_VA);
    sg_wr32(DISPLAY_SEMAPHORE_VA, 0);
    sg_wr32(DISPLAY_KICKOFFS_VA, 0);
    sg_wr32(DISPLAY_DEVICE_GLOBAL_VA, DISPLAY_DEVICE_VA);
    // The push buffer; DMA_PUT starts at its beginning.
    const uint32_t pb = one_arg_call(K_MmAllocateContiguousMemory, DISPLAY_PB_SIZE, 0x00012C24);
    check(pb != 0, "MmAllocateContiguousMemory of the push buffer");
    sg_wr32(DISPLAY_PB_VA, pb);
    sg_wr32(DISPLAY_PB_PUT_VA, 0);
    if (pb)
        sg_wr32(NV2A_DMA_PUT, pb & 0x7FFFFFFFu);
    check(standin_scene_setup(0x00012C26) == 0, "the scene's set-up");
    sg_call(sub_00012D00, 0x00012C2C);
    sg_push(0);
    sg_call(sub_00012D80, 0x00012C34);

    standin_display_show(fb, 0x00012C4E);

    // The frame event (a synchronization event built in place, as the title's
    // own code builds them), the DPC that sets it and the interrupt routine.
    sg_wr8(local(F_EVENT) + 0, 1);
    sg_wr8(local(F_EVENT) + 1, 0);
    sg_wr8(local(F_EVENT) + 2, 4);
    sg_wr8(local(F_EVENT) + 3, 0);
    sg_wr32(local(F_EVENT) + 4, 0);
    sg_wr32(local(F_EVENT) + 8, local(F_EVENT) + 8);
    sg_wr32(local(F_EVENT) + 12, local(F_EVENT) + 8);
    sg_push(local(F_EVENT));
    sg_push(0x00012E80);
    sg_push(local(F_DPC));
    kcall(K_KeInitializeDpc, 0x00012C72);
    sg_push(0);
    sg_push(0);
    sg_push(6);
    sg_push(3);
    sg_push(local(F_DPC));
    sg_push(0x00012E00);
    sg_push(local(F_INTERRUPT));
    kcall(K_KeInitializeInterrupt, 0x00012C88);
    check(one_arg_call(K_KeConnectInterrupt, local(F_INTERRUPT), 0x00012C90) == 1, "KeConnectInterrupt");
    sg_wr32(NV2A_PMC_INTR_EN, 1);
    sg_wr32(NV2A_PCRTC_INTR_EN, 1);

    // The kernel's timer thread, which also makes the vertical blanks, starts
    // with the first timer: a one-shot of 1 ms without a DPC.
    sg_push(0);
    sg_push(local(F_TIMER));
    kcall(K_KeInitializeTimerEx, 0x00012CA2);
    sg_push(0);
    sg_push(0xFFFFFFFFu);
    sg_push((uint32_t)-10000);
    sg_push(local(F_TIMER));
    kcall(K_KeSetTimer, 0x00012CB0);
    check(g_regs.esp == g_regs.esi, "stack after the set-up");

    // One frame per vertical blank (a wait that times out draws the next frame anyway).
    sg_wr32(DISPLAY_INTERVAL_VA, (uint32_t)-(int32_t)FRAME_WAIT_100NS);
    sg_wr32(DISPLAY_INTERVAL_VA + 4, 0xFFFFFFFFu);
    const uint32_t frames = sg_rd32(DISPLAY_FRAMES_VA);
    say(frames ? "standin: display runs its frames\n" : "standin: display runs until the window closes\n", 0x00012CC0);
    for (uint32_t n = 1; frames == 0 || n < frames; n++) {
        g_regs.esp = g_regs.esi;
        // KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout)
        sg_push(DISPLAY_INTERVAL_VA);
        sg_push(0);
        sg_push(0);
        sg_push(0);
        sg_push(local(F_EVENT));
        kcall(K_KeWaitForSingleObject, 0x00012CD4);
        if (g_regs.eax == WAIT_TIMEOUT_STATUS)
            sg_wr32(DISPLAY_TIMEOUTS_VA, sg_rd32(DISPLAY_TIMEOUTS_VA) + 1);
        sg_push(n);
        sg_call(sub_00012D80, 0x00012CDE);
        if (sg_rd32(DISPLAY_PB_VA)) {
            sg_push(n);
            sg_call(sub_00012F00, 0x00012CE0);
            if (sg_rd32(DISPLAY_FENCES_VA)) {  // block_on_time(n, 0): the GPU finished frame n
                sg_push(0);
                sg_push(n);
                sg_call(sub_00012FC0, 0x00012CE1);
            }
        }
        sg_wr32(DISPLAY_SHOWN_VA, n + 1);
    }
    g_regs.esp = g_regs.esi;

    // The GPU catches up: DMA_GET reaches DMA_PUT within a few frame waits.
    for (uint32_t wait = 0; wait < 20 && sg_rd32(NV2A_DMA_GET) != sg_rd32(NV2A_DMA_PUT); wait++) {
        sg_push(DISPLAY_INTERVAL_VA);
        sg_push(0);
        sg_push(0);
        sg_push(0);
        sg_push(local(F_EVENT));
        kcall(K_KeWaitForSingleObject, 0x00012CE2);
        g_regs.esp = g_regs.esi;
    }
    check(sg_rd32(NV2A_DMA_GET) == sg_rd32(NV2A_DMA_PUT), "DMA_GET reached DMA_PUT");
    if (sg_rd32(DISPLAY_FENCES_VA) && frames > 1) {
        check(sg_rd32(DISPLAY_SEMAPHORE_VA) == frames - 1, "the semaphore reached the last fence");
        check(sg_rd32(DISPLAY_KICKOFFS_VA) != 0, "waits on the newest fence kicked the push buffer off");
    }

    one_arg_call(K_KeCancelTimer, local(F_TIMER), 0x00012CE4);
    check(one_arg_call(K_KeDisconnectInterrupt, local(F_INTERRUPT), 0x00012CE8) == 1, "KeDisconnectInterrupt");
    const uint32_t vblanks = sg_rd32(DISPLAY_VBLANKS_VA), timeouts = sg_rd32(DISPLAY_TIMEOUTS_VA);
    check(vblanks > 0, "vertical blanks reached the interrupt routine");
    check(sg_rd32(DISPLAY_ACKS_VA) + 2 >= vblanks, "each vertical blank acknowledged by its DPC");
    check(timeouts * 2 <= frames, "frames followed the vertical blank");
    char line[128];
    snprintf(line, sizeof line, "standin: display: %u frames, %u vertical blanks, %u waits timed out\n",
             sg_rd32(DISPLAY_SHOWN_VA), vblanks, timeouts);
    say(line, 0x00012CEC);
    check(g_regs.esp == g_regs.esi, "stack at the end");
    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        say("standin: display ok\n", 0x00012CF8);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp = g_regs.esi;
    g_regs.esi = sg_pop();
    sg_leave();
    sg_ret();
}
