// The device apertures' threads on a real guest address space, with the GPU
// front end replaced by fakes that record what the "nv2a exec" thread hands
// them: push-buffer stretches for new put pointers (a wrap gives the tail and
// then the head), DMA_GET, no walking while a flip is held, the acknowledged
// status bits under a concurrent writer, the kernel's tick word, the audio
// window given back as plain memory, and the AC97 channel reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/apu_mmio_hook.h"
#include "guest/guest_activity.h"
#include "guest/host_time.h"
#include "nv2a/xbox_devices.h"
#include "guest/xbox_memory_layout.h"
#include "platform/plat_fault.h"
#include "platform/plat_vmem.h"
#include "support/guest_world.h"
#include "support/proc_threads.h"

namespace {

std::mutex s_lock;
std::vector<std::pair<uint32_t, uint32_t>> s_segments;
std::atomic<int> s_flip_held{0};
std::atomic<int> s_vblank_held{0};
std::atomic<int> s_syncs{0};

uint32_t fake_segment(uint32_t from, uint32_t to)
{
    std::lock_guard<std::mutex> g(s_lock);
    s_segments.push_back({from, to});
    return 0;
}

int fake_flip(void) { return s_flip_held.load(); }
int fake_vblank(void) { return s_vblank_held.load(); }
void fake_sync(int reason)
{
    if (reason == 5)
        s_syncs.fetch_add(1);
}

std::vector<std::pair<uint32_t, uint32_t>> segments(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    return s_segments;
}

void clear_segments(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    s_segments.clear();
}

volatile uint32_t *nv2a(uint32_t offset) { return xbox_Nv2aRegPtr(offset); }

// Waits (generously) until the condition holds.
template <typename F> bool eventually(F f, int ms = 5000)
{
    const uint64_t until = xbox_HostNowNs() + (uint64_t)ms * 1000000;
    while (xbox_HostNowNs() < until) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

int s_device_handler;

int device_fault(plat_fault_record *r, void *)
{
    return xbox_VehMmioFault(r) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

class Devices : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        xbox_nv2a_services svc = {};
        svc.flip_poll = fake_flip;
        svc.flip_is_held = fake_flip;
        svc.pb_scan_segment = fake_segment;
        svc.defer_sync = fake_sync;
        svc.vblank_ack_held = fake_vblank;
        xbox_Nv2aSetServices(&svc);
        // Asleep while nothing runs, the exec thread wakes only when rung:
        // a missed ring would leave a put for half a minute.
        xbox_Nv2aSetParkLimitMs(30000);
        setenv("RECOMP_AC97_READY", "1", 1);
        ASSERT_EQ(1, plat_fault_install());
        s_device_handler = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_DEVICE, device_fault, nullptr);
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
        EXPECT_NE(std::string::npos, log.find("  NV2A busy-bit ack: 6 register(s) acknowledged\n")) << log;
        EXPECT_NE(std::string::npos,
                  log.find("  AC97: bus-master writes trapped at 0xFEC00000 (channel reset completes on write)\n"))
            << log;
    }
    // The tick word is written at the end of every turn: once it is, the exec
    // thread has taken its first put (which starts no stretch and rewrites
    // GET), however late a busy machine let it start.
    // The test thread stands for a guest thread running translated code, as
    // the title's threads are when they write the registers.
    void SetUp() override
    {
        xbox_GuestActivityEnter();
        const uint32_t tick_va = g_xbox_region_base + XBOX_KERNEL_DATA_OFFSET + 0x20;
        ASSERT_TRUE(eventually([&] { return guest_world_rd32(tick_va) != 0; }));
    }
    void TearDown() override { xbox_GuestActivityLeave(); }
    static void TearDownTestSuite()
    {
        guest_world_stop();
        plat_fault_unregister(s_device_handler);
        xbox_Nv2aSetServices(nullptr);
        xbox_Nv2aSetParkLimitMs(0);
        unsetenv("RECOMP_AC97_READY");
    }
};

TEST_F(Devices, BothThreadsRun)
{
    EXPECT_EQ(1, proc_threads_named("nv2a exec"));
    EXPECT_EQ(1, proc_threads_named("nv2a flush ack"));
}

