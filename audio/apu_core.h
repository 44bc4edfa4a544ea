// The audio processor: register file, frame thread and interrupts.
//
// The title reaches the processor through the trapped window at guest
// 0xFE800000 (512 KiB); the register-access decoder calls
// mcpx_apu_mmio_read/write with the offset into it. The register file keeps
// one 32-bit slot per byte offset below 0x20000: a narrow access reads or
// replaces that one slot whole, and different offsets never alias.
#pragma once
#include <cstdint>

struct MCPXAPUState;

extern MCPXAPUState *g_apu_state;

// Register offsets that carry a meaning.
enum : uint32_t {
    APU_ISTS = 0x1000,
    APU_IEN = 0x1004,
    APU_FECTL = 0x1100,
    APU_FEDECMETH = 0x1300,
    APU_FEDECPARAM = 0x1304,
    APU_MEMWRITE_ADDR = 0x1324,
    APU_MEMWRITE_DATA = 0x1334,
    APU_FETFORCE1 = 0x1504,
    APU_SECTL = 0x2000,
    APU_SAMPLE_PERIOD = 0x2008,
    APU_SAMPLE_COUNTER = 0x200C,
    APU_REGFILE_SIZE = 0x20000,
    APU_VP_WINDOW = 0x20000,
    APU_VP_WINDOW_END = 0x30000,
    APU_GPRST = 0x3FFFC,
    APU_FECTL_MODE = 0xE0,
    APU_FECTL_HALTED = 0x80,
    APU_SECTL_RUN = 0x18,
};

// Allocates the processor and attaches its register file to the trapped
// window. Null (after one line) when it cannot be made.
MCPXAPUState *mcpx_apu_init_standalone(void *guest_ram);
// Detaches the window, ends the frame thread and frees the state; null is ignored.
void mcpx_apu_shutdown(MCPXAPUState *s);

// The decoder's entries. A null state reads 0 and ignores writes.
uint64_t mcpx_apu_mmio_read(MCPXAPUState *s, uint64_t offset, uint32_t size);
void mcpx_apu_mmio_write(MCPXAPUState *s, uint64_t offset, uint64_t value, int size);
// Register read and write below 0x20000 (0x200C is the 64-bit counter).
uint64_t mcpx_apu_read(MCPXAPUState *s, uint64_t offset, uint32_t size);
void mcpx_apu_write(MCPXAPUState *s, uint64_t offset, uint64_t value, uint32_t size);
// Writes only, with the routing of mcpx_apu_mmio_write.
void mcpx_apu_dispatch_mmio(MCPXAPUState *s, uint64_t offset, uint64_t value, int size, int is_write);
// The voice-processor method window (offset within it).
uint32_t mcpx_apu_vp_read(MCPXAPUState *s, uint32_t offset);
void mcpx_apu_vp_write(MCPXAPUState *s, uint32_t offset, uint32_t value);
void mcpx_apu_dsp_gprst_write(MCPXAPUState *s, uint32_t value);

// Host address of a guest physical address programmed into the device; never
// fails, always inside the guest mapping. The class names the rule applied:
// "named", "img", "win", "hiwin", "ram" or "wrap".
void *mcpx_apu_phys(uint32_t phys);
const char *mcpx_apu_phys_class(uint32_t phys);
// Copies length bytes of guest memory starting at a guest physical address;
// bytes past the end of the mapping the address lands in read as zeros.
void mcpx_apu_phys_read(uint32_t phys, void *out, uint32_t length);

// 1 when the variable is set, non-empty and does not begin with '0'.
int apu_env_on(const char *name);

// The interrupt line level: 1 while the processor asks for an interrupt.
int mcpx_apu_irq_level(void);
// Raises status bits (atomic or) and marks the summary for re-evaluation
// after the frame; a write to ISTS re-evaluates it at once.
void mcpx_apu_raise(MCPXAPUState *s, uint32_t bits);
// Re-evaluates the interrupt summary after a status bit was raised or cleared.
void mcpx_apu_irq_update(MCPXAPUState *s);
// 1 while the processor waits for the title to start its sample engine.
int mcpx_apu_idle(const MCPXAPUState *s);

// ---- Frame thread, pacing and interrupts ----------------------------------------------------
// Frames of 32 samples at 48 kHz, 8 to a period of 256 samples (5,333 us).

// The host output as the frame thread sees it (the SDL2 output by default;
// tests give fakes). queued is in stereo frames.
struct apu_output {
    int (*is_active)(void);
    int (*queued)(void);
    int (*recover)(void *, void *);
    int (*submit)(const int16_t *frames, uint32_t count);
    int (*buffer_size)(void);
    int (*buffer_count)(void);
};
// Replaces the output and the clock (microseconds) before the processor is
// created; null restores the SDL2 output or the monotonic clock.
void mcpx_apu_set_output(const apu_output *out);
void mcpx_apu_set_clock(uint64_t (*now_us)(void));

// The pacing decision at time now: microseconds to wait before the next
// period (0: run now); and the deadline's advance after a period began.
uint64_t mcpx_apu_pace_step(MCPXAPUState *s, uint64_t now);
void mcpx_apu_pace_rendered(MCPXAPUState *s);
// Pacing levels in samples (low, high) and whether the output is stalled.
void mcpx_apu_levels(const MCPXAPUState *s, int *low, int *high);
int mcpx_apu_stalled(const MCPXAPUState *s);
// Recovery attempts made in this run (at most 10).
int mcpx_apu_recover_attempts(const MCPXAPUState *s);
// One turn of the frame thread after its pacing: the frame, the counter, the
// interrupt. The thread calls it under the device lock.
void mcpx_apu_turn(MCPXAPUState *s);
// Frames counted and frames skipped because the front end was trapped.
uint32_t mcpx_apu_frames(const MCPXAPUState *s);
uint32_t mcpx_apu_trapped_frames(void);

// The line-1 routine the gate holder runs: the guest's routine of vector 5.
void apu_isr_on_holder(void);

// ---- For the voice processor and the DSP replacement ----------------------------------------
// The register file (one slot per byte offset below 0x20000).
uint32_t *mcpx_apu_regs(MCPXAPUState *s);
// Wakes the frame thread.
void mcpx_apu_wake(MCPXAPUState *s);
// The monitor buffer's slot of the frame being rendered: 32 stereo frames.
int16_t *mcpx_apu_monitor_slot(MCPXAPUState *s);
// Host address of guest RAM (null before the device exists).
uint8_t *mcpx_apu_ram(void);
// Writes length bytes of guest memory at a guest physical address; bytes
// that would fall past the end of the mapping the address lands in are dropped.
void mcpx_apu_phys_write(uint32_t phys, const void *in, uint32_t length);
// Host address of length bytes at a guest physical address when they all lie
// inside the mapping the address lands in, else null.
uint8_t *mcpx_apu_phys_span(uint32_t phys, uint32_t length);
// The stall-dump hook: the registers and voice lists of the device, if any.
void apu_stall_dump(void);
// Host sound (apu_mixer.h) wants periods: clears the idle flag under the
// device lock and wakes the frame thread. For the test tone also sets the
// sample engine running, the front end running and the three voice lists empty.
void mcpx_apu_host_wake(MCPXAPUState *s, int tone);
