// The executor's built-in equivalence checks as oracles: a corpus of generated
// push buffers is walked word by word (RECOMP_PB_DATARUN=0, the reference) and
// again with the bulk runs, with the data-run replay check, with the dispatch
// tables checked against the range-check chain, with the chain alone and with
// register runs off. Every run must report 0 differences and leave the same
// decoded state, shadow, mirror-only flags and unhandled inventory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_pb_scan.h"
#include "support/pb_builder.h"
#include "support/pb_guest.h"

namespace {

// Added to a frame's base and byte offset to form the guest addresses that walk() hands to the
// scanner.
const uint32_t VA = XBOX_CONTIG_VA;
// Every frame is built for this one base, so writing the next seed's frame replaces the one before
// it.
const uint32_t PB_BASE = 0x01000000u;

struct corpus_frame {
    pb_builder b;
    std::vector<uint32_t> cuts; // segment ends (word counts), ascending, the last is the size
};

// Both ends are included: pick(r, 0, 15) is r() % 16, which gives 0 to 15. The range must not span
// all 32 bits, because hi - lo + 1 would wrap to 0 and the modulo would divide by zero.
uint32_t pick(std::mt19937 &r, uint32_t lo, uint32_t hi) { return lo + r() % (hi - lo + 1); }

// Puts one to four parts between a single begin and end, so index words, draw ranges, inline words
// and immediate vertices can mix within one primitive.
void random_primitive(std::mt19937 &r, pb_builder &b)
{
    pb_begin(b, pick(r, 1, 10));
    const uint32_t parts = pick(r, 1, 4);
    for (uint32_t p = 0; p < parts; ++p) {
        switch (r() % 7) {
        case 0: { // 16-bit indices, now and then enough to overflow the list
            std::vector<uint16_t> idx(r() % 8 == 0 ? pick(r, 60000, 70000) : pick(r, 1, 900));
            for (auto &i : idx)
                i = (uint16_t)r();
            pb_index16(b, idx);
            break;
        }
        case 1: {
            std::vector<uint32_t> idx(pick(r, 1, 3000));
            // Twenty bits are kept, so these indices go up to 0xFFFFF, past what the 16-bit form
            // can carry.
            for (auto &i : idx)
                i = r() & 0xFFFFF;
            pb_index32(b, idx);
            break;
        }
        case 2:
            pb_draw_arrays(b, r() & 0xFFFF, pick(r, 1, 2000));
            break;
        case 3: {
            // One draw in ten is 60000 words or more; the rest stay at 3000 or below.
            std::vector<uint32_t> w(r() % 10 == 0 ? pick(r, 60000, 70000) : pick(r, 1, 3000));
            for (auto &x : w)
                x = r();
            pb_inline_array(b, w);
            break;
        }
        case 4: // immediate vertices of every form
            for (uint32_t v = pick(r, 1, 40); v; --v) {
                pb_immediate_xyzw(b, (float)(r() % 640), (float)(r() % 480), 0.5f, 1.0f);
                // The four random attribute writes here cover neighbouring ranges that do not
                // overlap: 0x1880 to 0x18FF, 0x1900 to 0x193F, 0x1940 to 0x197F and 0x1980 to
                // 0x19FF. A wider pick() would spill one form into the next.
                pb_method(b, 0x1940 + 4 * pick(r, 0, 15), {(uint32_t)r()});
                pb_method(b, 0x1880 + 8 * pick(r, 0, 15), {(uint32_t)r(), (uint32_t)r()});
                pb_method(b, 0x1980 + 8 * pick(r, 0, 15), {(uint32_t)r(), (uint32_t)r()});
                pb_method(b, 0x1900 + 4 * pick(r, 0, 15), {(uint32_t)r()});
                pb_method(b, 0x1500, {pb_u(1), pb_u(2), pb_u(3)});
            }
            break;
        case 5: { // single index words, increasing headers over the index methods
            // The method address advances with each word, so six words land on 0x1800, 0x1804 and
            // so on to 0x1814, crossing from one index method to the next under a single header.
            std::vector<uint32_t> w(pick(r, 1, 6));
            for (auto &x : w)
                x = r();
            pb_method(b, 0, 0x1800, w);
            break;
        }
        default: { // data words on the index methods, non-increasing, mixed with state
            std::vector<uint32_t> w(pick(r, 2, 300));
            for (auto &x : w)
                x = r();
            const uint32_t methods[] = {0x1800, 0x1808, 0x1818, 0x1810};
            pb_method_noninc(b, 0, methods[r() % 4], w);
            // This write falls before the end of the primitive, so a later part resumes its data
            // after a state change.
            pb_method(b, 0x304, {(uint32_t)r() & 1});
            break;
        }
        }
    }
    pb_end(b);
}

// Builds a whole frame from its seed alone, so a failing seed can be rerun by itself in the same
// build. Each of the 20 to 60 groups picks one of twelve cases; primitives hold two of them and so
// come up about one time in six.
corpus_frame random_frame(uint32_t seed)
{
    std::mt19937 r(seed);
    corpus_frame f;
    f.b.base = PB_BASE;
    pb_builder &b = f.b;
    const uint32_t groups = pick(r, 20, 60);
    for (uint32_t g = 0; g < groups; ++g) {
        switch (r() % 12) {
        case 0: { // an increasing run anywhere, past 0x1FFC too
            // Eleven bits shifted left by two give a word-aligned method from 0 to 0x1FFC. A run
            // starting at 0x1FF0 reaches 0x2000 with its fifth word.
            const uint32_t method = (r() & 0x7FF) << 2;
            std::vector<uint32_t> w(pick(r, 1, 40));
            for (auto &x : w)
                x = r();
            pb_method(b, 0, method, w);
            break;
        }
        case 1: { // a non-increasing run of any method
            std::vector<uint32_t> w(pick(r, 1, 200));
            for (auto &x : w)
                x = r();
            pb_method_noninc(b, 0, (r() & 0x7FF) << 2, w);
            break;
        }
        case 2:
        case 3:
            random_primitive(r, b);
            break;
        case 4: { // a state block mixing handled and shadow-only methods
            std::vector<uint32_t> w(pick(r, 8, 64));
            for (auto &x : w)
                x = r() & 0x1FF;
            pb_method(b, 0, 0x300 + 4 * pick(r, 0, 16), w);
            break;
        }
        case 5:
            pb_texture_stage(b, r() & 3,
                             {(uint32_t)r() & 0x3FFFFC0, (uint32_t)r(), (uint32_t)r(), (uint32_t)r(), (uint32_t)r(),
                              (uint32_t)r(), (uint32_t)r(), (uint32_t)r(), (uint32_t)r()});
            break;
        case 6:
            pb_combiner_stage(b, r() & 7, r(), r(), r(), r());
            pb_combiner_final(b, r(), r());
            pb_combiner_control(b, r(), r());
            break;
        case 7: { // transform program and constants, some runs crossing their bounds
            std::vector<uint32_t> w(pick(r, 4, 200));
            for (auto &x : w)
                x = r();
            pb_vertex_program(b, r() % 136, w, r() % 136);
            std::vector<float> c(pick(r, 4, 120));
            for (auto &x : c)
                x = (float)(r() % 1000) / 7.0f;
            pb_vertex_constants(b, r() % 192, c);
            // The vector is filled from one r() call, so all its words are equal, unlike the loops
            // above that draw a new value for each word.
            pb_method(b, 0, 0xB70, std::vector<uint32_t>(pick(r, 1, 12), r()));
            pb_method(b, 0, 0xBF0, std::vector<uint32_t>(pick(r, 1, 8), r()));
            // The run does not increase, so all its words go to the one method picked between
            // 0xB00 and 0xBFC.
            pb_method_noninc(b, 0, 0xB00 + 4 * pick(r, 0, 63), std::vector<uint32_t>(pick(r, 2, 50), r()));
            break;
        }
        case 8: // other subchannels
            pb_method(b, pick(r, 1, 7), (r() & 0x7FF) << 2, {(uint32_t)r(), (uint32_t)r()});
            break;
        case 9:
            // The masks keep both offsets 4 KiB aligned and below 64 MiB, while width and height
            // may be 0.
            pb_surface(b, r() & 0x3FFF000, r() & 0x3FFF000, pick(r, 0, 1280), pick(r, 0, 1024),
                       (uint32_t)r() & 0x0F0FFFFF, r() & 0xFFFF, r() & 0xFFFF);
            pb_clear_rect(b, r() & 0xFF, r() & 0xFFF, r() & 0xFF, r() & 0xFFF);
            break;
        case 10:
            for (uint32_t s = 0; s < 16; ++s)
                pb_vertex_array(b, s, r() & 0x3FFFFFC, r() & 7, r() & 7, r() & 0xFF);
            pb_method(b, 0, 0xA20, {(uint32_t)r(), (uint32_t)r(), (uint32_t)r(), (uint32_t)r()});
            pb_method(b, 0, 0x680, std::vector<uint32_t>(16, r()));
            break;
        default: // immediate data outside a primitive, flip and report words
            pb_method(b, 0x1A00 + 16 * pick(r, 0, 15), {pb_u(1), pb_u(2), pb_u(3), pb_u(4)});
            pb_flip(b);
            pb_semaphore_release(b, r() & 0xFFFC, r());
            break;
        }
    }
    // Segment ends: mostly whole, now and then cut inside a method's data.
    const uint32_t size = (uint32_t)b.words.size();
    // Two draws in three step by the full size and so end the frame at once. With 12000 words, a
    // cut of 3000 followed by a whole step gives 15000, which is clamped, so the cuts are 3000 and
    // 12000. Each step is at least 1, so no segment is empty.
    for (uint32_t at = 0; at < size;) {
        at += r() % 3 == 0 ? pick(r, 1, 5000) : size;
        f.cuts.push_back(at < size ? at : size);
    }
    return f;
}

// Holds copies, not pointers into the executor, so the reference result outlives the resets and
// walks that follow it.
struct snapshot {
    std::vector<uint8_t> state;
    std::vector<uint32_t> shadow;
    std::vector<int> mirror;
    std::vector<nv2a_unhandled_entry> unhandled;
    uint32_t unhandled_words;
};

snapshot take(void)
{
    snapshot s;
    // The state is taken as raw bytes, so a field added to nv2a_gpu_state is compared without any
    // change here.
    const uint8_t *g = (const uint8_t *)nv2a_pb_exec_state();
    s.state.assign(g, g + sizeof(nv2a_gpu_state));
    s.shadow.assign(nv2a_pb_exec_shadow(), nv2a_pb_exec_shadow() + 2048);
    // Shadow slots are indexed by word and this query takes a byte address, so slot 0x600 is
    // method 0x1800.
    for (uint32_t i = 0; i < 2048; ++i)
        s.mirror.push_back(nv2a_pb_exec_mirror_only(i * 4));
    uint32_t n = 0;
    const nv2a_unhandled_entry *e = nv2a_pb_exec_unhandled_sorted(&n);
    s.unhandled.assign(e, e + n);
    s.unhandled_words = nv2a_pb_exec_totals().unhandled_words;
    return s;
}

// Where two snapshots first differ, or "" when they are the same.
std::string first_difference(const snapshot &a, const snapshot &b)
{
    // The shadow is compared first because a mismatch there names the method, while the state
    // check can only give a byte offset into nv2a_gpu_state.
    for (size_t i = 0; i < a.shadow.size(); ++i)
        if (a.shadow[i] != b.shadow[i]) {
            char buf[96];
            snprintf(buf, sizeof buf, "shadow 0x%04zX: %08X vs %08X", i * 4, a.shadow[i], b.shadow[i]);
            return buf;
        }
    for (size_t i = 0; i < a.state.size(); ++i)
        if (a.state[i] != b.state[i])
            return "decoded state byte " + std::to_string(i);
    if (a.mirror != b.mirror)
        return "mirror-only flags";
    // The sizes are compared before memcmp, which reads a's length from both lists, and the size
    // test in the middle keeps empty vectors, whose data() may be null, out of memcmp.
    if (a.unhandled_words != b.unhandled_words || a.unhandled.size() != b.unhandled.size() ||
        (a.unhandled.size() && memcmp(a.unhandled.data(), b.unhandled.data(),
                                      a.unhandled.size() * sizeof(nv2a_unhandled_entry)) != 0))
        return "unhandled inventory";
    return "";
}

struct config {
    const char *name;
    const char *var; // the switch set for this run (null: defaults)
    const char *value;
};

// A switch used by any config must be listed here, or set_config() would leave it set for the runs
// that follow.
const char *const k_vars[] = {"RECOMP_PB_DATARUN", "RECOMP_PB_DATARUN_CHECK", "RECOMP_PB_DISPATCH_CHECK",
                              "RECOMP_PB_DISPATCH_OLD", "RECOMP_PB_REGRUN"};

// Clears the switches of the previous run, sets at most one, and only then resets scanner and
// executor, so the run starts from empty state with its environment already in place.
void set_config(const config &c)
{
    for (const char *v : k_vars)
        unsetenv(v);
    if (c.var)
        setenv(c.var, c.value, 1);
    setenv("RECOMP_PB_EXEC", "1", 1);
    nv2a_pb_scan_reset();
    nv2a_pb_exec_reset();
}

// Feeds the segments in order, each starting where the last ended, so cuts {3000, 12000} give
// words 0 to 2999 and then 3000 to 11999. The frame must already be in guest memory.
void walk(const corpus_frame &f)
{
    uint32_t from = 0;
    for (uint32_t to : f.cuts) {
        nv2a_pb_scan_segment(VA + f.b.base + 4 * from, VA + f.b.base + 4 * to);
        from = to;
    }
}

// The guest is started once for the whole suite, so tests share its memory and the executor; each
// one calls set_config() before it runs anything.
class PbExecEquiv : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, pb_guest_start(true, &log)) << log;
        nv2a_pb_scan_set_sink(nullptr);
    }
    static void TearDownTestSuite()
    {
        // Environment variables belong to the process, so they are removed here, before the
        // resets, to keep them from reaching later suites.
        for (const char *v : k_vars)
            unsetenv(v);
        unsetenv("RECOMP_PB_EXEC");
        nv2a_pb_scan_reset();
        nv2a_pb_exec_reset();
        pb_guest_stop();
    }
};

