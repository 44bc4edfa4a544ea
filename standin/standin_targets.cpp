// The stand-in's "targets" scenario and its translations of the hooked
// routines, in the form of translated code (see standin_targets.h). The board's
// buffers live in the scenario's stack frame (standin_board.h); the title's
// data at its own addresses.
#include "standin/standin_targets.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "guest/marlune_profile.h"
#include "standin/standin_board.h"
#include "standin/standin_guest.h"
#include "title/brakk_guest.h"

namespace {

enum : uint32_t {
    NODE = 0x01,

    // The stand-in's objects in the title's data section: 0x100 bytes each.
    OBJECTS_VA = 0x00230000u,
    OBJECT_STEP = 0x100,
    DESCRIPTOR_A_VA = 0x0022F000u,  // transform at +0x40
    DESCRIPTOR_B_VA = 0x0022F010u,  // transform at +0xA0
    DESCRIPTOR_OWN_VA = 0x0022F100u,  // the aimed target's own descriptor
    SPHERE_VA = 0x0022E000u,          // x, y, z, radius for the sphere test
    CONTEXT_VA = 0x00240000u,         // the request worker's context

    TARGETS = 72,
    AIMED = 40,   // the nearest target the bot may shoot: gun x 50 at focal 1158.82
    NEXT = 41,    // the next nearest: gun x 40
    MARKED = 3,   // nearer, but not to be shot at
    BEYOND = 66,  // nearest of all, but past the 64 that the snapshot takes

    // Places no guest memory is mapped at, for stale pointers.
    STALE_OBJECT_VA = 0xEC000000u,
    STALE_DESCRIPTOR_VA = 0xFFFFFFF0u,  // its 8 bytes would wrap past 4 GiB
    STALE_TRANSFORM_VA = 0xF9000000u,

