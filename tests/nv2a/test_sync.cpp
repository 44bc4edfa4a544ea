// Clears, flips, the semaphore release, reports and the kick-off, fed to the
// front end as the executor feeds them: decoded state set first, then the
// method word. The deferred ring is replaced by a fake that records each drain
// and each queued guest write, so the tests see what is written before and
// after a drain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/recomp.h"
#include "nv2a/xbox_devices.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_flip_hold.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_pb_scan.h"
#include "nv2a/nv2a_pb_sync.h"
#include "support/backend_recorder.h"
#include "support/guest_window.h"
#include "support/guest_world.h"
#include "support/program_run.h"
#include "support/isolated_run.h"
#include "support/kernel_call.h"
#include "support/xbe_tool.h"

namespace {

constexpr uint32_t SURF = 0x00400000;  // a guest RAM surface
constexpr uint32_t SEM = 0x00300000;
constexpr uint32_t REPORT = 0x00310000;

// ---- The fake ring --------------------------------------------------------------------------------

struct ring_event {
    // Otherwise the reason number that the front end gave for the drain.
    int reason;              // -1: a queued write
    // The report and semaphore words as they stood in guest memory at the moment of the event, so
    // a test can tell whether a write came before or after it.
    uint32_t report_words[4];
    uint32_t sem_word;
};
// Events in the order they happened, with drains and write requests in one list.
std::vector<ring_event> s_events;
bool s_ring_queues;  // write answers 1 (queued) or 0 (caller writes)
// Host pointer and value of each write the fake accepted. The fake does not carry them out, so the
// guest word keeps its old value.
std::vector<std::pair<uint32_t *, uint32_t>> s_queued;

uint32_t rd(uint32_t va) { return guest_window_rd32(va); }
void wr(uint32_t va, uint32_t v) { guest_window_wr32(va, v); }

// Copies the watched words at once. Reading them after the method has returned would show the
// final values and hide the order.
ring_event snapshot(int reason)
{
    ring_event e{reason, {rd(REPORT), rd(REPORT + 4), rd(REPORT + 8), rd(REPORT + 12)}, rd(SEM)};
    return e;
}

// The request is recorded before the answer is chosen, so a refused write leaves an event too. On
// 0 the caller must write the word itself.
int fake_write(uint32_t *word, uint32_t value)
{
    s_events.push_back(snapshot(-1));
    if (!s_ring_queues)
        return 0;
    s_queued.push_back({word, value});
    return 1;
}

// A drain is only noted down and applies nothing from s_queued.
void fake_sync(int reason) { s_events.push_back(snapshot(reason)); }

// Stands in for the depth clear and keeps the surface address and the converted depth value, so
// depth clears can be checked without a depth buffer.
std::vector<std::pair<uint32_t, float>> s_depth_fills;
void fake_depth_fill(uint32_t zeta, float depth) { s_depth_fills.push_back({zeta, depth}); }

// Each test gets a fresh 128 MiB guest window, a zeroed GPU state and the fake ring. No back end
// is registered, so clears are done on the CPU unless a test adds one.
class Sync : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(guest_window_open(128u << 20, true), nullptr);
        nv2a_pb_sync_reset();
        // The module is given a pointer, so the table is static and outlives this function.
        static const nv2a_sync_ring ring = {fake_write, fake_sync};
        nv2a_pb_sync_set_ring(&ring);
        nv2a_pb_sync_set_depth_fill(fake_depth_fill);
        s_events.clear();
        s_queued.clear();
        s_ring_queues = false;
        s_depth_fills.clear();
        // The tests set decoded fields by hand and rely on the rest being zero. The antialias
        // factors are the exception: they start at 1, one sample per pixel each way.
        memset(nv2a_pb_exec_state(), 0, sizeof(nv2a_gpu_state));
        nv2a_gpu_state *g = nv2a_pb_exec_state();
        g->aa_x = g->aa_y = 1.0f;
    }
    void TearDown() override
    {
        // The hooks are taken out before the window closes, so that no callback of this test is
        // left behind for the next one.
        nv2a_pb_sync_set_ring(nullptr);
        nv2a_pb_sync_set_depth_fill(nullptr);
        nv2a_pb_sync_set_backend(nullptr);
        nv2a_pb_sync_reset();
        guest_window_close();
    }
};

// The subchannel moves to the end and defaults to 0. An answer of 1 means handled and 0 leaves the
// method to someone else.
int m(uint32_t method, uint32_t data, uint32_t subchannel = 0) { return nv2a_pb_sync_method(subchannel, method, data); }

// ---- Clears ------------------------------------------------------------------------------------------

// The surface: w x h pixels of bpp bytes at SURF, pitch bytes apart; filled with a marker first.
void fill_marker(uint32_t bytes)
{
    // The extra 4096 bytes carry the marker beyond the surface, so a clear that runs too far can
    // be seen. An untouched pixel reads 0xA5A5A5A5 at 4 bytes and 0xA5A5 at 2.
    memset(g_xbox_mem_offset + SURF, 0xA5, bytes + 4096);
}

