// The stand-in's "unwind" scenario, in the form of translated code (see
// standin_unwind.h). Kernel calls go through the image's import slots.
#include "standin/standin_unwind.h"

#include <cstdio>

#include "standin/standin_guest.h"
#include "standin/standin_sync.h"

enum : uint32_t {
    SLOT_NT_CLOSE = 0x0002103Cu,                // NtClose
    SLOT_PS_CREATE_EX = 0x00021050u,            // PsCreateSystemThreadEx
    SLOT_NT_WAIT = 0x00021098u,                 // NtWaitForSingleObject
    SLOT_RTL_INITIALIZE_CS = 0x000210CCu,       // RtlInitializeCriticalSection
    SLOT_RTL_ENTER_CS = 0x000210D0u,            // RtlEnterCriticalSection
    SLOT_RTL_LEAVE_CS = 0x000210D4u,            // RtlLeaveCriticalSection
    SLOT_RTL_UNWIND = 0x000210D8u,              // RtlUnwind
    SLOT_RTL_RAISE_EXCEPTION = 0x000210DCu,     // RtlRaiseException

    // Game main's frame below ebp.
    FRAME_BYTES = 256,
    TEXT_OFFSET = 0,        // 128 bytes of message text
    HANDLES_OFFSET = 128,   // the workers' thread handles
    TIMEOUT_OFFSET = 144,   // i64
    RECORDS_OFFSET = 160,   // three registration records, 8 bytes each, ascending
    EXCEPTION_OFFSET = 256, // an 80-byte exception record
    HOLD_100NS = 300000,    // 30 ms
    WAIT_100NS = 100000000u,  // 10 s
    STATUS_UNWIND = 0xC0000027u,
    TITLE_CODE = 0xE0424F4Fu,
};

// `call dword [slot]` once the arguments are pushed; the export pops them.
static uint32_t kcall(uint32_t slot_va, uint32_t return_address)
{
    sg_icall(sg_rd32(slot_va), return_address);
    return g_regs.eax;
}

// One-argument critical-section call: push lock; call dword [slot].
static uint32_t cs_call(uint32_t slot_va, uint32_t lock, uint32_t return_address)
{
    sg_push(lock);
    return kcall(slot_va, return_address);
}

// `lock inc dword [failed]` on a worker.
static void worker_failed(void) { __atomic_fetch_add((uint32_t *)(void *)(g_xbox_mem_offset + UNWIND_FAILED_VA), 1u, __ATOMIC_SEQ_CST); }

// start: the title's first thread creation, whose routine is game main.
void sub_00016800(void)
{
    sg_enter();
    g_regs.esp -= 128;
    const uint32_t text = g_regs.esp;
    for (uint32_t va = UNWIND_LOG_COUNT_VA; va < UNWIND_FAILED_VA + 4; va += 4)
        sg_wr32(va, 0);
    sg_wr32(STANDIN_FAILURES_VA, 0);
    // PsCreateSystemThreadEx(&handle, 0, 0, 0, NULL, game main, 0, FALSE, FALSE, thread start)
    sg_push(0x00012480);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(0x00016880);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    kcall(SLOT_PS_CREATE_EX, 0x00016837);
    standin_check(g_regs.eax == 0, "first thread creation", text, 0x0001683F);
    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        standin_say("standin: unwind ok\n", text, 0x0001684C);
    else
        standin_say("standin: unwind FAILED\n", text, 0x00016858);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp += 128;
    sg_leave();
    sg_ret();
}

