// The stand-in title's guest functions, in the form of translated code. Each
// is named after its guest address; the comment above it gives the guest
// routine it stands for. Return addresses are those of the instruction after
// each call.
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include "guest/relaunch.h"
#include "host/fb_present_sdl.h"
#include "platform/plat_proc.h"
#include "standin/standin_cri.h"
#include "standin/standin_threads.h"
#include "standin/standin_timers.h"
#include "standin/standin_display.h"
#include "standin/standin_guest.h"
#include "standin/standin_files.h"
#include "standin/standin_board.h"
#include "standin/standin_range.h"
#include "standin/standin_audio.h"
#include "standin/standin_memory.h"
#include "standin/standin_unwind.h"
#include "standin/standin_sync.h"
#include "standin/standin_targets.h"

// Scratch data in the image's zero-filled data.
enum : uint32_t {
    TEXT_VA = 0x00023C00u,     // message text built by the running function
    PATH_VA = 0x00023D00u,     // launch path
    FNTAB_VA = 0x00023D80u,    // function pointers
    X87_VA = 0x00023DC0u,      // x87 operands and results
    JB_OUTER_VA = 0x00023E00u, // guest jmp_bufs
    JB_INNER_VA = 0x00023E40u,
    SJ_INNER_VA = 0x00023E80u, // what the inner setjmp returned after its longjmp
    DATA_VA = 0x00022000u,     // the image's initialised data
};

enum : uint32_t { E_FAIL_CODE = 0x80004005u };

// `push text_va; call print; add esp, 4` after storing the text.
void standin_say(const char *text, uint32_t text_va, uint32_t return_address)
{
    sg_text(text_va, text);
    sg_push(text_va);
    sg_call(sub_00011180, return_address);
    g_regs.esp += 4;
}

void standin_check(int ok, const char *what, uint32_t text_va, uint32_t return_address)
{
    if (ok)
        return;
    sg_wr32(STANDIN_FAILURES_VA, sg_rd32(STANDIN_FAILURES_VA) + 1);
    char line[96];
    snprintf(line, sizeof line, "standin: FAILED: %s\n", what);
    standin_say(line, text_va, return_address);
}

namespace {
// The reports of the scenarios that run until the window closes; armed while
// their scenario runs.
struct close_report {
    std::atomic<void (*)(void)> report;
    std::atomic<int> armed;
};
close_report s_close_reports[4];

void run_close_reports(void)
{
    if (!xbox_HostWindowClosed())
        return;
    for (close_report &r : s_close_reports)
        if (r.armed.load())
            r.report.load()();
}
}  // namespace

void standin_report_on_close(void (*report)(void))
{
    for (close_report &r : s_close_reports) {
        void (*none)(void) = nullptr;
        if (r.report.load() == report || r.report.compare_exchange_strong(none, report)) {
            r.armed.store(1);
            plat_proc_add_exit_report("the stand-in's scenario", run_close_reports);
            return;
        }
    }
}

void standin_ended(void (*report)(void))
{
    for (close_report &r : s_close_reports)
        if (r.report.load() == report)
            r.armed.store(0);
}

void standin_closed_report(const char *summary, const char *scenario)
{
    fprintf(stderr, "[GUEST] %s", summary);
    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        fprintf(stderr, "[GUEST] standin: %s ok\n", scenario);
}

void standin_delay(int64_t interval, uint32_t return_address)
{
    g_regs.esp -= 8;
    const uint32_t local = g_regs.esp;
    sg_wr32(local, (uint32_t)interval);
    sg_wr32(local + 4, (uint32_t)((uint64_t)interval >> 32));
    sg_push(local);
    sg_push(0);
    sg_push(1);
    sg_icall(sg_rd32(0x00021018u), return_address);  // KeDelayExecutionThread
    g_regs.esp += 8;
}

static void say(const char *text, uint32_t return_address) { standin_say(text, TEXT_VA, return_address); }

// A failed check: counts it and says which.
static void check(int ok, const char *what) { standin_check(ok, what, TEXT_VA, 0x00011478); }

