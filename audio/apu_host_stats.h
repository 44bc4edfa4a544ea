// Host-queue statistics of the audio output, kept while RECOMP_AUDIO_HOST or
// RECOMP_APU_TRACE is on: around each period queued to the SDL2 device the
// starve tracker compares the samples the device played with the wall clock,
// and "[AUDIO-HOST]" lines report starves, refused periods, a once-per-second
// summary and long spells of frames skipped while the front end was trapped.
#pragma once
#include <cstdint>

// The starve tracker: how far the device's played samples fall behind the
// wall clock (48 samples a millisecond) against a baseline that follows the
// normal latency.
struct apu_starve_tracker {
    uint64_t t0;          // microseconds at the rebase
    uint64_t p0;          // played samples at the rebase
    int64_t deficit;      // the last deficit
    double baseline;
    uint64_t last;        // the last call's time
    int underrun_seen;    // stays set until a starve is reported
};

void apu_starve_rebase(apu_starve_tracker *t, uint64_t now, uint64_t played);
// Starved samples found by this call (0 for none).
uint64_t apu_starve_step(apu_starve_tracker *t, uint64_t now, uint64_t played, int buf_samples, int underrun_seen);

// Zeroes the statistics and reads the switch again at the next use.
void apu_host_stats_reset(void);
// 1 while the statistics are kept.
int apu_host_stats_on(void);
// The frame thread parked: the next submit starts the tracker afresh.
void apu_host_stats_parked(void);
// Around one queue call of frames frames: the queue length before it, its
// result, the device's played samples, buffer size and underrun count after it.
void apu_host_stats_submit(int queued_before, int ok, uint32_t frames, uint64_t played, int buf_samples,
                           uint32_t underruns);
// Trap spells, on the frame thread's clock (microseconds): a frame skipped
// because the front end was trapped, and a frame rendered or sent silent.
void apu_host_trap_frame(uint64_t now);
void apu_host_play_frame(uint64_t now);
