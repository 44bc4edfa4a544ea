// Guest threads through the kernel exports, every call made through an import
// slot the way translated code makes it: the inline and spawned starts (and
// RECOMP_WORKERS=inline), termination returning to an inline launch point,
// the stack and TLS of spawned workers, thread objects and their references,
// priorities, statistics, delays and alerts, I/O completion APCs, worker
// stacks and pinning to one host core.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sched.h>
#include <fstream>
#include <initializer_list>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "kernel/kernel_bridge.h"
#include "kernel/kernel_exports.h"
#include "kernel/kernel_sync.h"
#include "kernel/kernel_thread.h"
#include "platform/plat_time.h"
#include "standin/standin_threads.h"
#include "support/proc_threads.h"
#include "support/xbe_tool.h"
#include "sync_calls.h"

namespace {

enum : uint32_t {
    ORD_KeAlertThread = 93,
    ORD_KeDelayExecutionThread = 99,
    ORD_KeGetCurrentThread = 104,
    ORD_KeInitializeApc = 105,
    ORD_KeInsertQueueApc = 118,
    ORD_KeQueryBasePriorityThread = 124,
    ORD_KeResumeThread = 140,
    ORD_KeSetBasePriorityThread = 143,
    ORD_KeSuspendThread = 152,
    ORD_NtResumeThread = 224,
    ORD_NtSuspendThread = 231,
    ORD_NtUserIoApcDispatcher = 232,
    ORD_NtYieldExecution = 238,
    ORD_PsCreateSystemThread = 254,
    ORD_PsCreateSystemThreadEx = 255,
    ORD_PsQueryStatistics = 256,
    ORD_PsTerminateSystemThread = 258,

    // Stand-in routines used as thread routines.
    ADD = 0x00011500u,         // add(a, b), stdcall: returns a + b
    THREAD_START = 0x00012100u,// (start routine, context): ends the thread with the routine's result
    WORKER = 0x00012280u,      // the "threads" scenario's worker (index)
    END = 0x00012380u,         // (status): PsTerminateSystemThread(status)
    // An address with no entry in the dispatch: starting it, or delivering an APC to it, has to
    // fail with a log line.
    UNTRANSLATED = 0x00011010u,
};

// The stand-in's routines call the kernel through the image's own import
// slots, so every other ordinal is bound behind those: a table whose first
// slots repeat the image's ordinals, then one slot for each ordinal the image
// does not import.
uint32_t s_table;
// Holds the slot number plus one, so that 0 can mean "not bound yet". Readers have to subtract 1
// before they compute a slot address.
uint32_t s_slot_of[KERNEL_ORDINAL_COUNT + 1];

// Builds the table once per process and returns true at once on later calls, with s_table doubling
// as the "done" flag. It returns false when the guest heap gives no block or the image brings no
// import table, and SetUp then skips the test.
bool bind_behind_the_image(void)
{
    if (s_table)
        return true;
    uint32_t image_table = 0, image_count = 0;
    xbox_kernel_get_thunk_address(&image_table, &image_count);
    const uint32_t block = xbox_HeapAlloc(64 + 4 * KERNEL_SLOT_COUNT, 16);
    if (!block || !image_count)
        return false;
    const uint32_t table = block + 64;  // 64 zero bytes below: no further imports there
    uint32_t n = 0;
    for (uint32_t i = 0; i < image_count; i++) {
        const uint32_t ordinal = g_slot_ordinals[i];
        sg_wr32(table + 4 * n, 0x80000000u | ordinal);
        // An ordinal the image lists twice keeps its first slot here, but n still advances below,
        // or the later slots would shift against the image's numbering. Ordinal 0 takes up a slot
        // without being recorded.
        if (ordinal && !s_slot_of[ordinal])
            s_slot_of[ordinal] = n + 1;
        n++;
    }
    // The second bound stops the fill at the KERNEL_SLOT_COUNT words the block has room for.
    for (uint32_t ordinal = 1; ordinal <= KERNEL_ORDINAL_COUNT && n < KERNEL_SLOT_COUNT; ordinal++) {
        if (s_slot_of[ordinal])
            continue;
        sg_wr32(table + 4 * n, 0x80000000u | ordinal);
        // The increment comes first, so the stored number is one more than the slot just written:
        // with n = 10 the word goes to table + 40 and 11 is recorded, from which kcall computes 4
        // * (11 - 1) = 40 again.
        s_slot_of[ordinal] = ++n;
    }
    xbox_kernel_set_thunk_address(table, n);
    // The captured text is dropped, which keeps the bridge's start-up messages out of the test
    // output.
    stderr_capture_begin();
    xbox_kernel_bridge_init();
    stderr_capture_end();
    // Set last, so an early failure above leaves it 0 and the next test tries the binding again.
    s_table = table;
    return true;
}

// A call of an ordinal through its slot in that table.
uint32_t kcall(uint32_t ordinal, std::initializer_list<uint32_t> args = {})
{
    // The ordinal must have been bound by bind_behind_the_image: an unbound one has the number 0,
    // which would address the word before the table.
    return kernel_call_through(s_table + 4 * (s_slot_of[ordinal] - 1), args);
}

// Fills the ten arguments of the Ex export: the TLS size is the fourth, the two words for the
// routine are the sixth and seventh, and the routine itself comes last. The result is the export's
// status.
uint32_t create_ex(uint32_t handle_out, uint32_t tls, uint32_t routine, uint32_t w1, uint32_t w2)
{
    return kcall(ORD_PsCreateSystemThreadEx, {handle_out, 0, 0, tls, 0, w1, w2, 0, 0, routine});
}

// The export without Ex takes seven arguments, with the two words fifth and sixth and the routine
// last. No TLS size is passed.
uint32_t create(uint32_t handle_out, uint32_t routine, uint32_t w1, uint32_t w2)
{
    return kcall(ORD_PsCreateSystemThread, {handle_out, 0, 0, 0, w1, w2, routine});
}

// The import slot address of an ordinal, as a guest routine address.
uint32_t thunk(uint32_t ordinal) { return KERNEL_THUNK_VA_BASE + 4 * (s_slot_of[ordinal] - 1); }

// Waits for a spawned thread by its token; its host exit code.
uint32_t wait_thread(uint32_t token)
{
    // The token has to be open still. Resolving it does not close it, so callers that are done
    // with the thread close it themselves afterwards.
    const plat_handle h = bridge_resolve_handle(token);
    // A timeout is an EXPECT and not an ASSERT, because ASSERT needs a void function. The exit
    // code is therefore still queried, and a second failure may follow the first.
    EXPECT_EQ(PLAT_WAIT_OBJECT_0, plat_wait_one(h, 10000, 0)) << "the thread did not end";
    uint32_t code = 0;
    EXPECT_EQ(1, plat_sync_thread_exit_code(h, &code));
    return code;
}

class Threads : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running at all, so the bodies can rely on a
        // booted kernel and a bound table.
        if (!kernel_call_boot() || !bind_behind_the_image())
            GTEST_SKIP() << "stand-in image not built";
        kernel_call_reset_stack();
        scratch = xbox_HeapAlloc(256, 16);
        ASSERT_NE(0u, scratch);
        g_thread_call_count = 1;  // the title's first creation is behind us unless a case says otherwise
        xbox_SetThreadMode(0);
        // A value inherited from the shell or left by an earlier test would change where workers
        // run, so both settings start out unset.
        unsetenv("RECOMP_WORKERS");
        unsetenv("RECOMP_GUEST_CPUS");
        // Workers report by writing into these words, and some tests poll them for a nonzero
        // value. A word left by an earlier test would end such a poll before the new worker had
        // run. The bound includes the word at THREADS_MAIN_HANDLE_VA itself.
        for (uint32_t va = THREADS_OBJECT_VA; va < THREADS_MAIN_HANDLE_VA + 4; va += 4)
            sg_wr32(va, 0);
    }
    void TearDown() override
    {
        // Done here as well as in the APC test's body, because a failed ASSERT leaves the body
        // early and deferred delivery would carry over into the next test.
        xbox_SetDeferredIoApc(0);
        unsetenv("RECOMP_WORKERS");
        unsetenv("RECOMP_GUEST_CPUS");
    }
    uint32_t scratch = 0;
};