// start: runs the scenario named by the word at STANDIN_SCENARIO_VA.
void sub_00011000(void)
{
    sg_enter();
    g_regs.eax = sg_rd32(STANDIN_SCENARIO_VA);
    if (g_regs.eax == STANDIN_CRASH)
        sg_call(sub_00011200, 0x00011019);
    else if (g_regs.eax == STANDIN_RELAUNCH)
        sg_call(sub_00011300, 0x00011025);
    else if (g_regs.eax == STANDIN_CALLS)
        sg_call(sub_00011400, 0x00011031);
    else if (g_regs.eax == STANDIN_HANG)
        sg_call(sub_00011B00, 0x00011040);
    else if (g_regs.eax == STANDIN_CRI)
        sg_call(sub_00013000, 0x0001104C);
    else if (g_regs.eax == STANDIN_TIMERS)
        sg_call(sub_00012800, 0x00011058);
    else if (g_regs.eax == STANDIN_THREADS)
        sg_call(sub_00012000, 0x00011064);
    else if (g_regs.eax == STANDIN_DISPLAY)
        sg_call(sub_00012C00, 0x00011070);
    else if (g_regs.eax == STANDIN_SYNC)
        sg_call(sub_00012400, 0x0001107C);
    else if (g_regs.eax == STANDIN_MEMORY)
        sg_call(sub_00014000, 0x00011088);
    else if (g_regs.eax == STANDIN_UNWIND)
        sg_call(sub_00016800, 0x00011094);
    else if (g_regs.eax == STANDIN_FILES)
        sg_call(sub_00014400, 0x000110A0);
    else if (g_regs.eax == STANDIN_BOARD)
        sg_call(sub_0001A000, 0x000110AC);
    else if (g_regs.eax == STANDIN_RANGE)
        sg_call(sub_0001B000, 0x000110B8);
    else if (g_regs.eax == STANDIN_AUDIO)
        sg_call(sub_0001D000, 0x000110C4);
    else if (g_regs.eax == STANDIN_TARGETS)
        sg_call(sub_0001F000, 0x000110D0);
    else
        sg_call(sub_00011100, 0x0001103A);
    sg_leave();
    sg_ret();
}

// "return": greets, checks the thread information block, returns 0.
void sub_00011100(void)
{
    sg_enter();
    sg_wr32(STANDIN_FAILURES_VA, 0);
    say("hello from the Marlune Target Range stand-in\n", 0x0001110E);
    // mov eax, fs:[0x18]: the thread information block points at itself.
    check(sg_rd32(g_regs.fs_base + 0x18) == g_regs.fs_base, "thread information block");
    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        say("standin: return ok\n", 0x00011131);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    sg_leave();
    sg_ret();
}

// print(text): the text's length, a counted string on the stack, and the
// debug-service trap. cdecl.
void sub_00011180(void)
{
    sg_enter();
    g_regs.esp -= 8;
    g_regs.ecx = sg_rd32(g_regs.ebp + 8);
    g_regs.eax = 0;
    while (sg_rd8(g_regs.ecx + g_regs.eax) != 0)
        ++g_regs.eax;
    sg_wr16(g_regs.ebp - 8, (uint16_t)g_regs.eax);
    sg_wr16(g_regs.ebp - 6, (uint16_t)g_regs.eax);
    sg_wr32(g_regs.ebp - 4, g_regs.ecx);
    g_regs.ecx = g_regs.ebp - 8;
    g_regs.eax = 1;
    sg_debug_service();
    sg_leave();
    sg_ret();
}

// "crash": two calls deep, a store through a pointer into unmapped guest space.
void sub_00011200(void)
{
    sg_enter();
    sg_call(sub_00011240, 0x0001120B);
    sg_leave();
    sg_ret();
}

void sub_00011240(void)
{
    sg_enter();
    sg_call(sub_00011280, 0x0001124B);
    sg_leave();
    sg_ret();
}