// The critical sections of game main: re-entry, then the contended lock.
static void main_locks(uint32_t text, uint32_t handles, uint32_t timeout)
{
    cs_call(SLOT_RTL_INITIALIZE_CS, UNWIND_LOCK_VA, 0x000168A0);
    cs_call(SLOT_RTL_INITIALIZE_CS, UNWIND_HELD_VA, 0x000168A8);
    cs_call(SLOT_RTL_ENTER_CS, UNWIND_LOCK_VA, 0x000168B0);
    cs_call(SLOT_RTL_ENTER_CS, UNWIND_LOCK_VA, 0x000168B8);
    cs_call(SLOT_RTL_ENTER_CS, UNWIND_LOCK_VA, 0x000168C0);
    for (int i = 0; i < 3; i++)
        cs_call(SLOT_RTL_LEAVE_CS, UNWIND_LOCK_VA, 0x000168D0);

    // Held while the workers start and for 30 ms after: they all wait for it.
    cs_call(SLOT_RTL_ENTER_CS, UNWIND_HELD_VA, 0x000168D8);
    cs_call(SLOT_RTL_ENTER_CS, UNWIND_LOCK_VA, 0x000168E0);
    for (uint32_t i = 0; i < UNWIND_WORKERS; i++) {
        // PsCreateSystemThreadEx(&handle, 0, 0, 0, NULL, worker, rounds, FALSE, FALSE, thread start)
        sg_push(0x00012480);
        sg_push(0);
        sg_push(0);
        sg_push(UNWIND_ROUNDS);
        sg_push(0x00016980);
        sg_push(0);
        sg_push(0);
        sg_push(0);
        sg_push(0);
        sg_push(handles + 4 * i);
        standin_check(kcall(SLOT_PS_CREATE_EX, 0x00016900) == 0 && sg_rd32(handles + 4 * i) != 0,
                      "a worker's creation", text, 0x00016908);
    }
    standin_delay(-(int64_t)HOLD_100NS, 0x00016910);
    sg_wr32(UNWIND_COUNTER_VA, 0);
    sg_wr32(UNWIND_RELEASED_VA, 1);
    cs_call(SLOT_RTL_LEAVE_CS, UNWIND_HELD_VA, 0x00016914);
    cs_call(SLOT_RTL_LEAVE_CS, UNWIND_LOCK_VA, 0x00016918);

    sg_wr32(timeout, (uint32_t)-(int64_t)WAIT_100NS);
    sg_wr32(timeout + 4, 0xFFFFFFFFu);
    for (uint32_t i = 0; i < UNWIND_WORKERS; i++) {
        // NtWaitForSingleObject(handle, FALSE, &timeout), then NtClose(handle).
        sg_push(timeout);
        sg_push(0);
        sg_push(sg_rd32(handles + 4 * i));
        standin_check(kcall(SLOT_NT_WAIT, 0x00016920) == 0, "a worker's end within 10 s", text, 0x00016928);
        sg_push(sg_rd32(handles + 4 * i));
        kcall(SLOT_NT_CLOSE, 0x00016930);
    }
    standin_check(sg_rd32(UNWIND_COUNTER_VA) == UNWIND_WORKERS * UNWIND_ROUNDS, "the guarded counter", text,
                  0x00016940);
    standin_check(sg_rd32(UNWIND_FAILED_VA) == 0, "checks on the workers", text, 0x00016950);
    char line[96];
    snprintf(line, sizeof line, "standin: unwind: counter %u after %u workers\n", sg_rd32(UNWIND_COUNTER_VA),
             (unsigned)UNWIND_WORKERS);
    standin_say(line, text, 0x00016958);
}

static int logged(uint32_t i, uint32_t id, uint32_t record, uint32_t head, uint32_t code, uint32_t flags)
{
    const uint32_t e = UNWIND_LOG_VA + 20 * i;
    return sg_rd32(e) == id && sg_rd32(e + 4) == record && sg_rd32(e + 8) == head && sg_rd32(e + 12) == code &&
           sg_rd32(e + 16) == flags;
}

// The unwinds of game main.
static void main_unwind(uint32_t text, uint32_t records, uint32_t exception)
{
    const uint32_t old_head = sg_rd32(g_regs.fs_base);
    const uint32_t r1 = records, r2 = records + 8, r3 = records + 16;
    sg_wr32(r3, old_head);
    sg_wr32(r3 + 4, 0x00016A40);
    sg_wr32(r2, r3);
    sg_wr32(r2 + 4, 0x00016A00);
    sg_wr32(r1, r2);
    sg_wr32(r1 + 4, 0x00016A40);
    sg_wr32(g_regs.fs_base, r1);  // mov fs:[0], r1

    // RtlUnwind(r3, resume, NULL, 0): r1's and r2's handlers, each after its unlink.
    sg_push(0);
    sg_push(0);
    sg_push(0x00016A80);
    sg_push(r3);
    kcall(SLOT_RTL_UNWIND, 0x00016A80);
    standin_check(sg_rd32(UNWIND_LOG_COUNT_VA) == 2 && logged(0, 0xB, r1, r2, STATUS_UNWIND, 2) &&
                      logged(1, 0xA, r2, r3, STATUS_UNWIND, 2),
                  "an unwind to a frame calls the handlers above it in order", text, 0x00016A88);
    standin_check(sg_rd32(g_regs.fs_base) == r3, "the chain head at the target frame", text, 0x00016A90);

    // RtlUnwind(NULL, 0, &record, 0): an exit unwind of the rest of the chain.
    for (uint32_t i = 0; i < 80; i += 4)
        sg_wr32(exception + i, 0);
    sg_wr32(exception, TITLE_CODE);
    sg_push(0);
    sg_push(exception);
    sg_push(0);
    sg_push(0);
    kcall(SLOT_RTL_UNWIND, 0x00016A98);
    standin_check(sg_rd32(UNWIND_LOG_COUNT_VA) == 3 && logged(2, 0xB, r3, old_head, TITLE_CODE, 6),
                  "an exit unwind calls the last handler", text, 0x00016AA0);
    standin_check(sg_rd32(exception + 4) == 6, "the exit unwind's flags", text, 0x00016AA8);
    standin_check(sg_rd32(g_regs.fs_base) == old_head, "the chain back at its start", text, 0x00016AB0);

    // RtlRaiseException(&record): logged, and the call returns.
    sg_push(exception);
    standin_check(kcall(SLOT_RTL_RAISE_EXCEPTION, 0x00016AB8) == 0, "a raised exception returns", text, 0x00016AC0);
    sg_wr32(g_regs.fs_base, old_head);
}