// ---- Starting threads ------------------------------------------------------------------------

TEST_F(Threads, TheFirstCreationAndInlineWorkersRunOnTheCallingThread)
{
    // The rows cover both ways back to the caller: ADD returns normally, so 0x1000 + 0x234 shows
    // up as g_eax 0x1234, while END terminates and control has to come back to the launch point
    // from inside the routine.
    struct row {
        const char *what;
        int ex;
        int first;             // the title's first creation
        const char *workers;   // RECOMP_WORKERS
        uint32_t routine, w1, w2;
        const char *line;      // printed by the run
    } rows[] = {
        {"first, returns", 1, 1, nullptr, ADD, 0x1000, 0x234,
         "  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x00001234)\n"},
        {"first, terminates", 1, 1, nullptr, END, 0x77, 0,
         "  [KERNEL] PsTerminateSystemThread: status=0x00000077 (main)\n"},
        {"first, not Ex", 0, 1, nullptr, END, 0x78, 0, "  [KERNEL] PsTerminateSystemThread: status=0x00000078 (main)\n"},
        {"inline worker, returns", 1, 0, "inline", ADD, 1, 2,
         "  [KERNEL] RECOMP_WORKERS=inline: running worker 0x00011500 on this thread\n"},
        {"inline worker, terminates", 1, 0, "inline", END, 0x79, 0,
         "  [KERNEL] PsTerminateSystemThread: status=0x00000079 (main)\n"},
        {"inline worker, not Ex", 0, 0, "inline", END, 0x7A, 0,
         "  [KERNEL] PsTerminateSystemThread: status=0x0000007A (main)\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A count of 0 makes the next creation the title's first, which runs on this thread
        // whatever the setting. With 5 it is a later one, and RECOMP_WORKERS decides.
        g_thread_call_count = r.first ? 0 : 5;
        if (r.workers)
            setenv("RECOMP_WORKERS", r.workers, 1);
        else
            unsetenv("RECOMP_WORKERS");
        const int alive = xbox_GuestThreadsAlive();
        // Recognisable values in the registers a callee must preserve. A routine that terminates
        // never reaches its own epilogue, so the launch point has to put these and esp back, or
        // the caller would go on with the routine's registers.
        g_regs.ebx = 0xB1B1B1B1u;
        g_regs.esi = 0x51515151u;
        g_regs.edi = 0xD1D1D1D1u;
        g_regs.ebp = g_regs.ebp_entry = 0xEBEBEBEBu;
        const uint32_t esp = g_regs.esp;
        // Cleared for each row, so the placeholder checked below must have been written by this
        // call.
        sg_wr32(scratch, 0);
        stderr_capture_begin();
        const uint32_t eax = r.ex ? create_ex(scratch, 0, r.routine, r.w1, r.w2) : create(scratch, r.routine, r.w1, r.w2);
        const std::string log = stderr_capture_end();
        EXPECT_EQ(0u, eax);
        // Nothing was spawned, so there is no real handle. The placeholder tells which export was
        // called: 0xBEEF0001 for Ex, 0xBEEF0002 for the other.
        EXPECT_EQ(r.ex ? 0xBEEF0001u : 0xBEEF0002u, sg_rd32(scratch)) << "the handle keeps its placeholder";
        EXPECT_EQ(esp, g_regs.esp);
        EXPECT_EQ(0xB1B1B1B1u, g_regs.ebx);
        EXPECT_EQ(0x51515151u, g_regs.esi);
        EXPECT_EQ(0xD1D1D1D1u, g_regs.edi);
        EXPECT_EQ(0xEBEBEBEBu, g_regs.ebp);
        EXPECT_EQ(0xEBEBEBEBu, g_regs.ebp_entry);
        EXPECT_NE(std::string::npos, log.find(r.line)) << log;
        // The two negative checks catch a run that prints the expected line but also starts a host
        // thread or ends as a worker.
        EXPECT_EQ(std::string::npos, log.find("spawned")) << log;
        EXPECT_EQ(std::string::npos, log.find("(worker)")) << log;
        EXPECT_EQ(alive, xbox_GuestThreadsAlive());
    }
}

// SetUp left the creation count at 1 and RECOMP_WORKERS unset, so these creations take the
// spawning path.
TEST_F(Threads, LaterCreationsSpawnAThreadWithAHandleAndAThreadObject)
{
    // A routine that merely returns ends its thread with status 0: ADD's result 3 + 4 = 7 is not
    // used. In the third row THREAD_START calls END with 0x5151, which ends the thread itself with
    // that status.
    struct row {
        const char *what;
        int ex;
        uint32_t routine, w1, w2;
        uint32_t status;  // the thread object's exit status and the host exit code
    } rows[] = {
        {"Ex, returns", 1, ADD, 3, 4, 0},
        {"Ex, terminates", 1, END, 0xC0DE, 0, 0xC0DE},
        {"Ex, through the thread-start routine", 1, THREAD_START, END, 0x5151, 0x5151},
        {"not Ex, terminates", 0, END, 0xBEEF, 0, 0xBEEF},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Taken before the creation, so the comparison after the wait shows whether this worker's
        // stack came back.
        const int stacks = xbox_LiveThreadStacks();
        sg_wr32(scratch, 0);
        const uint32_t esp = g_regs.esp;
        const uint32_t eax = r.ex ? create_ex(scratch, 0, r.routine, r.w1, r.w2) : create(scratch, r.routine, r.w1, r.w2);
        EXPECT_EQ(0u, eax);
        EXPECT_EQ(esp, g_regs.esp);
        const uint32_t token = sg_rd32(scratch);
        // The top byte marks a real token. ASSERT stops here, because the steps below would
        // otherwise resolve a placeholder or 0.
        ASSERT_EQ(HANDLE_TOKEN_BASE, token & 0xFF000000u) << std::hex << token;
        const uint32_t object = thobj_of_token(token);
        ASSERT_NE(0u, object);
        EXPECT_EQ(THOBJ_TYPE_THREAD, *(xbox_GetMemoryOffset() + object));
        // The wait has to come before the object's signal, exit status and reference count are
        // read, since the worker changes them as it ends.
        EXPECT_EQ(r.status, wait_thread(token));
        EXPECT_EQ(1u, sg_rd32(object + THOBJ_SIGNAL));
        EXPECT_EQ(r.status, sg_rd32(object + THOBJ_EXIT_STATUS));
        EXPECT_EQ(1, thobj_refs(object)) << "only the handle holds it now";
        // A Ke wait on the object and an Nt wait on the handle complete at once.
        const sync_scratch s = sync_scratch_alloc();
        // With a timeout of 0 an unsignalled object would time out instead of answering 0, so both
        // calls prove that the thread's end stays visible to later waits.
        EXPECT_EQ(0u, kcall(ORD_KeWaitForSingleObject, {object, 0, 0, 0, s.ms(0)}));
        EXPECT_EQ(0u, kcall(ORD_NtWaitForSingleObject, {token, 0, s.ms(0)}));
        EXPECT_EQ(stacks, xbox_LiveThreadStacks()) << "the worker's guest stack was freed";
        // Closing comes last: the Nt wait above needs the token, and the close drops the final
        // reference, which frees the object and its shadow.
        EXPECT_EQ(0u, kcall(ORD_NtClose, {token}));
        EXPECT_EQ(0, thobj_refs(object)) << "free for reuse";
        EXPECT_EQ(0u, ke_shadow_lookup(object));
        xbox_HeapFree(s.va);
    }
}

// The last token of an ended thread duplicated with close-source: the new
// token takes over the object before the old one lets go, so the object keeps
// its reference and its shadow, a wait on it still completes, and it is not
// handed out again while the new token names it.
TEST_F(Threads, DuplicatingTheLastTokenWithCloseSourceKeepsTheThreadObject)
{
    sg_wr32(scratch, 0);
    ASSERT_EQ(0u, create_ex(scratch, 0, ADD, 1, 2));
    const uint32_t token = sg_rd32(scratch);
    const uint32_t object = thobj_of_token(token);
    ASSERT_NE(0u, object);
    EXPECT_EQ(0u, wait_thread(token));
    ASSERT_EQ(1, thobj_refs(object)) << "only the handle holds it";
    // Kept for comparison after the duplication: the same handle value must still be found for the
    // object, not merely some shadow.
    const plat_handle shadow = ke_shadow_lookup(object);
    ASSERT_NE(0u, shadow);

    // The last argument 1 is the close-source option, and the new token is written to scratch + 4
    // so the old one at scratch stays readable.
    ASSERT_EQ(0u, kcall(ORD_NtDuplicateObject, {token, scratch + 4, 1}));
    const uint32_t dup = sg_rd32(scratch + 4);
    EXPECT_NE(token, dup) << "a fresh token, not the slot being emptied";
    EXPECT_EQ(object, thobj_of_token(dup));
    EXPECT_EQ(0u, thobj_of_token(token));
    EXPECT_EQ(0u, bridge_resolve_handle(token)) << "the source slot is empty";
    EXPECT_EQ(1, thobj_refs(object)) << "the new token holds it";
    EXPECT_EQ(shadow, ke_shadow_lookup(object)) << "its shadow was not closed";
    const sync_scratch s = sync_scratch_alloc();
    EXPECT_EQ(0u, kcall(ORD_KeWaitForSingleObject, {object, 0, 0, 0, s.ms(0)}));
    EXPECT_EQ(0u, kcall(ORD_NtWaitForSingleObject, {dup, 0, s.ms(0)}));
    // thobj_alloc hands out objects whose count has dropped to 0, so a moment without references
    // during the duplication could make it return this very object.
    const uint32_t other = thobj_alloc();
    EXPECT_NE(object, other) << "handed out again while the new token names it";
    thobj_unref(other);

    // The new token was the last holder, so closing it has to release both the object and its
    // shadow.
    EXPECT_EQ(0u, kcall(ORD_NtClose, {dup}));
    EXPECT_EQ(0, thobj_refs(object));
    EXPECT_EQ(0u, ke_shadow_lookup(object));
    xbox_HeapFree(s.va);
}

// The call still answers 0 in these cases. That nothing started shows in the placeholder handle,
// the unchanged count of live threads and, for the untranslated address, the log line.
TEST_F(Threads, NoRoutineOrAnUntranslatedOneStartsNothing)
{
    struct row {
        int ex;
        uint32_t routine;
        const char *line;
    } rows[] = {
        {1, 0, nullptr},
        {0, 0, nullptr},
        {1, UNTRANSLATED, "  [KERNEL] PsCreateSystemThreadEx: start routine 0x00011010 not found in dispatch!\n"},
        {0, UNTRANSLATED, "  [KERNEL] PsCreateSystemThread: start routine 0x00011010 not found in dispatch!\n"},
    };
    for (const row &r : rows) {
        const int alive = xbox_GuestThreadsAlive();
        stderr_capture_begin();
        const uint32_t eax = r.ex ? create_ex(scratch, 0, r.routine, 1, 2) : create(scratch, r.routine, 1, 2);
        const std::string log = stderr_capture_end();
        EXPECT_EQ(0u, eax);
        EXPECT_EQ(r.ex ? 0xBEEF0001u : 0xBEEF0002u, sg_rd32(scratch));
        if (r.line) {
            EXPECT_NE(std::string::npos, log.find(r.line)) << log;
        }
        EXPECT_EQ(alive, xbox_GuestThreadsAlive());
    }
    stderr_capture_begin();
    create_ex(0, 0, END, 1, 2);  // no handle out-pointer: nothing is written
    stderr_capture_end();
}

// Uses up the guest heap first, so the creation fails at its stack allocation, before any host
// thread is involved.
TEST_F(Threads, NoGuestStackAnswersNoMemory)
{
    std::vector<uint32_t> blocks;
    stderr_capture_begin();
    // Asks for stack-sized blocks at page alignment until one is refused. Smaller blocks may still
    // fit, but no worker stack does.
    while (uint32_t b = xbox_HeapAlloc(XBOX_THREAD_STACK_SIZE, 0x1000))
        blocks.push_back(b);
    const uint32_t eax = create_ex(scratch, 0, END, 1, 0);
    const std::string log = stderr_capture_end();
    // Freed before the checks, so the heap is usable again for later tests whatever the result.
    for (uint32_t b : blocks)
        xbox_HeapFree(b);
    // 0xC0000017 is the NT status STATUS_NO_MEMORY.
    EXPECT_EQ(0xC0000017u, eax);
    EXPECT_NE(std::string::npos,
              log.find("  [KERNEL] PsCreateSystemThreadEx: no guest memory for worker 0x00012380's stack\n"))
        << log;
}

// A host thread that cannot be made gives its guest stack back and says so
// (the call does not claim success).
TEST_F(Threads, AFailedHostThreadFreesTheGuestStackAndAnswersInsufficientResources)
{
    std::string status;
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmSize:", 0) == 0)
            status = line;
    // "VmSize:" is seven characters long. strtoull skips the blanks after it and stops at the
    // unit, which leaves the size in kB.
    const unsigned long long kb = strtoull(status.c_str() + 7, nullptr, 10);
    ASSERT_GT(kb, 0u);
    rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_AS, &old));
    const int stacks = xbox_LiveThreadStacks();
    const int alive = xbox_GuestThreadsAlive();
    sg_wr32(scratch, 0);
    rlimit tight = old;
    // Leaves 256 kB above the present size: at 500000 kB the limit becomes 500256 * 1024 =
    // 512262144 bytes. Just the soft limit is lowered, so the old one can be set again without
    // privileges.
    tight.rlim_cur = (kb + 256) * 1024;  // no room for another thread's host stack
    stderr_capture_begin();
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &tight));
    const uint32_t eax = create_ex(scratch, 0, END, 1, 0);
    const std::string log = stderr_capture_end();
    // Restored before any check, because failure messages and later threads need address space
    // too.
    setrlimit(RLIMIT_AS, &old);
    // The C library may keep the stack of a finished thread and reuse it without a new mapping, so
    // the creation can succeed despite the limit. The worker is then waited for, so that it does
    // not run on into the next test.
    if (eax == 0) {
        wait_thread(sg_rd32(scratch));
        GTEST_SKIP() << "a cached host stack served the thread despite the limit";
    }
    EXPECT_EQ(KSTATUS_INSUFFICIENT_RESOURCES, eax) << log;
    EXPECT_EQ(stacks, xbox_LiveThreadStacks()) << "the guest stack was given back";
    EXPECT_EQ(alive, xbox_GuestThreadsAlive());
    EXPECT_EQ(0xBEEF0001u, sg_rd32(scratch));
    EXPECT_NE(std::string::npos, log.find("  [KERNEL] PsCreateSystemThreadEx: no host thread for a worker")) << log;
}