void sub_00011280(void)
{
    sg_enter();
    g_regs.eax = 0xFC000000u;
    g_regs.ecx = 0xC1C1C1C1u;
    g_regs.edx = 0xD1D1D1D1u;
    g_regs.ebx = 0xB1B1B1B1u;
    g_regs.esi = 0x51515151u;
    g_regs.edi = 0xD7D7D7D7u;
    sg_wr32(g_regs.eax, g_regs.ecx);
    sg_leave();
    sg_ret();
}

// "relaunch": with a launch asked for, XLaunchNewImage("D:\standin.xbe", 0),
// which does not return when the copy starts; without, this is the copy.
void sub_00011300(void)
{
    sg_enter();
    sg_wr32(STANDIN_FAILURES_VA, 0);
    if (sg_rd32(STANDIN_LAUNCHED_VA) != 0) {
        sg_text(PATH_VA, "D:\\standin.xbe");
        sg_push(0);
        sg_push(PATH_VA);
        sg_call(sub_00011900, 0x00011321);
        check(g_regs.eax == E_FAIL_CODE, "relaunch result");
        say("standin: relaunch failed\n", 0x00011335);
        check(0, "relaunch");
    } else {
        say("standin: relaunched copy\n", 0x00011344);
    }
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    sg_leave();
    sg_ret();
}

// "calls": direct, cdecl, tail and indirect calls, overrides, non-code and
// unresolved targets, nested setjmp/longjmp and x87 rounding.
void sub_00011400(void)
{
    sg_enter();
    sg_push(g_regs.ebx);
    sg_push(g_regs.esi);
    sg_wr32(STANDIN_FAILURES_VA, 0);
    g_regs.esi = g_regs.esp;  // every call below leaves esp here

    sg_push(22);
    sg_push(20);
    sg_call(sub_00011500, 0x0001140F);
    check(g_regs.eax == 42 && g_regs.esp == g_regs.esi, "direct stdcall");

    sg_push(7);
    sg_push(6);
    sg_call(sub_00011520, 0x0001141D);
    g_regs.esp += 8;
    check(g_regs.eax == 42 && g_regs.esp == g_regs.esi, "direct cdecl call");

    sg_push(2);
    sg_push(1);
    sg_call(sub_00011540, 0x00011429);
    check(g_regs.eax == 103 && g_regs.esp == g_regs.esi, "tail call");

    sg_wr32(FNTAB_VA, 0x00011500);
    sg_push(5);
    sg_push(4);
    sg_icall(sg_rd32(FNTAB_VA), 0x0001143B);
    check(g_regs.eax == 9 && g_regs.esp == g_regs.esi, "indirect call");

    sg_push(21);
    sg_call(sub_00011A00, 0x00011444);
    check(g_regs.eax == 1042 && g_regs.esp == g_regs.esi, "override, direct call");
    sg_wr32(FNTAB_VA + 4, 0x00011A00);
    sg_push(21);
    sg_icall(sg_rd32(FNTAB_VA + 4), 0x00011453);
    check(g_regs.eax == 1042 && g_regs.esp == g_regs.esi, "override, indirect call");
    sg_push(21);
    sg_call(sub_00011A00_gen, 0x0001145C);
    check(g_regs.eax == 42 && g_regs.esp == g_regs.esi, "overridden function's own body");

    g_regs.eax = 0x1234;
    sg_icall(0, 0x00011468);
    check(g_regs.eax == 0 && g_regs.esp == g_regs.esi, "null function pointer");
    g_regs.eax = 0x1234;
    sg_icall(DATA_VA, 0x00011471);
    check(g_regs.eax == 0 && g_regs.esp == g_regs.esi, "data address as a function");
    g_regs.eax = 0x1234;
    sg_icall(0x00011010, 0x0001147A);
    check(g_regs.eax == 0 && g_regs.esp == g_regs.esi, "unresolved indirect target");

    g_regs.eax = 0x600D;
    g_regs.ebx = 0x0B0B;
    sg_call(sub_00012345, 0x00011485);
    check(g_regs.eax == 0x600D && g_regs.ebx == 0x0B0B && g_regs.esp == g_regs.esi, "unresolved direct target");
    sg_call(sub_5A5A0001, 0x0001148A);
    check(g_regs.eax == 0x600D && g_regs.ebx == 0x0B0B && g_regs.esp == g_regs.esi, "unresolved far target");

    sg_wr32(SJ_INNER_VA, 0);
    sg_call(sub_00011600, 0x00011494);
    check(g_regs.eax == 7 && sg_rd32(SJ_INNER_VA) == 1 && g_regs.esp == g_regs.esi, "nested setjmp/longjmp");

    sg_call(sub_00011800, 0x0001149E);
    check(g_regs.eax == 0 && g_regs.esp == g_regs.esi, "x87 rounding and compares");

    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        say("standin: calls ok\n", 0x000114B0);
    else
        say("standin: calls FAILED\n", 0x000114BC);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esi = sg_pop();
    g_regs.ebx = sg_pop();
    sg_leave();
    sg_ret();
}

