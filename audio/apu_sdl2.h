// The audio output: an SDL2 device in queue mode, 48,000 Hz stereo signed
// 16-bit, one 256-frame period queued at a time by the frame thread. It tells
// how much is queued (the frame thread paces itself on it), counts underruns,
// and when the device stops consuming opens a replacement on the detached
// "audio recover" thread, which the frame thread takes over at its next call.
//
// Settings: RECOMP_AUDIO_BUF_SAMPLES (512, 128..4096), RECOMP_AUDIO_BUF_COUNT
// (4, 2..8), RECOMP_HEADLESS (SDL's dummy driver unless SDL_AUDIODRIVER is
// set), RECOMP_AUDIO_STALL_TEST (seconds after the first period at which the
// device is paused, once), RECOMP_AUDIO_RECOVER ("0..." leaves a stalled
// device alone), RECOMP_AUDIO_HOST or RECOMP_APU_TRACE (host-queue statistics
// around each queued period, apu_host_stats.h).
#pragma once
#include <cstdint>

// 1 when the device is open (also when it already was), 0 on failure.
int xa2_init(void);
void xa2_shutdown(void);
// Tells the next xa2_shutdown that the process ends right after it: the device
// is paused and emptied but left for the process's end to release, since
// closing it waits for SDL's audio thread to finish a sleep of a whole period.
void xa2_process_ending(void);
int xa2_is_active(void);
// Queues frames stereo 16-bit frames; 1 queued, 0 not.
int xa2_submit_samples(const int16_t *frames, uint32_t count);
// Stereo frames waiting in the device queue (0 without a device).
int xa2_queued_samples(void);
// Frames queued in total minus those still waiting (0 without a device).
uint64_t xa2_samples_played(void);
int xa2_get_buffer_size(void);
int xa2_get_buffer_count(void);
uint32_t xa2_underruns(void);
// The queue may drain now (the frame thread parks): not an underrun.
void xa2_expect_drain(void);
// While the frame thread has nothing to play: once the queue is empty, the
// silent driver's device is closed (its thread would wake once a buffer to
// play nothing) and the release (or the next queue call) opens it again; a
// real device is left open.
// Both on the thread that queues. 1 when the device is held (also when it
// already was), 0 while something is queued (*queued: the frames still
// waiting; the dry flag stays as it was) or for a real device (*queued 0).
int xa2_hold(int *queued);
void xa2_release(void);
// Reports a device that stopped consuming and starts opening a replacement. Always 0.
int xa2_recover(void *, void *);
