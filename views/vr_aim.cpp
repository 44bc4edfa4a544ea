// The gun-aim override: an aim from the host (the bot, the desktop gun test,
// the mouse in the 16:9 view) handed to the game as its gun position, in game
// pixels at the reference focal length, so that the gun can point outside the
// 4:3 picture. Also the aim trace (BRAKK_AIM_LOG).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "views/brakk_hooks.h"

namespace {

constexpr float REF_FOCAL = 579.41f;
constexpr uint64_t AIM_ON = BRAKK_AIM_ON;

// Takes the 20-bit two's complement field at the given shift. Moving its top bit up to bit 31 and
// back down copies the sign, so 0xFFFFF becomes -1.
int32_t field20(uint64_t w, int shift)
{
    const uint32_t v = (uint32_t)(w >> shift) & 0xFFFFF;
    return (int32_t)(v << 12) >> 12;
}

uint8_t rd8(uint32_t va) { return g_xbox_mem_offset[va]; }
int16_t rd16(uint32_t va) { return brakk_guest_rd16(va); }

// The trace's memory of the previous gun poll.
struct aim_trace {
    int switch_state;  // -1 unread, 0 off, 1 on
    uint32_t calls;
    int have_previous;
    uint32_t switches;
    uint8_t reload;
    uint32_t shots;
    int32_t shells;
    int wrote;
    int32_t aim_x, aim_y;
    int16_t gun_x, gun_y;
    float focal;
};
aim_trace s_trace = {-1, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0.0f};

// Compares this poll with the one held in s_trace, prints what changed and stores the new values.
// It runs after the override is written, so gun_x and gun_y are the position the game is left
// with.
void trace_poll(uint64_t w, int wrote)
{
    aim_trace &t = s_trace;
    // The environment is read on the first poll and the answer kept.
    if (t.switch_state < 0) {
        const char *v = getenv("BRAKK_AIM_LOG");
        t.switch_state = v && strtol(v, nullptr, 10) > 0;
    }
    if (!t.switch_state)
        return;
    const uint32_t mode = brakk_rd32(BRAKK_MODE_VA), state = brakk_rd32(BRAKK_STATE_VA);
    const uint8_t on_screen = rd8(BRAKK_GUN_ON_SCREEN_VA), seen = rd8(BRAKK_GUN_SEEN_VA);
    const uint8_t trigger = rd8(BRAKK_TRIGGER_VA), reload = rd8(BRAKK_RELOAD_VA);
    const int16_t gun_x = rd16(BRAKK_GUN_X_VA), gun_y = rd16(BRAKK_GUN_Y_VA);
    const int32_t aim_x = field20(w, 0), aim_y = field20(w, 20);
    const float focal = brakk_rdf(BRAKK_FOCAL_VA);
    const uint32_t switches = brakk_rd32(BRAKK_GUN_SWITCHES_VA) & 0xF;
    const int32_t shells = (int32_t)brakk_rd32(BRAKK_SHELLS_VA);
    const uint32_t shots = brakk_rd32(BRAKK_SHOTS_VA);
    if (++t.calls % 60 == 0)
        fprintf(stderr, "[aim] mode %X state %X on %u sees %u game %d,%d host %s %d,%d focal %.1f\n", mode, state,
                on_screen, seen, gun_x, gun_y, (w & AIM_ON) ? "on" : "off", aim_x, aim_y, focal);
    // The first poll has no predecessor, so its switches are printed against F.
    const uint32_t old_switches = t.have_previous ? t.switches : 0xF;
    if (!t.have_previous || switches != t.switches)
        fprintf(stderr,
                "[aim] switches %X -> %X: trigger %u off the screen %u grip %u; gun on the screen %u, sees it %u, "
                "trigger %u, reload %u; mode %X state %X shells %u\n",
                old_switches, switches, switches & 1, (switches >> 1) & 1, (switches >> 3) & 1, on_screen, seen,
                trigger, reload, mode, state, (uint32_t)shells);
    if (t.have_previous && !t.reload && reload)
        fprintf(stderr, "[aim] reload (GRIP pressed): mode %X state %X shells %u\n", mode, state, (uint32_t)shells);
    if (shells != t.shells)
        fprintf(stderr, "[aim] shells %d -> %d: mode %X state %X switches %X\n", t.shells, shells, mode, state,
                switches);
    // A counter leaving 0 prints no shot line, and neither does the first poll.
    if (t.have_previous && shots != t.shots && t.shots != 0) {
        const float rx = brakk_rdf(BRAKK_SHOT_RAY_VA), ry = brakk_rdf(BRAKK_SHOT_RAY_VA + 4),
                    rz = brakk_rdf(BRAKK_SHOT_RAY_VA + 8);
        // The ray points along negative z: a ray of 0.1, 0, -1 gives px = 57.94. With rz at 0 or
        // above there is no such point and NaN is printed.
        const double px = rz < 0 ? -579.41 * rx / rz : NAN, py = rz < 0 ? -579.41 * ry / rz : NAN;
        fprintf(stderr, "[aim] shot %u: ray %.5f %.5f %.5f = %.2f,%.2f px at the shot's lens; handed %d,%d (%s", shots,
                rx, ry, rz, px, py, t.gun_x, t.gun_y, t.wrote ? "the host's" : "the game's");
        if (t.wrote)
            fprintf(stderr, " %d,%d at the world's focal %.1f", t.aim_x, t.aim_y, t.focal);
        fprintf(stderr, ")\n");
    }
    // Stored last, since the comparisons above need the previous poll's values.
    t.have_previous = 1;
    t.switches = switches;
    t.reload = reload;
    t.shots = shots;
    t.shells = shells;
    t.wrote = wrote;
    t.aim_x = aim_x;
    t.aim_y = aim_y;
    t.gun_x = gun_x;
    t.gun_y = gun_y;
    t.focal = focal;
}

} // namespace

void brakk_gun_aim(recomp_func fn)
{
    // The body runs first so that the host's aim replaces the position it leaves, not the other
    // way round.
    brakk_run_body(fn);
    const guest_regs after = g_regs;
    // Runs before the aim word is read, so an aim set in here counts in this same poll.
    brakk_bot_frame();
    const uint64_t w = brakk_vr_aim_word();
    int wrote = 0;
    // The override needs play in progress, a host aim switched on and the game's gun-seen flag;
    // otherwise the game's own position stands.
    if (brakk_in_play() && (w & AIM_ON) && rd8(BRAKK_GUN_SEEN_VA) != 0) {
        const float focal = brakk_rdf(BRAKK_FOCAL_VA);
        // Rescales from the world's current focal length to the reference one: at focal 1158.82 k
        // is 0.5, and an aim of 200 becomes 100. A focal that is not finite, or is at most 1,
        // leaves the aim unscaled.
        const float k = std::isfinite(focal) && focal > 1.0f ? REF_FOCAL / focal : 1.0f;
        const int16_t gx = (int16_t)brakk_round((float)field20(w, 0) * k);
        const int16_t gy = (int16_t)brakk_round((float)field20(w, 20) * k);
        memcpy(g_xbox_mem_offset + BRAKK_GUN_X_VA, &gx, 2);
        memcpy(g_xbox_mem_offset + BRAKK_GUN_Y_VA, &gy, 2);
        // The flag goes with the position, as the aim may lie outside the 4:3 picture.
        g_xbox_mem_offset[BRAKK_GUN_ON_SCREEN_VA] = 1;
        wrote = 1;
    }
    trace_poll(w, wrote);
    // The guest's registers stay as the body left them.
    g_regs = after;
}
