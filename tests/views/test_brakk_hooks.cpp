// The title's hooks with the bot off: the target snapshot (with stale guest
// pointers), the aim word, the gun-aim and culling overrides through their
// override rows, and the request worker's calls and stack.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "title/brakk_overrides.h"
#include "standin/standin_targets.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"
#include "tests/views/hooks_guest.h"

using namespace hooks_guest;

namespace {

// Every test gets a fresh guest window of 8 MiB and the template registers, so guest memory
// written by one test never reaches the next. Host-side settings outlive the window and are
// cleared by hand in SetUp.
class brakk_hooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The probe tests set BRAKK_BOT_PROBE and leave it set, so it has to be cleared before the
        // next test rather than after.
        unsetenv("BRAKK_BOT");
        unsetenv("BRAKK_BOT_PROBE");
        unsetenv("BRAKK_AIM_LOG");
        ASSERT_NE(guest_window_open(8u << 20, false), nullptr);
        g_regs = k_guest_regs_template;
        // The gun-aim and culling tests end with an aim switched on and a half angle of 0.5 still
        // set; without these two calls they would carry over into whichever test runs next.
        brakk_vr_aim_set(0, 0, 0);
        brakk_vr_cull_set(0);
    }
    void TearDown() override { guest_window_close(); }
};

// A translated body that answers like the game's routine: eax 0x77 and a return.
void body_answers(void)
{
    // The values are markers: a test that finds 0x77 and 0x1234 afterwards knows the body ran and
    // that the override around it changed neither register. Adding 4 to esp drops the return
    // address, as a ret does.
    g_regs.eax = 0x77;
    g_regs.ebx = 0x1234;
    g_regs.esp += 4;
}

// Same for the sphere test: "not visible".
void sphere_not_visible(void)
{
    g_regs.eax = 0;
    g_regs.esp += 4;
}

TEST_F(brakk_hooks, snapshot_keeps_64_of_200_targets_and_the_probe_prints_them)
{
    // Each target's coordinates encode its index, so x 5 and z -15 in slot 5 prove that the slot
    // holds target 5. Only target 3 carries a flag, which would expose flags stored in the wrong
    // slot.
    for (uint32_t i = 0; i < 200; ++i)
        set_target(i, (float)i, 2.0f, -10.0f - (float)i, i == 3 ? 0x80 : 0);
    set_count(200);
    setenv("BRAKK_BOT_PROBE", "1", 1);
    stderr_capture_begin();
    const uint32_t pass0 = brakk_bot_snapshot()->pass;
    uint32_t passes = 0;
    // The probe prints on passes divisible by 30. The pass counter may start anywhere, so the loop
    // runs until the next call is such a pass: from 0 it makes 29 quiet calls and leaves pass 30
    // for the captured one.
    while ((pass0 + passes + 1) % 30 != 0) {
        ASSERT_TRUE(guest_call([] { brakk_bot_targets(nullptr); }));
        ++passes;
    }
    const std::string quiet = stderr_capture_end();
    EXPECT_EQ(quiet.find("[bot probe]"), std::string::npos) << quiet;
    stderr_capture_begin();
    ASSERT_TRUE(guest_call([] { brakk_bot_targets(body_answers); }));
    const std::string log = stderr_capture_end();
    EXPECT_EQ(g_regs.eax, 0x77u) << "the routine's own result";
    const brakk_target_snapshot *s = brakk_bot_snapshot();
    EXPECT_EQ(s->count, 64u);
    EXPECT_EQ(s->object[63], OBJECTS + 63 * 0x100);
    EXPECT_EQ(s->flags[3], 0x80u);
    EXPECT_FLOAT_EQ(s->x[5], 5.0f);
    EXPECT_FLOAT_EQ(s->z[5], -15.0f);
    EXPECT_FLOAT_EQ(s->radius[5], 1.5f);
    char head[64];
    snprintf(head, sizeof head, "[bot probe] pass %u: 64 targets\n", s->pass);
    EXPECT_NE(log.find(head), std::string::npos) << log;
    // The three spaces after the tag separate target lines from the heading. Eight are printed
    // although the snapshot holds 64.
    EXPECT_EQ(text_count(log, "[bot probe]   "), 8) << log;
    EXPECT_NE(log.find("[bot probe]   00400000 flags 00000000 radius 1.50 at 0.00 2.00 -10.00\n"), std::string::npos);
}