// Sets the surface fields that a clear reads. color_addr is left alone because the clear is
// expected to work it out.
void linear_surface(uint32_t format, uint32_t pitch, uint32_t cx, uint32_t cy, uint32_t cw, uint32_t ch)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    g->color_offset = SURF;
    g->color_pitch = pitch;
    g->surface_format = format;
    g->clip_x = cx;
    g->clip_y = cy;
    g->clip_w = cw;
    g->clip_h = ch;
}

uint32_t pixel(uint32_t off, uint32_t bpp)
{
    // Starts from zero so that a 2-byte pixel comes back with clean upper bits.
    uint32_t v = 0;
    memcpy(&v, g_xbox_mem_offset + SURF + off, bpp);
    return v;
}

TEST_F(Sync, LinearClearsOverTheClipAt16And32Bits)
{
    // In the third row 0x00FF8040 becomes 0xFC08: red 0xFF keeps 31 (0xF800), green 0x80 keeps 32
    // (0x0400) and blue 0x40 keeps 8. Format 0 names no pixel size, so 64 bytes over 16 pixels
    // gives 4.
    struct row {
        const char *name;
        uint32_t format, pitch, cx, cy, cw, ch, bpp;
        uint32_t colour, expect;
    } rows[] = {
        {"32 bpp whole", 0x05, 64, 0, 0, 16, 8, 4, 0x80FF4020, 0x80FF4020},
        {"32 bpp inner", 0x08, 64, 3, 2, 5, 4, 4, 0x11223344, 0x11223344},
        {"16 bpp whole", 0x03, 32, 0, 0, 16, 8, 2, 0x00FF8040, 0xFC08},
        {"16 bpp inner", 0x01, 48, 7, 1, 9, 5, 2, 0xFFFFFFFF, 0xFFFF},
        {"format 0: pitch / width", 0x00, 64, 0, 0, 16, 4, 4, 0x01020304, 0x01020304},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fill_marker(r.pitch * 16);
        linear_surface(r.format, r.pitch, r.cx, r.cy, r.cw, r.ch);
        nv2a_pb_exec_state()->color_clear = r.colour;
        ASSERT_EQ(1, m(0x1D94, 0xF0));
        int wrong = 0;
        // The check covers 12 rows and the full pitch, more than any clip in the table, so stray
        // writes beside or below the clip are found too.
        for (uint32_t y = 0; y < 12; ++y)
            for (uint32_t x = 0; x < r.pitch / r.bpp; ++x) {
                const bool inside = x >= r.cx && x < r.cx + r.cw && y >= r.cy && y < r.cy + r.ch;
                const uint32_t want = inside ? r.expect : (r.bpp == 4 ? 0xA5A5A5A5u : 0xA5A5u);
                // Each wrong pixel is counted, but just the first three are printed, which keeps a
                // failed clear from flooding the log.
                if (pixel(y * r.pitch + x * r.bpp, r.bpp) != want && ++wrong < 4)
                    ADD_FAILURE() << "(" << x << "," << y << ") " << std::hex << pixel(y * r.pitch + x * r.bpp, r.bpp);
            }
        EXPECT_EQ(0, wrong);
        EXPECT_EQ(SURF, nv2a_pb_exec_state()->color_addr);
    }
    // Nothing resets the counter between the rows, so the five clears add up.
    EXPECT_EQ(5u, nv2a_pb_sync_clears());
}

TEST_F(Sync, Rgb565AndDepthValues)
{
    EXPECT_EQ(0xF800, nv2a_clear_rgb565(0x00FF0000));
    EXPECT_EQ(0x07E0, nv2a_clear_rgb565(0x0000FF00));
    EXPECT_EQ(0x001F, nv2a_clear_rgb565(0x000000FF));
    // The low bits are cut off and not rounded: 7 >> 3 is 0 for red and blue, and 3 >> 2 is 0 for
    // green. Alpha has no effect.
    EXPECT_EQ(0x0000, nv2a_clear_rgb565(0xFF070307));
    // The second argument is the surface format, whose second hex digit is the zeta format. Any
    // digit other than 1 tried here, 2 and 0, takes the shift: 0x1234FF00 >> 8 is 0x1234FF.
    EXPECT_EQ(0xFFFFu, nv2a_clear_depth(0x1234FFFF, 0x10));       // zeta format 1: low 16 bits
    EXPECT_EQ((float)0x1234FF, nv2a_clear_depth(0x1234FF00, 0x20)); // else >> 8
    EXPECT_EQ((float)0x1234FF, nv2a_clear_depth(0x1234FF00, 0x05));
}