// ---- Stack and TLS of spawned workers ---------------------------------------------------------

TEST_F(Threads, TlsLayoutIsRefusedOutsideItsLimitsAndSitsBelowTheTop)
{
    const uint32_t thread = thobj_alloc();
    ASSERT_NE(0u, thread);
    // Twice the largest accepted size, so even for 0x10000 bytes of TLS the guard word below the
    // block still lies inside this allocation.
    const uint32_t block = xbox_HeapAlloc(0x20000, 16);
    const uint32_t top = block + 0x20000;
    // Refused are a size of 0, a size above 0x10000, a size that is no multiple of 4, and a
    // missing thread or top. Accepted blocks start at top - size rounded down to 16: for size 20
    // the start is top - 32 and the end top - 12, for size 4 it is top - 16 and top - 12.
    struct row {
        uint32_t thread, top, size;
        uint32_t start;  // 0: refused
    } rows[] = {
        {thread, top, 0, 0},          {thread, top, 0x10001, 0},    {thread, top, 0x10004, 0},
        {thread, top, 6, 0},          {0, top, 16, 0},              {thread, 0, 16, 0},
        {thread, top, 16, top - 16},  {thread, top, 20, top - 32},  {thread, top, 4, top - 16},
        {thread, top, 0x10000, top - 0x10000},
    };
    // The layout writes fs:[4] of the calling thread, which here is the test's own, so the word is
    // saved and put back after the loop.
    const uint32_t fs4 = sg_rd32(g_regs.fs_base + 4);
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        // The pattern makes both sides visible: bytes that had to be zeroed and bytes that had to
        // be left alone.
        memset(xbox_GetMemoryOffset() + block, 0xAB, 0x20000);
        // The two marker values show that a refused layout changes neither the thread object nor
        // fs:[4].
        sg_wr32(thread + THOBJ_TLS, 0x1234);
        sg_wr32(g_regs.fs_base + 4, 0x5678);
        const uint32_t end = bridge_layout_tls(r.thread, r.top, r.size);
        if (!r.start) {
            EXPECT_EQ(0u, end);
            EXPECT_EQ(0x1234u, sg_rd32(thread + THOBJ_TLS));
            EXPECT_EQ(0x5678u, sg_rd32(g_regs.fs_base + 4));
            continue;
        }
        EXPECT_EQ(r.start + r.size, end);
        EXPECT_EQ(r.start, sg_rd32(thread + THOBJ_TLS));
        EXPECT_EQ(r.start + r.size, sg_rd32(g_regs.fs_base + 4));
        EXPECT_EQ(0u, r.start & 15);
        // Runs to the top and not just to the end of the TLS, so the bytes left over by the
        // rounding are checked as well: 12 of them for size 20.
        for (uint32_t va = r.start; va < top; va += 4)
            ASSERT_EQ(0u, sg_rd32(va)) << "zeroed up to the top";
        EXPECT_EQ(0xABABABABu, sg_rd32(r.start - 4)) << "nothing below the block";
    }
    sg_wr32(g_regs.fs_base + 4, fs4);
    thobj_unref(thread);
    xbox_HeapFree(block);
}

