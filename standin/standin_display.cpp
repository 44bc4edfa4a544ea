// The stand-in's "display" scenario, in the form of translated code: it takes
// a 640x480 framebuffer of 32-bit pixels from contiguous memory, names it to
// the video output with AvSetDisplayMode, and then sends one frame per
// vertical blank to the GPU front end as push-buffer commands that draw the
// whole picture there (the title itself stores no pixel). The vertical-blank
// interrupt (vector 3) is connected to a routine that queues a DPC; the DPC
// acknowledges the interrupt and sets the frame event the loop waits on. With the FRAMES setting it stops after that many
// frames and checks what it saw; without, it runs until the window closes.
#include "standin/standin_display.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/marlune_profile.h"
#include "nv2a/d3d_fence.h"
#include "standin/standin_gpu.h"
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
};

enum : uint32_t {
    DISPLAY_MODE = 0x04010101u,  // 640x480, progressive, 60 Hz
    FORMAT_X8R8G8B8 = 0x1E,      // linear 32-bit pixels
    WAIT_TIMEOUT_STATUS = 0x102,
    FRAME_WAIT_100NS = 1000000,  // 100 ms
    CATCH_UP_WAITS = 300,        // frame waits for the GPU to reach DMA_PUT at the end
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

void summary(char *line, size_t cap, const char *tail)
{
    snprintf(line, cap, "standin: display: %u frames, %u vertical blanks, %u waits timed out%s\n",
             sg_rd32(DISPLAY_SHOWN_VA), sg_rd32(DISPLAY_VBLANKS_VA), sg_rd32(DISPLAY_TIMEOUTS_VA), tail);
}

// The window was closed while the frames ran: a normal end. What the frames
// saw is reported; how they followed the vertical blank is judged only over a
// run of frames that the scenario ends itself (the user may close the window
// after the first few).
void report_closed(void)
{
    char line[160];
    summary(line, sizeof line, "; the window was closed");
    standin_closed_report(line, "display");
}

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

enum : uint32_t { F_ONE = 0x3F800000u };  // 1.0f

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

// draw_still(): the clears of the colour bars and of the band below them, at edi.
void sub_00012D00(void)
{
    sg_enter();
    for (uint32_t bar = 0; bar < 8; bar++)
        standin_gpu_fill((int)(bar * DISPLAY_BAR_W), 0, DISPLAY_BAR_W, DISPLAY_BARS_H, k_display_bars[bar]);
    standin_gpu_fill(0, DISPLAY_BARS_H, DISPLAY_W, DISPLAY_H - DISPLAY_BARS_H, DISPLAY_BAND);
    sg_leave();
    sg_ret();
}

// draw_frame(n): the clears of the block at its place for frame n and of the
// frame number's cells, at edi.
void sub_00012D80(void)
{
    sg_enter();
    const uint32_t n = sg_arg(2);
    standin_gpu_fill((int)display_block_x(n), DISPLAY_BLOCK_Y, DISPLAY_BLOCK_SIZE, DISPLAY_BLOCK_SIZE, DISPLAY_BLOCK);
    for (uint32_t i = 0; i < 16; i++)
        standin_gpu_fill((int)(DISPLAY_CELL_X0 + DISPLAY_CELL_STEP * i), DISPLAY_CELL_Y, DISPLAY_CELL_SIZE,
                         DISPLAY_CELL_SIZE, (n >> (15 - i)) & 1 ? DISPLAY_CELL_ON : DISPLAY_CELL_OFF);
    sg_leave();
    sg_ret(4);
}

// push_frame(n): the frame's stretch at the push buffer's put offset, then
// DMA_PUT past it. The picture first (the scene blends over the bars), then
// the scene, then the quad over the band with every state it relies on set
// again after the scene.
void sub_00012F00(void)
{
    sg_enter();
    const uint32_t n = sg_arg(2);
    const uint32_t fb = sg_rd32(DISPLAY_FB_VA);
    standin_gpu_begin((uint32_t)DISPLAY_PB_FRAME_BYTES + SCENE_MAX_BYTES, 0x00012F0A);
    standin_gpu_surface(fb);
    sg_call(sub_00012D00, 0x00012F12);
    sg_push(n);
    sg_call(sub_00012D80, 0x00012F1A);
    // Depth and stencil for the scene; the clip is the whole surface again.
    standin_gpu_clear(0, 0, DISPLAY_W, DISPLAY_H, 0, GPU_CLEAR_DEPTH);
    const uint32_t scene = standin_scene_push(n, g_regs.edi, fb);  // the 3D scene after the picture's clears
    g_regs.edi += scene;
    standin_gpu_surface(fb);
    // The quad: the fixed-function transform with an identity composite and no
    // viewport offset (the vertices are in window pixels), no lighting,
    // skinning, fog, alpha test, culling, depth or stencil; source-alpha
    // blending; position (float x3) and colour (D3DCOLOR) in 16-byte inline
    // vertices, every other attribute off.
    static const uint32_t k_states[] = {
        gpu_hdr(0x1E94, 1), 0,
        gpu_hdr(0x314, 1), 0,
        gpu_hdr(0x328, 1), 0,
        gpu_hdr(0x680, 16), F_ONE, 0, 0, 0, 0, F_ONE, 0, 0, 0, 0, F_ONE, 0, 0, 0, 0, F_ONE,
        gpu_hdr(0xA20, 4), 0, 0, 0, 0,
        gpu_hdr(0x2A4, 1), 0,
        gpu_hdr(0x300, 4), 0, 1, 0, 0,     // alpha test off, blending on, culling off, depth test off
        gpu_hdr(0x32C, 1), 0,
        gpu_hdr(0x344, 2), 0x302, 0x303,   // source alpha, one minus source alpha
        gpu_hdr(0x350, 1), 0x8006,         // added
        gpu_hdr(0x358, 2), 0x01010101, 0,  // every colour channel written, no depth
        gpu_hdr(0x1760, 16), 2 | 3 << 4 | 16 << 8, 2, 2, 0 | 4 << 4 | 16 << 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
        gpu_hdr(0x17FC, 1), 6,             // triangle strip
        gpu_hdr_same(0x1818, 16),          // the vertices follow
    };
    for (uint32_t w : k_states)
        standin_gpu_word(w);
    // The strip: corners 0, 1, 3, 2.
    static const uint32_t k_strip[4] = {0, 1, 3, 2};
    for (uint32_t v = 0; v < 4; v++) {
        float x, y;
        display_quad_corner(n, k_strip[v], &x, &y);
        standin_gpu_word(f32_word(x));
        standin_gpu_word(f32_word(y));
        standin_gpu_word(f32_word(0.5f));
        standin_gpu_word(DISPLAY_QUAD_ARGB);
    }
    standin_gpu_word(gpu_hdr(0x17FC, 1));
    standin_gpu_word(0);
    standin_gpu_word(gpu_hdr(0x304, 1));  // blending off behind
    standin_gpu_word(0);
    standin_gpu_end(n);
    sg_leave();
    sg_ret(4);
}

// kick_off(flags): DMA_PUT past everything written so far.
void sub_00012F80(void)
{
    standin_gpu_kick();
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

    // The framebuffer; the GPU draws every pixel of it.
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
    standin_report_on_close(report_closed);
    // The device and the push buffer; DMA_PUT starts at its beginning.
    const uint32_t pb = standin_gpu_setup(0x00012C24);
    check(pb != 0, "MmAllocateContiguousMemory of the push buffer");
    check(standin_scene_setup(0x00012C26) == 0, "the scene's set-up");

    standin_display_show(fb, 0x00012C4E);
    if (pb) {  // frame 0
        sg_push(0);
        sg_call(sub_00012F00, 0x00012C50);
        standin_gpu_wait(0, 0x00012C58);
    }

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
        if (sg_rd32(DISPLAY_PB_VA)) {
            sg_push(n);
            sg_call(sub_00012F00, 0x00012CE0);
            standin_gpu_wait(n, 0x00012CE1);  // block_on_time(n, 0): the GPU finished frame n
        }
        sg_wr32(DISPLAY_SHOWN_VA, n + 1);
    }
    g_regs.esp = g_regs.esi;