    // The request worker's context, as the stand-in's callees keep it.
    CTX_ANSWER_AT = 0x00,   // index of the next answer
    CTX_ANSWERS = 0x04,     // the poll method's answers, in order (3 ends the worker)
    CTX_POLLS = 0x40,
    CTX_RUNNING = 0x44,     // polls that saw the running byte set
    CTX_ONES = 0x48,
    CTX_ONE_ARG = 0x4C,
    CTX_TWOS = 0x50,
    CTX_TWO_ARG_A = 0x54,
    CTX_TWO_ARG_B = 0x58,
    CTX_THREES = 0x5C,
    CTX_BAD_RETURNS = 0x60, // calls whose return address was not the worker's
    CTX_REQUEST = 0xD04C,   // the word the worker hands to its callees
    REQUEST_WORD = 0x0000CAFEu,
};

constexpr float FOCAL_ZOOMED = 1158.82f;
constexpr float FOCAL_GAME = 579.41f;

uint32_t s_frame;
uint32_t s_polls;  // gun polls so far, which is the bot's poll count

uint32_t at(uint32_t offset) { return s_frame + offset; }

void say(const char *text, uint32_t return_address) { standin_say(text, at(STANDIN_BOARD_TEXT), return_address); }

void check(int ok, const char *what) { standin_check(ok, what, at(STANDIN_BOARD_TEXT), 0x0001F0F0); }

// One request frame to the board through the frame's buffers; the count of replies.
uint32_t board(uint8_t node, std::initializer_list<uint8_t> data, uint32_t return_address)
{
    return standin_jvs_request(at(STANDIN_BOARD_SEND), at(STANDIN_BOARD_RECV), at(STANDIN_BOARD_LEN), node, data,
                               return_address);
}

uint32_t object_va(uint32_t i) { return OBJECTS_VA + i * OBJECT_STEP; }

int16_t rd16(uint32_t va) { return brakk_guest_rd16(va); }

float rdf(uint32_t va) { return brakk_guest_rdf(va); }

// The list: TARGETS objects of two classes; a few placed to test the choice.
void lay_out_targets(void)
{
    brakk_guest_wr32(BRAKK_TARGET_COUNT_VA, TARGETS);
    for (uint32_t i = 0; i < TARGETS; i++) {
        const uint32_t descriptor = i == AIMED ? DESCRIPTOR_OWN_VA : (i & 1) ? DESCRIPTOR_B_VA : DESCRIPTOR_A_VA;
        brakk_guest_target(i, object_va(i), descriptor, descriptor == DESCRIPTOR_B_VA ? 0xA0 : 0x40);
        // Far targets spread over the picture; y + the bot's lift of 4 stays near the centre.
        float x = 0.5f * (float)((int)(i % 9) - 4), y = -4.0f + 0.3f * (float)(i % 5), z = -10.0f - (float)i;
        uint32_t flags = 0;
        if (i == AIMED)
            x = 0.4315f, y = -4.0f, z = -5.0f;  // 0.4315 x 579.41 / 5 = 50.0 px, twice that at focal 1158.82
        else if (i == NEXT)
            x = 0.4142f, y = -4.0f, z = -6.0f;  // 40.0 px
        else if (i == MARKED)
            x = 0.0f, y = -4.0f, z = -3.0f, flags = BRAKK_FLAG_NO_SHOT;
        else if (i == BEYOND)
            x = 0.0f, y = -4.0f, z = -2.0f;
        brakk_guest_object(object_va(i), flags, 1.0f + 0.01f * (float)i, x, y, z);
    }
}

// `call 0x00044C30`, directly or through a function pointer; the routine's
// own answer (the list's count) must reach the caller.
void target_list(uint32_t return_address)
{
    const uint32_t esp = g_regs.esp;
    if (sg_rd32(STANDIN_LIST_PASSES_VA) & 1)
        sg_icall(0x00044C30, return_address);
    else
        sg_call(sub_00044C30, return_address);
    check(g_regs.esp == esp, "the target-list routine left the stack unbalanced");
    check(g_regs.eax == sg_rd32(BRAKK_TARGET_COUNT_VA), "the target-list routine's own answer");
}

// One gun poll (each runs one bot poll), then the board's switches and coins
// as the game reads them every frame: the letter of what the bot pressed
// (R reload, F trigger, S start, c a coin counted, . nothing).
char gun_poll(uint32_t *coins, uint32_t return_address)
{
    const uint32_t esp = g_regs.esp;
    if (s_polls & 1)
        sg_icall(0x00079E80, return_address);
    else
        sg_call(sub_00079E80, return_address);
    s_polls++;
    check(g_regs.esp == esp, "the gun poll left the stack unbalanced");
    check(g_regs.eax == sg_rd32(STANDIN_GUN_POLLS_VA), "the gun poll's own answer");
    const uint32_t recv = at(STANDIN_BOARD_RECV) + 2 + 4 + 4;  // the first reply's reports
    if (board(NODE, {0x20, 0x01, 0x02, 0x21, 0x01}, return_address + 0x10) != 1 ||
        sg_rd8(recv) != 0x01 || sg_rd8(recv + 4) != 0x01) {
        check(0, "switch and coin reply");
        return '?';
    }
    const uint32_t sw = sg_rd8(recv + 2) << 8 | sg_rd8(recv + 3);
    const uint32_t now = (sg_rd8(recv + 5) & 0x3F) << 8 | sg_rd8(recv + 6);
    const int coin = now != *coins;
    *coins = now;
    if (sw & STANDIN_SWITCH_RELOAD)
        return 'R';
    if (sw & STANDIN_SWITCH_TRIGGER)
        return 'F';
    if (sw & STANDIN_SWITCH_START)
        return 'S';
    return coin ? 'c' : '.';
}

// `push sphere; call 0x00048F50`: the test's answer.
uint32_t sphere_test(float x, float y, float z, float r, uint32_t return_address)
{
    brakk_guest_wrf(SPHERE_VA + 0, x);
    brakk_guest_wrf(SPHERE_VA + 4, y);
    brakk_guest_wrf(SPHERE_VA + 8, z);
    brakk_guest_wrf(SPHERE_VA + 12, r);
    const uint32_t esp = g_regs.esp;
    sg_push(SPHERE_VA);
    sg_call(sub_00048F50, return_address);
    check(g_regs.esp == esp, "the sphere test left the stack unbalanced");
    return g_regs.eax;
}

// A callee of the request worker: counts a call whose return address is not
// the one after the worker's call instruction.
void expect_return(uint32_t want)
{
    if (sg_rd32(g_regs.esp) != want)
        sg_wr32(CONTEXT_VA + CTX_BAD_RETURNS, sg_rd32(CONTEXT_VA + CTX_BAD_RETURNS) + 1);
}

void bump(uint32_t va) { sg_wr32(va, sg_rd32(va) + 1); }

} // namespace

// ---- The title's routines, as the stand-in translates them ------------------------------------------

void sub_00044C30_gen(void)
{
    bump(STANDIN_LIST_PASSES_VA);
    g_regs.eax = sg_rd32(BRAKK_TARGET_COUNT_VA);
    sg_ret();
}