// Checks the layout from inside a real worker, which records its own view in guest memory for the
// test to compare.
TEST_F(Threads, ASpawnedWorkerStartsAtItsStackEndOr16BytesBelowItsTls)
{
    // The word a worker's TIB is expected to show when no TLS block is laid out for it.
    const uint32_t main_thread_word = sg_rd32(XBOX_MAIN_TIB_VA + 0x28);
    struct row {
        uint32_t tls;
        // The gap is the TLS size rounded up to 16, so 20 gives 32. Sizes 0, 6 and 0x10004 are
        // ones bridge_layout_tls refuses, yet the thread must still start and finish.
        uint32_t tls_gap;  // end of the stack block - start of the TLS block; 0: no TLS laid out
    } rows[] = {{16, 16}, {20, 32}, {0x10000, 0x10000}, {0, 0}, {6, 0}, {0x10004, 0}};
    // Both words are set before the creation, because the test writes nothing more while it waits
    // for the worker to end.
    sg_wr32(THREADS_ROUNDS_VA, 1);
    sg_wr32(THREADS_GO_VA, 1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.tls);
        const uint32_t i = 1;
        // Cleared for each row, or the previous worker's object could pass for this one's.
        sg_wr32(THREADS_OBJECT_VA + 4 * i, 0);
        ASSERT_EQ(0u, create_ex(scratch, r.tls, THREAD_START, WORKER, i));
        const uint32_t token = sg_rd32(scratch);
        EXPECT_EQ(THREADS_RETURN_STATUS + i, wait_thread(token));
        // The worker noted fs:[0x28], its TLS block (fs:[0x28] + 0x28) and its esp 40 bytes into its frames.
        const uint32_t seen_object = sg_rd32(THREADS_OBJECT_VA + 4 * i);
        // Adding the 40 bytes takes the recorded esp back to its value at the thread's entry.
        const uint32_t entry_esp = sg_rd32(THREADS_ESP_VA + 4 * i) + 40;
        if (r.tls_gap) {
            EXPECT_EQ(thobj_of_token(token), seen_object) << "the TIB names the worker's own object";
            // For size 20 the TLS starts 32 bytes below the end of the stack block and the entry
            // esp 16 below that, so 48 below the end. Adding the gap to the TLS address must land
            // on a page boundary.
            const uint32_t tls = sg_rd32(THREADS_TLS_VA + 4 * i);
            EXPECT_EQ(tls - 16, entry_esp);
            EXPECT_EQ(0u, (tls + r.tls_gap) & 0xFFF) << "the TLS block ends the stack block";
        } else {
            EXPECT_EQ(main_thread_word, seen_object) << "without TLS the TIB keeps the main thread's word";
            EXPECT_EQ(0u, (entry_esp + 16) & 0xFFF) << "16 bytes below the end of the stack block";
        }
        kcall(ORD_NtClose, {token});
    }
}

