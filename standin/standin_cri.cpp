// The stand-in's "cri" scenario, in the form of translated code: a small CRI
// middleware whose lock, counter lock, scope, server and error entry points
// are replaced by override rows that hand them to the runtime's CRI lock, and
// a routine that calls each of them directly and through function pointers,
// checking what the guest can see (counters, results, a balanced stack).
#include "standin/standin_cri.h"

#include <cstdio>

#include "guest/cri_lock.h"
#include "standin/standin_guest.h"

namespace {

// The middleware's data words, in the image's zero-filled data.
enum : uint32_t {
    CRI_GATE_VA = 0x00023A00u,          // gate priority
    CRI_TAKE_VA = 0x00023A04u,          // take priority
    CRI_COUNTER_VA = 0x00023A08u,
    CRI_SCOPE_VA = 0x00023A0Cu,
    CRI_SERVER_VA = 0x00023A10u,
    CRI_STARTED_VA = 0x00023A14u,
    CRI_SERVER_RUNS_VA = 0x00023A18u,   // runs of the server's body
    CRI_STARTED_RUNS_VA = 0x00023A1Cu,  // runs of the routine that needs the middleware started
    CRI_FNTAB_VA = 0x00023A20u,         // function pointers
    CRI_TEXT_VA = 0x00023A80u,          // message text
};

void say(const char *text, uint32_t return_address) { standin_say(text, CRI_TEXT_VA, return_address); }

void check(int ok, const char *what) { standin_check(ok, what, CRI_TEXT_VA, 0x000130F0); }

} // namespace

// ---- The replaced entry points -------------------------------------------------------------------

void sub_00013100(void) { ml_cri_guest_lock(CRI_GATE_VA, CRI_TAKE_VA); }
void sub_00013120(void) { ml_cri_guest_unlock(); }
void sub_00013140(void) { ml_cri_guest_counter_lock(CRI_COUNTER_VA, CRI_GATE_VA, CRI_TAKE_VA); }
void sub_00013160(void) { ml_cri_guest_counter_unlock(CRI_COUNTER_VA); }
void sub_00013180(void) { ml_cri_guest_scope(0, CRI_SCOPE_VA, sub_00013300, 0x00013300, 0x0001318E); }
void sub_000131A0(void) { ml_cri_guest_scope(1, CRI_SCOPE_VA, sub_00013320, 0x00013320, 0x000131AE); }
void sub_000131C0(void) { ml_cri_guest_server(CRI_SERVER_VA, sub_000131C0_gen, 0x000131C0); }
void sub_000131E0(void) { ml_cri_guest_error(); }
void sub_00013200(void) { ml_cri_guest_wait_started(CRI_STARTED_VA, sub_00013200_gen, 0x00013200); }

// ---- The middleware's own code that the replacements still run -------------------------------------

// The server's body: counts its runs, returns 0.
void sub_000131C0_gen(void)
{
    sg_wr32(CRI_SERVER_RUNS_VA, sg_rd32(CRI_SERVER_RUNS_VA) + 1);
    g_regs.eax = 0;
    sg_ret();
}

// The routine that needs the middleware started: counts its runs, returns 0.
void sub_00013200_gen(void)
{
    sg_wr32(CRI_STARTED_RUNS_VA, sg_rd32(CRI_STARTED_RUNS_VA) + 1);
    g_regs.eax = 0;
    sg_ret();
}

// The routines the scope entries call when their scope is open.
void sub_00013300(void)
{
    g_regs.eax = 0x11;
    sg_ret();
}

void sub_00013320(void)
{
    g_regs.eax = 0x22;
    sg_ret();
}

// ---- The scenario -------------------------------------------------------------------------------

// "cri": each entry point once directly and once through a function pointer.
void sub_00013000(void)
{
    sg_enter();
    sg_push(g_regs.ebx);
    sg_push(g_regs.esi);
    sg_wr32(STANDIN_FAILURES_VA, 0);
    g_regs.esi = g_regs.esp;  // every call below leaves esp here
    sg_wr32(CRI_GATE_VA, 0);
    sg_wr32(CRI_TAKE_VA, 5);

    sg_call(sub_00013100, 0x00013020);
    sg_call(sub_00013120, 0x00013025);
    check(g_regs.esp == g_regs.esi, "lock and unlock, direct");
    sg_wr32(CRI_FNTAB_VA, 0x00013100);
    sg_wr32(CRI_FNTAB_VA + 4, 0x00013120);
    sg_icall(sg_rd32(CRI_FNTAB_VA), 0x00013036);
    sg_icall(sg_rd32(CRI_FNTAB_VA + 4), 0x0001303C);
    check(g_regs.esp == g_regs.esi, "lock and unlock, indirect");

    sg_call(sub_00013140, 0x00013048);
    sg_wr32(CRI_FNTAB_VA + 8, 0x00013140);
    sg_icall(sg_rd32(CRI_FNTAB_VA + 8), 0x00013051);
    check(sg_rd32(CRI_COUNTER_VA) == 2 && g_regs.esp == g_regs.esi, "counter lock");
    sg_wr32(CRI_FNTAB_VA + 12, 0x00013160);
    sg_icall(sg_rd32(CRI_FNTAB_VA + 12), 0x0001305A);
    sg_call(sub_00013160, 0x0001305F);
    check(sg_rd32(CRI_COUNTER_VA) == 0 && g_regs.esp == g_regs.esi, "counter unlock");

    // A closed scope (word above 0) answers without guest code; its leave answers as the
    // enter did even though the word changed in between.
    sg_wr32(CRI_SCOPE_VA, 4);
    sg_call(sub_00013180, 0x0001306E);
    check(g_regs.eax == 1 && g_regs.ecx == 4, "scope enter, word above 0");
    sg_wr32(CRI_SCOPE_VA, 0);
    sg_wr32(CRI_FNTAB_VA + 16, 0x000131A0);
    sg_icall(sg_rd32(CRI_FNTAB_VA + 16), 0x0001307D);
    check(g_regs.eax == 1 && g_regs.ecx == 0 && g_regs.esp == g_regs.esi, "scope leave answers as its enter");
    // An open scope runs the middleware's routines.
    sg_call(sub_00013180, 0x00013086);
    check(g_regs.eax == 0x11, "scope enter runs its routine");
    sg_call(sub_000131A0, 0x0001308B);
    check(g_regs.eax == 0x22 && g_regs.esp == g_regs.esi, "scope leave runs its routine");

    sg_wr32(CRI_FNTAB_VA + 20, 0x000131C0);
    sg_icall(sg_rd32(CRI_FNTAB_VA + 20), 0x0001309A);
    check(sg_rd32(CRI_SERVER_RUNS_VA) == 1 && g_regs.eax == 0 && g_regs.esp == g_regs.esi, "server entry");

    // The error handler is cdecl: the caller removes its two arguments.
    sg_push((uint32_t)-7);
    sg_push(0xC0DE);
    sg_wr32(CRI_FNTAB_VA + 24, 0x000131E0);
    sg_icall(sg_rd32(CRI_FNTAB_VA + 24), 0x000130AB);
    g_regs.esp += 8;
    check(g_regs.esp == g_regs.esi, "error handler");

    sg_wr32(CRI_STARTED_VA, 1);
    sg_call(sub_00013200, 0x000130B8);
    check(sg_rd32(CRI_STARTED_RUNS_VA) == 1 && g_regs.esp == g_regs.esi, "routine after start");

    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        say("standin: cri ok\n", 0x000130D0);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp = g_regs.esi;
    g_regs.esi = sg_pop();
    g_regs.ebx = sg_pop();
    sg_leave();
    sg_ret();
}
