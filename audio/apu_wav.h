// The WAV dump of the audio output: everything the frame thread hands to the
// output, as a RIFF WAVE file (48,000 Hz, stereo, signed 16-bit). The header
// on disk is refreshed every second of audio, so a file cut off by a crash
// plays up to its last refresh. The dump ends at its length cap, when the
// monitor stage closes, at exit (an end-of-run report), on SIGINT, SIGTERM and
// SIGHUP, and by the watchdog (apu_wav_close_nowait). It also ends before the
// header's 32-bit data size would overflow (about 6.2 hours).
//
// Settings (read by the monitor stage): RECOMP_AUDIO_WAV (the file),
// RECOMP_AUDIO_WAV_SECS (a decimal number of seconds; unset or 0: no cap).
#pragma once
#include <cstdint>

// Starts a dump; 1 when recording started, 0 for an empty path, a recording
// already open, or a file that cannot be created (one line).
int apu_wav_open(const char *path, double seconds);
// Appends stereo 16-bit frames; ignored when not recording, for a null
// pointer or a count below 1.
void apu_wav_write(const int16_t *frames, int count);
// Finishes the recording (header, close, one line) when one is open.
void apu_wav_close(void);
// The same, waiting at most ms for the dump's lock: 1 when nothing was open or
// the recording was finished, 0 when the lock was busy all that time (the file
// stays open). A time above 2^31 - 1 (a negative one) counts as 0.
int apu_wav_close_nowait(uint32_t ms);
// 1 while recording.
int apu_wav_is_open(void);
// The exit report and the signal path: both finish the recording like
// apu_wav_close; wav_ctrl answers 0 (the signal goes on to its default action).
void wav_atexit(void);
int wav_ctrl(int sig);

// Frames one dump holds at most: the data size in the header is at most 0xFFFFFFD3 bytes.
inline constexpr uint64_t APU_WAV_MAX_FRAMES = 0xFFFFFFD3u / 4;
// For tests: leaves a hole of frames silent frames (a sparse gap) at the end
// of the open dump, as if they had been written. 0 when nothing is open.
int apu_wav_skip(uint64_t frames);
