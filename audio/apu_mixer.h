// The host mixer: 64 voices that play 16-bit PCM from host memory at any
// sample rate, and a 440 Hz test tone. Their sound is added to every period
// of the audio output after the processor's own (the monitor stage of the
// frame thread), before the WAV dump and the device. A playing voice or the
// tone keeps the frame thread from parking. Indices of 64 or more are ignored.
#pragma once
#include <cstdint>

struct MCPXAPUState;

enum : uint32_t { APU_MIXER_VOICES = 64 };

struct mixer_voice {
    int32_t active;        // 1 while playing
    int32_t loop;          // non-zero: wrap to the start at the end
    const int16_t *data;   // samples, owned by the caller (valid while active)
    uint32_t bytes;        // length of the data in bytes
    uint32_t channels;     // 1 (mono) or 2 (interleaved stereo)
    uint32_t rate;         // samples per second of the data
    uint64_t position;     // 16.16 fixed-point frame position
    float volume;          // gain applied to each sample
};

// The first voice neither active nor holding data, preset to volume 1.0, 2
// channels and 44,100 Hz; 0xFFFFFFFF when all are taken.
uint32_t apu_mixer_alloc_voice(void);
// The voice's record (null for an index of 64 or more): the caller fills in
// data, bytes, channels, rate and volume.
mixer_voice *apu_mixer_get_voice(uint32_t index);
// Starts (or continues, from its position) a voice with data, 1 or 2 channels
// and at least one whole frame; wakes the frame thread.
void apu_mixer_play(uint32_t index, int loop);
// Stops a voice; its position and data stay.
void apu_mixer_stop(uint32_t index);
// Stops a voice and forgets its data, length and position.
void apu_mixer_free_voice(uint32_t index);
// Moves a voice of 1 or 2 channels to a byte position inside its data; 1 when set.
int apu_mixer_set_position(uint32_t index, uint32_t byte_position);
// The byte position, whether the voice plays and whether it plays looping;
// every output given is cleared first.
void apu_mixer_get_state(uint32_t index, uint32_t *byte_position, int *active, int *looping);
// Toggles the test tone (a 440 Hz sine of amplitude 6,000); turning it on sets
// the processor's sample engine running with empty voice lists.
void mcpx_apu_play_test_tone(MCPXAPUState *s);

// The frame thread's side: voices playing, whether the tone is on, and the
// host mix of one period of 256 stereo frames (zeroed first); 1 when anything
// played into it.
int apu_mixer_active_voices(void);
int apu_mixer_tone_on(void);
int apu_mixer_mix(int16_t out[256 * 2]);
// dst[i] + src[i], saturated to the signed 16-bit range.
void apu_mixer_add(int16_t *dst, const int16_t *src, int samples);
