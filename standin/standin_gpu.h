// Push-buffer writing shared by the stand-in's scenarios that draw through
// the GPU front end ("display" and "range"): the push buffer in contiguous
// memory and the Direct3D device laid out around it, method headers, the
// surface, rectangle clears, and the frame's end (flip, flip stall, the
// release of its fence) with DMA_PUT moved past it. The words are plain
// guest stores at edi, as translated code writes them (mov [edi], imm;
// add edi, 4); the scenarios' own routines call these helpers.
#pragma once
#include <cstdint>

// A method header: count << 18 | subchannel << 13 | method (subchannel 0).
constexpr uint32_t gpu_hdr(uint32_t method, uint32_t count) { return count << 18 | method; }
// The same with every data word going to the one method (an inline vertex array).
constexpr uint32_t gpu_hdr_same(uint32_t method, uint32_t count) { return 0x40000000u | count << 18 | method; }

enum : uint32_t {
    GPU_PB_SIZE = 0x8000,          // the push buffer: 32 KiB
    GPU_DMA_PUT = 0xFD800040u,     // the GPU's DMA_PUT and DMA_GET registers
    GPU_DMA_GET = 0xFD800044u,
    GPU_SURFACE_WORDS = 7,         // standin_gpu_surface
    GPU_CLEAR_WORDS = 9,           // standin_gpu_clear
    GPU_END_WORDS = 8,             // standin_gpu_end
    GPU_SWAP_INTERVAL = 1,         // vertical blanks per flip in the swap marker
    GPU_CLEAR_DEPTH = 0x03,        // CLEAR_SURFACE flags: depth and stencil
    GPU_CLEAR_COLOUR = 0xF0,       // CLEAR_SURFACE flags: the four colour channels
};

// Lays out the Direct3D device (its head word and its semaphore pointer; the
// device global names it), allocates the push buffer with
// MmAllocateContiguousMemory (a call returning to return_address) and points
// DMA_PUT at its start. Answers the push buffer's guest address, 0 when the
// allocation failed (nothing is drawn then).
uint32_t standin_gpu_setup(uint32_t return_address);
// Starts a frame's stretch of at most `bytes`: a stretch that would not fit
// behind the put offset is preceded by a jump back to the buffer's start, and
// the buffer's start is written again only once the GPU has walked everything
// before the jump (DMA_GET reached DMA_PUT; the waits are 1 ms delays
// returning to return_address, for at most 2 s). edi = where the stretch begins.
void standin_gpu_begin(uint32_t bytes, uint32_t return_address);
// stosd: one word at edi.
void standin_gpu_word(uint32_t word);
// The surface: the whole 640x480 clip, A8R8G8B8 linear, the display pitch,
// colour offset fb, no depth surface.
void standin_gpu_surface(uint32_t fb);
// CLEAR_SURFACE with flags over the rectangle (x, y, w, h), cut to the
// 640x480 surface; nothing when that leaves no pixel. Clip and clear
// rectangle both name it (the CPU road clears a linear surface over the clip,
// a back end over the clear rectangle), so the clip stays on it afterwards.
void standin_gpu_clear(int x, int y, int w, int h, uint32_t argb, uint32_t flags);
// The colour clear of that rectangle to the opaque colour rgb (0xRRGGBB).
void standin_gpu_fill(int x, int y, int w, int h, uint32_t rgb);
// The frame's end as the title's present writes it: the swap marker (a
// no-operation carrying the swap interval, which the front end's flip hold
// and the presenter's frame interpolation read), flip, flip stall and the
// semaphore release of fence n; then the put offset and the device's head
// word (the newest fence, n) are stored and DMA_PUT moves past the stretch.
void standin_gpu_end(uint32_t n);
// DMA_PUT past everything written so far (the kick-off).
void standin_gpu_kick(void);
// block_on_time(n, 0) when every frame waits on its fence (the FENCES setting).
void standin_gpu_wait(uint32_t n, uint32_t return_address);
