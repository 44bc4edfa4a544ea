/*
 * Mixes host PCM voices and a test tone into 256-frame stereo periods. Control calls change a
 * static voice table under one mutex, and the mix holds the same mutex while it reads the samples
 * and advances the positions. Two atomics, the count of active voices and the tone switch, let the
 * frame thread see without locking that there is nothing to play. The count has to change together
 * with a voice's active flag.
 */
#include "audio/apu_mixer.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "audio/apu_core.h"

namespace {

constexpr uint32_t OUT_RATE = 48000;
constexpr int PERIOD = 256;
constexpr int TONE_AMPLITUDE = 6000;
constexpr double TWO_PI = 2.0 * M_PI;

pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
mixer_voice s_voices[APU_MIXER_VOICES];
std::atomic<int> s_active{0};
int s_plays_logged;

std::atomic<int> s_tone_on{0};
int s_tone_amplitude;
double s_tone_phase, s_tone_step;

int16_t saturate(int32_t v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Six stereo bytes make one whole frame and the rest is dropped. Stereo data under 4 bytes still
// returns 1, which is why mix_voice checks the byte count itself.
uint32_t frames_of(const mixer_voice &v)
{
    if (v.channels == 2)
        return v.bytes / 4 ? v.bytes / 4 : 1;
    return v.bytes / 2;
}

// The caller holds s_lock. Testing the flag first keeps the count from dropping twice for one
// voice.
void end_locked(mixer_voice &v)
{
    if (v.active) {
        v.active = 0;
        s_active.fetch_sub(1, std::memory_order_relaxed);
    }
}

// One voice into the period; the voice ends (or wraps) at the end of its data.
void mix_voice(mixer_voice &v, int16_t *out)
{
    const uint32_t frames = frames_of(v);
    // Without a whole frame, end would be 0 and the modulo below would divide by zero, or the read
    // would run past the data.
    if (!frames || (v.channels == 2 && v.bytes < 4)) {
        end_locked(v);
        v.position = 0;
        return;
    }
    const uint64_t end = (uint64_t)frames << 16;
    // The step is in 1/65536 frames: 24,000 Hz gives 32768, so each source frame is used twice,
    // and 44,100 Hz gives 60211 after truncation.
    const uint64_t step = (uint64_t)v.rate * 65536 / OUT_RATE;
    uint64_t pos = v.position;
    for (int i = 0; i < PERIOD; i++) {
        if (pos >= end) {
            if (!v.loop) {
                end_locked(v);
                v.position = 0;
                return;
            }
            // A modulo rather than one subtraction, since a step can be longer than a very short
            // clip. The fraction survives: 2.5 frames into a 2-frame loop becomes 0.5.
            pos %= end;
        }
        // Takes the frame at or before the position, without interpolation.
        const uint32_t at = (uint32_t)(pos >> 16);
        int32_t l, r;
        if (v.channels == 1) {
            l = r = (int32_t)(v.data[at] * v.volume);
        } else {
            l = (int32_t)(v.data[2 * at] * v.volume);
            r = (int32_t)(v.data[2 * at + 1] * v.volume);
        }
        // Saturates after each voice, so order matters: 30000 + 10000 stops at 32767, and a
        // following -10000 gives 22767.
        out[2 * i] = saturate(out[2 * i] + l);
        out[2 * i + 1] = saturate(out[2 * i + 1] + r);
        pos += step;
    }
    // A voice that finishes exactly with the period ends now instead of staying active for another
    // one, and the stored position stays inside the data.
    if (pos >= end) {
        if (v.loop) {
            pos %= end;
        } else {
            end_locked(v);
            pos = 0;
        }
    }
    v.position = pos;
}

} // namespace

uint32_t apu_mixer_alloc_voice(void)
{
    pthread_mutex_lock(&s_lock);
    uint32_t found = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < APU_MIXER_VOICES; i++) {
        mixer_voice &v = s_voices[i];
        // A slot counts as taken once its data pointer is set or it plays, so the caller sets the
        // data before allocating again.
        if (!v.active && !v.data) {
            v.volume = 1.0f;
            v.channels = 2;
            v.rate = 44100;
            found = i;
            break;
        }
    }
    pthread_mutex_unlock(&s_lock);
    return found;
}

mixer_voice *apu_mixer_get_voice(uint32_t index) { return index < APU_MIXER_VOICES ? &s_voices[index] : nullptr; }

void apu_mixer_play(uint32_t index, int loop)
{
    if (index >= APU_MIXER_VOICES)
        return;
    pthread_mutex_lock(&s_lock);
    mixer_voice &v = s_voices[index];
    const int playable = v.data && (v.channels == 1 || v.channels == 2) && v.bytes >= 2 * v.channels;
    if (playable) {
        v.loop = loop;
        // Playing an active voice again only updates its loop setting; counting it twice would
        // leave the count above zero after it ends.
        if (!v.active)
            s_active.fetch_add(1, std::memory_order_relaxed);
        v.active = 1;
        if (s_plays_logged < 20) {
            s_plays_logged++;
            fprintf(stderr, "[APU-MIX] play voice %u: %u bytes, %u ch, %u Hz, volume %.2f, loop %d\n", index, v.bytes,
                    v.channels, v.rate, v.volume, loop);
        }
    }
    pthread_mutex_unlock(&s_lock);
    // Wakes the frame thread after the unlock, so s_lock is not held during the call.
    if (playable && g_apu_state)
        mcpx_apu_host_wake(g_apu_state, 0);
}