TEST_F(PbExecEquiv, CorpusGivesTheSameStateUnderEveryCheck)
{
    const config reference = {"word by word", "RECOMP_PB_DATARUN", "0"};
    const config configs[] = {
        {"bulk runs", nullptr, nullptr},
        {"data runs checked", "RECOMP_PB_DATARUN_CHECK", "1"},
        {"dispatch checked", "RECOMP_PB_DISPATCH_CHECK", "1"},
        {"range-check chain", "RECOMP_PB_DISPATCH_OLD", "1"},
        {"register runs off", "RECOMP_PB_REGRUN", "0"},
    };
    // These totals run over all seeds, and the minimums at the end depend on them: without those,
    // a check that never ran would pass with 0 differences.
    uint64_t data_checked = 0, dispatch_checked = 0, reg_words = 0, words = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const corpus_frame f = random_frame(seed);
        // Written once per seed; the reference walk and the five configurations all read this
        // copy.
        pb_guest_write(f.b);
        words += f.b.words.size();
        set_config(reference);
        walk(f);
        // Must be taken before the next set_config(), which resets the executor.
        const snapshot want = take();
        for (const config &c : configs) {
            SCOPED_TRACE(c.name);
            set_config(c);
            ::testing::internal::CaptureStderr();
            walk(f);
            const std::string err = ::testing::internal::GetCapturedStderr();
            const nv2a_exec_totals t = nv2a_pb_exec_totals();
            EXPECT_EQ(0u, t.data_runs_differing);
            EXPECT_EQ(0u, t.dispatch_differing);
            EXPECT_EQ(std::string::npos, err.find("differs")) << err;
            data_checked += t.data_runs_checked;
            dispatch_checked += t.dispatch_checked;
            // The null test comes first because the default configuration has no variable to pass
            // to strcmp.
            if (c.var && strcmp(c.var, "RECOMP_PB_REGRUN") == 0)
                EXPECT_EQ(0u, t.reg_run_words);
            else
                reg_words += t.reg_run_words;
            EXPECT_EQ("", first_difference(want, take()));
        }
    }
    // The corpus exercised what the checks compare.
    EXPECT_GT(data_checked, 100u);
    EXPECT_GT(dispatch_checked, 10000u);
    EXPECT_GT(reg_words, 1000u);
    EXPECT_GT(words, 100000u);
}