TEST_F(brakk_hooks, empty_list_gives_an_empty_snapshot_and_a_silent_probe)
{
    set_count(0);
    setenv("BRAKK_BOT_PROBE", "1", 1);
    stderr_capture_begin();
    // Sixty calls cover two passes divisible by 30 wherever the counter starts, so the silence
    // comes from the empty list and not from the timing.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(guest_call([] { brakk_bot_targets(nullptr); }));
    EXPECT_EQ(stderr_capture_end(), "");
    EXPECT_EQ(brakk_bot_snapshot()->count, 0u);
}

TEST_F(brakk_hooks, stale_object_descriptor_and_transform_pointers_are_skipped)
{
    // Targets 0 and 4 stay intact while each one between them is broken at a different link: the
    // list entry, the object's first word, and the object's word at 0xC4. The survivors must close
    // up, so target 4 lands in slot 1.
    set_target(0, 1, 1, -5);
    const uint32_t o1 = set_target(1, 2, 2, -6);
    const uint32_t o2 = set_target(2, 3, 3, -7);
    const uint32_t o3 = set_target(3, 4, 4, -8);
    set_target(4, 5, 5, -9);
    guest_window_wr32(BRAKK_TARGET_LIST_VA + 1 * BRAKK_TARGET_STRIDE, 0x7FFFFF80u);  // object outside RAM
    guest_window_wr32(o2, 0xFFFFFFF0u);                                            // descriptor past 4 GiB
    guest_window_wr32(o3 + 0xC4, 0x7FF00000u);                                     // transform outside RAM
    (void)o1;
    set_count(5);
    ASSERT_TRUE(guest_call([] { brakk_bot_targets(nullptr); }));
    const brakk_target_snapshot *s = brakk_bot_snapshot();
    ASSERT_EQ(s->count, 2u);
    EXPECT_EQ(s->object[0], OBJECTS);
    EXPECT_EQ(s->object[1], OBJECTS + 4 * 0x100);
    EXPECT_FLOAT_EQ(s->z[1], -9.0f);
}

TEST_F(brakk_hooks, aim_word_packs_two_20_bit_fields)
{
    brakk_vr_aim_set(0, 5, 7);
    EXPECT_EQ(brakk_vr_aim_word(), 0u);
    // Minus one fills a field with ones. Bits 40 to 62 must still be zero, which shows that the
    // sign of y is cut at 20 bits and does not spill towards the on bit at 63.
    brakk_vr_aim_set(1, -1, -1);
    const uint64_t w = brakk_vr_aim_word();
    EXPECT_EQ(w >> 63, 1u);
    EXPECT_EQ((w >> 40) & 0x7FFFFF, 0u);
    EXPECT_EQ(w & 0xFFFFF, 0xFFFFFu);
    EXPECT_EQ((w >> 20) & 0xFFFFF, 0xFFFFFu);
    brakk_vr_aim_set(1, 300, -200);
    // In 20 bits, -200 is 1048576 - 200 = 1048376. It sits above x, which takes the low 20 bits.
    EXPECT_EQ(brakk_vr_aim_word(), (1ull << 63) | ((uint64_t)((uint32_t)-200 & 0xFFFFF) << 20) | 300u);
}

// The last three fields are what the guest must hold afterwards. The aim is written only when
// in_play, aim_on and sees are all true.
struct gun_case {
    const char *what;
    bool in_play, aim_on, sees;
    float focal;
    int32_t x, y;
    bool written;
    int16_t gx, gy;
};

