// The front end's diagnostics on the real guest address space: the frame dumps
// at flips (read back with SDL's BMP loader), the statistics report and its
// surface dump, the raster self-test, the frame trace's method lines and
// per-draw lines, the profile line, the draw traces, and the surfaces a back
// end never gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_pb_sync.h"
#include "nv2a/nv2a_prof.h"
#include "nv2a/nv2a_raster.h"
#include "nv2a/nv2a_raw.h"
#include "nv2a/nv2a_texture.h"
#include "nv2a/nv2a_vsh.h"
#include "support/backend_recorder.h"
#include "support/pb_guest.h"
#include "support/program_run.h"
#include "support/raster_fixture.h"
#include "support/screen_image.h"
#include "support/xbe_tool.h"

namespace {

// The vertices, the surface and the texture start 2 MiB apart, so a 64 x 32 surface at 4 bytes a
// pixel (8192 bytes from SURF) cannot reach the others.
const uint32_t VERTS = XBOX_CONTIG_VA + 0x00200000u;
const uint32_t SURF = XBOX_CONTIG_VA + 0x00400000u;
const uint32_t TEX = XBOX_CONTIG_VA + 0x00600000u;

// The switches these tests set through the environment. SetUp and TearDown both clear this list,
// so a test that uses another switch must add it here, or the setting leaks into the tests after
// it.
const char *const k_switches[] = {
    "RECOMP_FB_DUMP",         "RECOMP_FB_DUMP_FLIPS",       "RECOMP_PEEK",      "RECOMP_TEX_STATE",
    "RECOMP_PB_UNHANDLED_ALL", "RECOMP_RASTER_TEST",        "RECOMP_FRAME_TRACE", "RECOMP_FRAME_TRACE_METHODS",
    "RECOMP_PROF",            "RECOMP_PB_EXEC_VERBOSE",     "RECOMP_FOG_TRACE", "RECOMP_FFP_TRACE",
    "RECOMP_VSH_TRACE",       "RECOMP_GPU_XF",              "RECOMP_PEEK_CHAIN",
};

// A reference to the executor's live state. Tests write decoded fields straight into it and skip
// the method words that would normally set them.
nv2a_gpu_state &gpu(void) { return *nv2a_pb_exec_state(); }

// va is a guest address and g_xbox_mem_offset turns it into a host pointer. Four bytes are copied
// per float with no range check, so the caller picks a mapped range.
void put_floats(uint32_t va, const std::vector<float> &f) { memcpy(g_xbox_mem_offset + va, f.data(), f.size() * 4); }

// Feeds the sync module directly on subchannel 0, past the executor. The tests take an answer of 1
// to mean that the method was handled.
int sync(uint32_t method, uint32_t data) { return nv2a_pb_sync_method(0, method, data); }

// Every line of log that contains needle, in order.
std::vector<std::string> lines_with(const std::string &log, const std::string &needle)
{
    std::vector<std::string> out;
    // After a hit the search goes on from the end of that line, so a line holding the needle twice
    // is returned once. With log "a\nbx x\n" and needle "x" the hit is at 3, begin is 2 and end is
    // 6, which gives "bx x".
    for (size_t at = 0; (at = log.find(needle, at)) != std::string::npos;) {
        const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const size_t end = log.find('\n', at);
        // On a last line without a newline end is npos. The length is then far too large and
        // substr cuts it at the end of the log.
        out.push_back(log.substr(begin, end - begin));
        at = end == std::string::npos ? log.size() : end;
    }
    return out;
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The guest address space is started once for the whole suite because the tests share it. What
// differs per test is the switches, the module counters, the back end and the temporary directory,
// and those are renewed around each test.
class Report : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, pb_guest_start(true, &log)) << log;
    }
    static void TearDownTestSuite()
    {
        // The back end and the executor state are dropped while the guest memory still exists, and
        // the memory goes last.
        nv2a_backend_register(nullptr);
        nv2a_pb_exec_reset();
        pb_guest_stop();
    }
    void SetUp() override
    {
        // The switches go before reset_all, so that whatever the modules read again after the
        // reset is the unset value.
        for (const char *s : k_switches)
            unsetenv(s);
        nv2a_backend_register(nullptr);
        reset_all();
        dir = temp_dir_make("report");
        // An empty name means that no directory was made. Going on would build paths such as "/r"
        // in the root directory.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        for (const char *s : k_switches)
            unsetenv(s);
        nv2a_backend_register(nullptr);
        reset_all();
        temp_dir_remove(dir);
    }
    // Every module's counters and switches, read again at their next use.
    static void reset_all(void)
    {
        nv2a_pb_exec_reset();
        nv2a_pb_sync_reset();
        nv2a_draw_reset();
        nv2a_xf_reset();
        raw_reset();
        raster_stats_reset();
        nv2a_texture_reset();
        nv2a_prof_reset();
        backend_left_out_reset();
        // The default surface is set after the resets so that they cannot undo it: 64 x 32 pixels,
        // 4 bytes each, 256 bytes a row. Tests that need another surface set it after calling
        // reset_all.
        raster_fixture_surface(SURF, 64, 32, 64 * 4, 4, 0);
        // Without this an attribute array set by an earlier test would still be fetched by the
        // next draw.
        for (auto &a : gpu().arrays)
            a = {0, 0, 0, 0};
        // Constants 0 to 3 become the rows of the identity matrix: r = 1 gives (0, 1, 0, 0). The
        // transform traces below expect positions to come out unchanged.
        for (uint32_t r = 0; r < 4; ++r) {
            const nv2a_vec4 v{(float)(r == 0), (float)(r == 1), (float)(r == 2), (float)(r == 3)};
            nv2a_vsh_set_constant(r, &v);
        }
    }
    // A screen-space triangle list of count vertices spread over the surface.
    static void triangle(uint32_t count = 3)
    {
        std::vector<float> f;
        for (uint32_t i = 0; i < count; ++i) {
            // The corners repeat every three vertices, so a count of 6 would draw the same
            // triangle twice. The points (4,2), (60,6) and (10,30) lie inside the default 64 x 32
            // surface, and their values return in the expected trace lines.
            const float x[3] = {4.0f, 60.0f, 10.0f}, y[3] = {2.0f, 6.0f, 30.0f};
            f.insert(f.end(), {x[i % 3], y[i % 3], 0.5f, 1.0f});
        }
        put_floats(VERTS, f);
        // Attribute 0 is four floats per vertex, hence a stride of 16 bytes. The traces print this
        // entry as type 2 size 4 stride 16.
        gpu().arrays[0] = {VERTS, 2, 4, 16};
        gpu().primitive = 5;
        // The index list is filled by hand in place of index methods, and nv2a_draw_end then draws
        // it as if the batch had just been closed.
        for (uint32_t i = 0; i < count; ++i)
            gpu().index_list[i] = i;
        gpu().index_count = count;
        nv2a_draw_end();
        // The batch is emptied again so that a later method or draw does not find these indices
        // still open.
        gpu().index_count = 0;
        gpu().primitive = 0;
    }
    std::string dir;
};

