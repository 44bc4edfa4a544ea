// The stand-in's "hang" scenario: the title waits for a flag that nothing
// ever sets, sleeping 10 ms per turn through its KeDelayExecutionThread
// import, so the run ends only by the watchdog (RECOMP_WATCHDOG_SECS).
#include "standin/standin_guest.h"

void sub_00011B00(void);

enum : uint32_t {
    HANG_FLAG_VA = 0x00023F10u,     // the flag nobody sets (zero-filled data)
    HANG_INTERVAL_VA = 0x00023F18u, // the relative wait, in 100 ns units
    DELAY_SLOT_VA = 0x00021018u,    // import slot of KeDelayExecutionThread
};

// hang: while (!flag) KeDelayExecutionThread(KernelMode, FALSE, &interval);
void sub_00011B00(void)
{
    sg_enter();
    sg_wr32(HANG_INTERVAL_VA, (uint32_t)-100000); // -10 ms, relative
    sg_wr32(HANG_INTERVAL_VA + 4, 0xFFFFFFFFu);
    for (;;) {
        g_regs.eax = sg_rd32(HANG_FLAG_VA);
        if (g_regs.eax != 0)
            break;
        // lea esp, [ebp - 0]: the frame is rebuilt each turn, so a call that
        // does not happen (an unbound import) leaves no argument bytes behind.
        g_regs.esp = g_regs.ebp;
        sg_push(HANG_INTERVAL_VA);
        sg_push(0);
        sg_push(0);
        sg_icall(sg_rd32(DELAY_SLOT_VA), 0x00011B2Au); // stdcall: pops its 12 bytes
    }
    sg_leave();
    sg_ret();
}
