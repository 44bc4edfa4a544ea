// Helpers for the stand-in title's guest functions, which are written exactly
// as the translator writes translated code: registers live in g_regs, guest
// memory is g_xbox_mem_offset + address, a call pushes the guest return
// address, an indirect call goes through the runtime's fast and slow lookups.
// These helpers only shorten that code; they add no road of their own.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "guest/recomp.h"

// ---- Guest memory ----------------------------------------------------------------------------

static inline uint32_t sg_rd32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, g_xbox_mem_offset + va, sizeof v);
    return v;
}

static inline void sg_wr32(uint32_t va, uint32_t v) { memcpy(g_xbox_mem_offset + va, &v, sizeof v); }

static inline uint8_t sg_rd8(uint32_t va) { return g_xbox_mem_offset[va]; }

static inline void sg_wr8(uint32_t va, uint8_t v) { g_xbox_mem_offset[va] = v; }

static inline void sg_wr16(uint32_t va, uint16_t v) { memcpy(g_xbox_mem_offset + va, &v, sizeof v); }

static inline double sg_rdf64(uint32_t va)
{
    double v;
    memcpy(&v, g_xbox_mem_offset + va, sizeof v);
    return v;
}

static inline void sg_wrf64(uint32_t va, double v) { memcpy(g_xbox_mem_offset + va, &v, sizeof v); }

// A run of immediate stores that puts a NUL-terminated text at va.
static inline void sg_text(uint32_t va, const char *text) { memcpy(g_xbox_mem_offset + va, text, strlen(text) + 1); }

// ---- Stack and calls -------------------------------------------------------------------------

static inline void sg_push(uint32_t v)
{
    g_regs.esp -= 4;
    sg_wr32(g_regs.esp, v);
}

static inline uint32_t sg_pop(void)
{
    const uint32_t v = sg_rd32(g_regs.esp);
    g_regs.esp += 4;
    return v;
}

// Argument n (1 = first) of the running function, above its return address.
static inline uint32_t sg_arg(int n) { return sg_rd32(g_regs.esp + 4u * (uint32_t)n); }

// `ret n`: pops the return address and n argument bytes.
static inline void sg_ret(uint32_t arg_bytes = 0) { g_regs.esp += 4 + arg_bytes; }

// `call F` whose next instruction is at return_address.
static inline void sg_call(recomp_func f, uint32_t return_address)
{
    sg_push(return_address);
    f();
}

// `call T` through a register or memory operand.
static inline void sg_icall(uint32_t target, uint32_t return_address)
{
    sg_push(return_address);
    recomp_icall_pushed(target);
}

// `call dword [slot]` once the arguments are pushed; the kernel export pops
// them and answers in eax.
static inline uint32_t sg_kcall(uint32_t slot_va, uint32_t return_address)
{
    sg_icall(sg_rd32(slot_va), return_address);
    return g_regs.eax;
}

// `push ebp; mov ebp, esp` and `mov esp, ebp; pop ebp`.
static inline void sg_enter(void)
{
    sg_push(g_regs.ebp);
    g_regs.ebp = g_regs.ebp_entry = g_regs.esp;
}

static inline void sg_leave(void)
{
    g_regs.esp = g_regs.ebp;
    g_regs.ebp = g_regs.ebp_entry = sg_pop();
}

// `push buf; call setjmp; add esp, 4`: the host setjmp of the slot for this
// guest jmp_buf and stack position, then the guest's own setjmp on the direct
// return; eax holds what setjmp returned. A macro, since the host setjmp must
// run in the calling function's frame.
#define SG_SETJMP(buf, guest_setjmp, return_address)                                  \
    do {                                                                              \
        sg_push(buf);                                                                 \
        const int setjmp_result = setjmp(*recomp_setjmp_slot((buf), g_regs.esp));     \
        if (setjmp_result == 0)                                                       \
            sg_call((guest_setjmp), (return_address));                                \
        else                                                                          \
            g_regs.eax = (uint32_t)setjmp_result;                                     \
        g_regs.esp += 4;                                                              \
    } while (0)