// ---- Thread objects and priorities -------------------------------------------------------------

TEST_F(Threads, ThreadObjectsAreCountedReusedAndLinkedToTokens)
{
    std::vector<uint32_t> objects;
    for (int i = 0; i < 9; i++) {
        objects.push_back(thobj_alloc());
        ASSERT_NE(0u, objects.back());
    }
    const uint32_t a = objects[0];
    // The mask works as an alignment test because THOBJ_SIZE is a power of two.
    EXPECT_EQ(0u, a & (THOBJ_SIZE - 1));
    EXPECT_EQ(0x80000000u, a & 0xF0000000u) << "contiguous memory";
    EXPECT_EQ(THOBJ_TYPE_THREAD, *(xbox_GetMemoryOffset() + a));
    EXPECT_EQ(THOBJ_SIZE_VALUE, *(xbox_GetMemoryOffset() + a + THOBJ_SIZE_BYTE));
    EXPECT_EQ(0u, sg_rd32(a + THOBJ_SIGNAL));
    // An empty circular list: both of its links hold the address of the list head itself.
    EXPECT_EQ(a + 8, sg_rd32(a + 8));
    EXPECT_EQ(a + 8, sg_rd32(a + 12));
    EXPECT_EQ(THOBJ_STATUS_PENDING, sg_rd32(a + THOBJ_EXIT_STATUS));
    EXPECT_EQ(0u, sg_rd32(a + THOBJ_BASE_PRIORITY));
    EXPECT_EQ(1, thobj_refs(a));
    // An address that is no object answers -1, while a known object that is free answers 0, as
    // seen further down.
    EXPECT_EQ(-1, thobj_refs(a + 4));
    thobj_ref(a);
    EXPECT_EQ(2, thobj_refs(a));
    thobj_ref(a + 4);  // unknown: ignored
    // A token link holds a reference; a second link on the same token drops the first's.
    const uint32_t token = HANDLE_TOKEN_BASE | 0x3F00;
    // The count of a goes from 2 to 3 here and back to 2 when the token is linked to objects[1],
    // whose own count rises to 2. The detach then takes that one back to 1.
    thobj_attach_token(token, a);
    EXPECT_EQ(3, thobj_refs(a));
    EXPECT_EQ(a, thobj_of_token(token));
    thobj_attach_token(token, objects[1]);
    EXPECT_EQ(2, thobj_refs(a));
    EXPECT_EQ(2, thobj_refs(objects[1]));
    thobj_attach_token(0x12345678, a);  // not a token
    thobj_attach_token(HANDLE_TOKEN_BASE | 0x4000, a);  // index out of range
    EXPECT_EQ(2, thobj_refs(a));
    thobj_detach_token(token);
    EXPECT_EQ(0u, thobj_of_token(token));
    EXPECT_EQ(1, thobj_refs(objects[1]));
    // Dropped to 0, an object is reused, fresh.
    sg_wr32(a + THOBJ_EXIT_STATUS, 0x55);
    // Two calls, one for the reference from the allocation and one for the extra thobj_ref above.
    thobj_unref(a);
    thobj_unref(a);
    EXPECT_EQ(0, thobj_refs(a));
    thobj_unref(a);  // no references: ignored
    EXPECT_EQ(0, thobj_refs(a));
    // This allocation also gives a its reference back, which the closing loop over all objects
    // then drops.
    EXPECT_EQ(a, thobj_alloc()) << "the first free object is reused";
    EXPECT_EQ(THOBJ_STATUS_PENDING, sg_rd32(a + THOBJ_EXIT_STATUS));
    for (uint32_t o : objects)
        thobj_unref(o);
}

TEST_F(Threads, PrioritiesAreTheWordOfTheGuestObject)
{
    const uint32_t object = thobj_alloc();
    // The export returns the previous value: 0 from the fresh object, then 8 when -3 replaces it.
    // The query then reads the -3 back as an unsigned word.
    EXPECT_EQ(0u, kcall(ORD_KeSetBasePriorityThread, {object, 8}));
    EXPECT_EQ(8u, sg_rd32(object + THOBJ_BASE_PRIORITY));
    EXPECT_EQ(8u, kcall(ORD_KeSetBasePriorityThread, {object, (uint32_t)-3}));
    EXPECT_EQ((uint32_t)-3, kcall(ORD_KeQueryBasePriorityThread, {object}));
    // A null object is answered with 0 by both calls and changes nothing.
    EXPECT_EQ(0u, kcall(ORD_KeSetBasePriorityThread, {0, 8}));
    EXPECT_EQ(0u, kcall(ORD_KeQueryBasePriorityThread, {0}));
    EXPECT_EQ(0u, kcall(ORD_KeQueryBasePriorityThread, {0xFFFFFFFEu})) << "not guest memory";
    thobj_unref(object);
    // The calling thread's own priority lives in its object, made on first use.
    const uint32_t mine = xbox_GuestThreadObject();
    ASSERT_NE(0u, mine);
    EXPECT_EQ(mine, xbox_GuestThreadObject());
    // The host-side helpers and the guest's export have to agree on one word. The old value is
    // restored at the end, because this object belongs to the test's own thread and outlives the
    // test.
    const int32_t before = xbox_GuestThreadBasePriority();
    EXPECT_EQ(before, xbox_GuestThreadSetBasePriority(16));
    EXPECT_EQ(16, xbox_GuestThreadBasePriority());
    EXPECT_EQ(16u, kcall(ORD_KeQueryBasePriorityThread, {mine}));
    xbox_GuestThreadSetBasePriority(before);
    // The export answers 0 here even though the calling thread has an object by now.
    EXPECT_EQ(0u, kcall(ORD_KeGetCurrentThread));
}

