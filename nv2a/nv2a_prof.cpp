/*
 * Sums wall time and counts per slot and prints them to stderr about once a second. A caller takes
 * a stamp from nv2a_prof_start and hands it to nv2a_prof_add when the span ends; nv2a_prof_tick
 * opens an interval, reports it and clears the totals. The totals are plain statics without a
 * lock, so one thread has to do the adding and ticking.
 */
#include "nv2a/nv2a_prof.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int s_on = -1; // RECOMP_PROF: unread, off, on
nv2a_prof_totals s_totals;
uint64_t s_since_ns;

uint64_t now_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

double ms(nv2a_prof_slot slot) { return (double)s_totals.ns[slot] / 1e6; }

} // namespace

int nv2a_prof_on(void)
{
    if (s_on < 0) {
        const char *v = getenv("RECOMP_PROF");
        s_on = v && strcmp(v, "0") != 0;
    }
    return s_on;
}

uint64_t nv2a_prof_start(void) { return nv2a_prof_on() ? now_ns() : 0; }

void nv2a_prof_add(nv2a_prof_slot slot, uint64_t start, uint32_t count)
{
    // A zero start means the span began with the profile off.
    if (!start || slot >= NV2A_PROF_SLOTS)
        return;
    s_totals.ns[slot] += now_ns() - start;
    s_totals.count[slot] += count;
}

void nv2a_prof_tick(void)
{
    if (!nv2a_prof_on())
        return;
    const uint64_t now = now_ns();
    // The first tick only opens the interval; totals added before it stay and show in the first
    // line.
    if (!s_since_ns) {
        s_since_ns = now;
        return;
    }
    if (now - s_since_ns < 1000000000ull)
        return;
    fprintf(stderr,
            "[PROF] %.2f s: batches %.0f ms | FF xf %.0f ms (%u) | VP xf %.0f ms (%u) | clip+expand %.0f ms | draw %.0f "
            "ms (%u) | raw %.0f ms (%u) | flip %.0f ms | VP extent %.1f ms (%u) | metadata vertex %.3f ms\n",
            (double)(now - s_since_ns) / 1e9, ms(NV2A_PROF_BATCHES), ms(NV2A_PROF_FF_XF),
            s_totals.count[NV2A_PROF_FF_XF], ms(NV2A_PROF_VP_XF), s_totals.count[NV2A_PROF_VP_XF], ms(NV2A_PROF_CLIP),
            ms(NV2A_PROF_DRAW), s_totals.count[NV2A_PROF_DRAW], ms(NV2A_PROF_RAW), s_totals.count[NV2A_PROF_RAW],
            ms(NV2A_PROF_FLIP), ms(NV2A_PROF_EXTENT), s_totals.count[NV2A_PROF_EXTENT], ms(NV2A_PROF_META_VERTEX));
    memset(&s_totals, 0, sizeof s_totals);
    // Uses the stamp taken before the print, so intervals join without a gap.
    s_since_ns = now;
}

const nv2a_prof_totals *nv2a_prof_get(void) { return &s_totals; }

void nv2a_prof_reset(void)
{
    s_on = -1;
    memset(&s_totals, 0, sizeof s_totals);
    s_since_ns = 0;
}