TEST_F(Sync, FlagsChooseColourOrDepthAndOddSizesWriteNothing)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    linear_surface(0x15, 64, 0, 0, 16, 4);  // zeta format 1
    g->color_clear = 0x12345678;
    g->zeta_offset = 0x00500000;
    // With zeta format 1 the low 16 bits count, so the depth handed on is 0x8000.
    g->zeta_clear = 0xABCD8000;
    fill_marker(256);
    // Bit 0 asks for depth alone. The colour pixels must keep the marker, and the 0xF0 clear below
    // must in turn add no depth fill.
    ASSERT_EQ(1, m(0x1D94, 0x01));
    EXPECT_EQ(0xA5A5A5A5u, pixel(0, 4));  // depth only
    ASSERT_EQ(1u, s_depth_fills.size());
    EXPECT_EQ(0x00500000u, s_depth_fills[0].first);
    EXPECT_EQ((float)0x8000, s_depth_fills[0].second);
    ASSERT_EQ(1, m(0x1D94, 0xF0));
    EXPECT_EQ(0x12345678u, pixel(0, 4));
    EXPECT_EQ(1u, s_depth_fills.size());  // colour only
    // One byte per pixel (format 9): counted, nothing written.
    fill_marker(256);
    linear_surface(0x09, 16, 0, 0, 16, 4);
    ASSERT_EQ(1, m(0x1D94, 0xF0));
    EXPECT_EQ(0xA5A5A5A5u, pixel(0, 4));
    // A zero pitch or height does nothing at all.
    linear_surface(0x05, 0, 0, 0, 16, 4);
    // Read after the one-byte clear, which is counted although it writes nothing. The zero-pitch
    // clear must leave the count as it is.
    const uint32_t before = nv2a_pb_sync_clears();
    ASSERT_EQ(1, m(0x1D94, 0xF0));
    EXPECT_EQ(before, nv2a_pb_sync_clears());
}

TEST_F(Sync, LinearColumnsStayInsideTheirRow)
{
    // A clip wider than the pitch holds: the last row must not run past the span.
    fill_marker(4096);
    linear_surface(0x05, 16, 0, 0, 8, 2);  // 4 pixels a row
    nv2a_pb_exec_state()->color_clear = 0x01010101;
    ASSERT_EQ(1, m(0x1D94, 0xF0));
    // Two rows of 16 bytes end at byte 32, so the word at 28 is the last pixel. Eight pixels from
    // the start of row 1 would have run on to byte 48.
    EXPECT_EQ(0x01010101u, pixel(28, 4));
    EXPECT_EQ(0xA5A5A5A5u, pixel(32, 4));
}

// Morton index of (x, y) on a square power-of-two surface: x bits on even places.
uint32_t morton(uint32_t x, uint32_t y)
{
    // Bit b of x goes to place 2b and bit b of y to 2b + 1. For (3, 1) x gives 1 + 4 and y gives
    // 2, so the index is 7.
    uint32_t r = 0;
    for (uint32_t b = 0; b < 16; ++b)
        r |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return r;
}

TEST_F(Sync, SwizzledClearsUseTheClearRectangleOnlyWhenBothWordsWereSeen)
{
    // The bounds are inclusive. The rectangle words hold the last coordinate in the high half and
    // the first in the low half, so 9 << 16 | 2 is x 2 to 9. The clip starts at (1, 3) with size
    // 12 x 11 and so covers x 1 to 12 and y 3 to 13.
    struct row {
        const char *name;
        uint32_t flags;  // clear-rectangle words seen
        uint32_t x0, x1, y0, y1;
    } rows[] = {
        {"both words: the rectangle", 3, 2, 9, 4, 6},
        {"horizontal only: the clip", 1, 1, 12, 3, 13},
        {"vertical only: the clip", 2, 1, 12, 3, 13},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        nv2a_gpu_state *g = nv2a_pb_exec_state();
        fill_marker(16 * 16 * 4);
        // The two top bytes of the format are base-2 logarithms, the height above the width: 4 and
        // 4 give 16 x 16.
        linear_surface(0x04040205, 0, 1, 3, 12, 11);  // swizzled 16 x 16, 32 bpp, pitch 0
        g->clear_rect_h = 9u << 16 | 2u;
        g->clear_rect_v = 6u << 16 | 4u;
        g->clear_rect_flags = r.flags;
        g->color_clear = 0xCAFEF00D;
        // The pitch plays no part in where swizzled pixels land, but the test above shows that a
        // linear clear with pitch 0 does nothing, so one is given.
        g->color_pitch = 64;
        ASSERT_EQ(1, m(0x1D94, 0xF0));
        int wrong = 0;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                const bool inside = x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1;
                // Compares two truths: a pixel holds the clear colour exactly when it lies inside.
                // One test thus catches both missed and surplus pixels.
                if ((pixel(morton(x, y) * 4, 4) == 0xCAFEF00Du) != inside && ++wrong < 4)
                    ADD_FAILURE() << "(" << x << "," << y << ")";
            }
        EXPECT_EQ(0, wrong);
        EXPECT_EQ(0xA5A5A5A5u, pixel(16 * 16 * 4, 4));  // nothing past the surface
    }
}