// Calls the executor directly, without guest memory or the scanner, so the number of runs is known
// exactly.
TEST_F(PbExecEquiv, CheckedDataRunsAreCountedAndReported)
{
    set_config({"checked", "RECOMP_PB_DATARUN_CHECK", "1"});
    std::vector<uint32_t> w(10, 0x00010002);
    nv2a_pb_exec_method(0, 0x17FC, 5);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(1, nv2a_pb_exec_data_run(0, 0x1800, w.data(), (uint32_t)w.size()));
    const nv2a_exec_totals t = nv2a_pb_exec_totals();
    EXPECT_EQ(3u, t.data_runs_checked);
    EXPECT_EQ(0u, t.data_runs_differing);
    // Each word carries two 16-bit indices, so 3 runs of 10 words give 60; a replay that kept its
    // own output as well would give 120.
    EXPECT_EQ(60u, nv2a_pb_exec_state()->index_count) << "the replay leaves one copy, not two";
    EXPECT_EQ(0x00010002u, nv2a_pb_exec_shadow()[0x1800 / 4]);
}

// Capture begins after set_config(), so the line has to come from the method calls. The whole text
// is compared, so a second announcement on the second call would fail, as would any output with
// the default tables.
TEST_F(PbExecEquiv, DispatchModesAnnounceThemselves)
{
    const struct {
        config c;
        const char *line;
    } rows[] = {
        {{"old", "RECOMP_PB_DISPATCH_OLD", "1"},
         "[PB] state-method dispatch: the range-check chain (RECOMP_PB_DISPATCH_OLD)\n"},
        {{"check", "RECOMP_PB_DISPATCH_CHECK", "1"}, "[PB] state-method dispatch: table, checked against the chain\n"},
        {{"tables", nullptr, nullptr}, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.c.name);
        set_config(r.c);
        ::testing::internal::CaptureStderr();
        nv2a_pb_exec_method(0, 0xAC0, 1);
        nv2a_pb_exec_method(0, 0xAC4, 2);
        EXPECT_EQ(r.line, ::testing::internal::GetCapturedStderr());
        // The value of the second write, to 0xAC4, must reach the same combiner word in all three
        // modes.
        EXPECT_EQ(2u, nv2a_pb_exec_state()->combiners.w[1]);
    }
}

} // namespace