// ---- Frame dumps ------------------------------------------------------------------------------------

// Each flip dumps the frame it presents, numbered from 0 in flip order, and
// nothing else writes into that numbering (the report does not dump).
TEST_F(Report, FlipDumpsHoldEveryFrameExactly)
{
    // The BMP shows the colour without alpha, so 0x80ABCDEF reads back as 0xABCDEF. The 16-bit
    // fields are shifted up with zeros below: 0xF81F has red 31 and blue 31, and 31 << 3 is 0xF8,
    // while in 0x07E0 green 63 << 2 is 0xFC.
    struct format_case {
        const char *name;
        uint32_t bpp;
        uint32_t pixel[2];  // the word written at (5, 3) in frames 0 and 1
        uint32_t rgb[2];    // what the BMP shows there
    } const cases[] = {
        {"32 bits", 4, {0xFF123456u, 0x80ABCDEFu}, {0x123456u, 0xABCDEFu}},
        {"R5G6B5", 2, {0xF81Fu, 0x07E0u}, {0xF800F8u, 0x00FC00u}},
    };
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Restarts the dump numbering at 0 for the second format and makes the prefix be read
        // again. The prefixes end in "a" and "b", so the files of the first case cannot satisfy
        // the second.
        reset_all();
        const std::string prefix = dir + "/" + (c.bpp == 4 ? "a" : "b");
        setenv("RECOMP_FB_DUMP", prefix.c_str(), 1);
        setenv("RECOMP_FB_DUMP_FLIPS", "1", 1);
        raster_fixture_surface(SURF, 16, 8, 16 * c.bpp, c.bpp, 0);
        stderr_capture_begin();
        for (int frame = 0; frame < 2; ++frame) {
            // The surface is wiped before each frame, so a dump shows just the pixel of its own
            // frame.
            memset(g_xbox_mem_offset + SURF, 0, 16 * 8 * c.bpp);
            // Row 3, column 5: byte 3 * 64 + 5 * 4 = 212 at 32 bits, and 3 * 32 + 5 * 2 = 106 at
            // 16 bits.
            memcpy(g_xbox_mem_offset + SURF + 3 * 16 * c.bpp + 5 * c.bpp, &c.pixel[frame], c.bpp);
            ASSERT_EQ(1, sync(0x12C, 0));
            ASSERT_EQ(1, sync(0x130, 0));
            // A report between the two flips would take number 1 if it dumped here, and frame 1
            // would then be found under the wrong name.
            nv2a_pb_exec_report();
        }
        const std::string log = stderr_capture_end();
        for (int frame = 0; frame < 2; ++frame) {
            char name[64];
            snprintf(name, sizeof name, "%05d.bmp", frame);
            screen_image img;
            std::string why;
            ASSERT_EQ(1, screen_image_load_bmp(prefix + name, &img, &why)) << why << log;
            ASSERT_EQ(16, img.w);
            ASSERT_EQ(8, img.h);
            EXPECT_EQ(c.rgb[frame], img.at(5, 3)) << "frame " << frame;
            // The left and lower neighbours must stay black, which catches a wrong pitch, pixel
            // size or row order in the dump.
            EXPECT_EQ(0u, img.at(4, 3));
            EXPECT_EQ(0u, img.at(5, 4));
        }
        EXPECT_FALSE(file_exists(prefix + "00002.bmp")) << "the reports wrote no dump of their own";
    }
}

