/*
 * Measures how well the host device keeps up with the audio queued to it. Each submit starts the
 * tracker afresh if it is not running, then steps it, adds any starve to the totals and, when a
 * second has passed, prints a summary. Trapped and played frames open and close spells beside
 * this. All of it shares one static record without a lock, so calls must not overlap.
 */
#include "audio/apu_host_stats.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "audio/apu_core.h"

namespace {

constexpr uint64_t SAMPLES_PER_MS = 48;
constexpr uint64_t REPORT_US = 1000000;
constexpr uint64_t DRIFT_AFTER_US = 249999;
constexpr double DRIFT_PPM = 200;
constexpr uint64_t LONG_SPELL_US = 20000;
constexpr uint32_t REFUSED_LOGGED = 100;

struct host_audio_stats {
    int on;                   // -1 unread
    apu_starve_tracker tracker;
    int tracking;             // the tracker runs (reset when the frame thread parks)
    uint64_t wav;             // samples submitted
    uint32_t starves;
    double starved_ms;
    uint32_t refused;
    int first_done;
    uint64_t first_submit;
    uint64_t last_submit;
    uint64_t gap_max;
    int q_min;
    uint32_t underruns_seen;
    uint64_t next_report;
    uint64_t spell_start;
    int spell;
    uint32_t spells, spells_long;
    uint64_t spell_max;
};

host_audio_stats make_idle(void)
{
    host_audio_stats h{};
    h.on = -1;
    return h;
}

host_audio_stats s_st = make_idle();

uint64_t perf_us(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

} // namespace

// The baseline restarts at zero along with the deficit, so playback before this moment no longer
// counts.
void apu_starve_rebase(apu_starve_tracker *t, uint64_t now, uint64_t played)
{
    memset(t, 0, sizeof *t);
    t->t0 = now;
    t->p0 = played;
    t->last = now;
}

// Compares the samples due by the clock with those played: 10,000 us after the rebase 480 are due,
// and if 100 were played the deficit is 380. A starve needs both an underrun and a deficit more
// than one buffer above the baseline. Other changes only move the baseline and return 0.
uint64_t apu_starve_step(apu_starve_tracker *t, uint64_t now, uint64_t played, int buf_samples, int underrun_seen)
{
    const int64_t elapsed = now > t->t0 ? (int64_t)(now - t->t0) : 0;
    const int64_t d = elapsed * (int64_t)SAMPLES_PER_MS / 1000 + (int64_t)t->p0 - (int64_t)played;
    const uint64_t l = t->last;
    t->last = now;
    t->deficit = d;
    // The flag is held over calls because the deficit may pass the threshold only some calls after
    // the underrun.
    t->underrun_seen |= underrun_seen ? 1 : 0;
    const double a = t->baseline, b = buf_samples;
    if (t->underrun_seen) {
        // With baseline 380 and a 256-sample buffer, a deficit of 700 exceeds 636 and reports 320.
        // The baseline then becomes 700, so the same loss is not reported twice.
        if ((double)d > a + b) {
            t->underrun_seen = 0;
            t->baseline = (double)d;
            return (uint64_t)(d - (int64_t)a);
        }
        if ((double)d > a) {
            // In the first quarter second the baseline follows the deficit directly. Later it
            // rises by at most 200 ppm of the elapsed time, 0.096 samples per 10,000 us, so clock
            // drift is followed without absorbing a growing starve.
            if ((uint64_t)elapsed > DRIFT_AFTER_US) {
                const double since = now > l ? (double)(now - l) : 0.0;
                const double drifted = a + since * 0.048 * DRIFT_PPM * 0.000001;
                t->baseline = drifted < (double)d ? drifted : (double)d;
            } else {
                t->baseline = (double)d;
            }
            return 0;
        }
    } else if ((double)d > a) {
        t->baseline = (double)d;
        return 0;
    }
    // Keeps the baseline within one buffer above the deficit: baseline 1000, buffer 256 and
    // deficit 500 give 756.
    if ((double)d < a - b)
        t->baseline = (double)d + b;
    return 0;
}

void apu_host_stats_reset(void)
{
    s_st = make_idle();
}

int apu_host_stats_on(void)
{
    if (s_st.on < 0)
        s_st.on = apu_env_on("RECOMP_AUDIO_HOST") || apu_env_on("RECOMP_APU_TRACE");
    return s_st.on;
}

void apu_host_stats_parked(void) { s_st.tracking = 0; }

void apu_host_stats_submit(int queued_before, int ok, uint32_t frames, uint64_t played, int buf_samples,
                           uint32_t underruns)
{
    if (!apu_host_stats_on())
        return;
    host_audio_stats &h = s_st;
    const int q = queued_before;
    const uint64_t now = perf_us();
    // Separate from tracking, so the line is printed once per reset and not again after each
    // parking.
    if (!h.first_done) {
        h.first_done = 1;
        h.first_submit = now;
        fprintf(stderr, "[APU] first submit t=%.6f\n", now / 1e6);
    }
    // After parking, the idle time must not count as a gap or a starve, so the interval values
    // restart too. The totals are kept.
    if (!h.tracking) {
        h.tracking = 1;
        apu_starve_rebase(&h.tracker, now, played);
        h.q_min = q;
        h.gap_max = 0;
        h.underruns_seen = underruns;
        h.next_report = now + REPORT_US;
    } else {
        const uint64_t gap = now > h.last_submit ? now - h.last_submit : 0;
        if (gap > h.gap_max)
            h.gap_max = gap;
        if (q < h.q_min)
            h.q_min = q;
    }
    h.last_submit = now;
    // Any change of the counter counts, and after a rebase the two are equal, so old underruns are
    // ignored.
    const int seen = underruns != h.underruns_seen;
    h.underruns_seen = underruns;
    const uint64_t starved = apu_starve_step(&h.tracker, now, played, buf_samples, seen);
    if (starved > 0) {
        h.starves++;
        h.starved_ms += (double)starved / SAMPLES_PER_MS;
        fprintf(stderr, "[AUDIO-HOST] starve wav=%llu ms=%.1f queued=%d gap_ms=%.1f trapped=%d\n",
                (unsigned long long)h.wav, (double)starved / SAMPLES_PER_MS, q, h.gap_max / 1000.0,
                h.spell ? 1 : 0);
    }
    // Refused periods are added to wav as well; before keeps the count ahead of this period for
    // the last-submit line.
    const uint64_t before = h.wav;
    h.wav += frames;
    if (!ok) {
        h.refused++;
        if (h.refused <= REFUSED_LOGGED)
            fprintf(stderr, "[AUDIO-HOST] refused wav=%llu queued=%d\n", (unsigned long long)h.wav, q);
    }
    if (now >= h.next_report) {
        // The pending figure is the deficit above the baseline that has not been reported as a
        // starve; it can be negative.
        const apu_starve_tracker &t = h.tracker;
        fprintf(stderr,
                "[AUDIO-HOST] wav=%llu played=%llu starves=%u starved_ms=%.1f pending_ms=%.1f deficit=%lld "
                "refused=%u gap_max_ms=%.1f q_min=%d trap_spells=%u trap_long=%u trap_max_ms=%.1f underruns=%u\n",
                (unsigned long long)h.wav, (unsigned long long)played, h.starves, h.starved_ms,
                ((double)t.deficit - t.baseline) / SAMPLES_PER_MS, (long long)t.deficit, h.refused,
                h.gap_max / 1000.0, h.q_min, h.spells, h.spells_long, h.spell_max / 1000.0, underruns);
        fprintf(stderr, "[APU] last submit t=%.6f samples=%llu\n", now / 1e6, (unsigned long long)before);
        // Only these values cover a single interval; the other counters run on until the reset.
        h.q_min = q;
        h.gap_max = 0;
        h.spell_max = 0;
        h.next_report = now + REPORT_US;
    }
}

void apu_host_trap_frame(uint64_t now)
{
    // Later trapped frames leave the start alone, so a spell is measured from its first one.
    if (!apu_host_stats_on() || s_st.spell)
        return;
    s_st.spell = 1;
    s_st.spell_start = now;
}

void apu_host_play_frame(uint64_t now)
{
    host_audio_stats &h = s_st;
    if (!h.spell)
        return;
    h.spell = 0;
    const uint64_t len = now > h.spell_start ? now - h.spell_start : 0;
    h.spells++;
    if (len > h.spell_max)
        h.spell_max = len;
    // A spell of 25,000 us is logged as 25.0 ms; one of exactly 20,000 us is not long.
    if (len > LONG_SPELL_US) {
        h.spells_long++;
        fprintf(stderr, "[AUDIO-HOST] trap spell %.1f ms ending at wav=%llu\n", len / 1000.0,
                (unsigned long long)h.wav);
    }
}