// New put pointers become stretches of the contiguous window; a put that
// moves backwards gives the tail up to the highest put and then the head.
TEST_F(Devices, PutPointerStretchesAndTheWrap)
{
    ASSERT_TRUE(eventually([] { return *nv2a(NV2A_USER_DMA_GET) == *nv2a(NV2A_USER_DMA_PUT); }));
    const uint32_t base = *nv2a(NV2A_USER_DMA_PUT); // the put the thread started from (lowest so far)
    ASSERT_EQ(0u, base);
    const struct {
        uint32_t put;
        std::vector<std::pair<uint32_t, uint32_t>> expect;
    } steps[] = {
        {0x00101000, {{0x80000000, 0x80101000}}},
        {0x00104000, {{0x80101000, 0x80104000}}},
        {0x00102000, {{0x80000000, 0x80102000}}}, // wrapped at the highest put: only the head
        {0x00103000, {{0x80102000, 0x80103000}}},
        {0x00101800, {{0x80103000, 0x80104000}, {0x80000000, 0x80101800}}}, // tail, then head
        {0x10101800 + 0x100, {{0x80101800, 0x80101900}}}, // bits above the window are dropped
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.put);
        clear_segments();
        *nv2a(NV2A_USER_DMA_PUT) = s.put;
        ASSERT_TRUE(eventually([&] { return *nv2a(NV2A_USER_DMA_GET) == s.put; })) << "GET follows put";
        EXPECT_EQ(s.expect, segments());
    }
}

// A put left alone for 2000 ms is handled again: GET is rewritten, nothing walked.
TEST_F(Devices, AnUnchangedPutRewritesGet)
{
    const uint32_t put = *nv2a(NV2A_USER_DMA_PUT);
    ASSERT_TRUE(eventually([&] { return *nv2a(NV2A_USER_DMA_GET) == put; }));
    clear_segments();
    const int syncs = s_syncs.load();
    *nv2a(NV2A_USER_DMA_GET) = 0xDEAD0000;
    EXPECT_TRUE(eventually([&] { return *nv2a(NV2A_USER_DMA_GET) == put; }, 6000));
    EXPECT_TRUE(segments().empty());
    EXPECT_GT(s_syncs.load(), syncs) << "the GPU work is drained before GET moves";
}

