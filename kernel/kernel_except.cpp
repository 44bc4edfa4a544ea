// The guest's structured exception exports, as far as this system reproduces
// them: a raised exception or status is logged and the call returns, a
// captured context is empty, and an unwind walks the registration chain on
// the main guest stack, unlinking each record and then calling its handler.
//
// The chain starts at the first word of the thread information block (guest
// fs base); each record is {u32 Next, u32 Handler}.
#include <atomic>
#include <cfenv>
#include <cstdio>

#include "guest/recomp.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_cpu_lock.h"
#include "kernel/kernel_guest.h"

namespace {

enum : uint32_t {
    EXCEPTION_RECORD_BYTES = 80,
    CONTEXT_BYTES = 716,
    STATUS_UNWIND = 0xC0000027u,
    EXCEPTION_UNWINDING = 2,
    EXCEPTION_EXIT_UNWIND = 4,
    UNWIND_RECORDS_MAX = 64,
    RAISE_REPORTS = 10,
    END_OF_CHAIN = 0xFFFFFFFFu,
};

std::atomic<int> raise_count{0};

uint32_t chain_head(void) { return kernel_rd32(g_regs.fs_base); }
void set_chain_head(uint32_t record) { kernel_wr32(g_regs.fs_base, record); }

// Whether a registration record may be walked: 4-aligned, inside the main
// guest stack (below its top 16 bytes), above the previous record.
int record_ok(uint32_t record, uint32_t previous)
{
    const uint64_t lo = g_xbox_stack_base, hi = (uint64_t)g_xbox_stack_base + g_xbox_stack_size - 16;
    return (record & 3) == 0 && record >= lo && record < hi && (previous == 0 || record > previous) &&
           recomp_guest_readable(record, 8);
}

// Calls handler(exception_record, record, 0, 0) with return address 0 in the
// guest-CPU callback bracket; the argument bytes are dropped afterwards and
// the callee-saved registers put back.
void call_handler(recomp_func f, uint32_t exception_record, uint32_t record)
{
    const uint32_t esp = g_regs.esp, ebx = g_regs.ebx, esi = g_regs.esi, edi = g_regs.edi;
    const uint32_t ebp = g_regs.ebp, ebp_entry = g_regs.ebp_entry;
    g_regs.esp -= 4;
    kernel_wr32(g_regs.esp, 0);
    g_regs.esp -= 4;
    kernel_wr32(g_regs.esp, 0);
    g_regs.esp -= 4;
    kernel_wr32(g_regs.esp, record);
    g_regs.esp -= 4;
    kernel_wr32(g_regs.esp, exception_record);
    g_regs.esp -= 4;
    kernel_wr32(g_regs.esp, 0);
    const int took = xbox_GuestCpuEnterCallback();
    f();
    xbox_GuestCpuLeaveCallback(took);
    g_regs.esp = esp;
    g_regs.ebx = ebx;
    g_regs.esi = esi;
    g_regs.edi = edi;
    g_regs.ebp = ebp;
    g_regs.ebp_entry = ebp_entry;
}

// The host function behind a handler address, as an indirect call finds it
// (a kernel slot address runs the kernel dispatcher for that slot); null for none.
recomp_func handler_function(uint32_t handler)
{
    if (!handler || !recomp_icall_is_code(handler))
        return nullptr;
    return recomp_icall_resolve(handler);
}

} // namespace

// RtlRaiseException(ExceptionRecord): logged; no handler runs.
void bridge_RtlRaiseException(void)
{
    const uint32_t record = kernel_arg(0);
    const int n = raise_count.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint32_t code = record && recomp_guest_readable(record, 4) ? kernel_rd32(record) : 0;
    if (n <= (int)RAISE_REPORTS)
        fprintf(stderr, "  [KERNEL] RtlRaiseException: record=0x%08X code=0x%08X (#%d)\n", record, code, n);
    if (code >= 0xC0000090u && code <= 0xC0000096u)
        feclearexcept(FE_ALL_EXCEPT);
    g_regs.eax = 0;
}

// RtlRaiseStatus(Status)
void bridge_RtlRaiseStatus(void)
{
    fprintf(stderr, "  [KERNEL] RtlRaiseStatus: 0x%08X (swallowed)\n", kernel_arg(0));
    g_regs.eax = 0;
}

// RtlCaptureContext(ContextRecord): an empty context.
void bridge_RtlCaptureContext(void)
{
    const uint32_t context = kernel_arg(0);
    if (context && bridge_buf_ok(context, CONTEXT_BYTES, "RtlCaptureContext"))
        memset(kernel_host(context), 0, CONTEXT_BYTES);
    g_regs.eax = 0;
}

// RtlUnwind(TargetFrame, TargetIp, ExceptionRecord, ReturnValue)
void bridge_RtlUnwind(void)
{
    const uint32_t target = kernel_arg(0);
    uint32_t exception_record = kernel_arg(2);
    const uint32_t esp = g_regs.esp, eax = g_regs.eax;
    if (!exception_record) {
        g_regs.esp -= EXCEPTION_RECORD_BYTES;
        exception_record = g_regs.esp;
        memset(kernel_host(exception_record), 0, EXCEPTION_RECORD_BYTES);
        kernel_wr32(exception_record, STATUS_UNWIND);
    }
    if (bridge_buf_ok(exception_record, 8, "RtlUnwind")) {
        const uint32_t flags = EXCEPTION_UNWINDING | (target == 0 ? (uint32_t)EXCEPTION_EXIT_UNWIND : 0u);
        kernel_wr32(exception_record + 4, kernel_rd32(exception_record + 4) | flags);
    }
    uint32_t record = chain_head(), previous = 0;
    int reached = 0;
    for (uint32_t i = 0; i < UNWIND_RECORDS_MAX; i++) {
        if (record == 0 || record == END_OF_CHAIN)
            break;
        if (record == target) {
            reached = 1;
            break;
        }
        if (!record_ok(record, previous))
            break;
        const uint32_t next = kernel_rd32(record), handler = kernel_rd32(record + 4);
        set_chain_head(next);  // unlinked before its handler runs
        if (const recomp_func f = handler_function(handler))
            call_handler(f, exception_record, record);
        previous = record;
        record = next;
    }
    if (reached || (target != 0 && target != END_OF_CHAIN))
        set_chain_head(target);
    g_regs.esp = esp;
    g_regs.eax = eax;
}
