// The stand-in title's entry point and its start-up hook, which hands the
// chosen scenario to the guest.
//
// Setting SCENARIO (read as MARLUNE_SCENARIO, then STANDIN_SCENARIO):
// Every scenario checks its own results; one with a failed check ends with exit code 1.
//   "return"   (default) greets through the debug service and returns: exit 0
//   "crash"    stores to an unmapped guest address: the crash report, then death by SIGSEGV
//   "relaunch" with TEST_LAUNCH set, restarts the program through the title's
//              XLaunchNewImage; the copy (started without TEST_LAUNCH) reports and returns.
//              With RELAUNCH_HOLD set the copy then waits for its standard input to close.
//   "calls"    direct, tail and indirect calls, overrides, non-code and unresolved
//              targets, nested setjmp/longjmp and x87 rounding, each checked
//   "hang"     never returns (the watchdog's case)
//   "cri"      takes the middleware lock through override rows, by direct and indirect calls
//   "timers"   kernel timers with DPCs and the vertical-blank interrupt for one second, checked
//              against the title's own clock
//   "threads"  the first thread creation runs game main inline; it starts four guest threads,
//              each with its own TLS and stack, waits for them and reads their exit status
//   "display"  has the GPU draw a moving picture into contiguous memory from its push buffer, shows it
//              through AvSetDisplayMode, one frame per vertical blank; FRAMES frames, or until the window closes
//   "memory"   pool, virtual memory (decommit, protection, release), a code-page query, a
//              contiguous block's physical address and the memory statistics, each checked
//   "unwind"   three guest threads contending for a critical section, re-entry and try-enter;
//              an unwind of registration records on the stack through two translated handlers
//   "files"    reads its media file plainly, at an offset and with completion, writes a save,
//              opens it again in another case and asks twice for a file that is not there
//   "board"    the board library through override rows: the JVS board addressed and read
//              (identity, features, switches, coins), the clock, a high score in the backup memory
//   "range"    the light-gun target range: aim with the mouse or a controller and shoot its five
//              targets, to its looping music and a shot sound per trigger pull; FRAMES frames, or
//              until the window closes
//   "audio"    programs the audio processor through its trapped registers, starts its sample
//              engine and answers its interrupts, waiting and with its IRQL raised; then plays the
//              music stream and shots through the voices and checks their states and notifiers
//   "targets"  the title hooks on the stand-in's own data, through its override rows: target
//              snapshots of a list of 72 (some entries stale), the bot's polls read back from the
//              JVS board, the gun aim at focal 1158.82, the cull widening, the request worker.
//              It needs the bot switched on (BRAKK_BOT=1).
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "guest/marlune_profile.h"
#include "platform/plat_proc.h"
#include "standin/standin_display.h"
#include "standin/standin_guest.h"

static const char *const k_scenarios[] = {"return", "crash", "relaunch", "calls", "hang", "cri", "timers", "threads", "display", "sync", "memory", "unwind", "files", "board", "range", "audio", "targets"};

static uint32_t s_scenario;

void marlune_game_dispatch_ready(void)
{
    s_scenario = STANDIN_RETURN;
    const char *name = ml_env("SCENARIO");
    if (name && name[0]) {
        uint32_t i = 0;
        while (i < sizeof k_scenarios / sizeof k_scenarios[0] && strcmp(k_scenarios[i], name) != 0)
            ++i;
        if (i < sizeof k_scenarios / sizeof k_scenarios[0])
            s_scenario = i;
        else
            fprintf(stderr, "[STANDIN] unknown scenario \"%s\" (return, crash, relaunch, calls, hang, cri, timers, threads, display, sync, memory, unwind, files, board, range, audio, targets); running \"return\"\n",
                    name);
    }
    sg_wr32(STANDIN_SCENARIO_VA, s_scenario);
    sg_wr32(STANDIN_LAUNCHED_VA, ml_env("TEST_LAUNCH") ? 1 : 0);
    standin_display_settings();
}

// The relaunched copy waits, when asked, until its standard input closes, so
// that a test can look at its command line and environment.
static void relaunch_hold(void)
{
    if (s_scenario != STANDIN_RELAUNCH || ml_env("TEST_LAUNCH") || !ml_env("RELAUNCH_HOLD"))
        return;
    printf("[STANDIN] relaunched copy %d waits for standard input to close\n", (int)getpid());
    fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
}

// The start routine answers the number of its scenario's failed checks; a
// failed scenario ends the process with exit code 1.
void xbe_entry_point(void)
{
    sg_push(0);  // the entry point's return address: nothing to return to
    sub_00011000();
    const uint32_t failures = g_regs.eax;
    relaunch_hold();
    if (failures != 0) {
        fprintf(stderr, "[STANDIN] scenario \"%s\": %u check(s) failed\n", k_scenarios[s_scenario], failures);
        plat_proc_exit(1);
    }
}
