// Behaviour behind the device apertures that the address-space layout commits
// as plain zeroed memory (the layout calls xbox_ApertureDevicesStart and
// xbox_ApertureDevicesStop once they are registered with it, see nv2a_plug.h):
// - NV2A registers at 0xFD000000: the "nv2a exec" thread acknowledges the busy
//   and interrupt status bits, keeps the FIFO empty, follows the DMA put
//   pointer the title writes, hands each new stretch of the push buffer to the
//   walker and moves DMA_GET; the "nv2a flush ack" thread clears the kick-off
//   request bit;
// - the AC97 bus-master page at 0xFEC00000 is write-trapped so that a channel
//   reset completes on the write;
// - the audio processor's window, when no audio processor is behind it, is
//   given back as plain memory (xbox_ApuWindowRelease);
// - debugging aids: DSP command words completed at once (RECOMP_DSP_ACK),
//   held guest words (RECOMP_POKE), a framebuffer checksum report.
#pragma once
#include <cstdint>

// Started once the apertures are committed, stopped before they go.
void xbox_ApertureDevicesStart(void);
// 0 when the "nv2a exec" thread did not end in time (it may still be inside the back end).
int xbox_ApertureDevicesStop(void);

// ---- NV2A registers ------------------------------------------------------------------------

enum : uint32_t {
    NV2A_PMC_INTR = 0x000100,
    NV2A_PBUS_INTR = 0x001100,
    NV2A_PFIFO_INTR = 0x002100,
    NV2A_PFIFO_STATUS = 0x002400,
    NV2A_PFIFO_CACHE1_STATUS = 0x003214,
    NV2A_PFIFO_PUT = 0x003240,
    NV2A_PFIFO_GET = 0x003244,
    NV2A_PFIFO_REF = 0x003248,
    NV2A_PFIFO_SUBR = 0x00324C,
    NV2A_KICKOFF = 0x100410,      // bit 16: kick-off / flush request
    NV2A_PGRAPH_INTR = 0x400100,
    NV2A_PCRTC_INTR = 0x600100,
    NV2A_PCRTC_START = 0x600800,
    NV2A_USER_DMA_PUT = 0x800040,
    NV2A_USER_DMA_GET = 0x800044,
};

// Host pointer of the 32-bit register at that offset of the 16 MiB aperture;
// null when the aperture is missing or offset + 4 exceeds it.
uint32_t *xbox_Nv2aRegPtr(uint32_t offset);
// Clears every acknowledged bit once, the kick-off bit included.
void xbox_Nv2aAckBusyBits(void);

// The framebuffer the display shows (the kernel's display-mode service sets it).
void xbox_SetDisplayFramebuffer(uint32_t guest_address, uint32_t pitch);
uint32_t xbox_GetDisplayFramebuffer(uint32_t *pitch);

// ---- Fence mirrors, counter mirrors and frame counters -------------------------------------
// At most 4 of each; nothing in this program registers them.

struct nv2a_frame_counter_ownership {
    uint32_t moves;
    uint32_t first_move_ms;
    int32_t owned;
    int32_t last_seen;
    uint32_t last_change_ms;
};

struct nv2a_frame_counter {
    uint32_t last_written;
    uint32_t bumped;
    nv2a_frame_counter_ownership ownership;
};

// Each returns 0, or -1 when 4 are registered.
int xbox_Nv2aMirrorFence(uint32_t device_ptr_va, uint32_t put_offset, uint32_t get_offset);
int xbox_Nv2aMirrorCounter(uint32_t device_ptr_va, uint32_t source_offset, uint32_t destination_offset);
int xbox_Nv2aFrameCounter(uint32_t device_ptr_va, uint32_t count_offset);
// The guest address of the title's GPU fence word found through the fence
// mirrors, or 0.
uint32_t xbox_Nv2aFenceWordVa(void);
// A flip happened: remembers its time and bumps every frame counter once.
void xbox_Nv2aFrameCounterFlip(void);
// How many frame counters the title advances itself.
int xbox_Nv2aFrameCountersOwned(void);

// ---- The GPU front end as the exec threads call it -----------------------------------------

// The services of the front end (and the kernel's vertical-blank state) that
// the two threads use. By default they reach the front end's own functions;
// tests give fakes. A null slot counts as "not there" (0, nothing done).
struct xbox_nv2a_services {
    int (*flip_poll)(void);                  // 1 while a flip is held (no walking)
    int (*flip_is_held)(void);
    int (*flip_pacing)(void);
    int (*dma_walk)(void);                   // 1: the walker follows DMA_GET itself
    uint32_t (*pb_resync)(uint32_t get);
    uint32_t (*pb_scan)(uint32_t put);
    uint32_t (*pb_scan_segment)(uint32_t from_va, uint32_t to_va);
    void (*pb_scan_report)(void);
    int (*defer_write)(uint32_t *host_word, uint32_t value); // 1: queued behind the GPU work
    void (*defer_sync)(int reason);
    int (*vblank_ack_held)(void);
    int (*frame_counter_bump)(nv2a_frame_counter *fc, uint32_t *guest_counter, int pacing_on, uint32_t now_ms);
};
// Null restores the defaults. Set it before the apertures are started.
void xbox_Nv2aSetServices(const xbox_nv2a_services *services);

// While no translated code runs (guest/guest_activity.h) "nv2a exec" sleeps
// until some starts: the first enter refreshes the kernel's tick word and
// rings its doorbell. While translated code runs, both threads wait on a
// doorbell between turns once they have been idle for 20 ms (the title
// writes no new put and sets no kick-off bit): at most 1 ms a turn for
// "nv2a exec", whose turns clear the kick-off bit too, and up to a second for
// "nv2a flush ack", which the exec thread rings when the title is at work. A
// guest store cannot wake them, so a caller that is about to wait on the GPU
// rings first.
void xbox_Nv2aDoorbell(void);
// The longest sleep of "nv2a exec" while no translated code runs (0: the
// default, 1000 ms). Tests lengthen it, so that a missed wake-up shows.
void xbox_Nv2aSetParkLimitMs(uint32_t ms);

// The switches of the two threads, as read from their variables (null: unset).
// RECOMP_ACK_IDLE_US: idle sleep in microseconds (0: yield only).
int xbox_Nv2aIdleUs(const char *value);
// RECOMP_FLUSH_ACK_US: period in microseconds, or -1 when no thread runs.
int xbox_Nv2aFlushPeriodUs(const char *value);

// ---- The audio processor's window ----------------------------------------------------------

// Gives the trapped part of the audio window (0xFE800000..0xFE82FFFF) back as
// plain read-write memory, for a guest that touches it while no audio
// processor is behind it. Safe inside a fault handler. 1 when the window can
// now be read and written, 0 when it cannot (no MCPX aperture).
int xbox_ApuWindowRelease(void);