TEST_F(Sync, SwizzledClearIsBoundedByItsPowerOfTwoSize)
{
    // 8 x 4 at 16 bpp, a clear rectangle far beyond it.
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    fill_marker(4096);
    // Height exponent 2 and width exponent 3 make 8 x 4, which is 32 pixels or 64 bytes. The
    // rectangle reaches x 500 and y 300, so without the bound the word at byte 64 would be
    // overwritten.
    linear_surface(0x02030203, 16, 0, 0, 8, 4);
    g->clear_rect_h = 500u << 16;
    g->clear_rect_v = 300u << 16;
    g->clear_rect_flags = 3;
    g->color_clear = 0x00FFFFFF;
    ASSERT_EQ(1, m(0x1D94, 0xF0));
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(0xFFFFu, pixel(2 * i, 2)) << i;
    EXPECT_EQ(0xA5A5u, pixel(64, 2));
}

TEST_F(Sync, ClearsAimedAtTheImageOrOutsideMemoryAreRefusedOnce)
{
    // The image bounds are globals shared with other tests. They are saved here and put back
    // before the log is checked.
    const uint32_t lo = g_xbox_image_lo, hi = g_xbox_image_hi;
    g_xbox_image_lo = 0x00010000;
    g_xbox_image_hi = 0x00030000;
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    g->color_clear = 0x77777777;
    // The first clear covers 64 * 4 bytes from 0xFFC0, so it ends at 0x100C0 and enters the image
    // at 0x10000. The third would fit if measured as pitch times height, but 1024 x 1024 x 4 is 4
    // MiB and passes the end at 0x08000000.
    struct row {
        uint32_t offset, format;
        uint32_t probe;  // a guest word the clear would have written
    } rows[] = {
        {0x0000FFC0, 0x05, 0x00010000},        // starts below the image and runs into it
        {0x10000000, 0x05, 0},                 // outside guest memory
        {0x07F00000, 0x0A0A0205, 0x07F01000},  // swizzled 1024 x 1024: its extent passes 128 MiB
    };
    stderr_capture_begin();
    for (const row &r : rows) {
        // A probe of 0 marks the row whose target has no guest word to look at.
        if (r.probe)
            wr(r.probe, 0xA5A5A5A5);
        linear_surface(r.format, 64, 0, 0, 16, 4);
        g->color_offset = r.offset;
        m(0x1D94, 0xF0);
        if (r.probe)
            EXPECT_EQ(0xA5A5A5A5u, rd(r.probe)) << std::hex << r.offset;
    }
    const std::string log = stderr_capture_end();
    g_xbox_image_lo = lo;
    g_xbox_image_hi = hi;
    const std::string want = "  [GPU] REFUSING to clear surface 0x0000FFC0..0x000100C0: that overlaps the loaded image "
                             "(0x00010000..0x00030000), a thread stack, or is outside guest memory.\n";
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_NE(log.find("  [GPU]   SET_SURFACE_COLOR_OFFSET is a DMA-object offset, not a guest VA, and this executor "
                       "treats it as one. Writing here would destroy the title's own code and globals.\n"),
              std::string::npos);
    // The first and the last hit are the same, so three refusals gave one message. None of them
    // counts as a clear.
    EXPECT_EQ(log.find("REFUSING"), log.rfind("REFUSING")) << "printed more than once";
    EXPECT_EQ(0u, nv2a_pb_sync_clears());
}

TEST_F(Sync, ABackEndClearGetsTheSurfaceAndNothingIsWrittenOnTheCpu)
{
    rec_policy p = rec_default_policy();
    nv2a_pb_sync_set_backend(rec_start(p));
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    fill_marker(256);
    linear_surface(0x05, 64, 0, 0, 16, 4);
    g->color_clear = 0x01020304;
    g->zeta_clear = 0x00FFFF00;
    // 0xF1 asks for colour and depth together, and the back end must get both in a single call.
    ASSERT_EQ(1, m(0x1D94, 0xF1));
    const std::vector<rec_call> calls = rec_calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(REC_CLEAR, calls[0].kind);
    EXPECT_EQ(0xF1u, calls[0].flags);
    EXPECT_EQ(0x01020304u, calls[0].color);
    // The back end receives the raw clear word and not the converted depth that the CPU path
    // passes to its depth fill.
    EXPECT_EQ(0x00FFFF00u, calls[0].depth_stencil);
    EXPECT_EQ(SURF, calls[0].surface.color_addr);
    EXPECT_EQ(4u, calls[0].surface.bytes_per_pixel);
    EXPECT_EQ(0xA5A5A5A5u, pixel(0, 4));
    EXPECT_TRUE(s_depth_fills.empty()) << "a back end that draws keeps its own depth";
}

