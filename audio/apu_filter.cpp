/*
 * Shapes a 32-frame stereo block in place, carrying state from block to block in structs the
 * caller owns. Loading an HRTF entry changes only the targets; the run then moves the working
 * coefficients and delay toward them sample by sample while it reads a circular history of the
 * input.
 */
#include "audio/apu_filter.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> s_hrtf_on{-1};  // -1 unread

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Sum over the taps of coefficient k times the history at (at - k) mod 73, or,
// with a fractional part, the mix of that sample and the one before it.
float ear(const float *hist, const float *coef, int at, float frac)
{
    float tap[APU_HRTF_TAPS];
    for (int k = 0; k < APU_HRTF_TAPS; ++k) {
        int i = at - k;
        // One addition is enough, since at is 0..72 and k at most 30: at 5 with k 10 gives -5,
        // which wraps to 68.
        if (i < 0)
            i += APU_HRTF_HISTORY;
        float x = hist[i];
        if (frac > 0.0f) {
            const int j = i == 0 ? APU_HRTF_HISTORY - 1 : i - 1;
            x = (1.0f - frac) * x + frac * hist[j];
        }
        tap[k] = coef[k] * x;
    }
    float acc = 0.0f;
    int k = 0;
    // Seven groups of four, then the last three taps. Float addition depends on order, so
    // regrouping can change the low bits of the result.
    for (; k + 4 <= APU_HRTF_TAPS; k += 4)
        acc += (tap[k] + tap[k + 1]) + (tap[k + 2] + tap[k + 3]);
    for (; k < APU_HRTF_TAPS; ++k)
        acc += tap[k];
    return acc;
}

} // namespace

void apu_filter_channel(apu_filter_state *st, int channel, uint32_t word, float (*frame)[2])
{
    // The low half is a signed exponent: 0xF000 is -4096, giving 2^-1 = 0.5. Positive values clamp
    // to 1.
    const float f = clampf(exp2f((float)(int16_t)(word & 0xFFFF) / 4096.0f), 0.003906f, 1.0f);
    // q scales the band feedback in the loop below, so a smaller q damps less and resonates more;
    // 0x4000 in the high half gives 0.5.
    const float q = clampf((float)(word >> 16) / 32768.0f, 0.079407f, 1.0f);
    const float g = sqrtf(q * 0.5f + 0.01f);
    float band = st->band[channel], low = st->low[channel];
    for (int i = 0; i < 32; ++i) {
        // The cubic term holds back large band values: 10 becomes 9, while small values pass
        // nearly unchanged.
        const float b = band - 0.001f * band * band * band;
        const float h = frame[i][channel] * g - low - q * b;
        band = b + f * h;
        low = low + f * band;
        // Only the output is clamped; the low state carries on unclamped.
        frame[i][channel] = clampf(low, -1.0f, 1.0f);
    }
    st->band[channel] = band;
    st->low[channel] = low;
}

void apu_hrtf_restart(apu_hrtf_state *st)
{
    memset(st->hist, 0, sizeof st->hist);
    st->index = 0;
}

void apu_hrtf_load(apu_hrtf_state *st, const apu_hrtf_entry *e)
{
    st->target_delay = clampf(e->delay, -42.0f, 42.0f);
    const float *from[2] = {e->left, e->right};
    for (int c = 0; c < 2; ++c) {
        float sum = 0.0f;
        for (int k = 0; k < APU_HRTF_TAPS; ++k)
            sum += fabsf(from[c][k]);
        // Magnitudes 0.5 and 1.5 sum to 2, so both are halved and quartered alike to 0.25 and 0.75
        // of the unit total. A zero sum skips the division.
        const float scale = (sum == 0.0f || sum == 1.0f) ? 1.0f : 1.0f / sum;
        for (int k = 0; k < APU_HRTF_TAPS; ++k)
            st->target[c][k] = from[c][k] * scale;
    }
}

void apu_hrtf_run(apu_hrtf_state *st, float (*frame)[2])
{
    for (int s = 0; s < 32; ++s) {
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < APU_HRTF_TAPS; ++k)
                st->coef[c][k] += (st->target[c][k] - st->coef[c][k]) * 0.01f;
        // A hundredth of the remaining distance per sample leaves about 72% of it after one
        // 32-sample block.
        st->delay += (st->target_delay - st->delay) * 0.01f;
        const int at = st->index;
        for (int c = 0; c < 2; ++c) {
            // The input is stored before the read, because with no delay the first tap uses this
            // very sample.
            st->hist[c][at] = frame[s][c];
            // A positive delay holds back channel 0 and a negative one channel 1; the other
            // channel gets 0. A delay of 2.25 mixes 0.75 of the sample two back with 0.25 of the
            // one three back.
            float d = c == 0 ? st->delay : -st->delay;
            if (d < 0.0f)
                d = 0.0f;
            if (d > 42.0f)
                d = 42.0f;
            const int n = (int)d;
            const float a = d - (float)n;
            // The furthest read is 72 samples back (42 + 30, or 41 + 30 + 1 with a fraction),
            // which just fits the 73-sample ring.
            int i = at - n;
            if (i < 0)
                i += APU_HRTF_HISTORY;
            frame[s][c] = ear(st->hist[c], st->coef[c], i, a);
        }
        st->index = at + 1 == APU_HRTF_HISTORY ? 0 : at + 1;
    }
}

int apu_hrtf_enabled(void)
{
    int v = s_hrtf_on.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *e = getenv("RECOMP_APU_HRTF");
        v = !(e && e[0] == '0');
        s_hrtf_on.store(v, std::memory_order_relaxed);
    }
    return v;
}

void apu_hrtf_reload(void) { s_hrtf_on.store(-1, std::memory_order_relaxed); }
