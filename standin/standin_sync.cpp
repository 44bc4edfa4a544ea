// The stand-in's "sync" scenario, in the form of translated code (see
// standin_sync.h). Kernel calls go through the image's import slots.
#include "standin/standin_sync.h"

#include <cstdio>
#include <initializer_list>

#include "standin/standin_guest.h"

enum : uint32_t {
    SLOT_KE_WAIT = 0x00021030u,             // KeWaitForSingleObject
    SLOT_NT_CLOSE = 0x0002103Cu,            // NtClose
    SLOT_PS_CREATE_EX = 0x00021050u,        // PsCreateSystemThreadEx
    SLOT_KE_SET_EVENT = 0x00021084u,        // KeSetEvent
    SLOT_NT_CREATE_SEMAPHORE = 0x00021090u, // NtCreateSemaphore
    SLOT_NT_RELEASE_SEMAPHORE = 0x00021094u,// NtReleaseSemaphore
    SLOT_NT_WAIT = 0x00021098u,             // NtWaitForSingleObject
    SLOT_KE_WAIT_MULTIPLE = 0x0002109Cu,    // KeWaitForMultipleObjects
    SLOT_OB_REFERENCE = 0x000210A0u,        // ObReferenceObjectByHandle
    SLOT_OBF_DEREFERENCE = 0x000210A4u,     // ObfDereferenceObject (fastcall)
    TEXT_BYTES = 128,                       // message buffer on the guest stack
    WAIT_100NS = 100000000u,                // 10 s
    STATUS_TIMEOUT = 0x102,
};

// `call dword [slot]` once the arguments are pushed; the export pops them.
static void kcall(uint32_t slot_va, uint32_t return_address) { sg_icall(sg_rd32(slot_va), return_address); }

static void set_timeout(uint32_t va, int64_t value)
{
    sg_wr32(va, (uint32_t)value);
    sg_wr32(va + 4, (uint32_t)((uint64_t)value >> 32));
}

// KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout) with the timeout at timeout_va.
static uint32_t ke_wait(uint32_t object, uint32_t timeout_va, uint32_t return_address)
{
    sg_push(timeout_va);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(object);
    kcall(SLOT_KE_WAIT, return_address);
    return g_regs.eax;
}

// NtWaitForSingleObject(handle, FALSE, &timeout) with the timeout at timeout_va.
static uint32_t nt_wait(uint32_t handle, uint32_t timeout_va, uint32_t return_address)
{
    sg_push(timeout_va);
    sg_push(0);
    sg_push(handle);
    kcall(SLOT_NT_WAIT, return_address);
    return g_regs.eax;
}

// NtReleaseSemaphore(handle, 1, NULL)
static uint32_t release_one(uint32_t handle, uint32_t return_address)
{
    sg_push(0);
    sg_push(1);
    sg_push(handle);
    kcall(SLOT_NT_RELEASE_SEMAPHORE, return_address);
    return g_regs.eax;
}

// A failed check on the worker: `lock inc dword [failed]`.
static void worker_failed(void)
{
    __atomic_fetch_add((uint32_t *)(void *)(g_xbox_mem_offset + SYNC_FAILED_VA), 1u, __ATOMIC_SEQ_CST);
}

// An event header as the title writes it itself: type, size byte 4, signal
// state 0, an empty wait list.
static void build_event(uint32_t va, uint32_t type)
{
    sg_wr32(va, 0x00040000u | type);
    sg_wr32(va + 4, 0);
    sg_wr32(va + 8, va + 8);
    sg_wr32(va + 12, va + 8);
}

// KeSetEvent(event, 1, FALSE)
static void set_event(uint32_t event, uint32_t return_address)
{
    sg_push(0);
    sg_push(1);
    sg_push(event);
    kcall(SLOT_KE_SET_EVENT, return_address);
}