// Visible when the sphere reaches into the game's own picture (640 x 480 at
// the focal length): in front of the camera and within the four edges.
void sub_00048F50_gen(void)
{
    const uint32_t s = sg_arg(1);
    const float x = rdf(s), y = rdf(s + 4), z = rdf(s + 8), r = rdf(s + 12);
    const float f = rdf(BRAKK_FOCAL_VA);
    const float depth = -z;
    g_regs.eax = depth + r > 0.0f && fabsf(x) - r <= depth * 320.0f / f && fabsf(y) - r <= depth * 240.0f / f;
    sg_ret(4);
}

void sub_00079E80_gen(void)
{
    bump(STANDIN_GUN_POLLS_VA);
    g_regs.eax = sg_rd32(STANDIN_GUN_POLLS_VA);
    sg_ret();
}

// The poll method: the next of the context's 15 answers (3 past them).
void sub_0007A480(void)
{
    const uint32_t c = g_regs.ecx;
    expect_return(0x0007AF27);
    bump(c + CTX_POLLS);
    if (sg_rd8(BRAKK_WORKER_RUNNING_VA) == 1)
        bump(c + CTX_RUNNING);
    const uint32_t i = sg_rd32(c + CTX_ANSWER_AT);
    g_regs.eax = i < 15 ? sg_rd32(c + CTX_ANSWERS + 4 * i) : 3;
    sg_wr32(c + CTX_ANSWER_AT, i + 1);
    sg_ret();
}

void sub_000B81F1(void)
{
    expect_return(0x0007AF37);
    bump(CONTEXT_VA + CTX_ONES);
    sg_wr32(CONTEXT_VA + CTX_ONE_ARG, sg_arg(1));
    g_regs.eax = 1;
    sg_ret(4);
}

void sub_000B8326(void)
{
    expect_return(0x0007AF45);
    bump(CONTEXT_VA + CTX_TWOS);
    sg_wr32(CONTEXT_VA + CTX_TWO_ARG_A, sg_arg(1));
    sg_wr32(CONTEXT_VA + CTX_TWO_ARG_B, sg_arg(2));
    g_regs.eax = 0;
    sg_ret(8);
}

// Called three times after each request, from three call sites in a row.
void sub_00135C10(void)
{
    expect_return(0x0007AF4A + 5 * (sg_rd32(CONTEXT_VA + CTX_THREES) % 3));
    bump(CONTEXT_VA + CTX_THREES);
    sg_ret();
}

// ---- The scenario ---------------------------------------------------------------------------------