void apu_mixer_stop(uint32_t index)
{
    if (index >= APU_MIXER_VOICES)
        return;
    pthread_mutex_lock(&s_lock);
    end_locked(s_voices[index]);
    pthread_mutex_unlock(&s_lock);
}

void apu_mixer_free_voice(uint32_t index)
{
    if (index >= APU_MIXER_VOICES)
        return;
    pthread_mutex_lock(&s_lock);
    mixer_voice &v = s_voices[index];
    end_locked(v);
    // The mix reads samples only under the lock, so once this function returns it no longer uses
    // the old buffer and the caller may release it.
    v.data = nullptr;
    v.bytes = 0;
    v.position = 0;
    pthread_mutex_unlock(&s_lock);
}

int apu_mixer_set_position(uint32_t index, uint32_t byte_position)
{
    if (index >= APU_MIXER_VOICES)
        return 0;
    pthread_mutex_lock(&s_lock);
    mixer_voice &v = s_voices[index];
    // The channel test also prevents a division by zero below. Positions round down to a whole
    // frame: byte 7 of stereo data is frame 1, which reads back as byte 4.
    const int ok = (v.channels == 1 || v.channels == 2) && byte_position < v.bytes;
    if (ok)
        v.position = (uint64_t)(byte_position / (2 * v.channels)) << 16;
    pthread_mutex_unlock(&s_lock);
    return ok;
}

void apu_mixer_get_state(uint32_t index, uint32_t *byte_position, int *active, int *looping)
{
    if (byte_position)
        *byte_position = 0;
    if (active)
        *active = 0;
    if (looping)
        *looping = 0;
    if (index >= APU_MIXER_VOICES)
        return;
    pthread_mutex_lock(&s_lock);
    const mixer_voice &v = s_voices[index];
    if (byte_position)
        *byte_position = (uint32_t)((v.position >> 16) * v.channels * 2);
    if (active)
        *active = v.active;
    if (looping)
        *looping = v.active && v.loop;
    pthread_mutex_unlock(&s_lock);
}

void mcpx_apu_play_test_tone(MCPXAPUState *s)
{
    if (!s) {
        fprintf(stderr, "[APU-TEST] No APU state\n");
        return;
    }
    pthread_mutex_lock(&s_lock);
    if (s_tone_on.load(std::memory_order_relaxed)) {
        s_tone_on.store(0, std::memory_order_release);
        pthread_mutex_unlock(&s_lock);
        fprintf(stderr, "[APU-TEST] Test tone OFF\n");
        return;
    }
    // The tone's fields are set before the release store, so a thread that sees the switch on also
    // sees them.
    s_tone_amplitude = TONE_AMPLITUDE;
    s_tone_phase = 0;
    s_tone_step = TWO_PI * 440 / OUT_RATE;
    s_tone_on.store(1, std::memory_order_release);
    pthread_mutex_unlock(&s_lock);
    mcpx_apu_host_wake(s, 1);
    fprintf(stderr, "[APU-TEST] Test tone ON - 440Hz sine, amplitude=%d\n", TONE_AMPLITUDE);
}

int apu_mixer_active_voices(void) { return s_active.load(std::memory_order_relaxed); }

int apu_mixer_tone_on(void) { return s_tone_on.load(std::memory_order_acquire); }

int apu_mixer_mix(int16_t out[256 * 2])
{
    memset(out, 0, PERIOD * 2 * sizeof out[0]);
    // The buffer is already silent here. A voice started just after this test is picked up by the
    // next period.
    if (!s_tone_on.load(std::memory_order_acquire) && !s_active.load(std::memory_order_relaxed))
        return 0;
    pthread_mutex_lock(&s_lock);
    int any = 0;
    if (s_tone_on.load(std::memory_order_relaxed)) {
        any = 1;
        for (int i = 0; i < PERIOD; i++) {
            const int16_t v = (int16_t)(sin(s_tone_phase) * s_tone_amplitude);
            out[2 * i] = out[2 * i + 1] = v;
            // The phase carries over between periods, so the sine has no jump at their borders. A
            // step is about 0.058 radians, so one subtraction keeps it below a full turn.
            s_tone_phase += s_tone_step;
            if (s_tone_phase >= TWO_PI)
                s_tone_phase -= TWO_PI;
        }
    }
    // The tone overwrites the buffer while voices add to it, so the voices must come second.
    for (mixer_voice &v : s_voices) {
        if (v.active && v.data) {
            any = 1;
            mix_voice(v, out);
        }
    }
    pthread_mutex_unlock(&s_lock);
    return any;
}

void apu_mixer_add(int16_t *dst, const int16_t *src, int samples)
{
    // The sum is formed in 32 bits, so it cannot overflow before it is limited.
    for (int i = 0; i < samples; i++)
        dst[i] = saturate((int32_t)dst[i] + src[i]);
}