// start: the title's first thread creation, whose routine is game main.
void sub_00012400(void)
{
    sg_enter();
    sg_push(g_regs.ebx);
    g_regs.esp -= TEXT_BYTES;
    const uint32_t text = g_regs.esp;
    for (uint32_t va = SYNC_ITEMS_VA; va < SYNC_WAIT2_VA + 8; va += 4)
        sg_wr32(va, 0);
    sg_wr32(STANDIN_FAILURES_VA, 0);

    // PsCreateSystemThreadEx(&handle, 0, 0, 0, NULL, game main, item count, FALSE, FALSE, thread start)
    sg_push(0x00012480);
    sg_push(0);
    sg_push(0);
    sg_push(SYNC_ITEMS);
    sg_push(0x00012500);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    kcall(SLOT_PS_CREATE_EX, 0x00012437);
    standin_check(g_regs.eax == 0, "first thread creation", text, 0x0001243F);

    char line[96];
    snprintf(line, sizeof line, "standin: sync: %u numbers handed over, sum %u\n", (unsigned)SYNC_ITEMS,
             sg_rd32(SYNC_SUM_VA));
    standin_say(line, text, 0x00012450);
    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        standin_say("standin: sync ok\n", text, 0x0001245C);
    else
        standin_say("standin: sync FAILED\n", text, 0x00012468);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp += TEXT_BYTES;
    g_regs.ebx = sg_pop();
    sg_leave();
    sg_ret();
}

// thread start (start routine, context): returns the routine's result.
void sub_00012480(void)
{
    sg_enter();
    sg_push(sg_rd32(g_regs.ebp + 12));
    sg_icall(sg_rd32(g_regs.ebp + 8), 0x0001248C);
    sg_leave();
    sg_ret(8);
}

