// The automatic player: a copy of the game's target list taken each time the
// game walks it, and one poll per gun poll that picks the nearest target it
// can hit, aims at it, pulls the trigger and reloads, and between games puts
// in a coin and presses start.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input/host_input.h"
#include "views/brakk_hooks.h"


namespace {

// Works in two halves that meet in s_seen: brakk_bot_targets fills the copy from guest memory and
// then runs the replaced routine's body, and brakk_bot_frame reads the copy on each poll. A poll's
// result leaves by two routes, the aim word in pixels from the screen centre and host input as a
// 0..1 position with button bits. What must last from one poll to the next, such as the picked
// object, the trigger phase and the reload countdown, lives in s_bot. The poll counter there also
// times the coin, start and report cycles.
constexpr float REF_FOCAL = 579.41f;
constexpr double REF_FOCAL_D = 579.4099731445312;  // the single-precision constant, widened

brakk_target_snapshot s_seen;
brakk_bot_state s_bot;
int s_switch = -1;  // -1 unread, 0 off, 1 on

// A switch value: the number it begins with, 0 when unset or not a number.
long env_number(const char *name)
{
    const char *v = getenv(name);
    return v ? strtol(v, nullptr, 10) : 0;
}

// The height added to a target's y before it is projected. Unset or unreadable text gives 4.0,
// while a plain 0 counts as a real value and turns the lift off.
double env_lift(void)
{
    const char *v = getenv("BRAKK_BOT_LIFT");
    if (!v)
        return 4.0;
    char *end = nullptr;
    const double d = strtod(v, &end);
    return end == v ? 4.0 : d;
}

struct fed {
    double u, v;
    int buttons;
};
fed s_fed;

// Keeps a copy of what is sent, so that brakk_bot_last_input can report it.
void feed(double u, double v, int buttons)
{
    s_fed = fed{u, v, buttons};
    // Host input takes the position and the buttons (1 fire, 2 reload, 4 start, 8 coin).
    zel_input_vr(u, v, buttons);
}

// Guest reads of pointers the game may have left stale: the whole record
// must be guest memory the guest may read.
bool readable(uint32_t va, uint32_t bytes) { return va && recomp_guest_readable(va, bytes); }

// One step of a reload under way: the reload button, until the countdown passes 12.
int reload_step(void)
{
    // reload_start leaves the countdown at 1, so twelve steps follow it (1 to 2, up to 12 to 13,
    // which becomes 0) and the button is down for 13 polls in all.
    if (++s_bot.reload_countdown > 12)
        s_bot.reload_countdown = 0;
    return 2;
}

int reload_start(void)
{
    ++s_bot.reloads;
    s_bot.reload_countdown = 1;
    return 2;
}

} // namespace

uint32_t brakk_rd32(uint32_t va) { return brakk_guest_rd32(va); }

float brakk_rdf(uint32_t va) { return brakk_guest_rdf(va); }

void brakk_run_body(recomp_func fn) { recomp_run_body(fn); }

int32_t brakk_round(double v) { return (int32_t)llround(v); }

int brakk_in_play(void)
{
    const uint32_t mode = brakk_rd32(BRAKK_MODE_VA), state = brakk_rd32(BRAKK_STATE_VA);
    return (mode == 10 || mode == 12) && (state == 5 || state == 8 || state == 11);
}

const brakk_target_snapshot *brakk_bot_snapshot(void) { return &s_seen; }
const brakk_bot_state *brakk_bot_state_now(void) { return &s_bot; }

void brakk_bot_last_input(double *u, double *v, int *buttons)
{
    *u = s_fed.u;
    *v = s_fed.v;
    *buttons = s_fed.buttons;
}

