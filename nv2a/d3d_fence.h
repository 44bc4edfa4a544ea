// Replacements of the guest's Direct3D fence waits. The title's block-on-time
// routine waits on the real GPU semaphore that the executor writes back,
// kicking the push buffer off first when the title waits for its newest
// fence. The device, its push-buffer head word and its semaphore pointer are
// found through the game profile.
#pragma once
#include <cstdint>

// Installs d3d_semaphore_va as the executor's semaphore resolver when the
// profile names the Direct3D device global.
void marlune_d3d_init(void);
// Guest address of the GPU semaphore, or 0 when the device or its pointer is
// unknown (a pointer that is not a 4-aligned RAM or contiguous address counts
// as unknown).
uint32_t d3d_semaphore_va(void);
// The manual override of the title's block-on-time routine: fence value at
// guest esp + 4; removes 12 bytes from the guest stack and sets eax = 0.
void marlune_d3d_block_on_time(void);
// Kicks the push buffer off; the head word read before (the fence to wait
// for), 0 when the device or the kick-off routine is missing.
uint32_t marlune_d3d_fence(void);
// The GPU semaphore's current value (0 when no semaphore is known).
uint32_t marlune_d3d_progress(void);
// Runs the title's device creation (create), first forcing MultiSampleType of
// the presentation parameters at guest esp + 20 to 0x0011 when the profile
// asks for it and MULTISAMPLE is not a non-zero number; create's eax.
uint32_t marlune_d3d_create_device(void (*create)(void));

// ---- Rules of the wait, free of clocks and guest memory (tested alone) ----------------------

// STRICT_GPU_FENCES: unset (null) is strict; set is strict when its number is non-zero.
int d3d_fence_strict(const char *value);
// The wait's limit in ms: 250 when not strict; strict: GPU_FENCE_TIMEOUT_MS when
// it is a whole decimal number from 30000 to 600000, else 30000.
uint32_t d3d_fence_limit_ms(int strict, const char *timeout);
// 1 when the semaphore has reached fence c, counting back from the head.
int d3d_fence_reached(uint32_t head, uint32_t c, uint32_t sem);

// The clock and the ending of a strict wait past its limit; tests replace
// them (null restores the host clock, the 50-microsecond sleep and abort).
struct d3d_fence_clock {
    uint64_t (*now_ns)(void);
    void (*sleep_ns)(uint64_t ns);
    void (*fail)(void);
};
void d3d_fence_set_clock(const d3d_fence_clock *clock);
// Forgets the published semaphore, the message counters and the switches read
// once (tests).
void d3d_fence_reset(void);