// game main (count): starts the worker and feeds it count numbers.
void sub_00012500(void)
{
    sg_enter();
    sg_push(g_regs.ebx);
    g_regs.esp -= TEXT_BYTES + 8;
    const uint32_t text = g_regs.esp, pair = g_regs.esp + TEXT_BYTES;
    const uint32_t count = sg_rd32(g_regs.ebp + 8);

    // NtCreateSemaphore(&items, NULL, 0, 4), (&space, NULL, 4, 4); the events' headers.
    sg_push(SYNC_RING);
    sg_push(0);
    sg_push(0);
    sg_push(SYNC_ITEMS_VA);
    kcall(SLOT_NT_CREATE_SEMAPHORE, 0x0001251C);
    standin_check(g_regs.eax == 0, "the items semaphore", text, 0x00012524);
    sg_push(SYNC_RING);
    sg_push(SYNC_RING);
    sg_push(0);
    sg_push(SYNC_SPACE_VA);
    kcall(SLOT_NT_CREATE_SEMAPHORE, 0x00012536);
    standin_check(g_regs.eax == 0, "the space semaphore", text, 0x0001253E);
    build_event(SYNC_DONE_VA, 0);
    build_event(SYNC_ACK_VA, 1);
    build_event(SYNC_IDLE_VA, 0);

    // PsCreateSystemThreadEx(&handle, 0, 0, 0, NULL, worker, count, FALSE, FALSE, thread start)
    sg_push(0x00012480);
    sg_push(0);
    sg_push(0);
    sg_push(count);
    sg_push(0x00012680);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(SYNC_HANDLE_VA);
    kcall(SLOT_PS_CREATE_EX, 0x00012570);
    standin_check(g_regs.eax == 0 && sg_rd32(SYNC_HANDLE_VA) != 0, "worker creation", text, 0x00012578);

    set_timeout(SYNC_WAIT_VA, -(int64_t)WAIT_100NS);
    for (g_regs.ebx = 0; g_regs.ebx < count; g_regs.ebx++) {
        if (nt_wait(sg_rd32(SYNC_SPACE_VA), SYNC_WAIT_VA, 0x00012590) != 0) {
            standin_check(0, "a free ring slot within 10 s", text, 0x0001259A);
            break;
        }
        sg_wr32(SYNC_RING_VA + 4 * (g_regs.ebx % SYNC_RING), g_regs.ebx + 1);
        standin_check(release_one(sg_rd32(SYNC_ITEMS_VA), 0x000125B0) == 0, "a release", text, 0x000125B8);
    }

    // The worker's thread object, then a wait for its event and its end at once.
    sg_push(SYNC_OBJECT_VA);
    sg_push(0);
    sg_push(sg_rd32(SYNC_HANDLE_VA));
    kcall(SLOT_OB_REFERENCE, 0x000125C4);
    const uint32_t object = sg_rd32(SYNC_OBJECT_VA);
    standin_check(g_regs.eax == 0 && object != 0, "the worker's thread object", text, 0x000125CE);
    sg_wr32(pair, SYNC_DONE_VA);
    sg_wr32(pair + 4, object);
    // KeWaitForMultipleObjects(2, pair, WaitAll, Executive, KernelMode, FALSE, &timeout, NULL)
    sg_push(0);
    sg_push(SYNC_WAIT_VA);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(0);
    sg_push(pair);
    sg_push(2);
    kcall(SLOT_KE_WAIT_MULTIPLE, 0x000125F0);
    standin_check(g_regs.eax == 0, "the worker's event and end within 10 s", text, 0x000125F8);
    standin_check(sg_rd32(SYNC_DONE_VA + 4) == 1, "the notification event stays set", text, 0x00012600);
    standin_check(ke_wait(SYNC_ACK_VA, SYNC_WAIT_VA, 0x00012604) == 0, "the synchronization event", text, 0x0001260C);
    standin_check(sg_rd32(SYNC_ACK_VA + 4) == 0, "the synchronization event taken", text, 0x00012614);
    standin_check(sg_rd32(SYNC_SUM_VA) == count * (count + 1) / 2, "the worker's sum", text, 0x0001261C);
    standin_check(sg_rd32(SYNC_FAILED_VA) == 0, "checks on the worker", text, 0x00012624);
    standin_check(object && sg_rd32(object + 0x120) == 0, "the worker's exit status", text, 0x0001262C);

    // An event that is never set: a poll and a 20 ms wait both time out.
    set_timeout(SYNC_WAIT_VA, 0);
    standin_check(ke_wait(SYNC_IDLE_VA, SYNC_WAIT_VA, 0x0001263C) == STATUS_TIMEOUT, "a poll", text, 0x00012644);
    set_timeout(SYNC_WAIT_VA, -200000);
    standin_check(ke_wait(SYNC_IDLE_VA, SYNC_WAIT_VA, 0x00012654) == STATUS_TIMEOUT, "a 20 ms wait", text,
                  0x0001265C);

    // ObfDereferenceObject(object) in ecx; NtClose of the three handles.
    g_regs.ecx = object;
    kcall(SLOT_OBF_DEREFERENCE, 0x00012664);
    for (uint32_t handle_va : {SYNC_HANDLE_VA, SYNC_ITEMS_VA, SYNC_SPACE_VA}) {
        sg_push(sg_rd32(handle_va));
        kcall(SLOT_NT_CLOSE, 0x0001266E);
    }
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp += TEXT_BYTES + 8;
    g_regs.ebx = sg_pop();
    sg_leave();
    sg_ret(4);
}

// worker (count): takes count numbers from the ring and adds them up.
void sub_00012680(void)
{
    sg_enter();
    sg_push(g_regs.ebx);
    const uint32_t count = sg_rd32(g_regs.ebp + 8);
    set_timeout(SYNC_WAIT2_VA, -(int64_t)WAIT_100NS);
    for (g_regs.ebx = 0; g_regs.ebx < count; g_regs.ebx++) {
        if (nt_wait(sg_rd32(SYNC_ITEMS_VA), SYNC_WAIT2_VA, 0x000126A0) != 0) {
            worker_failed();
            break;
        }
        const uint32_t value = sg_rd32(SYNC_RING_VA + 4 * (g_regs.ebx % SYNC_RING));
        if (value != g_regs.ebx + 1)
            worker_failed();
        sg_wr32(SYNC_SUM_VA, sg_rd32(SYNC_SUM_VA) + value);
        if (release_one(sg_rd32(SYNC_SPACE_VA), 0x000126D0) != 0)
            worker_failed();
    }
    set_event(SYNC_DONE_VA, 0x000126E0);
    set_event(SYNC_ACK_VA, 0x000126EC);
    g_regs.eax = 0;
    g_regs.ebx = sg_pop();
    sg_leave();
    sg_ret(4);
}