// While a flip is held nothing is walked and the kick-off bit stays set for
// the front end; the other status words are still acknowledged.
TEST_F(Devices, NoWalkingWhileAFlipIsHeld)
{
    const uint32_t put = *nv2a(NV2A_USER_DMA_PUT);
    ASSERT_TRUE(eventually([&] { return *nv2a(NV2A_USER_DMA_GET) == put; }));
    clear_segments();
    s_flip_held.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    __atomic_fetch_or(nv2a(NV2A_KICKOFF), 0x10000u, __ATOMIC_SEQ_CST);
    *nv2a(NV2A_PGRAPH_INTR) = 0x11;
    *nv2a(NV2A_USER_DMA_PUT) = put + 0x40;
    EXPECT_TRUE(eventually([] { return *nv2a(NV2A_PGRAPH_INTR) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(segments().empty());
    EXPECT_EQ(put, *nv2a(NV2A_USER_DMA_GET));
    EXPECT_EQ(0x10000u, *nv2a(NV2A_KICKOFF) & 0x10000u);
    s_flip_held.store(0);
    EXPECT_TRUE(eventually([&] { return *nv2a(NV2A_USER_DMA_GET) == put + 0x40; }));
    EXPECT_TRUE(eventually([] { return (*nv2a(NV2A_KICKOFF) & 0x10000u) == 0; }));
    const auto seg = segments();
    ASSERT_EQ(1u, seg.size());
    auto window = [](uint32_t p) { return (p & 0x0FFFFFFFu) | 0x80000000u; };
    EXPECT_EQ(std::make_pair(window(put), window(put + 0x40)), seg[0]);
}

// Bits that a guest thread sets beside the acknowledged ones are never lost,
// however the clearing threads interleave with it; the acknowledged ones go.
TEST_F(Devices, AcknowledgeLosesNoBitOfAConcurrentWriter)
{
    volatile uint32_t *kick = nv2a(NV2A_KICKOFF);
    std::atomic<int> lost{0};
    std::atomic<int> stop{0};
    // A third clearer, as the front end acknowledges after a kick-off.
    std::thread acker([&] {
        while (!stop.load())
            xbox_Nv2aAckBusyBits();
    });
    for (int i = 0; i < 3000000; ++i) {
        const uint32_t mine = 1u << (i % 16);
        __atomic_fetch_or(kick, 0x10000u | mine, __ATOMIC_SEQ_CST);
        if (!(*kick & mine))
            lost.fetch_add(1);
        __atomic_fetch_and(kick, ~mine, __ATOMIC_SEQ_CST);
    }
    stop.store(1);
    acker.join();
    EXPECT_EQ(0, lost.load());
    EXPECT_TRUE(eventually([&] { return *kick == 0; })) << std::hex << *kick;
}

// While the kernel holds a vertical-blank acknowledge, its bits stay for the guest.
TEST_F(Devices, VerticalBlankBitsStayWhileHeld)
{
    s_vblank_held.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *nv2a(NV2A_PMC_INTR) = 0x03000000;
    *nv2a(NV2A_PCRTC_INTR) = 0x3;
    EXPECT_TRUE(eventually([] { return *nv2a(NV2A_PMC_INTR) == 0x01000000 && *nv2a(NV2A_PCRTC_INTR) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0x01000000u, *nv2a(NV2A_PMC_INTR)) << "across turns";
    s_vblank_held.store(0);
    EXPECT_TRUE(eventually([] { return *nv2a(NV2A_PMC_INTR) == 0 && *nv2a(NV2A_PCRTC_INTR) == 0; }));
}

TEST_F(Devices, FifoReportsEmpty)
{
    *nv2a(NV2A_PFIFO_STATUS) = 0;
    *nv2a(NV2A_PFIFO_CACHE1_STATUS) = 0x100;
    EXPECT_TRUE(eventually([] { return *nv2a(NV2A_PFIFO_STATUS) == 0x10 && *nv2a(NV2A_PFIFO_CACHE1_STATUS) == 0x110; }));
}

// The kernel data block's tick word follows the host millisecond clock.
TEST_F(Devices, TickWordFollowsTheHostClock)
{
    const uint32_t va = g_xbox_region_base + XBOX_KERNEL_DATA_OFFSET + 0x20;
    ASSERT_TRUE(eventually([&] { return guest_world_rd32(va) != 0; }));
    const uint32_t t0 = guest_world_rd32(va);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint32_t t1 = guest_world_rd32(va);
    EXPECT_GE(t1 - t0, 250u);
    EXPECT_LT(t1 - t0, 5000u);
    const uint32_t now = (uint32_t)(xbox_HostNowNs() / 1000000);
    EXPECT_LT(now - t1, 2000u);
}

// Idle for a while, both threads wait on their doorbells between turns: they
// turn about once a millisecond (the sample counter advances once a turn),
// far less often than the 100-microsecond sleeps of a busy spell, and still
// take a new put and clear a kick-off bit, with and without a ring.
TEST_F(Devices, IdleThreadsTurnSeldomAndStillAnswer)
{
    volatile uint32_t *counter = (volatile uint32_t *)guest_world_host(0xFE820010u);
    (void)*counter;  // gives the audio window back as plain memory
    ASSERT_TRUE(eventually([&] { return *nv2a(NV2A_USER_DMA_GET) == *nv2a(NV2A_USER_DMA_PUT); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint32_t c0 = *counter;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint32_t c1 = *counter;
    EXPECT_LT(c1 - c0, 1000u) << "at most one turn a millisecond or so";
    EXPECT_TRUE(eventually([&] { return *counter != c1; })) << "the thread still turns";
    for (int ring = 0; ring < 2; ++ring) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint32_t put = *nv2a(NV2A_USER_DMA_PUT) + 0x40;
        __atomic_fetch_or(nv2a(NV2A_KICKOFF), 0x10000u, __ATOMIC_SEQ_CST);
        *nv2a(NV2A_USER_DMA_PUT) = put;
        if (ring)
            xbox_Nv2aDoorbell();
        EXPECT_TRUE(eventually([&] { return *nv2a(NV2A_USER_DMA_GET) == put; })) << "ring " << ring;
        EXPECT_TRUE(eventually([] { return (*nv2a(NV2A_KICKOFF) & 0x10000u) == 0; })) << "ring " << ring;
    }
}

// The audio window is trapped for an audio processor; with none behind it,
// the first touch gives it back as plain memory and the thread then advances
// the processor's sample counter itself.
TEST_F(Devices, AudioWindowWithoutProcessorBecomesPlainMemory)
{
    uint8_t *window = guest_world_host(0xFE800000u);
    volatile uint32_t *counter = (volatile uint32_t *)guest_world_host(0xFE820010u);
    ASSERT_EQ(PLAT_PROT_NONE, plat_vmem_query_host(window)) << "trapped by the layout";
    const uint32_t first = *counter; // faults once
    EXPECT_EQ(PLAT_PROT_RW, plat_vmem_query_host(window));
    EXPECT_TRUE(eventually([&] { return *counter - first >= 100; }));
}

// A write that sets the reset bit of a bus-master channel reads back with
// the bit clear; the page stays trapped and other bytes keep what was written.
TEST_F(Devices, Ac97ChannelResetCompletesOnTheWrite)
{
    volatile uint8_t *ctl3 = guest_world_host(0xFEC00100u + 3 * 16 + 0x0B);
    volatile uint8_t *other = guest_world_host(0xFEC00100u + 3 * 16 + 0x0A);
    ASSERT_EQ(PLAT_PROT_READ, plat_vmem_query_host((const void *)ctl3));
    *ctl3 = 0x03;
    EXPECT_EQ(0x01, *ctl3);
    *other = 0x5A;
    EXPECT_EQ(0x5A, *other);
    EXPECT_EQ(PLAT_PROT_READ, plat_vmem_query_host((const void *)ctl3));
    // Codec ready.
    EXPECT_EQ(0x100u, guest_world_rd32(0xFEC00130u) & 0x100u);
    // Every channel's reset completes, whichever channel the write went to.
    for (int ch = 0; ch < 8; ++ch) {
        volatile uint8_t *c = guest_world_host(0xFEC00100u + 16 * (uint32_t)ch + 0x0B);
        *c = 0x02;
        EXPECT_EQ(0, *c & 2) << "channel " << ch;
    }
}

// Registered mirrors copy words each turn; the fence word is found through them.
TEST_F(Devices, MirrorsAndTheFenceWord)
{
    // device pointer at 0x14100 -> device at 0x15000
    guest_world_wr32(0x14100, 0x15000);
    guest_world_wr32(0x15000 + 0x10, 0x80001230); // the fence word's address (GET offset)
    guest_world_wr32(0x15000 + 0x20, 0x77);       // PUT value
    guest_world_wr32(0x15000 + 0x30, 0x1234);     // counter source
    EXPECT_EQ(0u, xbox_Nv2aFenceWordVa());
    ASSERT_EQ(0, xbox_Nv2aMirrorFence(0x14100, 0x20, 0x10));
    ASSERT_EQ(0, xbox_Nv2aMirrorCounter(0x14100, 0x30, 0x34));
    EXPECT_EQ(0x80001230u, xbox_Nv2aFenceWordVa());
    EXPECT_TRUE(eventually([] { return guest_world_rd32(0x80001230) == 0x77 && guest_world_rd32(0x15034) == 0x1234; }));
    // A device pointer into nowhere is skipped, not followed.
    ASSERT_EQ(0, xbox_Nv2aMirrorCounter(0x14104, 0, 4));
    guest_world_wr32(0x14104, 0x7FFFFFF0);
    EXPECT_EQ(0, xbox_Nv2aMirrorCounter(0x14108, 0, 4));
    EXPECT_EQ(0, xbox_Nv2aMirrorCounter(0x1410C, 0, 4));
    EXPECT_EQ(-1, xbox_Nv2aMirrorCounter(0x14110, 0, 4)) << "four at most";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

// ---- Sleeping while no translated code runs -------------------------------------------------

namespace {

volatile uint32_t *sample_counter(void)
{
    volatile uint32_t *counter = (volatile uint32_t *)guest_world_host(0xFE820010u);
    (void)*counter;  // gives the audio window back as plain memory: the counter then advances once a turn
    return counter;
}

uint64_t ms_now(void) { return xbox_HostNowNs() / 1000000; }

// Spins (yielding) until GET has taken put or limit_ms have passed; the time it took in ms.
uint64_t get_takes(uint32_t put, uint64_t limit_ms)
{
    const uint64_t start = ms_now();
    while (*nv2a(NV2A_USER_DMA_GET) != put && ms_now() - start < limit_ms)
        std::this_thread::yield();
    return ms_now() - start;
}

} // namespace

// With every guest thread in a kernel wait the exec thread does not turn; the
// first thread that runs translated code again refreshes the tick word at once
// and wakes it, so a put written then is taken promptly, round after round.
TEST_F(Devices, ExecSleepsWhileNoTranslatedCodeRuns)
{
    volatile uint32_t *counter = sample_counter();
    ASSERT_TRUE(eventually([&] { return *nv2a(NV2A_USER_DMA_GET) == *nv2a(NV2A_USER_DMA_PUT); }));
    const uint32_t tick_va = g_xbox_region_base + XBOX_KERNEL_DATA_OFFSET + 0x20;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        xbox_GuestActivityLeave();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const uint32_t c0 = *counter;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LE(*counter - c0, 3u) << "asleep, not turning";
        const uint32_t before = (uint32_t)ms_now();
        xbox_GuestActivityEnter();
        EXPECT_GE((int32_t)(guest_world_rd32(tick_va) - before), 0) << "the tick word is fresh before any turn";
        const uint32_t put = *nv2a(NV2A_USER_DMA_PUT) + 0x40;
        *nv2a(NV2A_USER_DMA_PUT) = put;
        EXPECT_LT(get_takes(put, 10000), 5000u) << "woken by the start, not by its time limit";
    }
}

// Short runs of translated code that change none of the words the exec thread
// answers leave it asleep (each used to wake it for a turn); a run that goes
// on wakes it within a deep turn's wait, and a short run that writes a put still
// has it taken promptly.
TEST_F(Devices, ShortRunsThatChangeNothingLeaveTheExecAsleep)
{
    volatile uint32_t *counter = sample_counter();
    ASSERT_TRUE(eventually([&] { return *nv2a(NV2A_USER_DMA_GET) == *nv2a(NV2A_USER_DMA_PUT); }));
    xbox_GuestActivityLeave();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint32_t c0 = *counter;
    const int runs = 200;
    for (int i = 0; i < runs; ++i) {
        xbox_GuestActivityEnter();
        xbox_GuestActivityLeave();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A run held up for longer than a millisecond (a loaded machine) wakes
    // it: some turns are allowed, not one a run.
    EXPECT_LT(*counter - c0, (uint32_t)runs / 4) << "turns over " << runs << " short runs";
    xbox_GuestActivityEnter();
    const uint32_t c1 = *counter;
    EXPECT_TRUE(eventually([&] { return *counter - c1 >= 2; }, 5000)) << "a run that goes on has the thread turning";
    xbox_GuestActivityLeave();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint32_t put = *nv2a(NV2A_USER_DMA_PUT) + 0x40;
    xbox_GuestActivityEnter();
    *nv2a(NV2A_USER_DMA_PUT) = put;
    xbox_GuestActivityLeave();
    EXPECT_LT(get_takes(put, 10000), 5000u) << "rung by the end of the run, not left to the sleep's limit";
    xbox_GuestActivityEnter();
}

// Guest threads that start, write a put and stop again, in every order against
// the exec thread's sleep, beside another thread that starts and stops
// translated code all the time: no start is missed (a missed one would leave
// the put waiting for the sleep's limit, half a minute here).
TEST_F(Devices, NoStartOfTranslatedCodeIsMissed)
{
    ASSERT_TRUE(eventually([&] { return *nv2a(NV2A_USER_DMA_GET) == *nv2a(NV2A_USER_DMA_PUT); }));
    std::atomic<int> stop{0};
    std::thread other([&] {
        while (!stop.load()) {
            xbox_GuestActivityEnter();
            for (int i = 0; i < 200; ++i)
                __asm__ volatile("" ::: "memory");  // a few hundred instructions of guest work
            xbox_GuestActivityLeave();
            std::this_thread::sleep_for(std::chrono::microseconds(70));
        }
    });
    xbox_GuestActivityLeave();
    const uint64_t until = ms_now() + 6000;
    int rounds = 0, slow = 0;
    uint64_t worst = 0;
    uint32_t put = *nv2a(NV2A_USER_DMA_PUT);
    while (rounds < 3000 && ms_now() < until) {
        const int order = rounds % 3;
        put = put >= 0x00F00000u ? 0x00001000u : put + 0x40;
        xbox_GuestActivityEnter();
        *nv2a(NV2A_USER_DMA_PUT) = put;
        uint64_t took;
        if (order == 0) {
            took = get_takes(put, 10000);  // spins in translated code until the GPU has it
            xbox_GuestActivityLeave();
        } else {
            xbox_GuestActivityLeave();  // waits in the kernel at once
            if (order == 2) {
                xbox_GuestActivityEnter();
                xbox_GuestActivityLeave();
            }
            took = get_takes(put, 10000);
        }
        worst = std::max(worst, took);
        slow += took >= 5000;
        ++rounds;
        if (rounds % 5 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300));  // lets the thread fall asleep
    }
    stop.store(1);
    other.join();
    xbox_GuestActivityEnter();
    clear_segments();
    EXPECT_EQ(0, slow) << "worst " << worst << " ms in " << rounds << " rounds";
    EXPECT_GE(rounds, 100);
}