// ---- Flips ----------------------------------------------------------------------------------------------

TEST_F(Sync, FlipIncrementWrapsAtTheModuloUnlessItIsZero)
{
    // The write index goes up by one and returns to 0 on reaching the modulo: 1 + 1 with modulo 2
    // is 0. Modulo 0 means no wrap, so 5 becomes 6, and 0xFFFFFFFF becomes 0 by plain 32-bit
    // overflow.
    struct row {
        uint32_t write, modulo, expect;
    } rows[] = {{0, 2, 1}, {1, 2, 0}, {2, 3, 0}, {5, 0, 6}, {0xFFFFFFFF, 0, 0}};
    for (const row &r : rows) {
        ASSERT_EQ(1, m(0x124, r.write));
        ASSERT_EQ(1, m(0x128, r.modulo));
        ASSERT_EQ(1, m(0x12C, 0));
        EXPECT_EQ(r.expect, nv2a_pb_exec_state()->flip_write) << r.write << " mod " << r.modulo;
    }
    // flip_count goes up with each increment, whereas nv2a_pb_sync_flips counts the stalls. They
    // are two separate counts.
    EXPECT_EQ(5u, nv2a_pb_exec_state()->flip_count);
    EXPECT_EQ(0u, nv2a_pb_sync_flips()) << "increments are not flips";
}

TEST_F(Sync, TheFlipCountCountsStalls)
{
    rec_policy p = rec_default_policy();
    nv2a_pb_sync_set_backend(rec_start(p));
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    g->draw_count = 3;
    // The write index is set to i before each stall, and the stall must copy it into flip_read.
    // The pending mark stays at 1 and does not add up over several flips.
    for (uint32_t i = 1; i <= 4; ++i) {
        ASSERT_EQ(1, m(0x124, i));
        ASSERT_EQ(1, m(0x130, 0));
        EXPECT_EQ(i, g->flip_read);
        EXPECT_EQ(1u, g->draw_latch.pending);
        EXPECT_EQ((uint64_t)i, nv2a_pb_sync_flips());
    }
    EXPECT_EQ(4u, rec_count(REC_FLIP));
}

TEST_F(Sync, NoOperationIsUnhandledWithoutPacing)
{
    // The answers of 0 below hold only without pacing, so a switch inherited from the environment
    // stops the test here with a clear message.
    ASSERT_EQ(0, nv2a_pb_exec_flip_pacing()) << "RECOMP_FLIP_PACING is set for this test program";
    EXPECT_EQ(0, m(0x100, 0x21));
    EXPECT_EQ(0, m(0x104, 0));
    EXPECT_EQ(0, m(0x130, 0, 1)) << "other subchannels are not the 3D class";
}

// Runs in a process of its own, so turning pacing on does not reach the other tests, which expect
// it off. Failures are gathered by ISOLATED_CHECK because the assertions of the parent do not
// apply here.
void pacing_child(void)
{
    // Set before the first call that asks for it, so that the module finds pacing on.
    setenv("RECOMP_FLIP_PACING", "1", 1);
    nv2a_flip_hold_reset();
    ISOLATED_CHECK(guest_window_open(128u << 20, true) != nullptr);
    ISOLATED_CHECK(nv2a_pb_exec_flip_pacing() == 1);
    // Data 0 is accepted but leaves no marker pending. 0x41 leaves one and gives a swap interval
    // of 2.
    ISOLATED_CHECK(m(0x100, 0) == 1);
    ISOLATED_CHECK(nv2a_flip_hold()->marker_pending == 0);
    ISOLATED_CHECK(m(0x100, 0x41) == 1);
    ISOLATED_CHECK(nv2a_flip_hold()->marker_pending == 1);
    ISOLATED_CHECK(nv2a_pb_exec_swap_interval() == 2);
    nv2a_pb_exec_walk_begin();
    ISOLATED_CHECK(m(0x130, 0) == 1);  // the first flip starts the reference
    ISOLATED_CHECK(nv2a_flip_hold()->started == 1);
    ISOLATED_CHECK(nv2a_pb_exec_flip_is_held() == 0);
    // The vertical blank never moves here: the next flip is not fresh, never held.
    ISOLATED_CHECK(m(0x100, 0x41) == 1);
    ISOLATED_CHECK(m(0x130, 0) == 1);
    ISOLATED_CHECK(nv2a_pb_exec_flip_is_held() == 0);
    ISOLATED_CHECK(nv2a_pb_sync_flips() == 2);
    stderr_capture_begin();
    nv2a_pb_exec_report();
    const std::string log = stderr_capture_end();
    // Both flips followed a marker with interval 2, which is why iv2 is 2 and the other intervals
    // are 0.
    ISOLATED_CHECK(log.find("[GPU] flip hold: holds 0 held_ms 0.0 hold_timeouts 0 clock_stops 0 iv0 0 iv1 0 iv2 2 iv3 "
                            "0 nonop 0 counters_owned 0\n") != std::string::npos);
    // The captured text is passed on to the child's real stderr, which the parent reads as r.err.
    fputs(log.c_str(), stderr);
}