// add(a, b), stdcall.
void sub_00011500(void)
{
    g_regs.eax = sg_arg(1) + sg_arg(2);
    sg_ret(8);
}

// mul(a, b), cdecl.
void sub_00011520(void)
{
    g_regs.eax = sg_arg(1) * sg_arg(2);
    sg_ret();
}

// add100(a, b): adds 100 to a in place and jumps to add.
void sub_00011540(void)
{
    sg_wr32(g_regs.esp + 4, sg_arg(1) + 100);
    sub_00011500();
}

// The outer setjmp: setjmp(outer); on the direct return a call that ends in
// longjmp(outer, 7). Returns what setjmp returned the second time (7), with
// ebx as it was at setjmp.
void sub_00011600(void)
{
    sg_enter();
    sg_push(g_regs.ebx);
    g_regs.ebx = 0x0B0B0001u;
    SG_SETJMP(JB_OUTER_VA, sub_00011700, 0x0001160F);
    if (g_regs.eax == 0) {
        g_regs.ebx = 0x0B0B0002u;
        sg_call(sub_00011640, 0x0001161C);
        g_regs.eax = 0xBAD0;
    } else if (g_regs.ebx != 0x0B0B0001u) {
        g_regs.eax = 0xBAD1;
    }
    g_regs.ebx = sg_pop();
    sg_leave();
    sg_ret();
}

// The inner setjmp: setjmp(inner); a call that ends in longjmp(inner, 0),
// which makes setjmp return 1; keeps that; then longjmp(outer, 7).
void sub_00011640(void)
{
    sg_enter();
    SG_SETJMP(JB_INNER_VA, sub_00011700, 0x0001164F);
    if (g_regs.eax == 0) {
        sg_call(sub_00011680, 0x00011659);
    } else {
        sg_wr32(SJ_INNER_VA, g_regs.eax);
        sg_push(7);
        sg_push(JB_OUTER_VA);
        sg_call(sub_00011740, 0x0001166A);
        g_regs.esp += 8;
    }
    sg_leave();
    sg_ret();
}

// longjmp(inner, 0).
void sub_00011680(void)
{
    sg_enter();
    sg_push(0);
    sg_push(JB_INNER_VA);
    sg_call(sub_00011740, 0x0001168C);
    g_regs.esp += 8;
    sg_leave();
    sg_ret();
}

// The title's setjmp(buf), cdecl: keeps ebp, ebx, edi, esi, esp (at its
// return address) and the return address; returns 0.
void sub_00011700(void)
{
    const uint32_t buf = sg_arg(1);
    sg_wr32(buf + 0, g_regs.ebp);
    sg_wr32(buf + 4, g_regs.ebx);
    sg_wr32(buf + 8, g_regs.edi);
    sg_wr32(buf + 12, g_regs.esi);
    sg_wr32(buf + 16, g_regs.esp);
    sg_wr32(buf + 20, sg_rd32(g_regs.esp));
    g_regs.eax = 0;
    sg_ret();
}