    // The GPU catches up: DMA_GET reaches DMA_PUT. Without fence waits the title may be up to a whole
    // push buffer of frames ahead, so this allows some seconds of frame waits.
    for (uint32_t wait = 0; wait < CATCH_UP_WAITS && sg_rd32(GPU_DMA_GET) != sg_rd32(GPU_DMA_PUT); wait++) {
        sg_push(DISPLAY_INTERVAL_VA);
        sg_push(0);
        sg_push(0);
        sg_push(0);
        sg_push(local(F_EVENT));
        kcall(K_KeWaitForSingleObject, 0x00012CE2);
        g_regs.esp = g_regs.esi;
    }
    check(sg_rd32(GPU_DMA_GET) == sg_rd32(GPU_DMA_PUT), "DMA_GET reached DMA_PUT");
    if (sg_rd32(DISPLAY_FENCES_VA) && frames > 1) {
        check(sg_rd32(DISPLAY_SEMAPHORE_VA) == frames - 1, "the semaphore reached the last fence");
        check(sg_rd32(DISPLAY_KICKOFFS_VA) != 0, "waits on the newest fence kicked the push buffer off");
    }

    one_arg_call(K_KeCancelTimer, local(F_TIMER), 0x00012CE4);
    check(one_arg_call(K_KeDisconnectInterrupt, local(F_INTERRUPT), 0x00012CE8) == 1, "KeDisconnectInterrupt");
    standin_ended(report_closed);
    const uint32_t vblanks = sg_rd32(DISPLAY_VBLANKS_VA), timeouts = sg_rd32(DISPLAY_TIMEOUTS_VA);
    check(vblanks > 0, "vertical blanks reached the interrupt routine");
    check(sg_rd32(DISPLAY_ACKS_VA) + 2 >= vblanks, "each vertical blank acknowledged by its DPC");
    check(timeouts * 2 <= frames, "frames followed the vertical blank");
    char line[128];
    summary(line, sizeof line, "");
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
