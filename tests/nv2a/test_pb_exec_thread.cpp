// The "nv2a exec" thread follows DMA_PUT: it hands each new stretch to the
// walker (segment mode, put masked to whole words) and moves DMA_GET.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nv2a/xbox_devices.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_pb_scan.h"
#include "support/guest_world.h"
#include "support/pb_builder.h"
#include "support/pb_guest.h"

namespace {

// Polls f about once a millisecond and returns at the first success, so a passing wait is short
// and a failing one lasts at least five seconds. The last call after the loop covers a change made
// during the final sleep. The tests need it because DMA_GET is moved by another thread.
bool eventually(const std::function<bool()> &f)
{
    for (int i = 0; i < 5000; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// The put values are written one at a time, and the test waits for GET after each, so the thread
// meets separate stretches instead of one merged range.
TEST(PbExecThread, WalksEachNewStretchAndMovesGet)
{
    setenv("RECOMP_PB_EXEC", "1", 1);
    unsetenv("RECOMP_PB_WALK");
    nv2a_pb_scan_reset();
    pb_sink_record({});
    std::string log;
    ASSERT_EQ(1, pb_guest_start(false, &log)) << log;
    volatile uint32_t *put = pb_guest_reg(NV2A_USER_DMA_PUT);
    volatile uint32_t *get = pb_guest_reg(NV2A_USER_DMA_GET);
    pb_builder b;
    b.base = 0x200000;
    pb_clear(b, 0xF3, 0x11223344, 0);
    pb_guest_write(b);
    *put = b.base;
    // GET reaching b.base shows that the starting position was taken. The clear's words lie beyond
    // this put, so they are walked with the first stretch of the loop.
    EXPECT_TRUE(eventually([&] { return *get == b.base; }));
    std::vector<uint32_t> all = b.words;
    // Three stretches, the last put not a whole word.
    for (int i = 0; i < 3; ++i) {
        pb_builder more;
        // Stretches follow each other without a gap. The clear takes 4 words, so the first begins
        // at 0x200010 and, with a header and two data words, ends at 0x20001C.
        more.base = b.base + 4 * (uint32_t)all.size();
        pb_method(more, 0x1D00 + 4 * i, {(uint32_t)i, (uint32_t)i + 100});
        pb_guest_write(more);
        all.insert(all.end(), more.words.begin(), more.words.end());
        const uint32_t end = more.base + 4 * (uint32_t)more.words.size();
        *put = i == 2 ? end + 2 : end;
        // The low two bits are masked off because the last put is end + 2 and GET may carry them.
        ASSERT_TRUE(eventually([&] { return (*get & ~3u) == end; })) << i;
    }
    // Wait for the recorded triples first, then compare again, because the second check prints
    // both lists when they differ.
    EXPECT_TRUE(eventually([&] { return pb_sink_triples() == pb_expected_triples(all); }));
    EXPECT_EQ(pb_expected_triples(all), pb_sink_triples());
    pb_guest_stop();
    pb_sink_restore();
    unsetenv("RECOMP_PB_EXEC");
    nv2a_pb_scan_reset();
}

// Guards s_segments, which fake_segment fills from the walking thread and the test body reads.
std::mutex s_seg_lock;
std::vector<std::pair<uint32_t, uint32_t>> s_segments;
uint32_t fake_segment(uint32_t from, uint32_t to)
{
    std::lock_guard<std::mutex> g(s_seg_lock);
    s_segments.push_back({from, to});
    return 0;
}

// Replaces the walker with a recorder, so the test sees the exact bounds passed to it. GET must
// echo put unchanged, while the bounds are masked and moved into the window.
TEST(PbExecThread, StretchesAreWholeWordsInTheContiguousWindow)
{
    xbox_nv2a_services svc = {};
    svc.pb_scan_segment = fake_segment;
    xbox_Nv2aSetServices(&svc);
    std::string log;
    ASSERT_EQ(1, guest_world_start(&log)) << log;
    volatile uint32_t *put = pb_guest_reg(NV2A_USER_DMA_PUT);
    volatile uint32_t *get = pb_guest_reg(NV2A_USER_DMA_GET);
    *put = 0x10000;
    ASSERT_TRUE(eventually([&] { return *get == 0x10000; }));
    *put = 0x10103; // not a whole word
    ASSERT_TRUE(eventually([&] { return *get == 0x10103; }));
    *put = 0xF0010200; // high bits beyond the offset
    ASSERT_TRUE(eventually([&] { return *get == 0xF0010200; }));
    guest_world_stop();
    xbox_Nv2aSetServices(nullptr);
    std::lock_guard<std::mutex> g(s_seg_lock);
    // The thread may have latched put 0 before the first write.
    ASSERT_GE(s_segments.size(), 2u);
    // Counting from the end makes a possible extra first segment harmless.
    const size_t n = s_segments.size();
    // Put 0x10103 becomes 0x10100 and 0xF0010200 becomes 0x10200, both then based at 0x80000000.
    // The second segment starts at the masked end of the first, so no word is lost or walked
    // twice.
    EXPECT_EQ(0x80010000u, s_segments[n - 2].first);
    EXPECT_EQ(0x80010100u, s_segments[n - 2].second);
    EXPECT_EQ(0x80010100u, s_segments[n - 1].first);
    EXPECT_EQ(0x80010200u, s_segments[n - 1].second);
}

} // namespace
