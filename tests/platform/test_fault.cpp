// Fault and trap handling: the ordered handler list, single-stepping, the
// register record written back into the thread, and the process's end when
// nobody handles a fault.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/plat_fault.h"
#include "platform/plat_thread.h"
#include "platform/plat_vmem.h"
#include "support/fork_child.h"

namespace {

// Sizes the guest reservations below; the tests place their pages at fixed offsets that stay well
// inside 4 GiB.
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t PAGE = 4096;

// Instruction sequences with known encodings.
extern "C" {
// A single four-byte store followed by a return, so one call gives one write and at most one
// faulting instruction.
void plat_test_store32(volatile uint32_t *p, uint32_t v);
// Clears eax, stores v, then increments eax three times, so a return of 3 shows that no
// instruction after the fault was skipped or run twice.
int plat_test_step_seq(volatile uint32_t *p, uint32_t v);
extern const uint8_t plat_test_step_seq_a[], plat_test_step_seq_end[];
void plat_test_movs(uint32_t *dst, const uint32_t *src);
// Writes up to slot 48, so out must hold 49 eight-byte values.
void plat_test_regs(const void *fault, uint64_t *out);
void plat_test_zero_xmm(const void *fault, uint64_t *out);
}
// In the register routine rsi is overwritten with a test value, so out is pushed last and read
// back from 8(%rsp) once the flags are on the stack. The flags are pushed straight after the
// compare, before anything can change them. A compare with 0 never borrows, so if it did run,
// carry would be clear; a set carry in slot 16 can only come from the handler. XMM register n is
// loaded with the table bytes 16n to 16n+15, so xmm2 starts with 32.
asm(".text\n"
    ".globl plat_test_store32\n"
    ".type plat_test_store32, @function\n"
    "plat_test_store32:\n"
    "    movl %esi, (%rdi)\n"
    "    ret\n"

    ".globl plat_test_step_seq\n"
    ".type plat_test_step_seq, @function\n"
    "plat_test_step_seq:\n"
    "    xorl %eax, %eax\n"
    "    movl %esi, (%rdi)\n"    // faults on the watched page
    ".globl plat_test_step_seq_a\n"
    "plat_test_step_seq_a:\n"
    "    incl %eax\n"            // ff c0
    "    incl %eax\n"
    "    incl %eax\n"
    "    nop\n"
    ".globl plat_test_step_seq_end\n"
    "plat_test_step_seq_end:\n"
    "    ret\n"

    ".globl plat_test_movs\n"
    ".type plat_test_movs, @function\n"
    "plat_test_movs:\n"
    "    movsl\n"                // reads (%rsi), writes (%rdi): two pages, one instruction
    "    ret\n"

    // Loads every general register but rsp/rdi and every XMM register with a
    // known value, touches the fault address with a three-byte compare, then
    // stores rax..r15 (slots 0-15, rsp and rdi slots untouched), the flags
    // (slot 16) and xmm0-15 (slots 17-48).
    ".globl plat_test_regs\n"
    ".type plat_test_regs, @function\n"
    "plat_test_regs:\n"
    "    push %rbx\n push %rbp\n push %r12\n push %r13\n push %r14\n push %r15\n"
    "    push %rsi\n"
    "    .set k, 0\n"
    "    .irp r, xmm0,xmm1,xmm2,xmm3,xmm4,xmm5,xmm6,xmm7,xmm8,xmm9,xmm10,xmm11,xmm12,xmm13,xmm14,xmm15\n"
    "    movdqu plat_test_xmm_table+16*k(%rip), %\\r\n"
    "    .set k, k+1\n"
    "    .endr\n"
    "    movabs $0x5A5A5A5A00000000, %rax\n"
    "    movabs $0x5A5A5A5A00000101, %rcx\n"
    "    movabs $0x5A5A5A5A00000202, %rdx\n"
    "    movabs $0x5A5A5A5A00000303, %rbx\n"
    "    movabs $0x5A5A5A5A00000505, %rbp\n"
    "    movabs $0x5A5A5A5A00000606, %rsi\n"
    "    movabs $0x5A5A5A5A00000808, %r8\n"
    "    movabs $0x5A5A5A5A00000909, %r9\n"
    "    movabs $0x5A5A5A5A00000A0A, %r10\n"
    "    movabs $0x5A5A5A5A00000B0B, %r11\n"
    "    movabs $0x5A5A5A5A00000C0C, %r12\n"
    "    movabs $0x5A5A5A5A00000D0D, %r13\n"
    "    movabs $0x5A5A5A5A00000E0E, %r14\n"
    "    movabs $0x5A5A5A5A00000F0F, %r15\n"
    "    clc\n"
    "    cmpb $0, (%rdi)\n"      // 80 3f 00: the fault; the handler skips it
    "    pushfq\n"
    "    movq 8(%rsp), %rdi\n"
    "    movq %rax, 0(%rdi)\n movq %rcx, 8(%rdi)\n movq %rdx, 16(%rdi)\n movq %rbx, 24(%rdi)\n"
    "    movq %rbp, 40(%rdi)\n movq %rsi, 48(%rdi)\n"
    "    movq %r8, 64(%rdi)\n movq %r9, 72(%rdi)\n movq %r10, 80(%rdi)\n movq %r11, 88(%rdi)\n"
    "    movq %r12, 96(%rdi)\n movq %r13, 104(%rdi)\n movq %r14, 112(%rdi)\n movq %r15, 120(%rdi)\n"
    "    popq %rax\n"
    "    movq %rax, 128(%rdi)\n"
    "    .set k, 0\n"
    "    .irp r, xmm0,xmm1,xmm2,xmm3,xmm4,xmm5,xmm6,xmm7,xmm8,xmm9,xmm10,xmm11,xmm12,xmm13,xmm14,xmm15\n"
    "    movdqu %\\r, 136+16*k(%rdi)\n"
    "    .set k, k+1\n"
    "    .endr\n"
    "    pop %rsi\n pop %r15\n pop %r14\n pop %r13\n pop %r12\n pop %rbp\n pop %rbx\n"
    "    ret\n"

    // All XMM registers zero at the fault; xmm5 stored to out[0..1] after it.
    ".globl plat_test_zero_xmm\n"
    ".type plat_test_zero_xmm, @function\n"
    "plat_test_zero_xmm:\n"
    "    .irp r, xmm0,xmm1,xmm2,xmm3,xmm4,xmm5,xmm6,xmm7,xmm8,xmm9,xmm10,xmm11,xmm12,xmm13,xmm14,xmm15\n"
    "    pxor %\\r, %\\r\n"
    "    .endr\n"
    "    cmpb $0, (%rdi)\n"
    "    movdqu %xmm5, (%rsi)\n"
    "    ret\n"

    ".section .rodata\n"
    ".balign 16\n"
    "plat_test_xmm_table:\n"
    "    .set i, 0\n"
    "    .rept 256\n"
    "    .byte i\n"
    "    .set i, i+1\n"
    "    .endr\n"
    ".text\n");

// Puts the register number in the two lowest bytes under a fixed upper half: register 10 gives
// 0x5A5A5A5A00000A0A. A swapped pair of registers therefore shows up as a mismatch.
uint64_t expected_gpr(int i) { return 0x5A5A5A5A00000000ull | (uint64_t)i << 8 | (uint64_t)i; }

// Guest memory with two views of one section (a RAM page and its mirror)
// and a page of plain committed memory; handlers are removed after each test.
class FaultTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs, over whatever was set
    // up so far.
    void SetUp() override
    {
        ASSERT_EQ(plat_fault_install(), 1);
        base = plat_vmem_reserve(4 * GiB, 4 * GiB);
        ASSERT_NE(base, nullptr);
        ASSERT_EQ(plat_section_create(&ram, "plat_test_fault", 16 * PAGE), 1);
        view_a = base;
        // The views lie 0x10000000 bytes apart. write_watch uses the same distance to recognise
        // the mirror, so the two must change together.
        view_b = base + 0x10000000;
        ASSERT_EQ(plat_section_map(&ram, 0, view_a, 16 * PAGE, PLAT_PROT_RW), 1);
        ASSERT_EQ(plat_section_map(&ram, 0, view_b, 16 * PAGE, PLAT_PROT_RW), 1);
        // Lies past both views. The register tests rely on base + 0x30000000 staying uncommitted,
        // so new mappings must keep clear of it.
        plain = base + 0x20000000;
        ASSERT_EQ(plat_vmem_commit(plain, 4 * PAGE, PLAT_PROT_RW), 1);
    }
    void TearDown() override
    {
        // Handlers go first, while the memory they refer to still exists; a later test would
        // otherwise be asked through pointers to pages that are gone.
        for (int id : ids)
            plat_fault_unregister(id);
        plat_section_close(&ram);
        plat_vmem_release(base);
    }
    // Registers a handler and remembers its id for TearDown. An id of 0 means failure; the
    // assertion then leaves only this helper, and the calling test carries on.
    void add(plat_fault_kind kind, int order, plat_fault_handler fn, void *ctx = nullptr)
    {
        const int id = plat_fault_register(kind, order, fn, ctx);
        ASSERT_NE(id, 0);
        ids.push_back(id);
    }
    uint8_t *base = nullptr;
    uint8_t *view_a = nullptr, *view_b = nullptr, *plain = nullptr;
    plat_section ram{};
    std::vector<int> ids = std::vector<int>();
};