void brakk_bot_targets(recomp_func fn)
{
    const uint32_t n = brakk_rd32(BRAKK_TARGET_COUNT_VA);
    // The snapshot arrays hold 64 entries, so a larger guest count is cut before it is used as a
    // bound.
    const uint32_t count = n <= 64 ? n : 64;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Object, descriptor and transform may be stale: an entry whose records
        // are not guest memory is left out.
        const uint32_t object = brakk_rd32(BRAKK_TARGET_LIST_VA + i * BRAKK_TARGET_STRIDE);
        if (!readable(object, BRAKK_OBJECT_BYTES))
            continue;
        const uint32_t descriptor = brakk_rd32(object + BRAKK_OBJECT_DESCRIPTOR);
        if (!readable(descriptor, BRAKK_DESCRIPTOR_BYTES))
            continue;
        const uint32_t transform = object + brakk_rd32(descriptor + BRAKK_DESCRIPTOR_TRANSFORM);
        // The descriptor gives the transform as an offset from the object. A 32-bit sum that wraps
        // lands below the object: 0xF0000000 + 0x20000000 gives 0x10000000 and is left out.
        if (transform < object || !readable(transform, BRAKK_TRANSFORM_BYTES))
            continue;
        s_seen.object[kept] = object;
        s_seen.flags[kept] = brakk_rd32(object + BRAKK_OBJECT_FLAGS);
        s_seen.x[kept] = brakk_rdf(transform + BRAKK_TRANSFORM_X);
        s_seen.y[kept] = brakk_rdf(transform + BRAKK_TRANSFORM_Y);
        s_seen.z[kept] = brakk_rdf(transform + BRAKK_TRANSFORM_Z);
        s_seen.radius[kept] = brakk_rdf(object + BRAKK_OBJECT_RADIUS);
        ++kept;
    }
    // Stored after the entries, so that a poll which loads this count with acquire also sees the
    // entries written before it. Slots past the count keep old values.
    __atomic_store_n(&s_seen.count, kept, __ATOMIC_RELEASE);
    const uint32_t pass = s_seen.pass + 1;
    __atomic_store_n(&s_seen.pass, pass, __ATOMIC_RELEASE);
    // Tests the guest's own count, not the kept one, so a pass whose entries were all left out
    // still prints, with 0 targets.
    if (env_number("BRAKK_BOT_PROBE") > 0 && pass % 30 == 0 && n != 0) {
        fprintf(stderr, "[bot probe] pass %u: %u targets\n", pass, kept);
        for (uint32_t i = 0; i < kept && i < 8; ++i)
            fprintf(stderr, "[bot probe]   %08X flags %08X radius %.2f at %.2f %.2f %.2f\n", s_seen.object[i],
                    s_seen.flags[i], s_seen.radius[i], s_seen.x[i], s_seen.y[i], s_seen.z[i]);
    }
    // The body runs after the copy, so the snapshot shows the list as the routine found it.
    brakk_run_body(fn);
}

