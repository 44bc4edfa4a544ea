/*
 * Starts a detached thread that sleeps for the configured time, prints the guest's state to
 * stderr, closes the WAV dump and ends the process. The guest is not paused for the report, so its
 * values can come from slightly different moments. The start call records pointers to the caller's
 * registers, and the report reads through them from whichever thread runs it.
 */
#include "startup/watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/apu_wav.h"
#include "guest/host_time.h"
#include "guest/recomp.h"
#include "guest/recomp_diag.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_missing.h"
#include "nv2a/xbox_devices.h"
#include "platform/plat_proc.h"
#include "platform/plat_thread.h"

namespace {

constexpr uint64_t NS_PER_S = 1000000000ull;

struct watchdog_regs {
    const uint32_t *eax, *ecx, *edx, *esp, *ebx, *esi, *edi;
};

watchdog_regs s_wd;
const guest_regs s_no_regs = k_guest_regs_template;
unsigned s_wd_secs;
plat_thread s_wd_thread;

// The guest may be writing the word during the read; a null pointer reads as 0.
uint32_t rd(const uint32_t *p) { return p ? __atomic_load_n(p, __ATOMIC_RELAXED) : 0; }

int watchdog_main(void *)
{
    // Widened before multiplying: 5 s is already 5000000000 ns, more than 32 bits hold.
    xbox_HostSleepNs((uint64_t)s_wd_secs * NS_PER_S);
    xbox_WatchdogReport();
    apu_wav_close_nowait(500);
    plat_proc_exit(3);
}

} // namespace

void xbox_WatchdogReport(void)
{
    // When no watchdog was started the pointers are null, and the report reads the constant
    // register template instead.
    if (!s_wd.esp)
        s_wd = {&s_no_regs.eax, &s_no_regs.ecx, &s_no_regs.edx, &s_no_regs.esp,
                &s_no_regs.ebx, &s_no_regs.esi, &s_no_regs.edi};
    const uint32_t esp = rd(s_wd.esp);
    fprintf(stderr,
            "[WATCHDOG] no exit after %us; guest esp=0x%08X\n  regs: eax=%08X ecx=%08X edx=%08X ebx=%08X esi=%08X "
            "edi=%08X\n",
            s_wd_secs, esp, rd(s_wd.eax), rd(s_wd.ecx), rd(s_wd.edx), rd(s_wd.ebx), rd(s_wd.esi), rd(s_wd.edi));
    fprintf(stderr, "  icalls so far: %llu\n", (unsigned long long)g_icall_count);
    // The 23-character heading, 16 entries of 9 and the terminator take 168 of these 176 bytes, so
    // the remaining size below never wraps.
    char line[16 * 9 + 32];
    size_t n = (size_t)snprintf(line, sizeof line, "  recent ICALL targets:");
    for (uint32_t i = 0; i < 16; ++i)
        n += (size_t)snprintf(line + n, sizeof line - n, " %08X", g_icall_trace[(g_icall_trace_idx + i) & 15]);
    fprintf(stderr, "%s\n", line);
    xbox_PeekSample("peek");
    if (xbox_Nv2aAperture()) {
        fprintf(stderr, "  NV2A USER  PUT=%08X GET=%08X\n  NV2A PFIFO PUT=%08X GET=%08X REF=%08X SUBR=%08X\n",
                rd(xbox_Nv2aRegPtr(NV2A_USER_DMA_PUT)), rd(xbox_Nv2aRegPtr(NV2A_USER_DMA_GET)),
                rd(xbox_Nv2aRegPtr(NV2A_PFIFO_PUT)), rd(xbox_Nv2aRegPtr(NV2A_PFIFO_GET)),
                rd(xbox_Nv2aRegPtr(NV2A_PFIFO_REF)), rd(xbox_Nv2aRegPtr(NV2A_PFIFO_SUBR)));
    }
    if (esp && g_xbox_mem_offset && esp >= g_xbox_stack_base) {
        const uint64_t top = (uint64_t)g_xbox_stack_base + g_xbox_stack_size;
        for (uint32_t i = 0; i < 400; ++i) {
            // Added in 64 bits so that a high esp cannot wrap to 0. An esp of top - 16 prints
            // nothing.
            const uint64_t va = (uint64_t)esp + 4 * i;
            if (va + 16 >= top || !recomp_guest_readable_now((uint32_t)va, 4))
                break;
            uint32_t word;
            memcpy(&word, g_xbox_mem_offset + va, sizeof word);
            fprintf(stderr, "    GS %08X %08X\n", (uint32_t)va, word);
        }
    }
    uint32_t high = 0, low = 0;
    xbox_missing_counts(&high, &low, nullptr);
    if (high || low)
        fprintf(stderr, "  [FILE] missing at watchdog: %u high, %u low\n", high, low);
    fflush(stderr);
}

void xbox_WatchdogStart(void)
{
    const char *v = getenv("RECOMP_WATCHDOG_SECS");
    const int secs = v ? atoi(v) : 0;
    if (secs <= 0)
        return;
    // Both are set before the thread exists, because it reads them without a lock.
    s_wd_secs = (unsigned)secs;
    s_wd = {&g_regs.eax, &g_regs.ecx, &g_regs.edx, &g_regs.esp, &g_regs.ebx, &g_regs.esi, &g_regs.edi};
    if (!plat_thread_create(&s_wd_thread, "watchdog", 0, PLAT_THREAD_DETACHED, watchdog_main, nullptr))
        fprintf(stderr, "[WATCHDOG] could not start the watchdog thread\n");
}