// ---- ordered handlers over two views of one page ----

struct order_log {
    // Tags of the handlers in the order they were called; calls past the eighth are counted but
    // not stored.
    int seen[8];
    std::atomic<int> count;
    uint8_t *page;      // the page of the fault that the last handler owns
    uint8_t *lift;      // the view through which it lifts the protection
    int write_seen;
};
order_log g_order;

// N is the tag written to the log and also picks the role: the instance with 300 may handle the
// fault, and the others log themselves and decline, which passes the fault to the next handler.
template <int N>
int order_handler(plat_fault_record *r, void *)
{
    const int n = g_order.count.fetch_add(1);
    if (n < 8)
        g_order.seen[n] = N;
    if (N != 300 || r->addr < g_order.page || r->addr >= g_order.page + PAGE)
        return PLAT_FAULT_NOT_MINE;
    g_order.write_seen = r->is_write;
    // Lifts the protection through the other view than the one that faulted. The store is then run
    // again and succeeds only if the change reached both views.
    return plat_vmem_protect(g_order.lift, PAGE, PLAT_PROT_RW, nullptr) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

TEST_F(FaultTest, WriteThroughOtherViewReachesHandlersInOrderThenSucceeds)
{
    // Registered out of order on purpose: the calls must follow the order numbers 100, 200, 300
    // and not the sequence of registration.
    add(PLAT_FAULT_ACCESS, 300, order_handler<300>);
    add(PLAT_FAULT_ACCESS, 100, order_handler<100>);
    add(PLAT_FAULT_TRAP, 50, order_handler<50>); // a trap handler is not asked about faults
    add(PLAT_FAULT_ACCESS, 200, order_handler<200>);
    add(PLAT_FAULT_ACCESS, 300, order_handler<301>); // same order: after the first one; never reached
    memset((void *)&g_order, 0, sizeof g_order);
    g_order.page = view_b + 2 * PAGE;
    g_order.lift = view_a + 2 * PAGE;

    // Protects the page through view_a while the store goes through view_b, so the fault address
    // lies outside the range that was named here.
    ASSERT_EQ(plat_vmem_protect(view_a + 2 * PAGE, PAGE, PLAT_PROT_READ, nullptr), 1);
    plat_test_store32((volatile uint32_t *)(view_b + 2 * PAGE + 16), 0xCAFEF00D);

    // Three calls, not five: the trap handler is of another kind, and 301 sits behind the handler
    // that ended the search.
    ASSERT_EQ(g_order.count.load(), 3);
    EXPECT_EQ(g_order.seen[0], 100);
    EXPECT_EQ(g_order.seen[1], 200);
    EXPECT_EQ(g_order.seen[2], 300);
    EXPECT_EQ(g_order.write_seen, 1);
    uint32_t seen;
    memcpy(&seen, view_a + 2 * PAGE + 16, 4);
    EXPECT_EQ(seen, 0xCAFEF00Du);
    EXPECT_EQ(plat_vmem_query(view_b + 2 * PAGE), PLAT_PROT_RW);
    // No protection left: the next write does not fault.
    plat_test_store32((volatile uint32_t *)(view_b + 2 * PAGE + 20), 1);
    EXPECT_EQ(g_order.count.load(), 3);
}

// ---- a write watch: lift, single-step the write, watch again ----

struct watch_state {
    uint8_t *page;
    std::atomic<int> faults;
    std::atomic<int> steps;
    // Set to 1 when the step callback sees a record without the trap flag, so the stepping itself
    // does not leak into the registers a callback reads.
    int tf_clear_in_step;
    plat_prot host_after_lift;
};
watch_state g_watch;

// Step callback: it runs after the store has completed, which is the earliest point where the page
// can be watched again without blocking that same store.
void rewatch(plat_fault_record *r, void *ctx)
{
    watch_state *w = (watch_state *)ctx;
    w->steps.fetch_add(1);
    w->tf_clear_in_step = !(r->eflags & PLAT_EFLAGS_TF);
    plat_vmem_watch(w->page, PAGE, PLAT_PROT_READ);
}

// First half of the watch cycle: count the fault, open the page, and ask for one step that ends in
// rewatch. The store runs between the two, with the page open for that one instruction.
int write_watch(plat_fault_record *r, void *ctx)
{
    watch_state *w = (watch_state *)ctx;
    // Any view of the watched section page is ours.
    const bool in_a = r->addr >= w->page && r->addr < w->page + PAGE;
    const bool in_b = r->addr >= w->page + 0x10000000 && r->addr < w->page + 0x10000000 + PAGE;
    // Reads are declined too, since a write watch has no reason to stop them.
    if (!r->is_write || (!in_a && !in_b))
        return PLAT_FAULT_NOT_MINE;
    w->faults.fetch_add(1);
    plat_vmem_unwatch(w->page, PAGE);
    // Sampled through the mirror before the store is retried, to show that unwatching by the
    // view_a address opened view_b as well.
    w->host_after_lift = plat_vmem_query_host(w->page + 0x10000000);
    return plat_fault_step(r, rewatch, w) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

TEST_F(FaultTest, WatchedWriteIsSteppedAndWatchedAgain)
{
    memset((void *)&g_watch, 0, sizeof g_watch);
    g_watch.page = view_a + 5 * PAGE;
    add(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH, write_watch, &g_watch);
    ASSERT_EQ(plat_vmem_watch(g_watch.page, PAGE, PLAT_PROT_READ), 1);

    // Each pass can fault only because the step of the pass before put the watch back, so both
    // counters must rise by exactly one per write.
    for (uint32_t i = 0; i < 3; ++i) {
        plat_test_store32((volatile uint32_t *)(view_b + 5 * PAGE + 4 * i), 0x100 + i);
        EXPECT_EQ(g_watch.faults.load(), (int)i + 1);
        EXPECT_EQ(g_watch.steps.load(), (int)i + 1);
        EXPECT_EQ(plat_vmem_query_host(view_b + 5 * PAGE), PLAT_PROT_READ);
        // The two queries differ while a watch is on: the host page is read-only, but the
        // protection reported for the guest stays read-write.
        EXPECT_EQ(plat_vmem_query(view_b + 5 * PAGE), PLAT_PROT_RW);
    }
    EXPECT_EQ(g_watch.host_after_lift, PLAT_PROT_RW);
    EXPECT_TRUE(g_watch.tf_clear_in_step);
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t v;
        memcpy(&v, view_a + 5 * PAGE + 4 * i, 4);
        EXPECT_EQ(v, 0x100 + i);
    }
    // Reads do not fault on a write watch.
    EXPECT_EQ(view_b[5 * PAGE], 0x00);
    EXPECT_EQ(g_watch.faults.load(), 3);
}

// ---- exactly one instruction per step ----

struct step_trace {
    uint8_t *page;
    uint64_t rips[16];
    std::atomic<int> steps;
};
step_trace g_step;

// Chains steps by asking for the next one from inside the callback of the last. The page stays
// unwatched for the whole run and is watched again when the chain ends.
void step_again(plat_fault_record *r, void *ctx)
{
    step_trace *t = (step_trace *)ctx;
    const int n = t->steps.fetch_add(1);
    if (n < 16)
        t->rips[n] = r->rip;
    // Stops at the end label, or at the sixteenth step if that label is never met, so a wrong rip
    // cannot keep the thread stepping for good.
    if (r->rip != (uint64_t)plat_test_step_seq_end && n < 15)
        plat_fault_step(r, step_again, t);
    else
        plat_vmem_watch(t->page, PAGE, PLAT_PROT_READ);
}

// Opens the page and starts the chain at the faulting store. The xorl before the store has already
// run at full speed and is not part of the trace.
int start_stepping(plat_fault_record *r, void *ctx)
{
    step_trace *t = (step_trace *)ctx;
    if (r->addr < t->page || r->addr >= t->page + PAGE)
        return PLAT_FAULT_NOT_MINE;
    plat_vmem_unwatch(t->page, PAGE);
    return plat_fault_step(r, step_again, t) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

TEST_F(FaultTest, SingleStepRunsExactlyOneInstruction)
{
    memset((void *)&g_step, 0, sizeof g_step);
    g_step.page = plain;
    add(PLAT_FAULT_ACCESS, 10, start_stepping, &g_step);
    ASSERT_EQ(plat_vmem_watch(plain, PAGE, PLAT_PROT_READ), 1);

    const int eax = plat_test_step_seq((volatile uint32_t *)(plain + 8), 77);

    EXPECT_EQ(eax, 3);
    uint32_t stored;
    memcpy(&stored, plain + 8, 4);
    EXPECT_EQ(stored, 77u);
    // The store, three increments and a nop: five steps, one per instruction.
    ASSERT_EQ(g_step.steps.load(), 5);
    const uint64_t a = (uint64_t)plat_test_step_seq_a;
    // A step reports the address of the instruction that comes next, so the first entry is the one
    // after the store. Each incl takes two bytes, giving a, a+2, a+4 and a+6, and the one-byte nop
    // leads to the end label.
    const uint64_t expected[5] = {a, a + 2, a + 4, a + 6, (uint64_t)plat_test_step_seq_end};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(g_step.rips[i], expected[i]) << "step " << i;
    EXPECT_EQ(plat_vmem_query_host(plain), PLAT_PROT_READ);
}

// ---- several pending steps for one instruction ----

struct two_pages {
    uint8_t *src, *dst, *dst_mirror;
    std::atomic<int> lifted_src, lifted_dst, rearmed_src, rearmed_dst;
};
two_pages g_two;

// The source page is only read by the instruction, so it has to be watched with no access at all;
// a read-only watch would never fault on it.
void rearm_src(plat_fault_record *, void *)
{
    g_two.rearmed_src++;
    plat_vmem_watch(g_two.src, PAGE, PLAT_PROT_NONE);
}

void rearm_dst(plat_fault_record *, void *)
{
    g_two.rearmed_dst++;
    plat_vmem_watch(g_two.dst, PAGE, PLAT_PROT_READ);
}

// The instruction faults once for each page before it can complete. Whichever page comes first,
// its step is still pending when the second fault asks for another, and both callbacks must run
// after the one completed instruction.
int lift_either(plat_fault_record *r, void *)
{
    if (r->addr >= g_two.src && r->addr < g_two.src + PAGE) {
        g_two.lifted_src++;
        plat_vmem_unwatch(g_two.src, PAGE);
        return plat_fault_step(r, rearm_src, nullptr) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
    }
    // The write goes through the mirror, so the fault address is compared with that view, while
    // the watch is lifted through the view it was set on.
    if (r->addr >= g_two.dst_mirror && r->addr < g_two.dst_mirror + PAGE) {
        g_two.lifted_dst++;
        plat_vmem_unwatch(g_two.dst, PAGE);
        return plat_fault_step(r, rearm_dst, nullptr) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
    }
    return PLAT_FAULT_NOT_MINE;
}

TEST_F(FaultTest, InstructionTouchingTwoWatchedPagesCompletesOnce)
{
    memset((void *)&g_two, 0, sizeof g_two);
    g_two.src = plain + PAGE;
    g_two.dst = view_a + 7 * PAGE; // watched through one view, written through the other
    g_two.dst_mirror = view_b + 7 * PAGE;
    // Has to come before the watch: once the page has no access, this copy would fault as well.
    memcpy(g_two.src, "\x11\x22\x33\x44", 4);
    add(PLAT_FAULT_ACCESS, 10, lift_either);
    ASSERT_EQ(plat_vmem_watch(g_two.src, PAGE, PLAT_PROT_NONE), 1);
    ASSERT_EQ(plat_vmem_watch(g_two.dst, PAGE, PLAT_PROT_READ), 1);

    plat_test_movs((uint32_t *)g_two.dst_mirror, (const uint32_t *)g_two.src);

    EXPECT_EQ(memcmp(view_a + 7 * PAGE, "\x11\x22\x33\x44", 4), 0);
    // A count of 2 would mean a page was watched again too early and the instruction faulted on it
    // twice; a rearm count of 0 would mean the second step replaced the first.
    EXPECT_EQ(g_two.lifted_src.load(), 1);
    EXPECT_EQ(g_two.lifted_dst.load(), 1);
    EXPECT_EQ(g_two.rearmed_src.load(), 1);
    EXPECT_EQ(g_two.rearmed_dst.load(), 1);
    EXPECT_EQ(plat_vmem_query_host(g_two.src), PLAT_PROT_NONE);
    EXPECT_EQ(plat_vmem_query_host(view_b + 7 * PAGE), PLAT_PROT_READ);
}

// ---- steps belong to their thread ----

struct busy_page {
    uint8_t *page;
    std::atomic<int> faults;
    std::atomic<int> steps;
    std::atomic<int> wrong_thread;
    // Written by the writer thread before its first store, so it is set by the time that thread's
    // step callback compares against it.
    int64_t owner;
};
busy_page g_busy[2];

// A step must end on the thread that asked for it. A callback on the other thread would raise
// wrong_thread and could watch the page before the store had gone through.
void rewatch_busy(plat_fault_record *, void *ctx)
{
    busy_page *b = (busy_page *)ctx;
    b->steps++;
    if (plat_thread_current_id() != b->owner)
        b->wrong_thread++;
    plat_vmem_watch(b->page, PAGE, PLAT_PROT_READ);
}

// One handler serves both threads. The page that faulted selects the entry, and that entry travels
// to the callback as its context.
int busy_watch(plat_fault_record *r, void *)
{
    for (busy_page &b : g_busy) {
        if (r->addr >= b.page && r->addr < b.page + PAGE) {
            b.faults++;
            plat_vmem_unwatch(b.page, PAGE);
            return plat_fault_step(r, rewatch_busy, &b) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
        }
    }
    return PLAT_FAULT_NOT_MINE;
}

enum { BUSY_WRITES = 2000 };

int busy_writer(void *arg)
{
    busy_page *b = (busy_page *)arg;
    b->owner = plat_thread_current_id();
    // The index wraps at 1024 because 1024 four-byte words fill the 4096-byte page; without the
    // wrap the writer would run into the neighbouring page.
    for (uint32_t i = 0; i < BUSY_WRITES; ++i)
        plat_test_store32((volatile uint32_t *)(b->page + 4 * (i % 1024)), i);
    return 0;
}

TEST_F(FaultTest, TwoThreadsSteppingAtOnceKeepTheirOwnSteps)
{
    for (int k = 0; k < 2; ++k) {
        g_busy[k].page = view_a + (9 + k) * PAGE;
        g_busy[k].faults = 0;
        g_busy[k].steps = 0;
        g_busy[k].wrong_thread = 0;
        ASSERT_EQ(plat_vmem_watch(g_busy[k].page, PAGE, PLAT_PROT_READ), 1);
    }
    add(PLAT_FAULT_ACCESS, 10, busy_watch);
    plat_thread t[2];
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(plat_thread_create(&t[k], "plat-busy", 0, 0, busy_writer, &g_busy[k]), 1);
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(plat_thread_join(t[k], nullptr), 1);
    for (int k = 0; k < 2; ++k) {
        // The page is watched again after each store, so 2000 writes must give exactly 2000 faults
        // and 2000 steps, with none lost or merged between the threads.
        EXPECT_EQ(g_busy[k].faults.load(), BUSY_WRITES) << k;
        EXPECT_EQ(g_busy[k].steps.load(), BUSY_WRITES) << k;
        EXPECT_EQ(g_busy[k].wrong_thread.load(), 0) << k;
        EXPECT_EQ(plat_vmem_query_host(g_busy[k].page), PLAT_PROT_READ);
        uint32_t last;
        // The last write has i = 1999 and lands on word 975, where it replaces the 975 written on
        // the first round.
        memcpy(&last, g_busy[k].page + 4 * ((BUSY_WRITES - 1) % 1024), 4);
        EXPECT_EQ(last, (uint32_t)BUSY_WRITES - 1);
    }
}

// ---- the register record round trip ----

struct regs_check {
    uint8_t *page;
    int mismatches;
    int calls;
};
regs_check g_regs;

// Checks the values the routine loaded, then changes each of them in a known way, so one fault
// tests both directions: thread to record and record back to thread.
int edit_registers(plat_fault_record *r, void *)
{
    if (r->addr < g_regs.page || r->addr >= g_regs.page + PAGE)
        return PLAT_FAULT_NOT_MINE;
    g_regs.calls++;
    for (int i = 0; i < 16; ++i) {
        // rsp belongs to the running stack and rdi holds the fault address, so neither carries a
        // pattern.
        if (i == PLAT_RSP || i == PLAT_RDI)
            continue;
        g_regs.mismatches += r->gpr[i] != expected_gpr(i);
        // Flips the second byte: register 10 goes from ...0A0A to ...F50A. The lowest byte keeps
        // the register number, so a value written back to the wrong register is still noticed.
        r->gpr[i] ^= 0xFF00;
    }
    g_regs.mismatches += r->gpr[PLAT_RDI] != (uint64_t)r->addr;
    for (int x = 0; x < 16; ++x) {
        for (int j = 0; j < 16; ++j)
            g_regs.mismatches += r->xmm[x].b[j] != (uint8_t)(x * 16 + j);
        // The halves are changed in different ways, so swapped halves would not pass: the low one
        // is inverted, the high one goes up by one.
        r->xmm[x].q[0] = ~r->xmm[x].q[0];
        r->xmm[x].q[1] += 1;
    }
    g_regs.mismatches += (r->eflags & PLAT_EFLAGS_CF) != 0;
    r->eflags |= PLAT_EFLAGS_CF;
    // Nothing made the page accessible, so returning without this would run the compare again and
    // fault without end.
    r->rip += 3; // skip the compare
    return PLAT_FAULT_HANDLED;
}

TEST_F(FaultTest, HandlerSeesAndChangesRegistersInEncodingOrder)
{
    memset(&g_regs, 0, sizeof g_regs);
    g_regs.page = base + 0x30000000; // reserved, never committed
    add(PLAT_FAULT_ACCESS, 10, edit_registers);

    // Sixteen general registers, the flags, and two slots for each of the sixteen XMM registers.
    uint64_t out[17 + 32];
    memset(out, 0, sizeof out);
    plat_test_regs(g_regs.page + 0x40, out);

    ASSERT_EQ(g_regs.calls, 1);
    EXPECT_EQ(g_regs.mismatches, 0);
    for (int i = 0; i < 16; ++i) {
        if (i == PLAT_RSP || i == PLAT_RDI)
            continue;
        EXPECT_EQ(out[i], expected_gpr(i) ^ 0xFF00) << "register " << i;
    }
    EXPECT_TRUE(out[16] & PLAT_EFLAGS_CF);
    for (int x = 0; x < 16; ++x) {
        uint64_t q0, q1;
        uint8_t orig[16];
        for (int j = 0; j < 16; ++j)
            orig[j] = (uint8_t)(x * 16 + j);
        memcpy(&q0, orig, 8);
        memcpy(&q1, orig + 8, 8);
        // The XMM values start at slot 17 with two slots each, so xmm5 is found in slots 27 and
        // 28.
        EXPECT_EQ(out[17 + 2 * x], ~q0) << "xmm" << x;
        EXPECT_EQ(out[17 + 2 * x + 1], q1 + 1) << "xmm" << x;
    }
}

// The processor can track zeroed vector registers as being in their initial state. The values
// written here must still be loaded when the thread resumes, and not be dropped in favour of that
// state.
int set_xmm5(plat_fault_record *r, void *)
{
    if (r->addr < g_regs.page || r->addr >= g_regs.page + PAGE)
        return PLAT_FAULT_NOT_MINE;
    r->xmm[5].q[0] = 0x1122334455667788ull;
    r->xmm[5].q[1] = 0x99AABBCCDDEEFF00ull;
    r->rip += 3;
    return PLAT_FAULT_HANDLED;
}

TEST_F(FaultTest, XmmWriteReachesThreadEvenFromZeroState)
{
    g_regs.page = base + 0x30000000;
    add(PLAT_FAULT_ACCESS, 10, set_xmm5);
    uint64_t out[2] = {0, 0};
    plat_test_zero_xmm(g_regs.page, out);
    EXPECT_EQ(out[0], 0x1122334455667788ull);
    EXPECT_EQ(out[1], 0x99AABBCCDDEEFF00ull);
}

// ---- the handler runs on the thread's alternate stack ----

std::atomic<int> g_on_alt_stack;
uint8_t *g_alt_page;

int note_stack(plat_fault_record *r, void *)
{
    if (r->addr < g_alt_page || r->addr >= g_alt_page + PAGE)
        return PLAT_FAULT_NOT_MINE;
    stack_t ss;
    // Ends as 1 on the alternate stack and -1 off it; the 0 set by the test remains if the handler
    // never ran for this page.
    g_on_alt_stack = sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_ONSTACK) ? 1 : -1;
    // Makes the page writable so the retried store in fault_on_thread can finish and the thread
    // can be joined.
    plat_vmem_protect(g_alt_page, PAGE, PLAT_PROT_RW, nullptr);
    return PLAT_FAULT_HANDLED;
}

int fault_on_thread(void *p)
{
    plat_test_store32((volatile uint32_t *)p, 9);
    return 0;
}

TEST_F(FaultTest, HandlersRunOnTheAlternateStackOfRuntimeThreads)
{
    g_alt_page = plain + 2 * PAGE;
    g_on_alt_stack = 0;
    add(PLAT_FAULT_ACCESS, 10, note_stack);
    ASSERT_EQ(plat_vmem_protect(g_alt_page, PAGE, PLAT_PROT_READ, nullptr), 1);
    plat_thread t;
    ASSERT_EQ(plat_thread_create(&t, "plat-fault-alt", 128 * 1024, 0, fault_on_thread, g_alt_page), 1);
    ASSERT_EQ(plat_thread_join(t, nullptr), 1);
    EXPECT_EQ(g_on_alt_stack.load(), 1);
    EXPECT_EQ(g_alt_page[0], 9);
}

// ---- nobody handles it: the process ends by the signal ----

int not_mine(plat_fault_record *, void *) { return PLAT_FAULT_NOT_MINE; }

// Runs in a child process. The registered handler declines, so this covers a fault that was
// offered and refused, not just an empty list.
void unhandled_guest_write(void)
{
    plat_fault_install();
    plat_fault_register(PLAT_FAULT_ACCESS, 1, not_mine, nullptr);
    uint8_t *b = plat_vmem_reserve(4 * GiB, 4 * GiB);
    plat_test_store32((volatile uint32_t *)(b + 0x1000), 1);
}

void unhandled_trap(void)
{
    plat_fault_install();
    plat_fault_register(PLAT_FAULT_TRAP, 1, not_mine, nullptr);
    asm volatile("int3");
}

// This page comes straight from mmap and not from a guest reservation, which makes it a host
// fault.
void unhandled_host_fault(void)
{
    plat_fault_install();
    plat_fault_register(PLAT_FAULT_ACCESS, 1, not_mine, nullptr);
    void *p = mmap(nullptr, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    plat_test_store32((volatile uint32_t *)p, 1);
}

// Returning from the signal handler would simply continue after raise, so the process has to be
// ended on purpose for the parent to see SIGSEGV.
void unhandled_sent_signal(void)
{
    plat_fault_install();
    raise(SIGSEGV); // not a fault: it does not repeat by itself
}

// Exit code 42 tells the parent that the fault was passed on to this handler; _exit may be called
// from a signal handler, whereas exit may not.
void earlier_handler(int) { _exit(42); }

// Must set its handler before plat_fault_install, so that the install finds it as the earlier one.
void install_earlier_handler(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = earlier_handler;
    sigaction(SIGSEGV, &sa, nullptr);
    plat_fault_install();
}

void host_fault_with_earlier_handler(void)
{
    install_earlier_handler();
    void *p = mmap(nullptr, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    plat_test_store32((volatile uint32_t *)p, 1);
}

void guest_fault_with_earlier_handler(void)
{
    install_earlier_handler();
    uint8_t *b = plat_vmem_reserve(4 * GiB, 4 * GiB);
    // Eight bytes past the end of the 4 GiB reservation. The access must still count as a guest
    // fault, so it ends in SIGSEGV and not in exit code 42.
    plat_test_store32((volatile uint32_t *)(b + 4 * GiB + 8), 1); // in the guard
}

// A handler installed after ours that passes faults on to ours; installing
// ours again makes it our earlier handler: a loop that must not spin.
struct sigaction g_interposed_prev;
int g_interposer_calls;

// Hands the fault to the handler saved when this one was installed. A second entry means the two
// are calling each other in a circle, and exit code 43 makes that visible as something other than
// the expected signal.
void interposer(int sig, siginfo_t *si, void *uc)
{
    if (++g_interposer_calls > 1)
        _exit(43);
    g_interposed_prev.sa_sigaction(sig, si, uc);
}

void host_fault_with_chaining_interposer(void)
{
    plat_fault_install();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = interposer;
    sigaction(SIGSEGV, &sa, &g_interposed_prev);
    // The second install closes the circle: ours passes to the interposer, which passes back to
    // ours. On that return ours must end the process instead of passing the fault on again.
    plat_fault_install();
    void *p = mmap(nullptr, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    plat_test_store32((volatile uint32_t *)p, 1);
}

// Each case runs in its own child, so the handlers it installs and the signal that ends it leave
// the test process as it was.
TEST(FaultEnd, UnhandledFaultsEndTheProcessBySignal)
{
    const struct {
        const char *what;
        void (*fn)(void);
        int signal;     // expected end by this signal, or 0 for exit code 42
    } cases[] = {
        {"write to a reserved guest page", unhandled_guest_write, SIGSEGV},
        {"breakpoint trap", unhandled_trap, SIGTRAP},
        {"host fault without an earlier handler", unhandled_host_fault, SIGSEGV},
        {"a sent SIGSEGV", unhandled_sent_signal, SIGSEGV},
        {"host fault goes to the earlier handler", host_fault_with_earlier_handler, 0},
        {"guest fault does not go to the earlier handler", guest_fault_with_earlier_handler, SIGSEGV},
        {"an earlier handler that calls ours back", host_fault_with_chaining_interposer, SIGSEGV},
    };
    for (const auto &c : cases) {
        const int status = fork_child_run(c.fn);
        ASSERT_NE(status, -1) << c.what << ": the child hung";
        if (c.signal) {
            EXPECT_TRUE(WIFSIGNALED(status)) << c.what << ": status " << status;
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), c.signal) << c.what;
            }
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << c.what << ": status " << status;
        }
    }
}

// A thread's existing alternate signal stack: kept when it is big enough for
// our handlers, replaced when it is smaller (a sanitizer's 32 KiB).
TEST(FaultAltStack, TooSmallIsReplacedBigEnoughIsKept)
{
    // The cases meet at the limit: one page below the required size is replaced, exactly the
    // required size is kept.
    const struct {
        size_t bytes;  // 0: none
        bool kept;
    } cases[] = {
        {0, false},
        {32 * 1024, false},
        {PLAT_FAULT_ALT_STACK_BYTES - PAGE, false},
        {PLAT_FAULT_ALT_STACK_BYTES, true},
        {4 * PLAT_FAULT_ALT_STACK_BYTES, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        void *mine = nullptr;
        if (c.bytes) {
            mine = mmap(nullptr, c.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(MAP_FAILED, mine);
        }
        stack_t after;
        memset(&after, 0, sizeof after);
        int ok = 0;
        // An alternate signal stack belongs to one thread, so each case starts a new thread and
        // reads the result from inside it.
        std::thread([&] {
            if (mine) {
                stack_t ss;
                memset(&ss, 0, sizeof ss);
                ss.ss_sp = mine;
                ss.ss_size = c.bytes;
                // Leaves ok at 0, so a failed setup is reported by the check after the join.
                if (sigaltstack(&ss, nullptr) != 0)
                    return;
            }
            ok = plat_fault_thread_init();
            sigaltstack(nullptr, &after);
        }).join();
        EXPECT_EQ(1, ok);
        EXPECT_FALSE(after.ss_flags & SS_DISABLE);
        EXPECT_GE(after.ss_size, (size_t)PLAT_FAULT_ALT_STACK_BYTES);
        // With no stack of its own the left operand is null, so the 0-byte case yields false and
        // matches its kept value.
        EXPECT_EQ(c.kept, mine && after.ss_sp == mine);
        // Unmapped only after the join, since the thread may have used it as its signal stack
        // until it ended.
        if (mine)
            munmap(mine, c.bytes);
    }
}

TEST(FaultList, RegisterAndUnregister)
{
    ASSERT_EQ(plat_fault_install(), 1);
    EXPECT_EQ(plat_fault_register(PLAT_FAULT_ACCESS, 1, nullptr, nullptr), 0);
    std::vector<int> ids;
    // Tries up to 64 registrations but stops at the first refusal, so the number of ids collected
    // is the number of free places. A trap handler left behind by an earlier test would lower it.
    for (int i = 0; i < 64; ++i) {
        const int id = plat_fault_register(PLAT_FAULT_TRAP, i, not_mine, nullptr);
        if (!id)
            break;
        ids.push_back(id);
    }
    EXPECT_EQ(ids.size(), 32u); // the list is full at 32
    for (int id : ids)
        EXPECT_EQ(plat_fault_unregister(id), 1);
    // Removing the same id twice must report 0. The fallback to 1 only avoids indexing an empty
    // vector when no registration succeeded.
    EXPECT_EQ(plat_fault_unregister(ids.empty() ? 1 : ids[0]), 0);
    // Expects the tests to run without a debugger attached.
    EXPECT_EQ(plat_fault_debugger_present(), 0);
}

} // namespace
