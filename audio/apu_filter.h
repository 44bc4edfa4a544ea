// The voice filter stages: a per-channel resonant state-variable low-pass and,
// for voices 0..63, a head-related transfer function (31-tap FIR per ear with
// a fractional interaural delay whose coefficients glide toward their targets).
// Both work in place on a voice's 32-sample stereo frame.
#pragma once
#include <cstdint>

enum : int {
    APU_HRTF_TAPS = 31,
    APU_HRTF_HISTORY = 73,  // 42 samples of delay plus 31 taps
};

struct apu_filter_state {
    float band[2], low[2];
};

struct apu_hrtf_state {
    float hist[2][APU_HRTF_HISTORY];
    int index;
    float coef[2][APU_HRTF_TAPS], target[2][APU_HRTF_TAPS];
    float delay, target_delay;
};

// One entry of the HRTF table that the title fills.
struct apu_hrtf_entry {
    float left[APU_HRTF_TAPS], right[APU_HRTF_TAPS];
    float delay;
};

// Filters one channel (0 or 1) of the frame with a descriptor filter word
// (bits 0-15 signed cutoff in 1/4096 octave, bits 16-31 resonance / 32768).
void apu_filter_channel(apu_filter_state *st, int channel, uint32_t word, float (*frame)[2]);
// Clears the histories and the write index (a new note); the coefficients
// and the delay keep gliding from where they are.
void apu_hrtf_restart(apu_hrtf_state *st);
// Makes an entry the voice's target: delay clamped to -42..42, each ear's
// coefficients divided by the sum of their magnitudes unless that is 0 or 1.
void apu_hrtf_load(apu_hrtf_state *st, const apu_hrtf_entry *e);
// Runs the HRTF over the frame.
void apu_hrtf_run(apu_hrtf_state *st, float (*frame)[2]);
// RECOMP_APU_HRTF (read once): on unless it begins with '0'.
int apu_hrtf_enabled(void);
void apu_hrtf_reload(void);