// ---- Statistics --------------------------------------------------------------------------------

TEST_F(Threads, StatisticsWriteNoMoreThanTheRecordLengthGiven)
{
    // 12 bytes are the least accepted, enough for the length, the thread count and the handle
    // count. Beyond 128 nothing more is written, so a length of 200 leaves bytes 128 to 199
    // untouched.
    struct row {
        uint32_t length;
        uint32_t status;
        uint32_t written;  // bytes from the record's start that may change
    } rows[] = {{0, KSTATUS_INVALID_PARAMETER, 0}, {4, KSTATUS_INVALID_PARAMETER, 0},
                {11, KSTATUS_INVALID_PARAMETER, 0}, {12, 0, 12},
                {16, 0, 16}, {128, 0, 128}, {200, 0, 128}};
    const uint32_t record = xbox_HeapAlloc(256, 16);
    for (const row &r : rows) {
        SCOPED_TRACE(r.length);
        memset(xbox_GetMemoryOffset() + record, 0xEE, 256);
        sg_wr32(record, r.length);
        EXPECT_EQ(r.status, kcall(ORD_PsQueryStatistics, {record}));
        EXPECT_EQ(r.length, sg_rd32(record)) << "the length stays";
        // Starts at 4 because the first word is the length the test wrote itself, which was
        // compared above.
        for (uint32_t at = 4; at < 256; at++) {
            const uint8_t b = *(xbox_GetMemoryOffset() + record + at);
            if (at >= r.written) {
                ASSERT_EQ(0xEE, b) << "byte " << at << " lies past the record";
            }
        }
        if (r.status == 0) {
            // One more than the counter of live guest threads.
            EXPECT_EQ((uint32_t)(1 + xbox_GuestThreadsAlive()), sg_rd32(record + 4)) << "threads";
            EXPECT_EQ(bridge_handle_tokens_live(), sg_rd32(record + 8)) << "handles";
            for (uint32_t at = 12; at < r.written; at++)
                ASSERT_EQ(0, *(xbox_GetMemoryOffset() + record + at));
        }
    }
    EXPECT_EQ(0u, kcall(ORD_PsQueryStatistics, {0}));
    xbox_HeapFree(record);
    stderr_capture_begin();
    // An unreadable address is refused with an error, while the null pointer above is answered
    // with 0.
    EXPECT_EQ(KSTATUS_INVALID_PARAMETER, kcall(ORD_PsQueryStatistics, {0xFFFFFF00u}));
    stderr_capture_end();
}

// ---- Delays, yields, alerts, suspension ----------------------------------------------------------

TEST_F(Threads, DelaysFollowTheConsolesIntervals)
{
    const sync_scratch s = sync_scratch_alloc();
    // Intervals count 100 ns units, and negative ones are relative: -200000 is 20 ms. An interval
    // of -1 would be 100 ns but sleeps at least 1 ms. Positive ones are absolute times, so 1 is
    // long past. The upper bounds are generous to allow for a busy host.
    struct row {
        const char *what;
        int64_t interval;
        int null;
        uint32_t status;
        uint64_t at_least_ns, below_ns;
    } rows[] = {
        {"null interval", 0, 1, KSTATUS_INVALID_PARAMETER, 0, 1000000000ull},
        {"0: a yield", 0, 0, 0, 0, 1000000000ull},
        {"relative 100 ns: 1 ms", -1, 0, 0, 1000000ull, 2000000000ull},
        {"relative 20 ms", -200000, 0, 0, 20000000ull, 4000000000ull},
        {"absolute, long past", 1, 0, 0, 0, 1000000000ull},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const uint64_t start = plat_time_now_ns();
        // The arguments are the wait mode (1 is user), the alertable flag and the address of the
        // interval, or 0 for the null row.
        const uint32_t eax = kcall(ORD_KeDelayExecutionThread, {1, 0, r.null ? 0 : s.timeout(r.interval)});
        const uint64_t took = plat_time_now_ns() - start;
        EXPECT_EQ(r.status, eax);
        EXPECT_GE(took, r.at_least_ns);
        EXPECT_LT(took, r.below_ns);
    }
    EXPECT_EQ(0u, kcall(ORD_NtYieldExecution));
    xbox_HeapFree(s.va);
}

// The longest relative delay there is sleeps (it does not overflow into "now")
// until an alert ends it.
TEST_F(Threads, TheLongestDelaySleepsUntilAnAlert)
{
    // The result starts at a value the delay is not expected to return, so the main thread can
    // tell "still sleeping" from any answer.
    std::atomic<uint32_t> token{0}, result{0xFFFFFFFFu};
    guest_test_thread t = guest_thread_start([&](sync_scratch s) {
        // Made inside the new thread, because it names the thread that calls it. Storing it also
        // tells the main thread that the delay is about to start.
        token = bridge_handle_token_ex(plat_sync_thread_self(), 1);
        // INT64_MIN has no positive counterpart in 64 bits, and turning it into nanoseconds
        // overflows as well. A careless conversion would give a short or past deadline.
        result = kcall(ORD_KeDelayExecutionThread, {1, 1, s.timeout(INT64_MIN)});
    });
    while (!token.load())
        plat_time_sleep_ns(1000000);
    // 200 ms give the thread time to get into its sleep. A delay that had overflowed would have
    // returned by then and replaced the marker in result.
    plat_time_sleep_ns(200000000);
    EXPECT_EQ(0xFFFFFFFFu, result.load()) << "still sleeping";
    // The second argument is the alert mode, 1 for user, matching the mode and the alertable flag
    // of the delay.
    EXPECT_EQ(0u, kcall(ORD_KeAlertThread, {token.load(), 1}));
    guest_thread_join(&t);
    EXPECT_EQ(KSTATUS_ALERTED, result.load());
    kcall(ORD_NtClose, {token.load()});
    EXPECT_EQ(KSTATUS_UNSUCCESSFUL, kcall(ORD_KeAlertThread, {HANDLE_TOKEN_BASE | 0x3FFE, 1}))
        << "an empty token";
}