void brakk_bot_frame(void)
{
    if (s_switch < 0) {
        s_switch = env_number("BRAKK_BOT") >= 1;
        if (s_switch)
            fprintf(stderr, "[brakk bot] on%s\n", env_number("BRAKK_BOT_CHEAT") > 0 ? ", life kept full" : "");
    }
    if (!s_switch)
        return;
    // Counts just the polls made with the bot on; the coin, start, reload and report timings are
    // all taken from it.
    ++s_bot.polls;
    const uint32_t mode = brakk_rd32(BRAKK_MODE_VA), state = brakk_rd32(BRAKK_STATE_VA);
    const uint32_t shells = brakk_rd32(BRAKK_SHELLS_VA);
    const uint32_t count = __atomic_load_n(&s_seen.count, __ATOMIC_ACQUIRE);
    if (!brakk_in_play()) {
        brakk_vr_aim_set(0, 0, 0);
        // Forgetting the pick and both counters makes the next game begin with a fresh pick, a
        // full trigger cycle and no half-done reload.
        s_bot.picked = 0;
        s_bot.trigger_phase = 0;
        s_bot.reload_countdown = 0;
        // A cycle of 120 polls: coin held for 0 to 5, start for 60 to 65, nothing between, so each
        // button is released before it is pressed again.
        const uint32_t k = s_bot.polls % 120;
        int buttons = 0;
        if (k <= 5) {
            buttons = 8;
            if (k == 0)
                ++s_bot.coins;
        } else if (k >= 60 && k <= 65) {
            buttons = 4;
        }
        feed(0.5, 0.5, buttons);
    } else {
        if (env_number("BRAKK_BOT_CHEAT") > 0) {
            const uint32_t life = brakk_rd32(BRAKK_LIFE_VA);
            // best_life is the highest life seen up to 9, and a lower life is overwritten with it:
            // after 3, a drop to 2 is put back to 3. Values above 9 are neither remembered nor
            // changed.
            if (life > s_bot.best_life && life <= 9) {
                s_bot.best_life = life;
            } else if (life < s_bot.best_life) {
                memcpy(g_xbox_mem_offset + BRAKK_LIFE_VA, &s_bot.best_life, 4);
            }
        }
        const double lift = env_lift();
        int chosen = -1;
        for (uint32_t i = 0; i < count; ++i) {
            const float x = s_seen.x[i], y = s_seen.y[i], z = s_seen.z[i];
            // Ahead is negative z, so a target must lie more than 1 unit in front. The negated
            // comparison also drops a NaN z.
            if ((s_seen.flags[i] & BRAKK_FLAG_NO_SHOT) || !(z < -1.0f) || !std::isfinite(x))
                continue;
            // Projects to pixels at the reference focal length and keeps what falls within 420
            // across and 235 up or down. With x 100, z -200 gives about 290 and passes, z -100
            // gives about 579 and fails. NaN fails too.
            if (!(fabs((double)(x * REF_FOCAL) / -(double)z) <= 420.0) ||
                !(fabs((y + lift) * REF_FOCAL_D / -(double)z) <= 235.0))
                continue;
            // The current pick wins as long as it still passes the tests, even when another target
            // is nearer; this stops the aim from jumping between targets.
            if (s_seen.object[i] == s_bot.picked) {
                chosen = (int)i;
                break;
            }
            // Nearest means the greatest z, since z is negative: -50 beats -200. On a tie the
            // earlier entry stays.
            if (chosen < 0 || z > s_seen.z[chosen])
                chosen = (int)i;
        }
        if (chosen >= 0) {
            if (s_seen.object[chosen] != s_bot.picked) {
                ++s_bot.picks;
                s_bot.picked = s_seen.object[chosen];
            }
            const double z = -(double)s_seen.z[chosen];
            const double ex = (double)(s_seen.x[chosen] * REF_FOCAL) / z;
            const double ey = (s_seen.y[chosen] + lift) * REF_FOCAL_D / z;
            int buttons;
            // A reload under way goes first, and the trigger phase stands still until it ends.
            if (s_bot.reload_countdown > 0) {
                buttons = reload_step();
            } else if (shells > 0) {
                if (s_bot.trigger_phase == 0)
                    ++s_bot.pulls;
                // A cycle of 8 polls: fire for phases 0 to 2, release for 3 to 7. The release lets
                // the next phase 0 count as a new pull.
                buttons = s_bot.trigger_phase <= 2 ? 1 : 0;
                s_bot.trigger_phase = (s_bot.trigger_phase + 1) % 8;
            } else {
                buttons = reload_start();
            }
            const float focal = brakk_rdf(BRAKK_FOCAL_VA);
            // Rescales the offsets from the reference focal length to the game's current one:
            // twice the focal length doubles them. An unusable focal length leaves them as they
            // are.
            const float s = std::isfinite(focal) && focal > 1.0f ? focal / REF_FOCAL : 1.0f;
            brakk_vr_aim_set(1, brakk_round(ex * s), brakk_round(ey * s));
            // Host input wants 0..1 with v growing downwards, on a 640 by 480 screen: an offset of
            // 160 right and 120 up becomes u 0.75, v 0.25. The clamp keeps the position just
            // inside the edges.
            const double u = std::clamp(ex * s / 640.0 + 0.5, 0.002, 0.998);
            const double v = std::clamp(0.5 - ey * s / 480.0, 0.002, 0.998);
            feed(u, v, buttons);
        } else {
            int buttons = 0;
            if (s_bot.reload_countdown > 0)
                buttons = reload_step();
            else if (shells == 0 || (shells <= 5 && s_bot.polls % 30 == 0))
                buttons = reload_start();
            brakk_vr_aim_set(0, 0, 0);
            feed(0.5, 0.5, buttons);
        }
    }
    if (s_bot.polls % 300 == 0)
        fprintf(stderr,
                "[brakk bot] frame %u: mode %X state %X life %u shells %u; %u targets, %u picked, %u pulls, %u "
                "reloads, %u coins; game: %u shots, %u hits\n",
                s_bot.polls, mode, state, brakk_rd32(BRAKK_LIFE_VA), shells, count, s_bot.picks, s_bot.pulls,
                s_bot.reloads, s_bot.coins, brakk_rd32(BRAKK_SHOTS_VA), brakk_rd32(BRAKK_HITS_VA));
}
