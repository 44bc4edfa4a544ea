// Push-buffer writing shared by the stand-in's scenarios that draw through
// the GPU front end (see standin_gpu.h), in the form of translated code.
#include "standin/standin_gpu.h"

#include "standin/standin_display.h"
#include "standin/standin_guest.h"

namespace {

enum : uint32_t {
    K_MmAllocateContiguousMemory = 0x00021038u,
    SURFACE_A8R8G8B8_LINEAR = 0x128,  // colour A8R8G8B8, zeta Z24S8, linear
    WAIT_100NS = 10000,               // 1 ms
    WRAP_WAITS = 2000,
};

// The guest address as the GPU sees it: physical.
uint32_t physical(uint32_t va) { return va & 0x7FFFFFFFu; }

int min_int(int a, int b) { return a < b ? a : b; }
int max_int(int a, int b) { return a > b ? a : b; }

} // namespace

uint32_t standin_gpu_setup(uint32_t return_address)
{
    for (uint32_t off = 0; off < 64; off += 4)
        sg_wr32(DISPLAY_DEVICE_VA + off, 0);
    sg_wr32(DISPLAY_DEVICE_VA + DISPLAY_DEVICE_SEMAPHORE, DISPLAY_SEMAPHORE_VA);
    sg_wr32(DISPLAY_SEMAPHORE_VA, 0);
    sg_wr32(DISPLAY_KICKOFFS_VA, 0);
    sg_wr32(DISPLAY_DEVICE_GLOBAL_VA, DISPLAY_DEVICE_VA);
    sg_push(GPU_PB_SIZE);
    const uint32_t pb = sg_kcall(K_MmAllocateContiguousMemory, return_address);
    sg_wr32(DISPLAY_PB_VA, pb);
    sg_wr32(DISPLAY_PB_PUT_VA, 0);
    if (pb)
        sg_wr32(GPU_DMA_PUT, physical(pb));
    return pb;
}

void standin_gpu_begin(uint32_t bytes, uint32_t return_address)
{
    const uint32_t pb = sg_rd32(DISPLAY_PB_VA);
    uint32_t put = sg_rd32(DISPLAY_PB_PUT_VA);
    if (put + 4 + bytes > GPU_PB_SIZE) {
        sg_wr32(pb + put, 0x20000000u | (physical(pb) & 0x1FFFFFFCu));  // jump to the start
        // Without fence waits the title may run ahead of the GPU: words it has not walked yet are not overwritten.
        for (uint32_t wait = 0; wait < WRAP_WAITS && sg_rd32(GPU_DMA_GET) != sg_rd32(GPU_DMA_PUT); wait++)
            standin_delay(-WAIT_100NS, return_address);
        put = 0;
        sg_wr32(DISPLAY_PB_PUT_VA, 0);
    }
    g_regs.edi = pb + put;
}

void standin_gpu_word(uint32_t word)
{
    sg_wr32(g_regs.edi, word);
    g_regs.edi += 4;
}

void standin_gpu_surface(uint32_t fb)
{
    standin_gpu_word(gpu_hdr(0x200, 6));
    standin_gpu_word(DISPLAY_W << 16);  // clip: x 0, width 640
    standin_gpu_word(DISPLAY_H << 16);  // y 0, height 480
    standin_gpu_word(SURFACE_A8R8G8B8_LINEAR);
    standin_gpu_word(DISPLAY_PITCH);
    standin_gpu_word(physical(fb));     // colour offset
    standin_gpu_word(0);                // zeta offset
}

void standin_gpu_clear(int x, int y, int w, int h, uint32_t argb, uint32_t flags)
{
    const int x0 = max_int(x, 0), y0 = max_int(y, 0);
    const int x1 = min_int(x + w, (int)DISPLAY_W), y1 = min_int(y + h, (int)DISPLAY_H);
    if (x0 >= x1 || y0 >= y1)
        return;
    const uint32_t ux0 = (uint32_t)x0, uy0 = (uint32_t)y0, ux1 = (uint32_t)x1, uy1 = (uint32_t)y1;
    standin_gpu_word(gpu_hdr(0x200, 2));
    standin_gpu_word(ux0 | (ux1 - ux0) << 16);  // clip: x | width << 16
    standin_gpu_word(uy0 | (uy1 - uy0) << 16);
    standin_gpu_word(gpu_hdr(0x1D98, 2));
    standin_gpu_word(ux0 | (ux1 - 1) << 16);  // clear rectangle: first | last << 16
    standin_gpu_word(uy0 | (uy1 - 1) << 16);
    standin_gpu_word(gpu_hdr(0x1D90, 2));
    standin_gpu_word(argb);
    standin_gpu_word(flags);  // CLEAR_SURFACE
}

void standin_gpu_fill(int x, int y, int w, int h, uint32_t rgb)
{
    standin_gpu_clear(x, y, w, h, 0xFF000000u | rgb, GPU_CLEAR_COLOUR);
}

void standin_gpu_end(uint32_t n)
{
    // The present's swap marker: a no-operation carrying 1 + the swap
    // interval x 32 (one vertical blank per flip, the game's 60 Hz).
    standin_gpu_word(gpu_hdr(0x100, 1));
    standin_gpu_word(1u | GPU_SWAP_INTERVAL << 5);
    standin_gpu_word(gpu_hdr(0x12C, 1));  // flip
    standin_gpu_word(0);
    standin_gpu_word(gpu_hdr(0x130, 1));  // flip stall
    standin_gpu_word(0);
    standin_gpu_word(gpu_hdr(0x1D70, 1));  // semaphore release: fence n is done
    standin_gpu_word(n);
    sg_wr32(DISPLAY_PB_PUT_VA, g_regs.edi - sg_rd32(DISPLAY_PB_VA));
    sg_wr32(DISPLAY_DEVICE_VA + DISPLAY_DEVICE_HEAD, n);  // the newest fence
    standin_gpu_kick();
}

void standin_gpu_kick(void)
{
    g_regs.eax = sg_rd32(DISPLAY_PB_VA);
    if (g_regs.eax)
        sg_wr32(GPU_DMA_PUT, physical(g_regs.eax) + sg_rd32(DISPLAY_PB_PUT_VA));
}

void standin_gpu_wait(uint32_t n, uint32_t return_address)
{
    if (!sg_rd32(DISPLAY_FENCES_VA))
        return;
    sg_push(0);
    sg_push(n);
    sg_call(sub_00012FC0, return_address);
}
