// Methods of the 3D class whose effect leaves the executor: clears, flips,
// the semaphore release, reports and the kick-off; the frame trace and the
// statistics report. Everything runs on the "nv2a exec" thread; every
// guest-visible result (semaphore, report, kick-off register) is written only
// after the deferred ring has replayed the back-end work before it.
#pragma once
#include <cstdint>

struct nv2a_backend;

// Called by the executor for every method word, after the shadow and the
// decoded state took it. 1 when the word was one of these methods.
int nv2a_pb_sync_method(uint32_t subchannel, uint32_t method, uint32_t data);

// The Direct3D semaphore: published by the fence hook, or found by the
// resolver at the first release. An address that is not a 4-aligned guest RAM
// or contiguous-window word counts as unknown.
void nv2a_pb_set_semaphore_target(uint32_t va);
void nv2a_pb_set_semaphore_resolver(uint32_t (*resolve)(void));

// 1 when va is a 4-aligned word of guest RAM (below 128 MiB) or of the
// contiguous window (0x80000000..0x87FFFFFF) that the guest may read.
int nv2a_guest_word_ok(uint32_t va);

// The back end every clear, flip and flush goes through (the table that
// nv2a_backend_register stores, the deferred ring's proxy included); null: none.
void nv2a_pb_sync_set_backend(const nv2a_backend *backend);
// Flip stalls executed so far (atomic; nv2a_backend_flip_count answers it).
uint64_t nv2a_pb_sync_flips(void);
// Clears executed so far.
uint32_t nv2a_pb_sync_clears(void);

// The deferred ring as these methods use it; tests give fakes (null restores
// nv2a_defer_write and nv2a_defer_sync).
struct nv2a_sync_ring {
    int (*write)(uint32_t *host_word, uint32_t value);
    void (*sync)(int reason);
};
void nv2a_pb_sync_set_ring(const nv2a_sync_ring *ring);
// The CPU depth buffer of a zeta offset, filled with one depth (the
// rasteriser's; tests give a fake, null restores it).
void nv2a_pb_sync_set_depth_fill(void (*fill)(uint32_t zeta_offset, float depth));

// ---- Rules, free of state (tested alone) -------------------------------------------------------

// The depth a clear writes: the low 16 bits of the zeta clear value for zeta
// format 1 ((surface format >> 4) & 0xF), else the value >> 8.
float nv2a_clear_depth(uint32_t zeta_clear, uint32_t surface_format);
// A 32-bit clear colour in R5G6B5.
uint16_t nv2a_clear_rgb565(uint32_t colour);
// Bytes per pixel of the colour surface (0 when unknown).
uint32_t nv2a_surface_bpp(uint32_t surface_format, uint32_t pitch, uint32_t clip_w);
// 1 when [va, va + span) overlaps the guest stack, the loaded image or lies
// outside guest memory.
int nv2a_surface_unsafe(uint32_t va, uint64_t span);

// Forgets everything these methods remember (tests): target, resolver, the
// last release, counters, the frame trace and the switches read once.
void nv2a_pb_sync_reset(void);
