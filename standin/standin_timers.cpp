// The stand-in's "timers" scenario, in the form of translated code: kernel
// timers (periodic, one-shot, and one due at an absolute time long past) with
// counting DPCs, and the vertical-blank interrupt connected for vector 3,
// whose routine queues a DPC that acknowledges the interrupt by writing the
// display controller's status bit. It lets them run for one second by its own
// clock (the performance counter when the kernel answers a frequency, else
// the KeTickCount word) and checks the counts against that reading.
#include "standin/standin_timers.h"

#include <cstdio>

#include "standin/standin_guest.h"

namespace {

// NV2A registers the scenario programs and acknowledges.
enum : uint32_t {
    NV2A_PMC_INTR_EN = 0xFD000140u,
    NV2A_PCRTC_INTR = 0xFD600100u,
    NV2A_PCRTC_INTR_EN = 0xFD600140u,
};

// The frame of sub_00012800 (offsets below ebp).
enum : uint32_t {
    F_TIMER_PERIODIC = 0x30,  // 40-byte timer objects
    F_TIMER_ONESHOT = 0x60,
    F_TIMER_PAST = 0x90,
    F_DPC_PERIODIC = 0xB0,    // 32-byte DPC objects
    F_DPC_ONESHOT = 0xD0,
    F_DPC_PAST = 0xF0,
    F_DPC_VBLANK = 0x110,
    F_INTERRUPT = 0x140,      // 44-byte interrupt object
    F_FREQ = 0x148,           // u64 performance-counter frequency (0: tick count)
    F_TEXT = 0x240,           // message text
    F_SIZE = 0x240,
};

uint32_t local(uint32_t offset) { return g_regs.ebp - offset; }

void say(const char *text, uint32_t return_address) { standin_say(text, local(F_TEXT), return_address); }

void check(int ok, const char *what) { standin_check(ok, what, local(F_TEXT), 0x00012870); }

// `call [slot]` after the arguments were pushed.
void kcall(uint32_t slot, uint32_t return_address) { sg_icall(sg_rd32(slot), return_address); }

// The clock in milliseconds: performance counter over its frequency, or the tick word.
uint32_t clock_ms(void)
{
    const uint64_t freq = (uint64_t)sg_rd32(local(F_FREQ)) | (uint64_t)sg_rd32(local(F_FREQ) + 4) << 32;
    if (!freq)
        return sg_rd32(sg_rd32(K_KeTickCount));
    kcall(K_KeQueryPerformanceCounter, 0x00012812);
    const uint64_t count = (uint64_t)g_regs.eax | (uint64_t)g_regs.edx << 32;
    return (uint32_t)(count / freq * 1000u + count % freq * 1000u / freq);
}

// KeDelayExecutionThread(KernelMode, FALSE, -ms x 10000).
void delay_ms(uint32_t ms)
{
    const int64_t interval = -(int64_t)ms * 10000;
    sg_wr32(TIMERS_INTERVAL_VA, (uint32_t)interval);
    sg_wr32(TIMERS_INTERVAL_VA + 4, (uint32_t)((uint64_t)interval >> 32));
    sg_push(TIMERS_INTERVAL_VA);
    sg_push(0);
    sg_push(0);
    kcall(K_KeDelayExecutionThread, 0x00012824);
}

void init_dpc(uint32_t dpc, uint32_t routine, uint32_t context, uint32_t return_address)
{
    sg_push(context);
    sg_push(routine);
    sg_push(dpc);
    kcall(K_KeInitializeDpc, return_address);
}

void init_timer(uint32_t timer, uint32_t type, uint32_t return_address)
{
    sg_push(type);
    sg_push(timer);
    kcall(K_KeInitializeTimerEx, return_address);
}

// KeSetTimerEx(timer, due, period, dpc); eax: whether it was armed.
uint32_t set_timer(uint32_t timer, int64_t due, uint32_t period, uint32_t dpc, uint32_t return_address)
{
    sg_push(dpc);
    sg_push(period);
    sg_push((uint32_t)((uint64_t)due >> 32));
    sg_push((uint32_t)due);
    sg_push(timer);
    kcall(K_KeSetTimerEx, return_address);
    return g_regs.eax;
}

uint32_t one_arg_call(uint32_t slot, uint32_t argument, uint32_t return_address)
{
    sg_push(argument);
    kcall(slot, return_address);
    return g_regs.eax;
}

// The counts, read at DISPATCH level as a title reads what its DPCs share.
struct counts {
    uint32_t periodic, oneshot, past, vblank, ack;
};

counts read_counts(void)
{
    g_regs.ecx = 2;
    kcall(K_KfRaiseIrql, 0x00012840);
    const uint32_t old = g_regs.eax & 0xFF;
    const counts c = {sg_rd32(TIMERS_PERIODIC_VA), sg_rd32(TIMERS_ONESHOT_VA), sg_rd32(TIMERS_PAST_VA),
                      sg_rd32(TIMERS_VBLANK_VA), sg_rd32(TIMERS_ACK_VA)};
    g_regs.ecx = old;
    kcall(K_KfLowerIrql, 0x0001284C);
    return c;
}

} // namespace