TEST(SyncPacing, MarkersReachTheHoldAndTheReportShowsThem)
{
    const isolated_result r = isolated_run(pacing_child);
    EXPECT_EQ(0, r.failures) << r.err;
    EXPECT_NE(r.err.find("  [GPU] flip pacing on (RECOMP_FLIP_PACING=1)\n"), std::string::npos) << r.err;
}

// ---- Semaphore ------------------------------------------------------------------------------------------

int s_resolver_calls;
// An answer of 0 means that the target is not known yet.
uint32_t s_resolver_answer;
uint32_t resolver(void)
{
    ++s_resolver_calls;
    return s_resolver_answer;
}

TEST_F(Sync, ReleaseBeforeAnyTargetIsOnlyShadowedAndTheResolverIsAskedAgain)
{
    s_resolver_calls = 0;
    s_resolver_answer = 0;
    nv2a_pb_set_semaphore_resolver(resolver);
    wr(SEM, 0x55);
    // A release without a target is still handled. The value is dropped as far as guest memory
    // goes, and the word keeps 0x55.
    EXPECT_EQ(1, m(0x1D70, 7));
    EXPECT_EQ(1, m(0x1D70, 8));
    EXPECT_EQ(2, s_resolver_calls);
    EXPECT_EQ(0x55u, rd(SEM));
    EXPECT_EQ(0u, nv2a_pb_exec_release_decoded());
    // Not a guest word: still unknown.
    s_resolver_answer = SEM + 2;
    EXPECT_EQ(1, m(0x1D70, 9));
    EXPECT_EQ(0x55u, rd(SEM));
    s_resolver_answer = SEM;
    stderr_capture_begin();
    EXPECT_EQ(1, m(0x1D70, 10));
    EXPECT_EQ(1, m(0x1D70, 11));
    const std::string log = stderr_capture_end();
    // The releases of 7, 8, 9 and 10 each asked. By 11 the target was known and the resolver was
    // left alone.
    EXPECT_EQ(4, s_resolver_calls) << "asked until it answered, then kept";
    EXPECT_EQ(11u, rd(SEM));
    EXPECT_EQ(11u, nv2a_pb_exec_release_decoded());
    EXPECT_NE(log.find("[PB] semaphore target 0x00300000 (resolved at the first release)\n"), std::string::npos) << log;
}

TEST_F(Sync, ReleaseIsQueuedBehindTheRingOrWrittenWhenThereIsNone)
{
    nv2a_pb_set_semaphore_target(SEM);
    wr(SEM, 1);
    s_ring_queues = true;
    ASSERT_EQ(1, m(0x1D70, 2));
    EXPECT_EQ(1u, rd(SEM)) << "written by the ring, not before it";
    ASSERT_EQ(1u, s_queued.size());
    // The ring is handed a host pointer, already moved by g_xbox_mem_offset, and not the guest
    // address.
    EXPECT_EQ((uint32_t *)(g_xbox_mem_offset + SEM), s_queued[0].first);
    EXPECT_EQ(2u, s_queued[0].second);
    // Now the ring answers 0, and the release must write the word itself before it returns.
    s_ring_queues = false;
    ASSERT_EQ(1, m(0x1D70, 3));
    EXPECT_EQ(3u, rd(SEM));
    EXPECT_EQ(3u, nv2a_pb_exec_release_decoded());
}

TEST_F(Sync, SemaphoreTargetsMustBeAlignedRamOrContiguousWords)
{
    // The accepted ranges are guest RAM below 0x08000000 and the contiguous window from 0x80000000
    // to 0x87FFFFFF. The last word of each passes and the next one fails. Address 0 is aligned but
    // refused.
    struct row {
        uint32_t va;
        int ok;
    } rows[] = {{SEM, 1},        {SEM + 1, 0},       {SEM + 2, 0},    {0x80000000u + SEM, 1}, {0x7FFFFFC, 1},
                {0x8000000, 0},  {0x87FFFFFC, 1},    {0x88000000, 0}, {0xFD000000, 0},        {0x40000000, 0},
                {0xFFFFFFFC, 0}, {0, 0}};
    for (const row &r : rows) {
        EXPECT_EQ(r.ok, nv2a_guest_word_ok(r.va)) << std::hex << r.va;
        // Forgets the target of the previous row. Without that, a refused address would release to
        // the old one and the count of 0 expected here would fail.
        nv2a_pb_sync_reset();
        nv2a_pb_sync_set_ring(nullptr);
        stderr_capture_begin();
        nv2a_pb_set_semaphore_target(r.va);
        m(0x1D70, 0xBEEF);
        stderr_capture_end();
        EXPECT_EQ(r.ok ? 0xBEEFu : 0u, nv2a_pb_exec_release_decoded()) << std::hex << r.va;
    }
}

