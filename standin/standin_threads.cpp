// The stand-in's "threads" scenario, in the form of translated code (see
// standin_threads.h). Kernel calls go through the image's import slots.
#include "standin/standin_threads.h"

#include <cstdio>

#include "standin/standin_guest.h"

enum : uint32_t {
    SLOT_KE_WAIT = 0x00021030u,       // KeWaitForSingleObject
    SLOT_NT_CLOSE = 0x0002103Cu,      // NtClose
    SLOT_PS_CREATE_EX = 0x00021050u,  // PsCreateSystemThreadEx
    SLOT_PS_TERMINATE = 0x00021054u,  // PsTerminateSystemThread
    TEXT_BYTES = 128,                 // message buffer on the guest stack
    MAIN_TLS_MARK = 0x4D41494Eu,
    DEFAULT_ROUNDS = 300,
    POLL_TRIES = 10000,               // 1 ms each
    GO_TRIES = 2000,                  // a worker run inline (RECOMP_WORKERS=inline) waits this long in vain
    WAIT_100NS = 100000000u,          // 10 s
    REG_MARK_EBX = 0xB0B0B0B0u,
    REG_MARK_EDI = 0xD0D0D0D0u,
    PLACEHOLDER_EX = 0xBEEF0001u,
    TOKEN_TAG = 0x48000000u,
};

// `call dword [slot]` once the arguments are pushed; the export pops them.
static void kcall(uint32_t slot_va, uint32_t return_address) { sg_icall(sg_rd32(slot_va), return_address); }

// `push ebx; push esi; push edi` after the frame, and their pops with `leave; ret n`.
static void save_callee_regs(void)
{
    sg_enter();
    sg_push(g_regs.ebx);
    sg_push(g_regs.esi);
    sg_push(g_regs.edi);
}

static void restore_callee_regs_and_return(uint32_t arg_bytes)
{
    g_regs.edi = sg_pop();
    g_regs.esi = sg_pop();
    g_regs.ebx = sg_pop();
    sg_leave();
    sg_ret(arg_bytes);
}

// A failed check on a worker thread: `lock inc dword [failed]`.
static void worker_check(int ok)
{
    if (!ok)
        __atomic_fetch_add((uint32_t *)(void *)(g_xbox_mem_offset + THREADS_FAILED_VA), 1u, __ATOMIC_SEQ_CST);
}

// start: the title's first thread creation, whose routine is game main.
void sub_00012000(void)
{
    save_callee_regs();
    g_regs.esp -= TEXT_BYTES;
    const uint32_t text = g_regs.esp;
    for (uint32_t va = THREADS_OBJECT_VA; va < THREADS_ROUNDS_VA; va += 4)
        sg_wr32(va, 0);
    for (uint32_t va = THREADS_MAIN_DONE_VA; va < THREADS_WAIT_VA; va += 4)
        sg_wr32(va, 0);
    for (uint32_t va = THREADS_TLS_VA; va < THREADS_MAIN_HANDLE_VA + 4; va += 4)
        sg_wr32(va, 0);
    sg_wr32(STANDIN_FAILURES_VA, 0);

    g_regs.ebx = REG_MARK_EBX;
    g_regs.edi = REG_MARK_EDI;
    g_regs.esi = g_regs.esp;
    // PsCreateSystemThreadEx(&handle, 0, 0, TLS size, NULL, game main, worker count, FALSE, FALSE, thread start)
    sg_push(0x00012100);
    sg_push(0);
    sg_push(0);
    sg_push(THREADS_WORKERS);
    sg_push(0x00012180);
    sg_push(0);
    sg_push(THREADS_TLS_SIZE);
    sg_push(0);
    sg_push(0);
    sg_push(THREADS_MAIN_HANDLE_VA);
    kcall(SLOT_PS_CREATE_EX, 0x00012041);
    standin_check(g_regs.eax == 0, "first thread creation", text, 0x00012046);
    standin_check(g_regs.esp == g_regs.esi && g_regs.ebx == REG_MARK_EBX && g_regs.edi == REG_MARK_EDI,
                  "registers kept across the first creation", text, 0x00012052);
    standin_check(sg_rd32(THREADS_MAIN_DONE_VA) == 1, "game main ran to its end", text, 0x0001205E);
    standin_check(sg_rd32(THREADS_RAN_PAST_VA) == 0, "PsTerminateSystemThread returned", text, 0x0001206A);
    standin_check(sg_rd32(THREADS_MAIN_HANDLE_VA) == PLACEHOLDER_EX, "first creation's handle", text, 0x00012076);

    char line[96];
    snprintf(line, sizeof line, "standin: guest threads in guest code at once: %u\n", sg_rd32(THREADS_MAX_INSIDE_VA));
    standin_say(line, text, 0x00012088);
    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        standin_say("standin: threads ok\n", text, 0x00012094);
    else
        standin_say("standin: threads FAILED\n", text, 0x000120A0);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp += TEXT_BYTES;
    restore_callee_regs_and_return(0);
}