// The title's longjmp(buf, value), cdecl: the runtime's guest longjmp; it
// returns only when no setjmp of that buffer is live.
void sub_00011740(void)
{
    recomp_guest_longjmp(sg_arg(1), (int)sg_arg(2));
    sg_ret();
}

// One compare of v with 1.0 in the x87 check below; ecx counts wrong results.
static void x87_compare_check(double v, uint16_t code, int32_t last)
{
    sg_fld(v);
    recomp_x87_compare(sg_st(0), sg_rdf64(X87_VA + 0));
    sg_fstp();
    if ((g_regs.x87_sw & 0x4500) != code || g_regs.x87_last_cmp != last)
        ++g_regs.ecx;
}

// x87 arithmetic in single precision (precision control 00) and compares.
// Returns the number of wrong results.
void sub_00011800(void)
{
    sg_enter();
    g_regs.ecx = 0;
    const uint16_t saved_cw = g_regs.x87_cw;
    g_regs.x87_cw = 0x007F;

    sg_wrf64(X87_VA + 0, 1.0);
    sg_wrf64(X87_VA + 8, std::ldexp(1.0, -24));
    sg_wrf64(X87_VA + 16, std::ldexp(3.0, -24));
    sg_wrf64(X87_VA + 24, std::ldexp(1.0, -140) * (1.0 + std::ldexp(1.0, -30)));

    // fld [1]; fadd [2^-24]; fstp [out]: a tie, to even.
    sg_fld(sg_rdf64(X87_VA + 0));
    sg_st_set(0, sg_x87_round(sg_st(0) + sg_rdf64(X87_VA + 8)));
    sg_wrf64(X87_VA + 32, sg_fstp());
    if (sg_rdf64(X87_VA + 32) != 1.0)
        ++g_regs.ecx;
    // fld [1]; fadd [3 x 2^-24]: above the tie, up.
    sg_fld(sg_rdf64(X87_VA + 0));
    sg_st_set(0, sg_x87_round(sg_st(0) + sg_rdf64(X87_VA + 16)));
    sg_wrf64(X87_VA + 40, sg_fstp());
    if (sg_rdf64(X87_VA + 40) != 1.0 + std::ldexp(1.0, -22))
        ++g_regs.ecx;
    // fld [2^-140 (1 + 2^-30)]; fmul [1]: the significand is cut, the exponent kept.
    sg_fld(sg_rdf64(X87_VA + 24));
    sg_st_set(0, sg_x87_round(sg_st(0) * sg_rdf64(X87_VA + 0)));
    sg_wrf64(X87_VA + 48, sg_fstp());
    if (sg_rdf64(X87_VA + 48) != std::ldexp(1.0, -140))
        ++g_regs.ecx;

    // fld [v]; fcomp [1]; fnstsw ax; and ax, 0x4500
    x87_compare_check(sg_rdf64(X87_VA + 32), RECOMP_X87_CMP_EQUAL, 0);
    x87_compare_check(sg_rdf64(X87_VA + 40), RECOMP_X87_CMP_GREATER, 1);
    x87_compare_check(std::nan(""), RECOMP_X87_CMP_UNORDERED, 2);

    // Double precision (precision control 10) leaves the tie alone.
    g_regs.x87_cw = 0x027F;
    sg_fld(sg_rdf64(X87_VA + 0));
    sg_st_set(0, sg_x87_round(sg_st(0) + sg_rdf64(X87_VA + 8)));
    if (sg_fstp() == 1.0)
        ++g_regs.ecx;

    g_regs.x87_cw = saved_cw;
    g_regs.eax = g_regs.ecx;
    sg_leave();
    sg_ret();
}

// The title's XLaunchNewImage wrapper, replaced: the process restarts itself.
void sub_00011900(void) { zel_relaunch(); }

// twice(a), stdcall: the title's own body of the replaced routine below.
void sub_00011A00_gen(void)
{
    g_regs.eax = 2 * sg_arg(1);
    sg_ret(4);
}

// twice(a), replaced: runs the title's body and adds 1000 to its result.
void sub_00011A00(void)
{
    sub_00011A00_gen();
    g_regs.eax += 1000;
}