// ---- Reports ----------------------------------------------------------------------------------------------

TEST_F(Sync, ReportsAreWrittenOnlyAfterTheRingDrained)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    // A filler other than zero is needed because three of the four report words are written as 0
    // and would otherwise look untouched.
    for (uint32_t i = 0; i < 4; ++i)
        wr(REPORT + 4 * i, 0xEEEEEEEE);
    g->report_counter = 1234;
    ASSERT_EQ(1, m(0x17D0, REPORT));
    ASSERT_EQ(1u, s_events.size());
    // The drain is the only ring event, and the snapshot taken in it still shows the filler, so
    // the report was written afterwards.
    EXPECT_EQ(4, s_events[0].reason);
    EXPECT_EQ(0xEEEEEEEEu, s_events[0].report_words[0]) << "written before the drain";
    EXPECT_EQ(0xEEEEEEEEu, s_events[0].report_words[2]);
    // The first two words are the time stamp, low half first. It is the serial number times 1000,
    // so successive reports give 0, 1000 and 2000. The third word is the counter.
    EXPECT_EQ(0u, rd(REPORT));  // serial 0
    EXPECT_EQ(0u, rd(REPORT + 4));
    EXPECT_EQ(1234u, rd(REPORT + 8));
    EXPECT_EQ(0u, rd(REPORT + 12));
    ASSERT_EQ(1, m(0x17D0, REPORT | 0xFF000000u));  // only the low 24 bits address
    EXPECT_EQ(1000u, rd(REPORT));
    // A report clear drains (reason 3) and zeroes the counter.
    ASSERT_EQ(1, m(0x17C8, 0));
    EXPECT_EQ(3, s_events.back().reason);
    // Clearing the counter does not restart the serial, as the stamp of 2000 below shows.
    EXPECT_EQ(0u, g->report_counter);
    ASSERT_EQ(1, m(0x17D0, REPORT));
    EXPECT_EQ(2000u, rd(REPORT));
    EXPECT_EQ(0u, rd(REPORT + 8));
    ASSERT_EQ(1, m(0x17CC, 1));
    EXPECT_EQ(1u, g->pass_count_enable);
}

TEST_F(Sync, ReportTimestampsAre64Bits)
{
    // 5000000 * 1000 is 5000000000, more than 32 bits hold. The high word must be 1 and the low
    // word 0x2A05F200. A 32-bit product would lose the high part.
    nv2a_pb_exec_state()->report_serial = 5000000;
    ASSERT_EQ(1, m(0x17D0, REPORT));
    const uint64_t stamp = (uint64_t)rd(REPORT) | (uint64_t)rd(REPORT + 4) << 32;
    EXPECT_EQ(5000000000ull, stamp);
}

TEST_F(Sync, KickOffIsUnhandledOutsideTheDmaWalk)
{
    // The walk mode comes from the environment, so it is cleared and the scan module reset before
    // the kick-off is tried. An unhandled kick-off must not drain the ring either.
    unsetenv("RECOMP_PB_WALK");
    nv2a_pb_scan_reset();
    EXPECT_EQ(0, m(0x310, 1, 5));
    EXPECT_TRUE(s_events.empty());
}

// ---- The report ---------------------------------------------------------------------------------------------