TEST_F(brakk_hooks, gun_aim_hands_the_host_aim_to_the_game)
{
    // The factor is 579.41 divided by the game's focal: 1158.82 gives 0.5, so 100, -40 becomes 50,
    // -20. With the same focal, -3 and 3 become -1.5 and 1.5 and round to -2 and 2. A focal of 1.0
    // would multiply by 579.41, yet its row expects 9, 8 unchanged.
    const gun_case cases[] = {
        {"focal 1158.82 halves the aim", true, true, true, 1158.82f, 100, -40, true, 50, -20},
        {"reference focal", true, true, true, 579.41f, -321, 123, true, -321, 123},
        {"focal not finite scales by 1", true, true, true, NAN, 77, 33, true, 77, 33},
        {"focal 1.0 scales by 1", true, true, true, 1.0f, 9, 8, true, 9, 8},
        {"halves round away from zero", true, true, true, 1158.82f, -3, 3, true, -2, 2},
        {"the game does not see the gun", true, true, false, 579.41f, 10, 10, false, 0, 0},
        {"aim off", true, false, true, 579.41f, 10, 10, false, 0, 0},
        {"outside play", false, true, true, 579.41f, 10, 10, false, 0, 0},
    };
    for (const gun_case &c : cases) {
        SCOPED_TRACE(c.what);
        set_play(c.in_play);
        wr8(BRAKK_GUN_SEEN_VA, c.sees);
        // The rows that expect no write need cleared words, because the row before them leaves the
        // flag at 1 and the position at -2, 2. The 32-bit zero covers x and the two bytes after
        // it.
        wr8(BRAKK_GUN_ON_SCREEN_VA, 0);
        guest_window_wr32(BRAKK_GUN_X_VA, 0);
        wrf(BRAKK_FOCAL_VA, c.focal);
        brakk_vr_aim_set(c.aim_on, c.x, c.y);
        g_regs.ebx = 0;
        ASSERT_TRUE(guest_call([] { brakk_gun_aim(body_answers); }));
        EXPECT_EQ(g_regs.eax, 0x77u);
        EXPECT_EQ(g_regs.ebx, 0x1234u) << "registers as the body left them";
        EXPECT_EQ(g_xbox_mem_offset[BRAKK_GUN_ON_SCREEN_VA], c.written ? 1 : 0);
        EXPECT_EQ(rd16(BRAKK_GUN_X_VA), c.gx);
        EXPECT_EQ(rd16(BRAKK_GUN_Y_VA), c.gy);
    }
}

// The row runs the title's translated body (here the stand-in's, which counts
// its polls and answers the count); without a body the routine just returns.
TEST_F(brakk_hooks, gun_aim_row_runs_the_translated_body_or_returns)
{
    set_play(false);
    // A junk eax shows that the result is set by the call and not left over. The poll count lives
    // in guest memory, so the second call answers 2.
    g_regs.eax = 0xDEADBEEF;
    ASSERT_TRUE(guest_call(sub_00079E80));
    EXPECT_EQ(g_regs.eax, 1u);
    EXPECT_EQ(guest_window_rd32(STANDIN_GUN_POLLS_VA), 1u);
    ASSERT_TRUE(guest_call(sub_00079E80));
    EXPECT_EQ(g_regs.eax, 2u);
    g_regs.eax = 0xDEADBEEF;
    ASSERT_TRUE(guest_call([] { brakk_gun_aim(nullptr); }));
    EXPECT_EQ(g_regs.eax, 0u);
}

TEST_F(brakk_hooks, culling_widens_only_beyond_the_game_s_own_angle)
{
    // The host's half angle counts only when it exceeds the angle that follows from the focal. An
    // angle of 0.5 radians, about 28.6 degrees, widens a game zoomed to 6.8 degrees, while 0.3
    // stays under the 22.5 degrees at focal 579.41.
    struct cull_case {
        float half, focal;
        uint32_t eax;
    } const cases[] = {
        {1.2217305f, 579.41f, 1},  // 70 degrees against the game's 22.5
        {0.0f, 579.41f, 0},        // no wider view: the game's answer stands
        {0.3f, 579.41f, 0},        // 17 degrees: narrower than the game's
        {1.2217305f, NAN, 0},      // focal not finite
        {1.2217305f, 0.0f, 0},     // focal not above 0
        {0.5f, 2000.0f, 1},        // a zoomed game: its own angle is 6.8 degrees
    };
    for (const cull_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.half << " " << c.focal);
        brakk_vr_cull_set(c.half);
        wrf(BRAKK_FOCAL_VA, c.focal);
        // The body answers 0 every time, so a 1 in eax can only come from the override.
        ASSERT_TRUE(guest_call([] { brakk_cull_sphere(sphere_not_visible); }));
        EXPECT_EQ(g_regs.eax, c.eax);
    }
}

// ---- The request worker ----------------------------------------------------------------------------

constexpr uint32_t CONTEXT = 0x00500000u;
constexpr uint32_t WORKER_ESP = 0x00580000u;
std::vector<std::string> s_calls;
// Scripted replies for the worker's poll, taken in order. Once they run out poll_method answers 3,
// the value that ends the worker, so a wrong turn cannot loop forever.
std::vector<uint32_t> s_answers;
uint32_t s_next_answer;

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%X", v);
    return b;
}