// The vertical-blank interrupt routine (object, context): claims a vertical
// blank that the display controller shows and queues its DPC (the context).
void sub_00012900(void)
{
    g_regs.eax = sg_rd32(NV2A_PCRTC_INTR);
    if (g_regs.eax & 1) {
        sg_wr32(TIMERS_VBLANK_VA, sg_rd32(TIMERS_VBLANK_VA) + 1);
        g_regs.ecx = sg_arg(2);
        sg_push(0);
        sg_push(0);
        sg_push(g_regs.ecx);
        kcall(K_KeInsertQueueDpc, 0x00012930);
        g_regs.eax = 1;
    } else {
        g_regs.eax = 0;
    }
    sg_ret(8);
}

// The vertical-blank DPC (dpc, context, argument 1, argument 2): acknowledges
// the interrupt by writing 1 to the display controller's status bit.
void sub_00012980(void)
{
    sg_wr32(NV2A_PCRTC_INTR, 1);
    sg_wr32(TIMERS_ACK_VA, sg_rd32(TIMERS_ACK_VA) + 1);
    sg_ret(16);
}

// The counting DPC (dpc, context = a word's address, argument 1, argument 2).
void sub_00012A00(void)
{
    g_regs.eax = sg_arg(2);
    sg_wr32(g_regs.eax, sg_rd32(g_regs.eax) + 1);
    sg_ret(16);
}

// The synchronised routine (context = a word's address): copies the
// vertical-blank count there, apart from the interrupt routine; returns 1.
void sub_00012A40(void)
{
    g_regs.eax = sg_arg(1);
    sg_wr32(g_regs.eax, sg_rd32(TIMERS_VBLANK_VA));
    g_regs.eax = 1;
    sg_ret(4);
}