TEST_F(Threads, SuspensionIsRefusedAsTheHostOffersNone)
{
    // 0xFFFFFFFE is the pseudo handle of the current thread. The Nt calls report the refusal as a
    // status, while the Ke calls, which return a count, answer 0 for a null object and 0xFFFFFFFF
    // for this value.
    EXPECT_EQ(KSTATUS_UNSUCCESSFUL, kcall(ORD_NtSuspendThread, {0xFFFFFFFEu, scratch}));
    EXPECT_EQ(KSTATUS_UNSUCCESSFUL, kcall(ORD_NtResumeThread, {0xFFFFFFFEu, scratch}));
    EXPECT_EQ(0u, kcall(ORD_KeSuspendThread, {0}));
    EXPECT_EQ(0u, kcall(ORD_KeResumeThread, {0}));
    EXPECT_EQ(0xFFFFFFFFu, kcall(ORD_KeSuspendThread, {0xFFFFFFFEu}));
    EXPECT_EQ(0xFFFFFFFFu, kcall(ORD_KeResumeThread, {0xFFFFFFFEu}));
}

// ---- APCs --------------------------------------------------------------------------------------

TEST_F(Threads, IoCompletionApcsRunAtOnceOrAtTheNextAlertableUserWait)
{
    // The completion "routine" is KeSetBasePriorityThread through its import slot:
    // routine(context = object, status block = priority, 0) leaves a mark.
    const uint32_t object = thobj_alloc();
    const sync_scratch s = sync_scratch_alloc();
    const uint32_t esp = g_regs.esp;
    // The APC gets three arguments, but KeSetBasePriorityThread is called with two elsewhere, so
    // the esp comparison below also shows that delivery restores the stack itself and does not
    // rely on the routine to clean up.
    bridge_queue_io_apc(thunk(ORD_KeSetBasePriorityThread), object, 5);
    EXPECT_EQ(5u, sg_rd32(object + THOBJ_BASE_PRIORITY)) << "delivered at once";
    EXPECT_EQ(esp, g_regs.esp);

    // From here on completions are kept until an alertable wait in user mode delivers them.
    xbox_SetDeferredIoApc(1);
    bridge_queue_io_apc(thunk(ORD_KeSetBasePriorityThread), object, 6);
    EXPECT_EQ(1, bridge_io_apc_count());
    EXPECT_EQ(5u, sg_rd32(object + THOBJ_BASE_PRIORITY));
    EXPECT_EQ(0u, kcall(ORD_KeDelayExecutionThread, {0, 1, s.timeout(-1)})) << "kernel mode: not delivered";
    EXPECT_EQ(0u, kcall(ORD_KeDelayExecutionThread, {1, 0, s.timeout(-1)})) << "not alertable: not delivered";
    EXPECT_EQ(1, bridge_io_apc_count());
    const uint64_t start = plat_time_now_ns();
    // -600000000 units are 60 s. The pending APC has to end the delay at once, with
    // KSTATUS_USER_APC instead of 0.
    EXPECT_EQ(KSTATUS_USER_APC, kcall(ORD_KeDelayExecutionThread, {1, 1, s.timeout(-600000000)}));
    EXPECT_LT(plat_time_now_ns() - start, 30000000000ull) << "answered without the minute's sleep";
    EXPECT_EQ(6u, sg_rd32(object + THOBJ_BASE_PRIORITY));
    EXPECT_EQ(0, bridge_io_apc_count());
    // Priorities 100 to 115 fill the 16 places and 116 to 119 run at once, so the object shows
    // 119. Running the queue afterwards applies 100 to 115 in order and leaves 115.
    for (int i = 0; i < 20; i++)
        bridge_queue_io_apc(thunk(ORD_KeSetBasePriorityThread), object, 100 + i);
    EXPECT_EQ(16, bridge_io_apc_count());
    EXPECT_EQ(119u, sg_rd32(object + THOBJ_BASE_PRIORITY)) << "past 16 kept, the rest run at once";
    // The result is 1 although 16 APCs ran: it says that something was delivered, not how much.
    EXPECT_EQ(1, bridge_run_io_apcs(1, 1));
    EXPECT_EQ(115u, sg_rd32(object + THOBJ_BASE_PRIORITY)) << "the kept ones ran in order";
    // Back to immediate delivery, so the unresolved routine below is reported during the call
    // itself.
    xbox_SetDeferredIoApc(0);

    stderr_capture_begin();
    bridge_queue_io_apc(UNTRANSLATED, object, 7);
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("  [KERNEL] file I/O APC 0x00011010 unresolved (kernel ordinal 0)\n")) << log;

    // NtUserIoApcDispatcher(routine, status block, reserved): routine(status, information, status block).
    sg_wr32(s.out(0), object);
    sg_wr32(s.out(1), 9);
    EXPECT_EQ(0u, kcall(ORD_NtUserIoApcDispatcher, {thunk(ORD_KeSetBasePriorityThread), s.out(0), 0}));
    EXPECT_EQ(9u, sg_rd32(object + THOBJ_BASE_PRIORITY));
    EXPECT_EQ(esp, g_regs.esp);

    // KeInitializeApc zeroes the record's first 24 bytes; KeInsertQueueApc queues nothing.
    const uint32_t apc = xbox_HeapAlloc(32, 16);
    // Filled past the 24 bytes so that the first untouched word shows where the clearing stops.
    memset(xbox_GetMemoryOffset() + apc, 0x77, 32);
    EXPECT_EQ(0u, kcall(ORD_KeInitializeApc, {apc, 0, 0, 0, 0, 0}));
    for (uint32_t at = 0; at < 24; at++)
        EXPECT_EQ(0, *(xbox_GetMemoryOffset() + apc + at));
    EXPECT_EQ(0x77777777u, sg_rd32(apc + 24));
    // Answers 1, as for success, even though nothing is queued.
    EXPECT_EQ(1u, kcall(ORD_KeInsertQueueApc, {apc, 1, 2, 0}));
    xbox_HeapFree(apc);
    xbox_HeapFree(s.va);
    thobj_unref(object);
}

// ---- Worker stacks and pinning ---------------------------------------------------------------

