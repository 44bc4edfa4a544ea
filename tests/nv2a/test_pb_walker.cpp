// The push-buffer walker on the real guest address space: segment and DMA
// modes against each other and against an independent reading of the words
// (pb_expected_triples), jumps, calls, garbage, resynchronisation, the
// inventory report and the bad-target lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nv2a/xbox_devices.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_pb_scan.h"
#include "support/pb_builder.h"
#include "support/pb_guest.h"
#include "support/xbe_tool.h"

namespace {

// Segment calls take guest virtual addresses, whereas DMA_PUT, DMA_GET and jump or call targets
// are offsets. Adding VA turns a builder's offset into a segment address.
const uint32_t VA = XBOX_CONTIG_VA;

// A null argument removes its variable, so no setting leaks in from an earlier test. The reset
// comes last, once the environment is final, and it also clears totals and any unfinished run.
void set_switches(const char *exec, const char *scan, const char *walk, const char *datarun, const char *split)
{
    const struct {
        const char *name, *value;
    } vars[] = {{"RECOMP_PB_EXEC", exec},
                {"RECOMP_PB_SCAN", scan},
                {"RECOMP_PB_WALK", walk},
                {"RECOMP_PB_DATARUN", datarun},
                {"RECOMP_PB_SPLIT_LOG", split}};
    for (const auto &v : vars) {
        if (v.value)
            setenv(v.name, v.value, 1);
        else
            unsetenv(v.name);
    }
    nv2a_pb_scan_reset();
}

// A frame's worth of mixed methods, without jumps or calls.
pb_builder sample_frame(uint32_t base)
{
    pb_builder b;
    b.base = base;
    pb_surface(b, 0x100000, 0x200000, 640, 480, 0x128, 2560, 2560);
    pb_clear(b, 0xF3, 0xFF204060, 0xFFFFFF00);
    pb_method(b, 3, 0x0000, {0x97});          // another subchannel
    // A header without data yields no triple, and the word after it must be read as a new header.
    pb_word(b, pb_header(0, 0x100, 0));       // count 0
    pb_vertex_array(b, 0, 0x300000, 2, 3, 16);
    pb_begin(b, 5);
    pb_index16(b, {0, 1, 2, 2, 1, 3, 7});
    pb_draw_arrays(b, 10, 300);
    pb_inline_array(b, {1, 2, 3, 4, 5, 6});
    pb_end(b);
    pb_vertex_program(b, 0, std::vector<uint32_t>(40, 0xABCD), 0);
    // All three values go to method 0xB00, because a non-incrementing run keeps its method
    // address.
    pb_method_noninc(b, 0, 0xB00, {9, 8, 7});
    pb_return(b); // outside a call: ignored
    pb_combiner_stage(b, 0, 1, 2, 3, 4);
    pb_texture_stage(b, 1, {0x400000, 0x60129, 0x10101, 0x40000000, 0x1000000, 0x1012000, 0x00400040, 0, 0});
    pb_semaphore_release(b, 0x1230, 77);
    pb_report(b, 0x5000);
    pb_flip(b);
    return b;
}

// One guest serves the whole suite, since the tests only need its memory and registers. Walker
// state, switches and recorded triples are renewed before each test, and most tests use their own
// buffer offsets.
class PbWalker : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, pb_guest_start(true, &log)) << log;
    }
    // Clears all five switches as well, so suites that run later in the same process start with
    // none of them set.
    static void TearDownTestSuite()
    {
        pb_sink_restore();
        pb_guest_stop();
        set_switches(nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    // The default is execution in segment mode. Tests for DMA mode call set_switches again, which
    // resets the walker a second time.
    void SetUp() override
    {
        set_switches("1", nullptr, nullptr, nullptr, nullptr);
        pb_sink_record({});
        *pb_guest_reg(NV2A_USER_DMA_GET) = 0;
    }

    // DMA mode from offset start to put, the walker's position set by a resync.
    uint32_t dma_walk(uint32_t start, uint32_t put)
    {
        *pb_guest_reg(NV2A_USER_DMA_GET) = start;
        // After a reset, a first scan would merely latch put and walk nothing. The resync supplies
        // a starting position, so the scan below already walks from start to put.
        nv2a_pb_resync(start);
        return nv2a_pb_scan(put);
    }
};

// Runs the same words through a sink that refuses bulk runs and one that accepts them. The triples
// must not depend on which path delivered them.
TEST_F(PbWalker, OneSegmentGivesTheTriplesOfTheWords)
{
    for (bool runs : {false, true}) {
        SCOPED_TRACE(runs ? "bulk runs accepted" : "word by word");
        pb_sink_options o;
        o.accept_runs = runs;
        o.reg_run_take = 3;
        pb_sink_record(o);
        nv2a_pb_scan_reset();
        const pb_builder b = sample_frame(0x10000);
        pb_guest_write(b);
        EXPECT_EQ(0u, nv2a_pb_scan_segment(VA + b.base, VA + pb_here(b)));
        EXPECT_EQ(pb_expected_triples(b.words), pb_sink_triples());
        // The lower bound proves that the bulk path was really taken. The 40 vertex program words
        // would not pass it by themselves, so other runs must be delivered in bulk too.
        if (runs)
            EXPECT_GT(pb_sink_run_words(), 60u);
        else
            EXPECT_EQ(0u, pb_sink_run_words());
        const nv2a_pb_totals t = nv2a_pb_scan_totals();
        // The total counts headers and control words as well as data, so it equals the buffer's
        // full length.
        EXPECT_EQ(b.words.size(), t.words);
        EXPECT_EQ(1u, t.segments);
    }
}

// A segment may end between a header and its data or in the middle of a run, and the walker must
// then keep the method, subchannel and remaining count for the next call. Trying each cut position
// covers all these states for this frame.
TEST_F(PbWalker, CutAtEveryWordGivesTheSameTriples)
{
    const pb_builder b = sample_frame(0x20000);
    pb_guest_write(b);
    const std::vector<pb_triple> want = pb_expected_triples(b.words);
    for (bool runs : {false, true}) {
        pb_sink_options o;
        o.accept_runs = runs;
        o.reg_run_take = 1;
        // Both ends are included: cut 0 makes the first segment empty, and a cut at the full size
        // makes the second one empty.
        for (size_t cut = 0; cut <= b.words.size(); ++cut) {
            pb_sink_record(o);
            // Without this reset, state and totals from the previous cut would carry into the next
            // pair of calls.
            nv2a_pb_scan_reset();
            const uint32_t mid = VA + b.base + 4 * (uint32_t)cut;
            nv2a_pb_scan_segment(VA + b.base, mid);
            nv2a_pb_scan_segment(mid, VA + pb_here(b));
            ASSERT_EQ(want, pb_sink_triples()) << "cut at word " << cut << (runs ? " with runs" : "");
        }
    }
}

// A half-finished run may continue only if the next segment starts exactly where the last one
// ended. Otherwise unrelated words would be taken as its data.
TEST_F(PbWalker, SplitRunIsDroppedWhenTheNextSegmentStartsElsewhere)
{
    pb_builder b;
    b.base = 0x30000;
    // The value 4 matters, because the second segment starts on it and reads it as a header. As
    // such it has count 0, so it adds no triple, and the walk reaches the real header for 0x1D20.
    pb_method(b, 0, 0x1D00, {1, 2, 3, 4});
    pb_method(b, 0x1D20, {5});
    pb_guest_write(b);
    set_switches("1", nullptr, nullptr, nullptr, "1");
    stderr_capture_begin();
    nv2a_pb_scan_segment(VA + b.base, VA + b.base + 12); // header and two words
    // The next stretch starts one word later: the two left-over words are dropped.
    nv2a_pb_scan_segment(VA + b.base + 16, VA + pb_here(b));
    const std::string log = stderr_capture_end();
    const std::vector<pb_triple> want = {{0, 0x1D00, 1}, {0, 0x1D04, 2}, {0, 0x1D20, 5}};
    EXPECT_EQ(want, pb_sink_triples());
    // The first segment held two data words of four, hence 2 available and 2 remaining. The next
    // method is 0x1D00 + 2 * 4 = 0x1D08.
    EXPECT_NE(std::string::npos, log.find("[PB split] method=1D00 subch=0 available=2 remaining=2 next=00001D08\n"))
        << log;
}

// Segment mode enters a call and comes back at its return, but does not follow a jump. The words
// behind the jump show that the walk really ends there, although the segment's end lies further
// on.
TEST_F(PbWalker, SegmentStopsAtAJumpAndSkipsNestedCalls)
{
    pb_builder callee;
    callee.base = 0x41000;
    pb_method(callee, 0x1D00, {0xC1});
    pb_call(callee, 0x42000); // a call inside a call is skipped
    pb_method(callee, 0x1D04, {0xC2});
    pb_return(callee);
    pb_guest_write(callee);
    pb_builder b;
    b.base = 0x40000;
    pb_method(b, 0x1D10, {0xA1});
    pb_call(b, callee.base);
    pb_method(b, 0x1D14, {0xA2});
    pb_jump(b, 0x43000);
    pb_method(b, 0x1D18, {0xA3}); // after the jump: never executed in segment mode
    pb_guest_write(b);
    // The result 1 reports the stop at the jump. Segments walked to their end return 0 in the
    // other tests.
    EXPECT_EQ(1u, nv2a_pb_scan_segment(VA + b.base, VA + pb_here(b)));
    const std::vector<pb_triple> want = {{0, 0x1D10, 0xA1}, {0, 0x1D00, 0xC1}, {0, 0x1D04, 0xC2}, {0, 0x1D14, 0xA2}};
    EXPECT_EQ(want, pb_sink_triples());
    // Only the outer call is counted. The skipped one leaves the return position alone, so the
    // callee's return still leads back to the method with 0xA2.
    EXPECT_EQ(1u, nv2a_pb_scan_totals().calls);
    EXPECT_EQ(0, nv2a_pb_scan_in_call());
}

// Segment mode runs first under the switches from SetUp, and its triples become the reference for
// the DMA walk over the same memory.
TEST_F(PbWalker, SegmentAndDmaModesAgreeWithoutJumps)
{
    const pb_builder b = sample_frame(0x50000);
    pb_guest_write(b);
    nv2a_pb_scan_segment(VA + b.base, VA + pb_here(b));
    const std::vector<pb_triple> seg = pb_sink_triples();
    set_switches("1", nullptr, "dma", nullptr, nullptr);
    EXPECT_EQ(1, nv2a_pb_dma_walk());
    pb_sink_record({});
    // With no jumps or calls each word is consumed once, so the scan's result equals the buffer's
    // word count and GET finishes at put.
    EXPECT_EQ(b.words.size(), dma_walk(b.base, pb_here(b)));
    EXPECT_EQ(seg, pb_sink_triples());
    EXPECT_EQ(pb_here(b), *pb_guest_reg(NV2A_USER_DMA_GET));
}

// Uses nv2a_pb_scan directly, because dma_walk would set a position with its resync and hide the
// first-scan behaviour.
TEST_F(PbWalker, DmaFirstScanOnlyLatchesPut)
{
    const pb_builder b = sample_frame(0x60000);
    pb_guest_write(b);
    set_switches("1", nullptr, "dma", nullptr, nullptr);
    *pb_guest_reg(NV2A_USER_DMA_GET) = 0;
    // This put becomes the starting position. The return value is 1 even though no method was
    // executed.
    EXPECT_EQ(1u, nv2a_pb_scan(b.base));
    EXPECT_TRUE(pb_sink_triples().empty());
    // The next scan walks from the latched position.
    EXPECT_EQ(b.words.size(), nv2a_pb_scan(pb_here(b)));
    EXPECT_EQ(pb_expected_triples(b.words), pb_sink_triples());
}

// The path is 0x70000, jump to 0x71000, call to 0x72000, return to the word after the call, then
// an old-style jump to 0x73000. Each buffer writes its own values, so the order of the triples
// shows the path taken.
TEST_F(PbWalker, DmaFollowsJumpsCallAndReturn)
{
    set_switches("1", nullptr, "dma", nullptr, nullptr);
    pb_builder sub;
    sub.base = 0x72000;
    pb_method(sub, 0x1D00, {0x51, 0x52});
    pb_return(sub);
    pb_guest_write(sub);
    pb_builder far;
    far.base = 0x71000;
    pb_method(far, 0x1D40, {0x71});
    pb_call(far, sub.base);
    pb_method(far, 0x1D44, {0x72});
    pb_jump_old(far, 0x73000);
    pb_guest_write(far);
    pb_builder tail;
    tail.base = 0x73000;
    pb_method(tail, 0x1D48, {0x73});
    pb_guest_write(tail);
    pb_builder b;
    b.base = 0x70000;
    pb_method(b, 0x1D30, {0x70});
    pb_jump(b, far.base);
    pb_guest_write(b);
    // Put lies in the last buffer, so the walk can end only by following the control words, not by
    // reading straight on from b.
    dma_walk(b.base, pb_here(tail));
    const std::vector<pb_triple> want = {{0, 0x1D30, 0x70}, {0, 0x1D40, 0x71}, {0, 0x1D00, 0x51},
                                         {0, 0x1D04, 0x52}, {0, 0x1D44, 0x72}, {0, 0x1D48, 0x73}};
    EXPECT_EQ(want, pb_sink_triples());
    EXPECT_EQ(pb_here(tail), *pb_guest_reg(NV2A_USER_DMA_GET));
    EXPECT_EQ(0, nv2a_pb_scan_in_call());
    const nv2a_pb_totals t = nv2a_pb_scan_totals();
    // Both jump encodings count as jumps, and the call has its own total.
    EXPECT_EQ(2u, t.jumps);
    EXPECT_EQ(1u, t.calls);
}

// The first put leaves three of five data words unread. The second scan has to go on with value 3
// at method 0x1D08, and then read the following header in its proper place.
TEST_F(PbWalker, DmaRunCutByPutContinuesAtTheNextScan)
{
    set_switches("1", nullptr, "dma", nullptr, nullptr);
    pb_builder b;
    b.base = 0x78000;
    pb_method(b, 0x1D00, {1, 2, 3, 4, 5});
    pb_method_noninc(b, 2, 0x1810, {6, 7});
    pb_guest_write(b);
    dma_walk(b.base, b.base + 12);
    EXPECT_EQ(2u, pb_sink_triples().size());
    // Called without a resync, so the walker goes on from its own position with the run still
    // open.
    nv2a_pb_scan(pb_here(b));
    EXPECT_EQ(pb_expected_triples(b.words), pb_sink_triples());
}

// Pins the limit from both sides: 64 unrecognised words are stepped over and the method behind
// them runs, while the 65th ends the scan.
TEST_F(PbWalker, SixtyFiveGarbageWordsInARowAbandonTheScan)
{
    const struct {
        uint32_t garbage;
        bool walked;
    } cases[] = {{64, true}, {65, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.garbage);
        set_switches("1", nullptr, "dma", nullptr, nullptr);
        pb_sink_record({});
        pb_builder b;
        b.base = 0x80000;
        pb_method(b, 0x1D00, {0x11});
        for (uint32_t i = 0; i < c.garbage; ++i)
            pb_word(b, 0x00010003u); // unrecognised
        pb_method(b, 0x1D04, {0x22});
        pb_guest_write(b);
        dma_walk(b.base, pb_here(b));
        std::vector<pb_triple> want = {{0, 0x1D00, 0x11}};
        if (c.walked)
            want.push_back({0, 0x1D04, 0x22});
        EXPECT_EQ(want, pb_sink_triples());
        // GET moves to put in both cases, so an abandoned stretch is not walked again.
        EXPECT_EQ(pb_here(b), *pb_guest_reg(NV2A_USER_DMA_GET));
        // The word that reaches the limit is counted too, giving 65 and not 64.
        EXPECT_EQ(c.garbage, nv2a_pb_scan_totals().unknown);
    }
}

// Differs from segment mode, which steps over a call inside a call. Here the rest of the callee
// and the caller's remaining method, 0x32 and 0x33, are both given up.
TEST_F(PbWalker, NestedCallAbandonsTheDmaScan)
{
    set_switches("1", nullptr, "dma", nullptr, nullptr);
    pb_builder inner;
    inner.base = 0x91000;
    pb_method(inner, 0x1D00, {0x31});
    pb_call(inner, 0x92000);
    pb_method(inner, 0x1D04, {0x32});
    pb_return(inner);
    pb_guest_write(inner);
    pb_builder b;
    b.base = 0x90000;
    pb_call(b, inner.base);
    pb_method(b, 0x1D08, {0x33});
    pb_guest_write(b);
    dma_walk(b.base, pb_here(b));
    const std::vector<pb_triple> want = {{0, 0x1D00, 0x31}};
    EXPECT_EQ(want, pb_sink_triples());
    // Giving up must also clear the call state, or a later scan would still be inside the
    // abandoned callee.
    EXPECT_EQ(0, nv2a_pb_scan_in_call());
    EXPECT_EQ(pb_here(b), *pb_guest_reg(NV2A_USER_DMA_GET));
}

// Hands put to write_get_on_marker, which receives nothing but the triple. It must be set before
// the walk begins.
uint32_t s_end_put;
// Plays the title's part: it writes GET while the walk is under way, right after the marker method
// has been executed.
void write_get_on_marker(const pb_triple &t)
{
    if (t.method == 0x1DFC)
        *pb_guest_reg(NV2A_USER_DMA_GET) = s_end_put;
}

// The walker has to notice a GET written during its own scan. Once GET equals put, the stretch
// counts as consumed, so the method with value 2 is not executed although its words lie before
// put.
TEST_F(PbWalker, TitleWritingGetEqualToPutEndsTheScan)
{
    set_switches("1", nullptr, "dma", nullptr, nullptr);
    pb_builder b;
    b.base = 0xA0000;
    pb_method(b, 0x1DFC, {1});
    pb_method(b, 0x1D00, {2});
    pb_guest_write(b);
    s_end_put = pb_here(b);
    pb_sink_options o;
    o.after_method = write_get_on_marker;
    pb_sink_record(o);
    dma_walk(b.base, pb_here(b));
    const std::vector<pb_triple> want = {{0, 0x1DFC, 1}};
    EXPECT_EQ(want, pb_sink_triples());
    EXPECT_EQ(pb_here(b), *pb_guest_reg(NV2A_USER_DMA_GET));
}

// The last resync decides where the walk starts. Each method takes a header and one data word, so
// base + 8 is the second header and the first method is passed over.
TEST_F(PbWalker, ResyncRestartsTheWalkWhereTheTitleSaid)
{
    set_switches("1", nullptr, "dma", nullptr, nullptr);
    pb_builder b;
    b.base = 0xB0000;
    pb_method(b, 0x1D00, {1});
    pb_method(b, 0x1D04, {2});
    pb_guest_write(b);
    // The return value is the number of resyncs since the reset, 1 here and 2 for the next.
    EXPECT_EQ(1u, nv2a_pb_resync(b.base + 3)); // the low bits are dropped
    EXPECT_EQ(2u, nv2a_pb_resync(b.base + 8));
    *pb_guest_reg(NV2A_USER_DMA_GET) = b.base + 8;
    nv2a_pb_scan(pb_here(b));
    const std::vector<pb_triple> want = {{0, 0x1D04, 2}};
    EXPECT_EQ(want, pb_sink_triples());
}

// Choosing DMA mode does not by itself turn the walker on. Every entry point returns 0 and the
// sink receives nothing.
TEST_F(PbWalker, OffWhenNeitherExecNorScanIsSet)
{
    set_switches(nullptr, nullptr, "dma", nullptr, nullptr);
    const pb_builder b = sample_frame(0xC0000);
    pb_guest_write(b);
    EXPECT_EQ(0u, nv2a_pb_scan_segment(VA + b.base, VA + pb_here(b)));
    EXPECT_EQ(0u, nv2a_pb_scan(b.base));
    EXPECT_EQ(0u, nv2a_pb_resync(b.base));
    EXPECT_TRUE(pb_sink_triples().empty());
}

// Targets outside the window's first 64 MiB are bad targets, never read.
TEST_F(PbWalker, TargetsOutsideTheWindowAreBadTargets)
{
    // The window covers offsets below 0x04000000, so the first case uses the lowest offset that is
    // out of range. Segment mode has just a call case, because it stops at a jump without
    // following it.
    const struct {
        const char *name;
        bool dma;
        uint32_t word;
        const char *line;
    } cases[] = {
        {"dma new jump", true, pb_jump_word(0x04000000), "  [PB] bad target #1 0x04000000 from word 0x24000000 at 0x000D0004"},
        {"dma old jump", true, pb_jump_old_word(0x0FFFF000), "  [PB] bad target #1 0x0FFFF000 from word 0x0FFFF001 at 0x000D0004"},
        {"dma call", true, pb_call_word(0x7FFF0000), "  [PB] bad target #1 0x7FFF0000 from word 0x7FFF0002 at 0x000D0004"},
        {"segment call", false, pb_call_word(0x0FF00000), "  [PB] bad target #1 0x0FF00000 from word 0x0FF00002 at 0x000D0004"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_switches("1", nullptr, c.dma ? "dma" : nullptr, nullptr, nullptr);
        pb_sink_record({});
        pb_builder b;
        b.base = 0xD0000;
        // A header with count 0 gives the report an earlier header to name without adding a
        // triple. It also puts the bad word at 0xD0004.
        pb_word(b, pb_header(0, 0x1D00, 0));
        pb_word(b, c.word);
        pb_method(b, 0x1D04, {5});
        pb_guest_write(b);
        stderr_capture_begin();
        if (c.dma)
            dma_walk(b.base, pb_here(b));
        else
            nv2a_pb_scan_segment(VA + b.base, VA + pb_here(b));
        const std::string log = stderr_capture_end();
        EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        EXPECT_NE(std::string::npos, log.find("  [PB]   earlier header 0x00001D00 at 0x000D0000\n")) << log;
        // The switches are set again for each case, so every report starts at #1 and the total is
        // 1.
        EXPECT_EQ(1u, nv2a_pb_scan_totals().bad_targets);
        // DMA mode gives up (the stretch is skipped); segment mode steps over the call.
        EXPECT_EQ(c.dma ? 0u : 1u, pb_sink_triples().size());
        if (c.dma) {
            EXPECT_EQ(pb_here(b), *pb_guest_reg(NV2A_USER_DMA_GET));
        }
    }
    // A stretch outside the window is never walked.
    set_switches("1", nullptr, nullptr, nullptr, nullptr);
    stderr_capture_begin();
    // The first range is an offset without VA and lies below the window. The second starts exactly
    // at its 64 MiB end. No reset comes between them, so their reports are numbered 1 and 2.
    EXPECT_EQ(0u, nv2a_pb_scan_segment(0x10000, 0x11000));
    EXPECT_EQ(0u, nv2a_pb_scan_segment(VA + 0x04000000, VA + 0x04001000));
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("  [PB] bad target #1 0x00010000")) << log;
    EXPECT_NE(std::string::npos, log.find("  [PB] bad target #2 0x84000000")) << log;
    // A stretch that runs past the first 64 MiB stops there.
    nv2a_pb_scan_reset();
    // The address is 8 bytes below the limit, which leaves room for exactly one header and one
    // data word. The segment asks for much more, but the word total stays at 2.
    pb_guest_write_words(0x03FFFFF8, {pb_header(0, 0x1D00, 1), 0x99});
    EXPECT_EQ(0u, nv2a_pb_scan_segment(VA + 0x03FFFFF8, VA + 0x04100000));
    EXPECT_EQ(2u, nv2a_pb_scan_totals().words);
}

// The 10 words are 4 for the clear and 2 for each of the three methods. The second use of 0x1D94
// raises its count to 2 and keeps its first place, leaving 5 distinct pairs.
TEST_F(PbWalker, InventoryReportListsPairsInOrderOfFirstSight)
{
    set_switches(nullptr, "1", nullptr, nullptr, nullptr);
    pb_builder b;
    b.base = 0xE0000;
    pb_clear(b, 0xF0, 1, 2);
    pb_method(b, 0x1D94, {0xF0});
    pb_method(b, 5, 0x0310, {1});
    pb_method(b, 0x1234, {1});
    pb_guest_write(b);
    nv2a_pb_scan_segment(VA + b.base, VA + pb_here(b));
    EXPECT_TRUE(pb_sink_triples().empty()) << "scan alone executes nothing";
    stderr_capture_begin();
    nv2a_pb_scan_report();
    const std::string log = stderr_capture_end();
    // The last row ends in spaces because method 0x1234 has no name to print. The exact comparison
    // covers that padding too.
    const std::string want =
        "[PB] 1 segments, 10 words, 0 jumps, 0 calls, 0 unrecognised -- 5 distinct (subchannel, method) pairs\n"
        "  [PB]   subch 0  method 0x1D8C  x1      SET_CLEAR_DEPTH\n"
        "  [PB]   subch 0  method 0x1D90  x1      SET_COLOR_CLEAR_VALUE\n"
        "  [PB]   subch 0  method 0x1D94  x2      CLEAR_SURFACE\n"
        "  [PB]   subch 5  method 0x0310  x1      SET_DITHER_ENABLE\n"
        "  [PB]   subch 0  method 0x1234  x1      \n";
    EXPECT_EQ(want, log);
}

// Every word makes a new pair, because each run increments from method 0 on its own subchannel.
// The first two runs give 4094 pairs, so the table fills after two words of the third, and 2048
// pairs are left out.
TEST_F(PbWalker, InventoryStopsAt4096Pairs)
{
    set_switches(nullptr, "1", nullptr, nullptr, nullptr);
    pb_builder b;
    b.base = 0x100000;
    for (uint32_t s = 0; s < 3; ++s)
        pb_method(b, s, 0, std::vector<uint32_t>(2047, 0));
    pb_method(b, 3, 0, std::vector<uint32_t>(3, 0)); // 6141 + 3 = 6144 pairs
    pb_guest_write(b);
    stderr_capture_begin();
    nv2a_pb_scan_segment(VA + b.base, VA + pb_here(b));
    nv2a_pb_scan_report();
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[PB] method table full at 4096 -- inventory is truncated\n")) << log.substr(0, 400);
    EXPECT_NE(std::string::npos, log.find("-- 4096 distinct (subchannel, method) pairs\n"));
    // Finding the same position from both ends proves a single message, even though many pairs
    // arrive after the table is full.
    EXPECT_EQ(log.find("method table full"), log.rfind("method table full")) << "said once";
}

} // namespace