// thread start (start routine, context): ends the thread with the routine's result.
void sub_00012100(void)
{
    sg_enter();
    sg_push(sg_rd32(g_regs.ebp + 12));
    sg_icall(sg_rd32(g_regs.ebp + 8), 0x0001210C);
    sg_push(g_regs.eax);
    kcall(SLOT_PS_TERMINATE, 0x00012113);
    // The export does not return; reaching here is a fault.
    sg_wr32(THREADS_RAN_PAST_VA, sg_rd32(THREADS_RAN_PAST_VA) + 1);
    sg_leave();
    sg_ret(8);
}

// game main (worker count): starts the workers, waits for each and checks what they left.
void sub_00012180(void)
{
    save_callee_regs();
    g_regs.esp -= TEXT_BYTES;
    const uint32_t text = g_regs.esp;
    const uint32_t count = sg_rd32(g_regs.ebp + 8) > THREADS_WORKERS ? THREADS_WORKERS : sg_rd32(g_regs.ebp + 8);

    // mov eax, fs:[0x28]; mov eax, [eax+0x28]: this thread's TLS, which ends at fs:[4].
    const uint32_t main_tls = sg_rd32(sg_rd32(g_regs.fs_base + 0x28) + 0x28);
    standin_check(main_tls != 0 && sg_rd32(g_regs.fs_base + 4) == main_tls + THREADS_TLS_SIZE, "game main's TLS", text,
                  0x000121A4);
    if (main_tls)
        sg_wr32(main_tls, MAIN_TLS_MARK);

    for (uint32_t i = 0; i < count; i++) {
        sg_push(0x00012100);
        sg_push(0);
        sg_push(0);
        sg_push(i);
        sg_push(0x00012280);
        sg_push(0);
        sg_push(THREADS_TLS_SIZE);
        sg_push(0);
        sg_push(0);
        sg_push(THREADS_HANDLE_VA + 4 * i);
        kcall(SLOT_PS_CREATE_EX, 0x000121D0);
        standin_check(g_regs.eax == 0 && (sg_rd32(THREADS_HANDLE_VA + 4 * i) & 0xFF000000u) == TOKEN_TAG,
                      "worker creation", text, 0x000121E0);
    }
    sg_wr32(THREADS_GO_VA, 1);

    for (uint32_t i = 0; i < count; i++) {
        for (uint32_t tries = 0; !sg_rd32(THREADS_OBJECT_VA + 4 * i) && tries < POLL_TRIES; tries++)
            standin_delay(-10000, 0x000121F8);
        const uint32_t object = sg_rd32(THREADS_OBJECT_VA + 4 * i);
        standin_check(object != 0, "worker's thread object", text, 0x00012204);
        if (!object)
            continue;
        // KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout)
        const int64_t timeout = -(int64_t)WAIT_100NS;
        sg_wr32(THREADS_WAIT_VA, (uint32_t)timeout);
        sg_wr32(THREADS_WAIT_VA + 4, (uint32_t)((uint64_t)timeout >> 32));
        sg_push(THREADS_WAIT_VA);
        sg_push(0);
        sg_push(0);
        sg_push(0);
        sg_push(object);
        kcall(SLOT_KE_WAIT, 0x00012220);
        standin_check(g_regs.eax == 0, "wait for a worker", text, 0x00012228);
        standin_check(sg_rd32(object + 4) == 1, "worker's signal state", text, 0x00012230);
        const uint32_t expected = i == THREADS_WORKERS - 1 ? THREADS_TERMINATE_STATUS + i : THREADS_RETURN_STATUS + i;
        standin_check(sg_rd32(object + 0x120) == expected, "worker's exit status", text, 0x0001223C);
        sg_push(sg_rd32(THREADS_HANDLE_VA + 4 * i));
        kcall(SLOT_NT_CLOSE, 0x00012246);
    }

    for (uint32_t i = 0; i < count; i++) {
        const uint32_t tls = sg_rd32(THREADS_TLS_VA + 4 * i), esp = sg_rd32(THREADS_ESP_VA + 4 * i);
        standin_check(tls > esp && tls - esp < XBOX_THREAD_STACK_SIZE, "worker's TLS above its stack", text,
                      0x00012254);
        for (uint32_t j = 0; j < i; j++) {
            const int64_t apart = (int64_t)esp - (int64_t)sg_rd32(THREADS_ESP_VA + 4 * j);
            standin_check(tls != sg_rd32(THREADS_TLS_VA + 4 * j) &&
                              (apart >= XBOX_THREAD_STACK_SIZE || -apart >= XBOX_THREAD_STACK_SIZE),
                          "workers share a stack or TLS", text, 0x00012262);
        }
    }
    standin_check(!main_tls || sg_rd32(main_tls) == MAIN_TLS_MARK, "game main's TLS kept", text, 0x0001226C);
    standin_check(sg_rd32(THREADS_FAILED_VA) == 0, "checks on the workers", text, 0x00012274);
    sg_wr32(THREADS_MAIN_DONE_VA, 1);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp += TEXT_BYTES;
    restore_callee_regs_and_return(4);
}