// game main (unused).
void sub_00016880(void)
{
    sg_enter();
    g_regs.esp -= FRAME_BYTES + 80;
    const uint32_t frame = g_regs.esp;
    main_locks(frame + TEXT_OFFSET, frame + HANDLES_OFFSET, frame + TIMEOUT_OFFSET);
    main_unwind(frame + TEXT_OFFSET, frame + RECORDS_OFFSET, frame + EXCEPTION_OFFSET);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp += FRAME_BYTES + 80;
    sg_leave();
    sg_ret(4);
}

// worker (rounds): rounds increments of the guarded counter, each with the lock taken twice.
void sub_00016980(void)
{
    sg_enter();
    sg_push(g_regs.ebx);
    const uint32_t rounds = sg_rd32(g_regs.ebp + 8);
    // Game main's second lock is taken only after game main let it go.
    cs_call(SLOT_RTL_ENTER_CS, UNWIND_HELD_VA, 0x00016990);
    if (sg_rd32(UNWIND_RELEASED_VA) != 1)
        worker_failed();
    cs_call(SLOT_RTL_LEAVE_CS, UNWIND_HELD_VA, 0x00016998);
    for (g_regs.ebx = 0; g_regs.ebx < rounds; g_regs.ebx++) {
        cs_call(SLOT_RTL_ENTER_CS, UNWIND_LOCK_VA, 0x000169A0);
        cs_call(SLOT_RTL_ENTER_CS, UNWIND_LOCK_VA, 0x000169A8);
        const uint32_t value = sg_rd32(UNWIND_COUNTER_VA);
        if (g_regs.ebx % 100 == 0)
            standin_delay(-10000, 0x000169B0);  // 1 ms with the lock held
        sg_wr32(UNWIND_COUNTER_VA, value + 1);
        cs_call(SLOT_RTL_LEAVE_CS, UNWIND_LOCK_VA, 0x000169B8);
        cs_call(SLOT_RTL_LEAVE_CS, UNWIND_LOCK_VA, 0x000169C0);
    }
    g_regs.eax = 0;
    g_regs.ebx = sg_pop();
    sg_leave();
    sg_ret(4);
}

// Logs one handler call: id, the establisher frame, the chain head now, the
// exception code and flags. Returns ExceptionContinueSearch (1).
static void handler(uint32_t id)
{
    sg_enter();
    const uint32_t n = sg_rd32(UNWIND_LOG_COUNT_VA);
    if (n < UNWIND_LOG_MAX) {
        const uint32_t exception = sg_rd32(g_regs.ebp + 8), frame = sg_rd32(g_regs.ebp + 12);
        const uint32_t e = UNWIND_LOG_VA + 20 * n;
        sg_wr32(e, id);
        sg_wr32(e + 4, frame);
        sg_wr32(e + 8, sg_rd32(g_regs.fs_base));
        sg_wr32(e + 12, sg_rd32(exception));
        sg_wr32(e + 16, sg_rd32(exception + 4));
    }
    sg_wr32(UNWIND_LOG_COUNT_VA, n + 1);
    g_regs.eax = 1;
    sg_leave();
    sg_ret();
}

// handler A
void sub_00016A00(void) { handler(0xA); }

// handler B
void sub_00016A40(void) { handler(0xB); }