// Takes a word off the guest stack as a callee would. The stubs call it in declaration order, and
// C++ completes one initializer before the next, so the return address comes off before the
// arguments.
uint32_t pop32(void)
{
    const uint32_t v = guest_window_rd32(g_regs.esp);
    g_regs.esp += 4;
    return v;
}

void poll_method(void)
{
    const uint32_t ret = pop32();
    s_calls.push_back("poll ecx=" + hex(g_regs.ecx) + " ret=" + hex(ret));
    g_regs.eax = s_next_answer < s_answers.size() ? s_answers[s_next_answer++] : 3;
}

void request_one(void)
{
    // The stub removes its own argument along with the return address. Leaving it would shift esp
    // and fail the balance check at the end of the test.
    const uint32_t ret = pop32(), a = pop32();
    s_calls.push_back("one " + hex(a) + " ret=" + hex(ret));
}

void request_two(void)
{
    const uint32_t ret = pop32(), a = pop32(), b = pop32();
    s_calls.push_back("two " + hex(a) + " " + hex(b) + " ret=" + hex(ret));
}

void request_three(void)
{
    const uint32_t ret = pop32();
    s_calls.push_back("three ret=" + hex(ret));
}

TEST_F(brakk_hooks, request_worker_polls_serves_and_leaves_the_stack_balanced)
{
    // Functions at the guest addresses the worker calls, through the flat table.
    constexpr uint32_t BASE = 0x0007A480u, SPAN = 0x00135C11u - BASE;
    // The dispatcher is given a raw pointer into this table, indexed by guest address minus BASE.
    // It has to stay in place until the null publish below, and SPAN reaches one past the highest
    // address used.
    static std::vector<recomp_func> flat(SPAN, nullptr);
    flat[0x0007A480 - BASE] = poll_method;
    flat[0x000B81F1 - BASE] = request_one;
    flat[0x000B8326 - BASE] = request_two;
    flat[0x00135C10 - BASE] = request_three;
    setenv("MARLUNE_REQUEST_SLEEP_US", "0", 1);  // idle turns poll again at once
    recomp_dispatch_publish(flat.data(), BASE, SPAN);
    guest_window_wr32(CONTEXT + 0xD04C, 0xCAFE);
    s_calls.clear();
    // Answer 1 leads to another poll, 0 to the series of request calls, 2 to another poll, and 3
    // ends the thread. That gives four polls with one served request between the second and the
    // third.
    s_answers = {1, 0, 2, 3};
    s_next_answer = 0;
    g_regs.esi = 0x5151;
    g_regs.esp = WORKER_ESP;
    // The argument is pushed first and the return address last, so the worker finds the return
    // address at esp and CONTEXT 4 bytes above it.
    g_regs.esp -= 4;
    guest_window_wr32(g_regs.esp, CONTEXT);  // the argument
    g_regs.esp -= 4;
    guest_window_wr32(g_regs.esp, RETURN);
    brakk_request_thread();
    // Withdraws the table before anything is checked, so no later guest call can dispatch into
    // these stubs.
    recomp_dispatch_publish(nullptr, 0, 0);
    unsetenv("MARLUNE_REQUEST_SLEEP_US");
    EXPECT_EQ(g_regs.esp, WORKER_ESP) << "return address and argument removed";
    EXPECT_EQ(g_regs.esi, 0x5151u) << "esi restored";
    EXPECT_EQ(g_regs.eax, 0u);
    EXPECT_EQ(g_xbox_mem_offset[BRAKK_WORKER_RUNNING_VA], 0);
    // The return addresses identify the call sites: the polls share one because they come from the
    // same loop, while the three argument-free calls come from three places.
    const std::vector<std::string> want = {
        "poll ecx=500000 ret=7AF27", "poll ecx=500000 ret=7AF27", "one CAFE ret=7AF37",
        "two CAFE FFFFFFFF ret=7AF45", "three ret=7AF4A", "three ret=7AF4F",
        "three ret=7AF54", "poll ecx=500000 ret=7AF27", "poll ecx=500000 ret=7AF27",
    };
    EXPECT_EQ(s_calls, want);
}

} // namespace