// `int 0x2D`: the debug-service trap with eax = service, ecx = argument.
static inline void sg_debug_service(void) { recomp_debug_service(g_regs.eax, g_regs.ecx); }

// ---- x87 stack -------------------------------------------------------------------------------

static inline void sg_fld(double v)
{
    g_regs.x87_top = (g_regs.x87_top - 1) & 7;
    g_regs.x87[g_regs.x87_top] = v;
}

static inline double sg_st(int i) { return g_regs.x87[(g_regs.x87_top + (uint32_t)i) & 7]; }

static inline void sg_st_set(int i, double v) { g_regs.x87[(g_regs.x87_top + (uint32_t)i) & 7] = v; }

static inline double sg_fstp(void)
{
    const double v = g_regs.x87[g_regs.x87_top];
    g_regs.x87_top = (g_regs.x87_top + 1) & 7;
    return v;
}

// The result of an x87 arithmetic instruction under the current precision control.
static inline double sg_x87_round(double v) { return (g_regs.x87_cw & 0x300) == 0 ? recomp_fp_round24(v) : v; }

// ---- The stand-in's guest map ----------------------------------------------------------------

// Words in the image's zero-filled data (the end of .data), written by the
// title's start-up hook before the entry point runs.
enum : uint32_t {
    STANDIN_SCENARIO_VA = 0x00023F00u,  // scenario number (standin_scenario)
    STANDIN_LAUNCHED_VA = 0x00023F04u,  // 1: a launch was asked for (TEST_LAUNCH)
    STANDIN_FAILURES_VA = 0x00023F08u,  // failed checks of the running scenario
};

enum standin_scenario : uint32_t {
    STANDIN_RETURN = 0,
    STANDIN_CRASH = 1,
    STANDIN_RELAUNCH = 2,
    STANDIN_CALLS = 3,
    STANDIN_HANG = 4,
    STANDIN_CRI = 5,
    STANDIN_TIMERS = 6,
    STANDIN_THREADS = 7,
    STANDIN_DISPLAY = 8,
    STANDIN_SYNC = 9,
    STANDIN_MEMORY = 10,
    STANDIN_UNWIND = 11,
    STANDIN_FILES = 12,
    STANDIN_BOARD = 13,
    STANDIN_RANGE = 14,
    STANDIN_AUDIO = 15,
    STANDIN_TARGETS = 16,
};

// The stand-in's guest functions (see standin_code.cpp for what each is).
void sub_00011000(void);
void sub_00011100(void);
void sub_00011180(void);
void sub_00011200(void);
void sub_00011240(void);
void sub_00011280(void);
void sub_00011300(void);
void sub_00011400(void);
void sub_00011500(void);
void sub_00011520(void);
void sub_00011540(void);
void sub_00011600(void);
void sub_00011640(void);
void sub_00011680(void);
void sub_00011700(void);
void sub_00011740(void);
void sub_00011800(void);
void sub_00011900(void);
void sub_00011A00(void);
void sub_00011A00_gen(void);
void sub_00011B00(void);

// Scenario helpers: print a line through the title's debug print (the text is
// stored at text_va first), and count and report a failed check.
void standin_say(const char *text, uint32_t text_va, uint32_t return_address);
void standin_check(int ok, const char *what, uint32_t text_va, uint32_t return_address);
// A scenario that runs until the window closes reports what it did at the
// end of the run instead: report runs then (on a thread of its own, the guest
// may still run) when the user closed the window before the scenario ended
// (standin_ended not called).
void standin_report_on_close(void (*report)(void));
void standin_ended(void (*report)(void));
// Such a report's lines, as the title's own would go out: the summary, and
// "standin: <scenario> ok" when no check has failed.
void standin_closed_report(const char *summary, const char *scenario);
// KeDelayExecutionThread(UserMode, FALSE, &interval) with the interval (100 ns
// units) in a local, through the image's import slot.
void standin_delay(int64_t interval, uint32_t return_address);
// Unresolved direct-call targets.
void sub_00012345(void);
void sub_5A5A0001(void);