// "targets": the title hooks on the stand-in's data.
void sub_0001F000(void)
{
    sg_enter();
    g_regs.esp -= STANDIN_BOARD_FRAME_BYTES;
    s_frame = g_regs.esp;
    sg_wr32(STANDIN_FAILURES_VA, 0);
    s_polls = 0;
    char line[192];
    uint32_t coins = 0;

    // The board: reset, then our node address.
    board(0xFF, {0xF0, 0xD9}, 0x0001F010);
    check(board(0xFF, {0xF1, NODE}, 0x0001F020) == 1, "the board takes its address");

    // The game in play, zoomed to twice its reference focal length, six shells, the gun seen.
    lay_out_targets();
    brakk_guest_play(true);
    brakk_guest_wrf(BRAKK_FOCAL_VA, FOCAL_ZOOMED);
    brakk_guest_wr32(BRAKK_SHELLS_VA, 6);
    brakk_guest_wr32(BRAKK_LIFE_VA, 3);
    sg_wr8(BRAKK_GUN_SEEN_VA, 1);

    // Thirty passes of the target list: the snapshot takes the first 64.
    while (sg_rd32(STANDIN_LIST_PASSES_VA) < 30)
        target_list(0x0001F030);

    // 64 gun polls: the bot aims at the nearest target it may shoot among
    // those 64 and pulls the trigger three polls of every eight.
    char seen[128];
    for (uint32_t n = 0; n < 64; n++)
        seen[n] = gun_poll(&coins, 0x0001F040);
    seen[64] = 0;
    int trigger_ok = 1, pressed = 0;
    for (uint32_t n = 0; n < 64; n++) {
        trigger_ok &= seen[n] == (n % 8 < 3 ? 'F' : '.');
        pressed |= seen[n] != '.';
    }
    check(pressed, "the bot pressed nothing in 64 polls: it runs with BRAKK_BOT=1");
    check(trigger_ok, "the trigger is held three polls of eight");
    seen[16] = 0;
    snprintf(line, sizeof line, "standin: targets: in play, polls 1-16 %s\n", seen);
    say(line, 0x0001F060);
    const int16_t gx = rd16(BRAKK_GUN_X_VA), gy = rd16(BRAKK_GUN_Y_VA);
    check(gx == 50 && gy == 0 && sg_rd8(BRAKK_GUN_ON_SCREEN_VA) == 1, "gun 50,0 at focal 1158.82");
    snprintf(line, sizeof line, "standin: targets: gun %d,%d at focal %.2f\n", gx, gy, rdf(BRAKK_FOCAL_VA));
    say(line, 0x0001F070);

    // The gun is left alone when the game does not see it, when the bot has no
    // target (its aim is off), and outside play.
    struct left_alone {
        const char *what;
        uint8_t seen;
        uint32_t count;
        bool in_play;
    } const cases[] = {
        {"the game does not see the gun", 0, TARGETS, true},
        {"no target: the aim is off", 1, 0, true},
        {"outside play", 1, TARGETS, false},
    };
    for (const left_alone &c : cases) {
        sg_wr8(BRAKK_GUN_SEEN_VA, c.seen);
        brakk_guest_wr32(BRAKK_TARGET_COUNT_VA, c.count);
        brakk_guest_play(c.in_play);
        target_list(0x0001F080);
        brakk_guest_wr32(BRAKK_GUN_X_VA, 0x22221111u);
        sg_wr8(BRAKK_GUN_ON_SCREEN_VA, 0);
        gun_poll(&coins, 0x0001F090);
        snprintf(line, sizeof line, "the gun is not written when %s", c.what);
        check(rd16(BRAKK_GUN_X_VA) == 0x1111 && rd16(BRAKK_GUN_Y_VA) == 0x2222 &&
                  sg_rd8(BRAKK_GUN_ON_SCREEN_VA) == 0,
              line);
    }
    sg_wr8(BRAKK_GUN_SEEN_VA, 1);
    brakk_guest_wr32(BRAKK_TARGET_COUNT_VA, TARGETS);
    brakk_guest_play(true);
    target_list(0x0001F0A0);

    // Out of shells: the reload button for thirteen polls.
    brakk_guest_wr32(BRAKK_SHELLS_VA, 0);
    uint32_t held = gun_poll(&coins, 0x0001F0B0) == 'R';
    brakk_guest_wr32(BRAKK_SHELLS_VA, 6);
    while (held < 40 && gun_poll(&coins, 0x0001F0C0) == 'R')
        held++;
    snprintf(line, sizeof line, "standin: targets: reload held %u polls\n", held);
    say(line, 0x0001F0D0);
    check(held == 13, "the reload is held thirteen polls");

    // Stale entries: an object, a descriptor and the aimed target's transform
    // point where no guest memory is. The snapshot leaves them out without a
    // fault, and the bot turns to the next nearest target.
    brakk_guest_wr32(BRAKK_TARGET_LIST_VA + 1 * BRAKK_TARGET_STRIDE, STALE_OBJECT_VA);
    brakk_guest_wr32(object_va(2) + BRAKK_OBJECT_DESCRIPTOR, STALE_DESCRIPTOR_VA);
    brakk_guest_wr32((uint32_t)DESCRIPTOR_OWN_VA + BRAKK_DESCRIPTOR_TRANSFORM, STALE_TRANSFORM_VA - object_va(AIMED));
    do
        target_list(0x0001F100);
    while (sg_rd32(STANDIN_LIST_PASSES_VA) % 30 != 0);
    for (uint32_t n = 0; n < 8; n++)
        gun_poll(&coins, 0x0001F110);
    snprintf(line, sizeof line, "standin: targets: stale entries skipped, gun %d,%d\n", rd16(BRAKK_GUN_X_VA),
             rd16(BRAKK_GUN_Y_VA));
    say(line, 0x0001F120);
    check(rd16(BRAKK_GUN_X_VA) == 40 && rd16(BRAKK_GUN_Y_VA) == 0, "the next nearest target after the stale ones");

    // Outside play: a coin at the first of every 120 polls, start at the 60th to the 65th.
    brakk_guest_play(false);
    while (s_polls % 120 != 119)
        gun_poll(&coins, 0x0001F130);
    const uint32_t coins_before = coins;
    for (uint32_t k = 0; k < 120; k++)
        seen[k] = gun_poll(&coins, 0x0001F140);
    seen[120] = 0;
    int cycle_ok = 1;
    for (uint32_t k = 0; k < 120; k++)
        cycle_ok &= seen[k] == (k == 0 ? 'c' : k >= 60 && k <= 65 ? 'S' : '.');
    check(cycle_ok && coins == coins_before + 1, "coin and start between games");
    snprintf(line, sizeof line, "standin: targets: outside play, polls k=0-119 %s\n", seen);
    say(line, 0x0001F150);

    // Culling: the half-angle of a wider view, as the immersive view hands it
    // to the profile's cull hook at each latch, against the game's own 22.5
    // degrees at focal 579.41.
    brakk_guest_wrf(BRAKK_FOCAL_VA, FOCAL_GAME);
    struct cull_case {
        float half, x, y, z, r;
        uint32_t visible;
    } const culls[] = {
        {1.2217305f, 10.0f, 0.0f, -10.0f, 1.0f, 1},  // outside the game's view, inside the wider one
        {0.0f, 10.0f, 0.0f, -10.0f, 1.0f, 0},        // no wider view: the game's answer
        {0.3f, 10.0f, 0.0f, -10.0f, 1.0f, 0},        // narrower than the game's
        {1.2217305f, 0.0f, 0.0f, 10.0f, 1.0f, 1},    // behind the camera, still visible
        {0.0f, 0.0f, 0.0f, -10.0f, 1.0f, 1},         // in the picture
    };
    const game_profile *profile = marlune_profile();
    for (const cull_case &c : culls) {
        if (profile->vr_cull_hook)
            profile->vr_cull_hook(c.half);
        const uint32_t v = sphere_test(c.x, c.y, c.z, c.r, 0x0001F160);
        snprintf(line, sizeof line, "standin: targets: cull %.4f sphere %.1f %.1f %.1f r %.1f: visible %u\n",
                 c.half, c.x, c.y, c.z, c.r, v);
        say(line, 0x0001F170);
        check(v == c.visible, "the sphere test's answer");
    }
    if (profile->vr_cull_hook)
        profile->vr_cull_hook(0.0f);

    // The request worker, started through its routine's address as a thread
    // start would: idle, a request, idle, a request, done.
    const uint32_t answers[] = {1, 0, 2, 0, 3};
    for (uint32_t i = 0; i < 5; i++)
        sg_wr32(CONTEXT_VA + CTX_ANSWERS + 4 * i, answers[i]);
    sg_wr32(CONTEXT_VA + CTX_REQUEST, REQUEST_WORD);
    sg_push(g_regs.esi);
    g_regs.esi = 0x5151A5A5u;
    const uint32_t esp = g_regs.esp;
    sg_push(CONTEXT_VA);
    sg_icall(0x0007AF10, 0x0001F180);
    const int balanced = g_regs.esp == esp && g_regs.esi == 0x5151A5A5u && g_regs.eax == 0;
    g_regs.esi = sg_pop();
    const uint32_t c = CONTEXT_VA;
    snprintf(line, sizeof line,
             "standin: targets: request worker: %u polls (%u while running), %u requests %X, %u waits %X %X, %u "
             "steps, %u wrong returns; %s\n",
             sg_rd32(c + CTX_POLLS), sg_rd32(c + CTX_RUNNING), sg_rd32(c + CTX_ONES), sg_rd32(c + CTX_ONE_ARG),
             sg_rd32(c + CTX_TWOS), sg_rd32(c + CTX_TWO_ARG_A), sg_rd32(c + CTX_TWO_ARG_B), sg_rd32(c + CTX_THREES),
             sg_rd32(c + CTX_BAD_RETURNS), balanced ? "stack balanced" : "stack NOT balanced");
    say(line, 0x0001F190);
    check(balanced, "the request worker leaves the stack, esi and eax as the routine would");
    check(sg_rd32(c + CTX_POLLS) == 5 && sg_rd32(c + CTX_RUNNING) == 5 && sg_rd32(c + CTX_ONES) == 2 &&
              sg_rd32(c + CTX_ONE_ARG) == REQUEST_WORD && sg_rd32(c + CTX_TWOS) == 2 &&
              sg_rd32(c + CTX_TWO_ARG_A) == REQUEST_WORD && sg_rd32(c + CTX_TWO_ARG_B) == 0xFFFFFFFFu &&
              sg_rd32(c + CTX_THREES) == 6 && sg_rd32(c + CTX_BAD_RETURNS) == 0,
          "the request worker's calls");
    check(sg_rd8(BRAKK_WORKER_RUNNING_VA) == 0, "the worker's running byte is cleared");

    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        say("standin: targets ok\n", 0x0001F1F8);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp = s_frame + STANDIN_BOARD_FRAME_BYTES;
    sg_leave();
    sg_ret();
}