TEST_F(Sync, ReportCountsFlipsAndFindsQuadPairs)
{
    // The two floats stand in neighbouring words, which is the pattern the search looks for.
    wr(0x00200000, 0x44200000);  // 640.0f
    wr(0x00200004, 0x43F00000);  // 480.0f
    setenv("RECOMP_FIND_QUAD", "1", 1);
    stderr_capture_begin();
    // The first report runs the search and sets the starting point for the flip rate. The second
    // then sees the two 0x12C increments since, and the third sees none.
    nv2a_pb_exec_report();
    m(0x12C, 0);
    m(0x12C, 0);
    nv2a_pb_exec_report();
    nv2a_pb_exec_report();
    const std::string log = stderr_capture_end();
    unsetenv("RECOMP_FIND_QUAD");
    EXPECT_NE(log.find("[GPU] searching guest RAM for 640.0f/480.0f pairs...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  [GPU]   0x00200000: 44200000 43F00000"), std::string::npos) << log;
    EXPECT_EQ(log.find("searching guest RAM"), log.rfind("searching guest RAM")) << "the quad search runs once";
    EXPECT_NE(log.find(" fps (2 flips)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" fps (0 flips)\n"), std::string::npos) << log;
}


// ---- Kick-off ------------------------------------------------------------------------------------------------

std::vector<std::string> s_order;
void order_flush(void) { s_order.push_back("flush"); }
void order_sync(int reason) { s_order.push_back("sync " + std::to_string(reason)); }
// Answers 0 so that a caller would write the word itself. It leaves no entry in s_order.
int order_write(uint32_t *, uint32_t) { return 0; }

TEST(SyncKickOff, FlushesDrainsThenWritesTheRegisterInDmaMode)
{
    // The mode is set before the scan module is reset and the guest world starts, so both come up
    // with the DMA walk on.
    setenv("RECOMP_PB_WALK", "dma", 1);
    nv2a_pb_scan_reset();
    std::string log;
    ASSERT_EQ(1, guest_world_start(&log)) << log;
    nv2a_pb_sync_reset();
    static const nv2a_sync_ring ring = {order_write, order_sync};
    nv2a_pb_sync_set_ring(&ring);
    // Static storage starts zeroed, so each callback other than on_flush is null. It also keeps
    // the table alive while the module holds its address.
    static nv2a_backend be = {};
    be.on_flush = order_flush;
    nv2a_pb_sync_set_backend(&be);
    volatile uint32_t *reg = xbox_Nv2aRegPtr(0x400B10);
    ASSERT_NE(reg, nullptr);
    *reg = 0;
    // Emptied after the setup so that events from registering the hooks do not count.
    s_order.clear();
    EXPECT_EQ(1, nv2a_pb_sync_method(5, 0x310, 0x12345678));
    EXPECT_EQ(0x12345678u, *reg) << "no fence word is known: the value unchanged";
    // The back end has to hand over its batched work before the ring is drained. The drain for a
    // kick-off has reason 2.
    const std::vector<std::string> want = {"flush", "sync 2"};
    EXPECT_EQ(want, s_order);
    EXPECT_EQ(0, nv2a_pb_sync_method(0, 0x310, 1)) << "only subchannel 5 kicks off";
    // The hooks go before the guest world stops. The switch is then cleared and the scan module
    // reset, so later tests start without the DMA walk.
    nv2a_pb_sync_set_backend(nullptr);
    nv2a_pb_sync_set_ring(nullptr);
    guest_world_stop();
    unsetenv("RECOMP_PB_WALK");
    nv2a_pb_scan_reset();
}

// ---- Frame trace ---------------------------------------------------------------------------------------------

TEST_F(Sync, FrameTraceFollowsItsTriggerFile)
{
    const std::string dir = temp_dir_make("ftrace");
    ASSERT_FALSE(dir.empty());
    const std::string trigger = dir + "/trace";
    setenv("RECOMP_FRAME_TRACE", trigger.c_str(), 1);
    // Reset after setenv so that the trigger path is read again. The ring hook is then removed
    // because this test does not look at drains.
    nv2a_pb_sync_reset();
    nv2a_pb_sync_set_ring(nullptr);
    linear_surface(0x05, 64, 0, 0, 16, 4);
    stderr_capture_begin();
    m(0x12C, 0);  // no file: idle
    m(0x1D94, 0xF0);
    FILE *f = fopen(trigger.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    m(0x12C, 0);  // recording
    m(0x120, 3);
    m(0x124, 4);
    m(0x210, 0x00400000);
    m(0x1D94, 0xF0);
    m(0x130, 0);
    // Closes the frame. The file still exists, but a recorded frame does not start a new one until
    // a later 0x12C has found the file gone.
    m(0x12C, 0);  // recorded
    m(0x1D94, 0xF0);
    m(0x12C, 0);  // the file is still there: stays recorded
    unlink(trigger.c_str());
    m(0x12C, 0);  // gone: idle again
    f = fopen(trigger.c_str(), "w");
    fclose(f);
    // This is the sixth increment of the test, and the recording began at the second. Those are
    // the flip numbers in the expected text.
    m(0x12C, 0);  // and a new frame begins
    const std::string log = stderr_capture_end();
    unsetenv("RECOMP_FRAME_TRACE");
    unlink(trigger.c_str());
    temp_dir_remove(dir);
    std::string trace;
    // Keeps the trace lines alone and drops other messages in the log. The traced lines end in a
    // newline, which the step to end + 1 relies on.
    for (size_t at = 0, end; (at = log.find("[FTRACE]", at)) != std::string::npos; at = end + 1) {
        end = log.find('\n', at);
        trace += log.substr(at, end - at + 1);
    }
    // Three clears were made, but just the one between the two increments that frame the recording
    // appears.
    EXPECT_EQ("[FTRACE] frame begins (flip 2)\n"
              "[FTRACE] P_READ 3\n"
              "[FTRACE] P_WRITE 4\n"
              "[FTRACE] color offset -> 00400000\n"
              "[FTRACE] clear F0 surf 00400000 16x4 colour 00000000\n"
              "[FTRACE] FLIP_STALL presenting 00400000 (color now 00400000)\n"
              "[FTRACE] end of frame\n"
              "[FTRACE] frame begins (flip 6)\n",
              trace);
}

} // namespace