TEST_F(Threads, WorkerStacksAreSixteenBlocksApartFromEveryThreadStack)
{
    // Takes all the slots at once, since overlap and exhaustion show only when every block is in
    // use.
    int slots[XBOX_WORKER_STACKS];
    for (uint32_t i = 0; i < XBOX_WORKER_STACKS; i++) {
        slots[i] = xbox_worker_stack_alloc();
        ASSERT_GE(slots[i], 0);
        const uint32_t top = xbox_worker_stack_top(slots[i]);
        // The top lies 16 bytes below the end of its block, so the block covers top + 16 -
        // XBOX_WORKER_STACK_SIZE up to, but not including, top + 16.
        const uint32_t low = top + 16 - XBOX_WORKER_STACK_SIZE;
        EXPECT_EQ(0u, (top + 16) & 15);
        EXPECT_TRUE(top < g_xbox_stack_base || low >= g_xbox_stack_base + g_xbox_stack_size)
            << "never inside the main guest stack";
        // Comparing with the blocks taken earlier is enough: each pair comes up once as the outer
        // loop advances.
        for (uint32_t j = 0; j < i; j++) {
            const uint32_t other = xbox_worker_stack_top(slots[j]);
            EXPECT_TRUE(other + 16 <= low || other + 16 - XBOX_WORKER_STACK_SIZE >= top + 16) << "overlap";
        }
        *(xbox_GetMemoryOffset() + low) = 1;  // usable memory
        *(xbox_GetMemoryOffset() + top) = 1;
    }
    EXPECT_EQ(-1, xbox_worker_stack_alloc());
    const uint32_t top5 = xbox_worker_stack_top(slots[5]);
    xbox_worker_stack_free(slots[5]);
    // The freed slot is the one free slot left, so it must come back. Taking it again also lets
    // the final loop free each slot exactly once.
    EXPECT_EQ(slots[5], xbox_worker_stack_alloc());
    EXPECT_EQ(top5, xbox_worker_stack_top(slots[5])) << "a slot keeps its block";
    for (int s : slots)
        xbox_worker_stack_free(s);
    // Indices on either side of the valid range 0 to 15 are answered with 0 instead of an address.
    EXPECT_EQ(0u, xbox_worker_stack_top(-1));
    EXPECT_EQ(0u, xbox_worker_stack_top(16));
}

TEST_F(Threads, TheGuestCoreComesFromTheSettingOrIsTheLowestAllowed)
{
    cpu_set_t set;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    int lowest = -1, other = -1;
    // Stops at 64 because the mask under test has 64 bits. The loop finds the lowest allowed core
    // and the next one above it.
    for (int c = 0; c < 64; c++)
        if (CPU_ISSET(c, &set)) {
            if (lowest < 0)
                lowest = c;
            else if (other < 0)
                other = c;
        }
    ASSERT_GE(lowest, 0);
    // Unset, empty and "all" mean no pinning, which is a mask of 0. A core outside the range and a
    // value that is no number both fall back to the lowest allowed core, and the out-of-range one
    // is also checked for its warning.
    struct row {
        const char *value;
        int cpu;  // -1: no pinning
        int warns;
    } rows[] = {{nullptr, -1, 0}, {"", -1, 0}, {"all", -1, 0}, {"64", lowest, 1}, {"x", lowest, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        if (r.value)
            setenv("RECOMP_GUEST_CPUS", r.value, 1);
        else
            unsetenv("RECOMP_GUEST_CPUS");
        stderr_capture_begin();
        const uint64_t mask = xbox_GuestCpuMask();
        const std::string log = stderr_capture_end();
        // The shift is made on a 64-bit one, since core numbers go up to 63. With core 3 the mask
        // is 8.
        EXPECT_EQ(r.cpu < 0 ? 0ull : 1ull << r.cpu, mask);
        if (r.warns) {
            EXPECT_NE(std::string::npos, log.find("  [KERNEL] RECOMP_GUEST_CPUS=64: not a core the process may use"))
                << log;
        }
    }
    // Needs a second allowed core: with the lowest one, a setting that was obeyed would look the
    // same as the fallback.
    if (other >= 0) {
        setenv("RECOMP_GUEST_CPUS", std::to_string(other).c_str(), 1);
        EXPECT_EQ(1ull << other, xbox_GuestCpuMask());
    }
}

// Workers started with RECOMP_GUEST_CPUS set run on that one core, as the
// kernel's own view of each thread shows.
TEST_F(Threads, PinnedWorkersShowOneCoreInProcStatus)
{
    cpu_set_t set;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    int cpu = -1;
    // Counts down to take the highest allowed core, which differs from the fallback whenever the
    // process may use more than one.
    for (int c = 63; c >= 0 && cpu < 0; c--)
        if (CPU_ISSET(c, &set))
            cpu = c;
    setenv("RECOMP_GUEST_CPUS", std::to_string(cpu).c_str(), 1);
    sg_wr32(THREADS_ROUNDS_VA, 1);
    sg_wr32(THREADS_GO_VA, 1);
    // Keeps the workers from ending before their entries in /proc have been read. It has to be set
    // before they are created.
    sg_wr32(THREADS_HOLD_VA, 1);
    uint32_t tokens[2];
    stderr_capture_begin();
    for (uint32_t i = 0; i < 2; i++) {
        ASSERT_EQ(0u, create_ex(scratch, 16, THREAD_START, WORKER, i));
        tokens[i] = sg_rd32(scratch);
    }
    // A deadline of 10 s, so a worker that never reports makes the checks below fail instead of
    // hanging the test.
    const uint64_t end = plat_time_now_ns() + 10000000000ull;
    // A nonzero object word shows that the worker is running its routine.
    while ((!sg_rd32(THREADS_OBJECT_VA) || !sg_rd32(THREADS_OBJECT_VA + 4)) && plat_time_now_ns() < end)
        plat_time_sleep_ns(1000000);
    // Every thread named "guest-worker" is allowed that core alone.
    int pinned = 0, workers = 0;
    // This directory has one entry per thread of the process, named by its thread id. The dot
    // entries are skipped below.
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "guest-worker")
            continue;
        workers++;
        std::ifstream status(task + "/status");
        // "Cpus_allowed_list:" is 18 characters long, so the search for the value starts right
        // after it. The whole rest of the line must equal the core number: a range such as 0-3
        // does not count as pinned to core 3.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Cpus_allowed_list:", 0) == 0 && line.substr(line.find_first_not_of(" \t", 18)) == std::to_string(cpu))
                pinned++;
    }
    if (d)
        closedir(d);
    // Cleared before the waits, or both workers would still be held when wait_thread gives up.
    sg_wr32(THREADS_HOLD_VA, 0);
    for (uint32_t t : tokens) {
        wait_thread(t);
        kcall(ORD_NtClose, {t});
    }
    // The capture ends after both workers have, and the checks wait until then, so their messages
    // reach the real stderr.
    const std::string log = stderr_capture_end();
    EXPECT_EQ(2, workers);
    EXPECT_EQ(2, pinned);
    EXPECT_NE(std::string::npos, log.find("  [KERNEL] guest threads on one host core (cpu " + std::to_string(cpu) +
                                          "), as on the console (RECOMP_GUEST_CPUS=" + std::to_string(cpu) + ")\n"))
        << log;
}

} // namespace