TEST_F(Report, FlipDumpsFollowTheTriggerFileAndNeedAPrefix)
{
    const std::string trigger = dir + "/dump-now", prefix = dir + "/f";
    // A value other than "1" is used as the path of a trigger file, and flips are dumped while
    // that file exists.
    setenv("RECOMP_FB_DUMP_FLIPS", trigger.c_str(), 1);
    stderr_capture_begin();
    sync(0x130, 0);  // no prefix, no trigger: nothing
    FILE *f = fopen(trigger.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    sync(0x130, 0);  // trigger but no prefix: one line, no file
    sync(0x130, 0);
    setenv("RECOMP_FB_DUMP", prefix.c_str(), 1);
    raster_stats_reset();  // the switches are read again
    sync(0x130, 0);        // dumped as 00000
    unlink(trigger.c_str());
    sync(0x130, 0);        // the trigger is gone: nothing
    const std::string log = stderr_capture_end();
    // Two flips found the trigger without a prefix, yet the message is expected once.
    EXPECT_EQ(1u, lines_with(log, "RECOMP_FB_DUMP_FLIPS is set but RECOMP_FB_DUMP").size()) << log;
    // The flips that dumped nothing used up no number, so the first real dump is 00000.
    EXPECT_TRUE(file_exists(prefix + "00000.bmp")) << log;
    EXPECT_FALSE(file_exists(prefix + "00001.bmp")) << log;
}

// ---- The report ---------------------------------------------------------------------------------------

TEST_F(Report, PrintsEveryLineInOrderWithTheSurfaceDump)
{
    const std::string prefix = dir + "/r";
    setenv("RECOMP_FB_DUMP", prefix.c_str(), 1);
    setenv("RECOMP_TEX_STATE", "1", 1);
    // The peek reads the first word, 0x40200000, which is 2.5 as a float. The chain starts at
    // 0x200004, follows the pointer there to 0x200008 and ends on 0xCAFEBABE.
    const uint32_t peek_at = 0x00200000u, words[3] = {0x40200000u, 0x00200008u, 0xCAFEBABEu};
    memcpy(g_xbox_mem_offset + peek_at, words, sizeof words);
    setenv("RECOMP_PEEK", "0x200000", 1);
    setenv("RECOMP_PEEK_CHAIN", "0x200004,0", 1);
    raster_stats_reset();
    // Eleven methods without a handler, the first one three times.
    std::vector<uint32_t> unhandled;
    // Handlers are not known in advance, so each method is sent once and then asked about. Eleven
    // are gathered because the plain report lists ten, and the first is sent twice more below so
    // that its count of 3 puts it on top.
    for (uint32_t m = 0x400; m < 0x1000 && unhandled.size() < 11; m += 4) {
        nv2a_pb_exec_method(0, m, 0x3F800000u);
        if (nv2a_pb_exec_mirror_only(m))
            unhandled.push_back(m);
    }
    ASSERT_EQ(11u, unhandled.size());
    nv2a_pb_exec_method(0, unhandled[0], 0x40000000u);
    nv2a_pb_exec_method(0, unhandled[0], 0x40400000u);
    nv2a_pb_exec_method(0, 0x1B00, TEX);        // stage 0 address
    nv2a_pb_exec_method(0, 0x1B04, 0x00220629); // swizzled A8R8G8B8, 4 x 4
    // The sweep also sent data to methods that do have handlers, so the surface is set again
    // before drawing.
    raster_fixture_surface(SURF, 64, 32, 64 * 4, 4, 0);
    triangle();  // screen space (it dumps the surface as 00000)
    gpu().blend_enable = 1, gpu().blend_src = 0x302, gpu().blend_dst = 0x303;
    // This flag moves the next draw from the screen-space road to the fixed-function one, so the
    // report has a batch of each kind to count.
    gpu().composite_dirty = 1;
    triangle();  // fixed function on the CPU
    ASSERT_TRUE(file_exists(prefix + "00000.bmp"));
    // The second draw must not have dumped. Otherwise the 00001 looked for after the report would
    // prove nothing.
    ASSERT_FALSE(file_exists(prefix + "00001.bmp"));
    stderr_capture_begin();
    nv2a_pb_exec_report();
    std::string log = stderr_capture_end();
    // Two triangles of three indices give 2 draws and 6 indices. The expected range x 4.0..4.0
    // matches the first vertex of each draw and not the whole triangle, which reaches x = 60.
    const char *const order[] = {
        "  [PEEK] 0x00200000 = 40200000  (2.5)\n",
        "  [CHAIN] start 0x00200004\n",
        "  [CHAIN] step 0: deref +0x0 -> 0x00200008\n",
        "  [CHAIN] final value at 0x00200008 = 0xCAFEBABE\n",
        " fps (",
        "[GPU] surface 0x",
        "[GPU] draws 2 (2 with coordinates), 6 indices; x 4.0..4.0  y 2.0..2.0\n",
        "[GPU] brightest pixel written 0x",
        " pixels written; draw surface 0x",
        "[GPU] rasterised 2 triangles; 0 batches skipped as not screen-space, 0 triangles fully off-surface\n",
        "[GPU] vertex programs: 0 batches, 0 vertices; 0 triangles dropped behind the eye\n",
        "[GPU] fixed-function transform: 1 batches\n",
        "[GPU]   CPU-transformed triangles: 0 zero-area/NaN (no pixels; dropped), 0 to the back end; software "
        "rasteriser: 0 off-surface, 1 drawn; pixels ",
        "[GPU]   blend pairs (src/dst): 302/303\n",
        "[GPU]   program attribute formats (slot:type/size): v0:2/4\n",
        "[GPU] batches: 0 textured, 1 with no texcoords, 0 with texcoords but no usable stage\n",
        "  [TEXUSE] 0x80600000 4x1 fmt 0x06 swz: 1 batches\n",
        "  [TEX] 0x1B00 = 0x",
        "  [TEX] 0x1B04 = 0x00220629",
        "  [GPU]   0x",
    };
    size_t at = 0;
    for (const char *want : order) {
        // The search resumes at the start of the previous hit, so two expected pieces may share a
        // line, and lines not listed may stand between them. A piece that occurs only earlier
        // counts as missing.
        const size_t found = log.find(want, at);
        ASSERT_NE(std::string::npos, found) << "missing or out of order: " << want << "\n" << log;
        at = found;
    }
    char top[64];
    snprintf(top, sizeof top, "  [GPU]   0x%04X x3        last=0x40400000 (3.0000)", unhandled[0]);
    EXPECT_NE(std::string::npos, log.find(top)) << log;
    char surf_line[160];
    snprintf(surf_line, sizeof surf_line, "[GPU] surface 0x%08X pitch 256 clip 64x32+0+0 clears 0 | ", SURF);
    EXPECT_NE(std::string::npos, log.find(surf_line)) << log;
    EXPECT_EQ(10u, lines_with(log, "  [GPU]   0x").size()) << "the ten most frequent";
    screen_image img;
    std::string why;
    EXPECT_EQ(1, screen_image_load_bmp(prefix + "00001.bmp", &img, &why)) << "the report's dump: " << why;

    // No reset comes before this second report, so the switch has to be picked up by the report
    // itself. The limit of ten is then lifted and the eleventh method appears.
    setenv("RECOMP_PB_UNHANDLED_ALL", "1", 1);
    stderr_capture_begin();
    nv2a_pb_exec_report();
    log = stderr_capture_end();
    EXPECT_EQ(11u, lines_with(log, "  [GPU]   0x").size()) << log;
}

TEST_F(Report, RasterSelfTestDrawsItsTriangleIntoClearedSurfaces)
{
    setenv("RECOMP_RASTER_TEST", "1", 1);
    // Makes the sync module read the self-test switch that was just set.
    nv2a_pb_sync_reset();
    // The default surface has 32 rows, but the self-test triangle reaches down to y = 54, so 64
    // rows are needed.
    raster_fixture_surface(SURF, 64, 64, 64 * 4, 4, 0);
    gpu().color_clear = 0xFF000010u;
    stderr_capture_begin();
    ASSERT_EQ(1, sync(0x1D94, 0xF0));
    // The second clear would wipe the triangle if it were drawn just once, so the pixel check
    // below shows that it is drawn after each clear. The log line still appears once.
    ASSERT_EQ(1, sync(0x1D94, 0xF0));
    const std::string log = stderr_capture_end();
    const uint32_t *px = (const uint32_t *)(g_xbox_mem_offset + SURF);
    // At y = 40 the edges have run 30 of their 44 rows, so the triangle spans 32 - 15 to 32 + 15,
    // that is x 17 to 47, and x = 32 is well inside. The point (2, 2) lies above the top corner at
    // y = 10.
    EXPECT_EQ(0xFFFF00FFu, px[40 * 64 + 32]) << "inside the triangle";
    EXPECT_EQ(0xFF000010u, px[2 * 64 + 2]) << "outside it the clear colour";
    char want[128];
    snprintf(want, sizeof want, "  [GPU] raster self-test: triangle (32,10) (54,54) (10,54) into 0x%08X 32bpp\n", SURF);
    EXPECT_EQ(1u, lines_with(log, "raster self-test").size()) << log;
    EXPECT_NE(std::string::npos, log.find(want)) << log;
}

// ---- Frame trace and profile ---------------------------------------------------------------------------

TEST_F(Report, FrameTracePrintsMethodsAndDrawsAndHoldsTheBulkRuns)
{
    const std::string trigger = dir + "/trace";
    setenv("RECOMP_FRAME_TRACE", trigger.c_str(), 1);
    setenv("RECOMP_FRAME_TRACE_METHODS", "1", 1);
    reset_all();
    FILE *f = fopen(trigger.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    // Each word packs two 16-bit indices, the low half first: 0, 1 and then 2, 3.
    const uint32_t idx[2] = {0x00010000u, 0x00030002u};
    stderr_capture_begin();
    nv2a_pb_exec_method(0, 0x12C, 0);  // the frame begins
    nv2a_pb_exec_method(0, 0x304, 1);
    nv2a_pb_exec_method(0, 0x17FC, 5);
    // An answer of 0 means that the run was not taken and the caller must send the words one at a
    // time. The test does not send them, so this batch closes without indices.
    const int run_recording = nv2a_pb_exec_data_run(0, 0x1800, idx, 2);
    nv2a_pb_exec_method(0, 0x17FC, 0);
    triangle();
    nv2a_pb_exec_method(0, 0x12C, 0);  // the frame ends
    nv2a_pb_exec_method(0, 0x308, 1);
    nv2a_pb_exec_method(0, 0x17FC, 5);
    const int run_after = nv2a_pb_exec_data_run(0, 0x1800, idx, 2);
    nv2a_pb_exec_method(0, 0x17FC, 0);
    const std::string log = stderr_capture_end();
    unlink(trigger.c_str());
    EXPECT_EQ(0, run_recording) << "bulk runs go word by word while a trace records";
    EXPECT_EQ(1, run_after);
    EXPECT_NE(std::string::npos, log.find("[FTRACE]   m 0:0304 = 00000001\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("[FTRACE]   m 0:0308")) << "recorded frames print no methods\n" << log;
    EXPECT_EQ(std::string::npos, log.find("[FTRACE]   m 0:1800")) << "vertex data is not printed";
    char draw[200];
    // The text stops before the pixel count, which is left open. "blend 1" comes from the 0x304
    // write made inside the frame.
    snprintf(draw, sizeof draw,
             "[FTRACE] FIX prim 5 n 3 surf %08X 64x32+0+0 pitch 256 | tex off 00000000 0x0 fmt 00 | blend 1 0/0 eq 0 | "
             "z test 0 func 0 mask 0 | tris 1 px ",
             SURF);
    EXPECT_NE(std::string::npos, log.find(draw)) << log;
}

TEST_F(Report, ProfileLineEverySecondFromTheDrawPaths)
{
    setenv("RECOMP_PROF", "1", 1);
    nv2a_prof_reset();
    // With a recording back end in place the two triangles go through the timed back-end draw
    // path, which the expected "draw ... (2)" counts.
    nv2a_backend_register(rec_start(rec_default_policy()));
    stderr_capture_begin();
    sync(0x12C, 0);  // starts the second
    triangle();
    triangle();
    sync(0x130, 0);
    // Waits a little over a second, so that the next 0x12C finds the interval over and prints.
    usleep(1050 * 1000);
    sync(0x12C, 0);  // prints
    sync(0x12C, 0);  // within the next second: nothing
    const std::string log = stderr_capture_end();
    const std::vector<std::string> prof = lines_with(log, "[PROF] ");
    ASSERT_EQ(1u, prof.size()) << log;
    // Times vary from run to run and match any number. The counts in brackets are fixed: two draws
    // and nothing for the transform, raw and extent paths.
    EXPECT_TRUE(std::regex_search(prof[0], std::regex("^\\[PROF\\] [0-9.]+ s: batches [0-9]+ ms \\| FF xf [0-9]+ ms "
                                                      "\\(0\\) \\| VP xf [0-9]+ ms \\(0\\) \\| clip\\+expand [0-9]+ ms "
                                                      "\\| draw [0-9]+ ms \\(2\\) \\| raw [0-9]+ ms \\(0\\) \\| flip "
                                                      "[0-9]+ ms \\| VP extent [0-9.]+ ms \\(0\\) \\| metadata vertex")))
        << prof[0];
    EXPECT_EQ(0u, nv2a_prof_get()->count[NV2A_PROF_DRAW]) << "cleared after the line";
}

// ---- Draw traces ------------------------------------------------------------------------------------


TEST_F(Report, DrawTracesDescribeTheirBatches)
{
    // RECOMP_FFP_TRACE set to "1" gives the batch lines, and set to a path it gives the per-vertex
    // lines. The file is created first so that the second form finds it.
    const std::string ffp_file = dir + "/ffp";
    FILE *f = fopen(ffp_file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    // Each case turns on one trace and lists pieces of its output in no set order. The bytes 00 00
    // 80 40 are the first vertex's x, 4.0f or 0x40800000, in little-endian order.
    struct trace_case {
        const char *name, *var, *value;
        int road;  // 0 screen space, 1 fixed function on the CPU, 2 vertex program on the CPU
        bool fog;
        std::vector<std::string> want;
    } const cases[] = {
        {"verbose", "RECOMP_PB_EXEC_VERBOSE", "1", 0, false,
         {"  [GPU] prim 5, 3 indices, pos attr: off 0x80200000 type 2 size 4 stride 16\n",
          "  [GPU]   attr0  off 0x80200000 type 2 size 4 stride 16   ", "  [GPU]   indices: 0 1 2\n",
          "  [GPU]   v[1] = 60.000 6.000 0.500 1.000\n", "  [GPU]   bytes @0x80200000: 00 00 80 40"}},
        {"fog", "RECOMP_FOG_TRACE", "1", 1, true,
         {"[FOG] mode 2601 params 1 0 colour 00000000 | vertex fog 0 0 0 0 pos 4 2 0.5 1 -> factor 0\n"}},
        {"fixed-function batches", "RECOMP_FFP_TRACE", "1", 1, false,
         {"  [FFP] batch 0 prim 5 n 3 mode 0x0 clip 64x32+0+0 aa 1x1\n",
          "  [FFP]   v1 (60 6 0.5 1) -> (60 6 0.5, w 1)\n"}},
        {"fixed-function vertices", "RECOMP_FFP_TRACE", ffp_file.c_str(), 1, false,
         {"[FFP] skin 0 in 4 2 0.5 1 clip 4 2 0.5 1 c58 ",
          "[FFP]   comp         1         0         0         0 | mv "}},
        {"vertex programs", "RECOMP_VSH_TRACE", "1", 2, false,
         {"[VTRACE] prim 5 n 3 idx 0 1 2\n", "[VTRACE]   v0 off 80200000 type 2 size 4 stride 16 = 4 2 0.5 1\n",
          "[VTRACE]   c[59] ", "[VTRACE]   out2 pos 10 30 0.5 1\n"}},
    };
    for (const trace_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *s : k_switches)
            unsetenv(s);
        setenv(c.var, c.value, 1);
        // The reset comes after setenv so that the trace switch is read again, and before the
        // state below, which it would otherwise overwrite.
        reset_all();
        rec_policy p = rec_default_policy();
        // Without the raw slot the back end cannot take untransformed vertices, so roads 1 and 2
        // are transformed on the CPU, which is where these traces print.
        p.raw_slot = false;
        nv2a_backend_register(rec_start(p));
        gpu().composite_dirty = c.road != 0;
        gpu().xf_mode = c.road == 2 ? 2 : 0;
        // The program hands its input through, so vertex 2 leaves it as 10 30 0.5 1, just as it
        // was stored.
        if (c.road == 2)
            raster_fixture_passthrough_program();
        gpu().fog_enable = c.fog, gpu().fog_mode = 0x2601, gpu().fog_bias = 1.0f, gpu().fog_scale = 0.0f;
        stderr_capture_begin();
        triangle();
        const std::string log = stderr_capture_end();
        // Tracing must not swallow or repeat the batch: the back end still gets it once.
        EXPECT_EQ(1u, rec_count(REC_DRAW)) << log;
        for (const std::string &w : c.want)
            EXPECT_NE(std::string::npos, log.find(w)) << "missing: " << w << "\n" << log;
    }
    unlink(ffp_file.c_str());
}

// ---- Surfaces a back end never gets ------------------------------------------------------------------

TEST_F(Report, SurfacesOfOddPixelSizesOrEmptyClipsNeverReachTheBackEnd)
{
    // The low digit of the format gives the pixel size. Digit 0 leaves it to pitch / width, and
    // 256 bytes over 40 pixels gives 6, which is neither 2 nor 4.
    struct surface_case {
        const char *name;
        uint32_t format, clip_w;
    } const cases[] = {
        {"1 byte per pixel", 0x109, 64},
        {"clip width 0", 0x128, 0},
        {"format 0 with a pitch that is not 2 or 4 pixels wide", 0x120, 40},
    };
    for (const surface_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all();
        rec_policy p = rec_default_policy();
        nv2a_backend_register(rec_start(p));
        // Lets the second and third draws try the raw road, so the refusal is tested there as well
        // as on the plain one.
        setenv("RECOMP_GPU_XF", "all", 1);
        // Set after reset_all, which would otherwise put the usable surface back.
        gpu().surface_format = c.format;
        gpu().clip_w = c.clip_w;
        stderr_capture_begin();
        for (int road = 0; road < 3; ++road) {  // screen space, raw fixed function, raw vertex program
            gpu().composite_dirty = road != 0;
            gpu().xf_mode = road == 2 ? 2 : 0;
            if (road == 2)
                raster_fixture_passthrough_program();
            triangle();
        }
        sync(0x1D94, 0xF1);
        sync(0x1D94, 0xF1);
        const std::string log = stderr_capture_end();
        EXPECT_EQ(0u, rec_count(REC_DRAW));
        EXPECT_EQ(0u, rec_count(REC_DRAW_RAW));
        EXPECT_EQ(0u, rec_count(REC_CLEAR));
        // One batch per road makes three and the two clears make two. Each refusal is counted
        // although its message is printed once per kind.
        EXPECT_EQ(3u, backend_left_out().batches);
        EXPECT_EQ(2u, backend_left_out().clears);
        EXPECT_EQ(1u, lines_with(log, "  [GPU] batch not sent to the back end").size()) << log;
        EXPECT_EQ(1u, lines_with(log, "  [GPU] clear not sent to the back end").size()) << log;
        unsetenv("RECOMP_GPU_XF");
    }
    // A usable surface goes through as before.
    reset_all();
    // reset_all has restored the 64 x 32 surface and zeroed the counts, so this shows that the
    // refusal depends on the surface and does not stick.
    nv2a_backend_register(rec_start(rec_default_policy()));
    triangle();
    sync(0x1D94, 0xF1);
    EXPECT_EQ(1u, rec_count(REC_DRAW));
    EXPECT_EQ(1u, rec_count(REC_CLEAR));
    EXPECT_EQ(0u, backend_left_out().batches + backend_left_out().clears);
}

} // namespace
