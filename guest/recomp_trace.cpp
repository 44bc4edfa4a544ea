// Reports of the translated code's indirect calls and untranslated
// instructions, and the trace state that translated code may fill.
#include <cstdio>
#include <cstdlib>

#include "guest/recomp.h"

uint64_t g_icall_count;
// A ring of recent targets; its size must stay a power of two to match the mask 15 in
// recomp_icall_fail_log.
uint32_t g_icall_trace[16];
uint32_t g_icall_trace_idx;

enum { NOT_CODE_TARGETS = 16, UNIMPL_REPORTS = 50 };

struct not_code_target {
    uint32_t target;
    uint64_t count;
};

// Plain words: a race between guest threads can at most repeat or drop a line.
static not_code_target s_not_code[NOT_CODE_TARGETS];
static int s_not_code_used;
static uint32_t s_unimpl_reports;

void recomp_icall_fail_log(uint32_t target)
{
    fprintf(stderr, "[ICALL] Failed to resolve VA 0x%08X (total calls: %llu)\n", target,
            (unsigned long long)g_icall_count);
    fprintf(stderr, "  Recent ICALL targets:\n");
    for (int i = 0; i < 16; ++i) {
        // Starts at the index's own slot and wraps: index 18 reads slots 2 to 15, then 0 and 1.
        const uint32_t t = g_icall_trace[(g_icall_trace_idx + i) & 15];
        if (t)
            fprintf(stderr, "    [%2d] 0x%08X\n", i, t);
    }
    fflush(stderr);
}

// Strips trailing zeros: 1000 ends at 1 and passes, 20 ends at 2 and fails; 0 skips the loop and
// fails.
static int power_of_ten(uint64_t n)
{
    while (n >= 10 && n % 10 == 0)
        n /= 10;
    return n == 1;
}

// Counts per target and prints at counts 1, 10, 100 and so on, so a call repeated every frame
// cannot flood the log.
void recomp_icall_not_code_log(uint32_t target)
{
    not_code_target *slot = nullptr;
    for (int i = 0; i < s_not_code_used; ++i)
        if (s_not_code[i].target == target)
            slot = &s_not_code[i];
    if (!slot) {
        // With 16 targets held, a new one is dropped unreported, while known ones keep counting.
        if (s_not_code_used == NOT_CODE_TARGETS)
            return;
        slot = &s_not_code[s_not_code_used++];
        slot->target = target;
        slot->count = 0;
    }
    if (!power_of_ten(++slot->count))
        return;
    fprintf(stderr,
            "[ICALL] target 0x%08X is not code -- skipped %llu time(s) (null or wild function pointer, at call #%llu)\n",
            target, (unsigned long long)slot->count, (unsigned long long)g_icall_count);
    fflush(stderr);
}

void recomp_unimpl(const char *instruction, uint32_t guest_address)
{
    const char *trap = getenv("RECOMP_UNIMPL_TRAP");
    const int stop = trap && trap[0] != '0';
    // The cap of 50 reports does not apply when stopping, so the abort below is preceded by its
    // message.
    if (!stop && s_unimpl_reports >= UNIMPL_REPORTS)
        return;
    ++s_unimpl_reports;
    fprintf(stderr,
            "[UNIMPL] untranslated instruction REACHED: `%s` at 0x%08X (a no-op; set RECOMP_UNIMPL_TRAP=1 to stop here)\n",
            instruction ? instruction : "?", guest_address);
    fflush(stderr);
    if (stop)
        abort();
}