// "timers": arms the timers, connects the vertical blank, counts for one second.
void sub_00012800(void)
{
    sg_enter();
    g_regs.esp -= F_SIZE;
    sg_push(g_regs.esi);
    g_regs.esi = g_regs.esp;  // every call below leaves esp here
    sg_wr32(STANDIN_FAILURES_VA, 0);
    for (uint32_t va = TIMERS_PERIODIC_VA; va < TIMERS_INTERVAL_VA; va += 4)
        sg_wr32(va, 0);

    // The display controller's vertical-blank interrupt on, as the title's graphics start-up does.
    sg_wr32(NV2A_PMC_INTR_EN, 1);
    sg_wr32(NV2A_PCRTC_INTR_EN, 1);

    // Which clock: the performance counter when the kernel gives its frequency.
    g_regs.edx = 0;
    kcall(K_KeQueryPerformanceFrequency, 0x00012808);
    sg_wr32(local(F_FREQ), g_regs.eax);
    sg_wr32(local(F_FREQ) + 4, g_regs.edx);
    const char *clock_name = g_regs.eax | g_regs.edx ? "KeQueryPerformanceCounter" : "KeTickCount";

    init_dpc(local(F_DPC_PERIODIC), 0x00012A00, TIMERS_PERIODIC_VA, 0x00012880);
    init_dpc(local(F_DPC_ONESHOT), 0x00012A00, TIMERS_ONESHOT_VA, 0x00012884);
    init_dpc(local(F_DPC_PAST), 0x00012A00, TIMERS_PAST_VA, 0x00012888);
    init_dpc(local(F_DPC_VBLANK), 0x00012980, 0, 0x0001288C);
    init_timer(local(F_TIMER_PERIODIC), 1, 0x00012890);
    init_timer(local(F_TIMER_ONESHOT), 0, 0x00012894);
    init_timer(local(F_TIMER_PAST), 0, 0x00012898);
    check(g_regs.esp == g_regs.esi, "stack after the initialisers");

    // KeInitializeInterrupt(object, routine, context, vector 3, irql, mode, share); connect.
    sg_push(0);
    sg_push(0);
    sg_push(6);
    sg_push(3);
    sg_push(local(F_DPC_VBLANK));
    sg_push(0x00012900);
    sg_push(local(F_INTERRUPT));
    kcall(K_KeInitializeInterrupt, 0x000128A0);
    check(one_arg_call(K_KeConnectInterrupt, local(F_INTERRUPT), 0x000128A4) == 1, "KeConnectInterrupt");

    const uint32_t start = clock_ms();
    check(set_timer(local(F_TIMER_PERIODIC), -100000, 10, local(F_DPC_PERIODIC), 0x000128B0) == 0,
          "a fresh periodic timer was not armed before");
    check(set_timer(local(F_TIMER_ONESHOT), -1000000, 0, local(F_DPC_ONESHOT), 0x000128B4) == 0,
          "a fresh one-shot timer was not armed before");
    // KeSetTimer(timer, absolute time 1 (January 1601), dpc): due at once.
    sg_push(local(F_DPC_PAST));
    sg_push(0);
    sg_push(1);
    sg_push(local(F_TIMER_PAST));
    kcall(K_KeSetTimer, 0x000128B8);
    // Moving the armed one-shot timer to 200 ms answers that it was armed.
    check(set_timer(local(F_TIMER_ONESHOT), -2000000, 0, local(F_DPC_ONESHOT), 0x000128BC) == 1,
          "KeSetTimerEx on an armed timer answers 1");
    check(g_regs.esp == g_regs.esi, "stack after arming");

    // The timer due at a time long past fires at once: before the one-shot timer due in 200 ms.
    counts early = read_counts();
    for (int i = 0; i < 100 && !early.past; i++) {
        delay_ms(5);
        early = read_counts();
    }
    check(early.past == 1 && early.oneshot == 0, "a timer due at a past absolute time fires at once");

    uint32_t now = clock_ms();
    while (now - start < 1000) {
        delay_ms(10);
        now = clock_ms();
    }
    const counts c = read_counts();
    const uint32_t elapsed = now - start;

    // One vertical blank per 16.67 ms, never more; the periodic timer every 10
    // ms at most (re-armed from each firing, so a busy host gives fewer).
    const uint32_t vblank_expected = elapsed * 60u / 1000u;
    const uint32_t periodic_expected = elapsed / 10u;
    check(c.vblank * 2 >= vblank_expected && c.vblank <= vblank_expected + 3, "vertical blanks per second");
    check(c.ack + 2 >= c.vblank && c.ack <= c.vblank, "each vertical blank acknowledged by its DPC");
    check(c.periodic * 4 >= periodic_expected && c.periodic <= periodic_expected + 3, "periodic timer's DPC runs");
    check(c.oneshot == 1 && c.past == 1, "one-shot timers fire once");
    check(sg_rd32(local(F_TIMER_ONESHOT) + 4) == 1, "a fired timer is signalled");

    // KeSynchronizeExecution(interrupt, routine, context): the count, apart from the routine.
    sg_push(TIMERS_SYNCED_VA);
    sg_push(0x00012A40);
    sg_push(local(F_INTERRUPT));
    kcall(K_KeSynchronizeExecution, 0x000128C8);
    check(g_regs.eax == 1 && sg_rd32(TIMERS_SYNCED_VA) >= c.vblank, "KeSynchronizeExecution runs its routine");
    check(one_arg_call(K_KeCancelTimer, local(F_TIMER_PERIODIC), 0x000128D0) == 1, "KeCancelTimer of an armed timer");
    check(one_arg_call(K_KeCancelTimer, local(F_TIMER_ONESHOT), 0x000128D4) == 0, "KeCancelTimer of a fired timer");
    check(one_arg_call(K_KeDisconnectInterrupt, local(F_INTERRUPT), 0x000128D8) == 1, "KeDisconnectInterrupt");
    check(one_arg_call(K_KeDisconnectInterrupt, local(F_INTERRUPT), 0x000128DC) == 0, "a second KeDisconnectInterrupt");
    // Nothing runs any more: no DPC of the cancelled timer, no interrupt routine.
    const counts after = read_counts();
    delay_ms(60);
    const counts later = read_counts();
    check(later.periodic == after.periodic, "no DPC after KeCancelTimer");
    check(later.vblank == after.vblank, "no interrupt routine after KeDisconnectInterrupt");
    check(g_regs.esp == g_regs.esi, "stack at the end");

    char line[160];
    snprintf(line, sizeof line, "standin: timers: %u vertical blanks (%u acknowledged), %u periodic DPCs in %u ms by %s\n",
             c.vblank, c.ack, c.periodic, elapsed, clock_name);
    say(line, 0x000128F0);
    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        say("standin: timers ok\n", 0x000128F8);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp = g_regs.esi;
    g_regs.esi = sg_pop();
    sg_leave();
    sg_ret();
}