// worker (index): its thread information block, TLS and stack, then rounds of
// guest code between kernel calls; the last worker ends itself from a nested call.
void sub_00012280(void)
{
    save_callee_regs();
    g_regs.esi = sg_rd32(g_regs.ebp + 8);
    const uint32_t i = g_regs.esi & 3;
    const uint32_t tib = g_regs.fs_base;
    const uint32_t object = sg_rd32(tib + 0x28);
    const uint32_t tls = object ? sg_rd32(object + 0x28) : 0;
    sg_wr32(THREADS_ESP_VA + 4 * i, g_regs.esp);
    sg_wr32(THREADS_TLS_VA + 4 * i, tls);
    worker_check(sg_rd32(tib + 0x18) == tib);                          // the block points at itself
    worker_check(tls != 0 && sg_rd32(tib + 4) == tls + THREADS_TLS_SIZE);  // fs:[4] ends the TLS block
    worker_check(((tls + THREADS_TLS_SIZE) & 0xFFF) == 0);             // at the top of its stack block
    worker_check(tls && sg_rd32(tls) == 0);
    if (tls)
        sg_wr32(tls, THREADS_TLS_MARK + i);
    sg_wr32(THREADS_OBJECT_VA + 4 * i, object);
    for (uint32_t tries = 0; !sg_rd32(THREADS_GO_VA) && tries < GO_TRIES; tries++)
        standin_delay(-10000, 0x000122C0);

    const uint32_t rounds = sg_rd32(THREADS_ROUNDS_VA) ? sg_rd32(THREADS_ROUNDS_VA) : DEFAULT_ROUNDS;
    for (g_regs.ebx = 0; g_regs.ebx < rounds; g_regs.ebx++) {
        // inc dword [inside] as a plain read-modify-write: only one guest thread may be here.
        g_regs.eax = sg_rd32(THREADS_INSIDE_VA) + 1;
        sg_wr32(THREADS_INSIDE_VA, g_regs.eax);
        if ((int32_t)g_regs.eax > (int32_t)sg_rd32(THREADS_MAX_INSIDE_VA))
            sg_wr32(THREADS_MAX_INSIDE_VA, g_regs.eax);
        g_regs.ecx = 0;
        for (g_regs.edx = 0; g_regs.edx < 64; g_regs.edx++)
            g_regs.ecx += tls ? sg_rd32(tls) : 0;
        worker_check(!tls || g_regs.ecx == 64 * (THREADS_TLS_MARK + i));
        sg_wr32(THREADS_INSIDE_VA, sg_rd32(THREADS_INSIDE_VA) - 1);
        standin_delay(0, 0x000122F0);
    }
    while (sg_rd32(THREADS_HOLD_VA))
        standin_delay(-10000, 0x00012300);
    if (i == THREADS_WORKERS - 1) {
        sg_push(THREADS_TERMINATE_STATUS + i);
        sg_call(sub_00012380, 0x00012310);
    }
    g_regs.eax = THREADS_RETURN_STATUS + i;
    restore_callee_regs_and_return(4);
}

// end thread (status): PsTerminateSystemThread(status).
void sub_00012380(void)
{
    sg_enter();
    sg_push(sg_rd32(g_regs.ebp + 8));
    kcall(SLOT_PS_TERMINATE, 0x0001238C);
    sg_wr32(THREADS_RAN_PAST_VA, sg_rd32(THREADS_RAN_PAST_VA) + 1);
    sg_leave();
    sg_ret(4);
}
