// The rifle-scope module: the rifle word, the lens guard, the hooks around a
// scoped title's routines, pass marks, flat windows and the scope bot.
#include "views/scope_game.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "guest/marlune_profile.h"
#include "host/display_settings.h"
#include "input/keyboard.h"
#include "nv2a/d3d_fence.h"
#include "views/vr_lens.h"

namespace {

// Carries the host's rifle pose into the guest's aim and scope, and reports back what was drawn.
// ml_scope_vr_rifle packs yaw, pitch and zoom into one word; the aim hooks latch it for the frame
// and write its angles over the guest's, while the view, circle and marks hooks turn zoom and lens
// guard into guest values. A drawn scope pass is queued with its fence, and ml_scope_lens_aim
// later finds the newest one that the progress counter has reached. Single words pass between host
// and game as atomics, and the mark and window rings each have a mutex.
constexpr double UNITS_PER_RADIAN = 10430.378350470453;    // 65536 / 2 pi
constexpr double RADIANS_PER_UNIT = 9.587379924285257e-05;  // 2 pi / 65536
constexpr float RADIANS_PER_UNIT_F = 9.58738e-5f;
constexpr float DEGREES_PER_RADIAN = 57.29578f;
constexpr float RADIANS_PER_DEGREE = 0.017453292f;
constexpr double WIDE_FACTOR = 1.334375;  // 854 / 640
constexpr float HALF_ANGLE_LIMIT = 1.55f;  // host half angles at or above it are ignored
constexpr uint64_t NO_FRAME = ~0ull;       // no 32-bit frame number equals it
constexpr uint32_t VK_FIRE = 51;           // '3': the keyboard pad's right trigger
constexpr uint32_t VK_START = 13;          // Enter: the pad's START
constexpr uint32_t LENS_LOG_EVERY = 300;
constexpr uint32_t LENS_LOG_LINES = 20;

// ---- Shared words ---------------------------------------------------------------------------

std::atomic<uint64_t> s_rifle{0};
// 0 when the host gave no usable guard; ml_scope_lens_guard then falls back to the default.
std::atomic<float> s_host_guard{0.0f};
// Becomes 1 with the first rifle record from the host, on or off, and from then on scope passes
// are marked even while the rifle is off.
std::atomic<uint32_t> s_vr{0};
std::atomic<float> s_cull_half{0.0f};
// The rifle word latched for the current game frame. The reticle hook and pass_drawn use it, so
// they agree with the angles written in that frame even if the host has since stored a new word.
std::atomic<uint64_t> s_frame_rifle{0};
std::atomic<uint64_t> s_pre_frame{NO_FRAME};
// The frame of the last scope pass; the marks hook replaces its routine just in that frame.
std::atomic<uint64_t> s_scope_frame{NO_FRAME};
std::atomic<uint64_t> s_test_rifle{0};
std::atomic<uint32_t> s_test_period{0};
std::atomic<uint32_t> s_test_start{0};
// Guard and zoom that the current scope focal length was computed with; 1 and 0 stand for no
// rifle.
std::atomic<float> s_focal_guard{1.0f};
std::atomic<float> s_focal_zoom{0.0f};
// Guard and zoom behind the last scope zoom write. ml_scope_focal copies them to the focal pair
// once the focal routine has run.
std::atomic<float> s_zoomk_guard{1.0f};
std::atomic<float> s_zoomk_zoom{0.0f};
// Set by a pass that must wait for the profile's pass flag; ml_scope_focal clears it when it
// records the mark.
std::atomic<uint32_t> s_pass_open{0};
std::atomic<float> s_guard_default{0.0f};  // 0 until resolved
std::atomic<uint32_t> s_lens_surface{0};   // published lens address, 0 until published
std::atomic<uint32_t> s_bad_pointers{0};
std::atomic<uint32_t> s_targets_cut{0};

// Settings read once.
constexpr long UNREAD = LONG_MIN;
std::atomic<int> s_aim_log{-1};  // -1 unread
std::atomic<long> s_bot_switch{UNREAD};
std::atomic<long> s_bot_log{UNREAD};
std::atomic<long> s_bot_cheat{UNREAD};

// Log pacing.
std::atomic<uint64_t> s_aim_logged{NO_FRAME};
std::atomic<uint64_t> s_shot_logged{NO_FRAME};
std::atomic<int> s_follow_before{-1};  // follow at the previous pass_drawn, -1 none yet
std::atomic<int> s_guard_countdown{0};

// ---- Pass marks and flat windows -----------------------------------------------------------

struct flat_window {
    uint32_t start, end;  // end 0 while open
};

// Guards the mark ring and the four counters below it.
pthread_mutex_t s_mark_lock = PTHREAD_MUTEX_INITIALIZER;
ml_scope_mark s_marks[ML_SCOPE_RING];
// Counts marks since the last reset, not those held. The slot is this count masked with
// ML_SCOPE_RING - 1, which needs a ring size that is a power of two.
uint32_t s_mark_n;
uint32_t s_flips, s_ahead, s_lens_lines;

pthread_mutex_t s_win_lock = PTHREAD_MUTEX_INITIALIZER;
flat_window s_win[ML_SCOPE_RING];
uint32_t s_win_n;
// Nonzero while the newest window still has no end.
uint32_t s_win_open;

// ---- The scope bot (the aim step and the frame hook: the game's own thread) ------------------

struct bot_memory {
    ml_scope_bot_state state;
    // The target list of the previous aim step, matched by id to find how far each target has
    // moved.
    ml_scope_target previous[ML_SCOPE_TARGETS];
    int previous_n;
    uint64_t served;  // the last frame whose keys were served
};
bot_memory s_bot = {{}, {}, 0, NO_FRAME};

// ---- Guest memory ------------------------------------------------------------------------------

uint32_t rd32(uint32_t va)
{
    uint32_t v;
    // No range check here: an address reached through a guest pointer must pass pointer_ok first.
    memcpy(&v, g_xbox_mem_offset + va, 4);
    return v;
}

int16_t rd16(uint32_t va)
{
    int16_t v;
    memcpy(&v, g_xbox_mem_offset + va, 2);
    return v;
}

float rdf(uint32_t va)
{
    float v;
    memcpy(&v, g_xbox_mem_offset + va, 4);
    return v;
}

// Keeps the low 16 bits, so 32768 would be stored as -32768; computed angles are clamped before
// they come here.
void wr16(uint32_t va, int32_t v)
{
    const int16_t h = (int16_t)v;
    memcpy(g_xbox_mem_offset + va, &h, 2);
}

void wrf(uint32_t va, float v) { memcpy(g_xbox_mem_offset + va, &v, 4); }

// A range reached through a pointer that the guest stored: checked before use,
// and counted when it leads outside guest memory.
bool pointer_ok(uint32_t va, uint32_t bytes)
{
    if (recomp_guest_readable(va, bytes))
        return true;
    s_bad_pointers.fetch_add(1);
    return false;
}

const ml_scope_profile *scope(void) { return marlune_profile()->scope_profile; }

// Without a frame address in the profile this is 0 on every call, and all calls then seem to fall
// in one frame.
uint32_t game_frame(const ml_scope_profile *s) { return s->frame ? rd32(s->frame) : 0; }

void run(recomp_func fn) { recomp_run_body(fn); }

// Returns to the routine's caller as the routine would: its return address
// and argument bytes popped.
void skip(uint32_t argument_bytes) { g_regs.esp += 4 + argument_bytes; }

// The player record's base (0 with absolute offsets); false when there is no
// player now or its pointer leads outside guest memory.
bool player_base(const ml_scope_profile *s, uint32_t *base)
{
    *base = 0;
    if (!s->player)
        return true;
    *base = rd32(s->player);
    return *base != 0;
}

bool player_angles(const ml_scope_profile *s, uint32_t *yaw_va, uint32_t *pitch_va)
{
    uint32_t base;
    if (!player_base(s, &base))
        return false;
    *yaw_va = base + s->yaw_offset;
    *pitch_va = base + s->pitch_offset;
    // Just addresses reached through the player pointer are checked; without one the offsets are
    // absolute addresses from the profile.
    return !s->player || (pointer_ok(*yaw_va, 2) && pointer_ok(*pitch_va, 2));
}

void write_angles(uint32_t yaw_va, uint32_t pitch_va, uint64_t w)
{
    // The low 16 bits are yaw and the next 16 pitch. The cast brings the sign back: 0xFFFF becomes
    // -1.
    wr16(yaw_va, (int16_t)(w & 0xFFFF));
    wr16(pitch_va, (int16_t)((w >> 16) & 0xFFFF));
}

float word_zoom(uint64_t w)
{
    // The upper half of the word holds the bits of a float, not a number to convert.
    const uint32_t bits = (uint32_t)(w >> 32);
    float z;
    memcpy(&z, &bits, 4);
    return z;
}

int32_t round_clamp16(double v)
{
    const double r = std::round(v);
    // Out-of-range values stop at the limits instead of wrapping to the other side. NaN would pass
    // both comparisons, which is why host_angle tests for finite values first.
    return r < -32768.0 ? -32768 : r > 32767.0 ? 32767 : (int32_t)r;
}

// A host angle in radians as a game binary angle: the sign applied, 0 when not finite.
int32_t host_angle(int32_t sign, float radians)
{
    // A quarter turn, about 1.5708 radians, becomes 16384 units. Three quarters of a turn would be
    // 49152 and is held at 32767.
    const float units = (float)sign * radians * (float)UNITS_PER_RADIAN;
    return std::isfinite(units) ? round_clamp16(units) : 0;
}

// An integer setting read once (unset: 0).
long number_setting(std::atomic<long> &cache, const char *(*read)(void))
{
    long v = cache.load();
    if (v == UNREAD) {
        const char *text = read();
        // Text that does not begin with a number counts as 0, like an unset value.
        v = text ? strtol(text, nullptr, 10) : 0;
        cache.store(v);
    }
    return v;
}

bool aim_log(void)
{
    int v = s_aim_log.load();
    if (v < 0) {
        const char *text = ml_env("AIM_LOG");
        v = text && text[0] == '1';
        s_aim_log.store(v);
    }
    return v;
}

// BOT: 0 off; 2 or more aims, fires and presses start between games; any other value aims and fires.
long bot_switch(void)
{
    return number_setting(s_bot_switch, [] { return ml_env("BOT"); });
}
bool bot_log(void)
{
    return number_setting(s_bot_log, [] { return ml_env("BOT_LOG"); }) > 0;
}
bool bot_cheat(void)
{
    return number_setting(s_bot_cheat, [] { return ml_env("BOT_CHEAT"); }) > 0;
}

// Needs a targets callback in the profile; a negative switch value also turns the bot on.
bool bot_on(const ml_scope_profile *s) { return s->targets && bot_switch() != 0; }

// The three axis rows (right, up, back), each normalised when its length is above 0.
void read_axes(const ml_scope_profile *s, double rows[3][3])
{
    for (int r = 0; r < 3; ++r) {
        double len = 0;
        for (int c = 0; c < 3; ++c) {
            // The rows are nine 16-bit values in a line. Without an address they stay zero, and
            // bot_angles then rejects every target because none has a part ahead.
            rows[r][c] = s->aim_axes ? rd16(s->aim_axes + (uint32_t)(r * 3 + c) * 2) : 0;
            len += rows[r][c] * rows[r][c];
        }
        len = std::sqrt(len);
        if (len > 0)
            for (int c = 0; c < 3; ++c)
                rows[r][c] /= len;
    }
}

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// ---- Lens guard, test rifle ----------------------------------------------------------------

float default_guard(void)
{
    float g = s_guard_default.load();
    if (g == 0.0f) {
        const char *text = ml_env("VR_LENS_GUARD");
        const float v = text ? strtof(text, nullptr) : 0.0f;
        // Anything outside 1 to 8, NaN included, becomes 3. The result is therefore never 0, which
        // leaves 0 free to mean unresolved.
        g = v >= 1.0f && v <= 8.0f ? v : 3.0f;
        s_guard_default.store(g);
    }
    return g;
}

void test_schedule(uint32_t f)
{
    const uint32_t period = s_test_period.load(), start = s_test_start.load();
    // On in even periods, off in odd ones, and off before the start frame: with period 100 and
    // start 150, frames 150 to 199 are still off and 200 turns it on. With neither set, the host's
    // word is left alone.
    if (period)
        s_rifle.store(f < start || ((f / period) & 1) ? 0 : s_test_rifle.load());
    else if (start)
        s_rifle.store(f < start ? 0 : s_test_rifle.load());
}

// ---- Zoom writes of the circle and marks hooks -------------------------------------------------

void zoom_write(const ml_scope_profile *s, uint64_t w)
{
    const float k = s->zoom ? s->zoom() : 1.0f;
    if (!s->scope_zoom)
        return;
    // Records which guard and zoom go into the write, for ml_scope_focal to pick up. Zoom 2 with
    // factor 1 and guard 3 writes about 0.67: the guard makes the picture wider than the zoom
    // alone would.
    const float g = ml_scope_lens_guard(), z = word_zoom(w);
    s_zoomk_zoom.store(z);
    s_zoomk_guard.store(g);
    wrf(s->scope_zoom, z * k / g);
}

// ---- Pass marks --------------------------------------------------------------------------------

void pass_drawn(const ml_scope_profile *s, float focal, float guard, float zoom)
{
    const bool follow = s_frame_rifle.load() != 0;
    uint32_t yaw_va, pitch_va;
    if ((follow || s_vr.load() == 1) && focal > 0 && player_angles(s, &yaw_va, &pitch_va)) {
        // A fence of 0 means that it is unknown; a mark without one could not be matched to the
        // progress counter, so none is stored.
        const uint32_t fence = marlune_d3d_fence();
        if (fence) {
            // Turns the guest's angles back into radians for the host. Multiplying by the sign
            // again undoes host_angle when the sign is 1 or -1.
            const ml_scope_mark m = {fence,
                                     {(float)rd16(yaw_va) * (float)s->yaw_sign * RADIANS_PER_UNIT_F,
                                      (float)rd16(pitch_va) * (float)s->pitch_sign * RADIANS_PER_UNIT_F,
                                      focal * s->focal_multiplier / s->focal_divisor, guard, follow ? 1u : 0u,
                                      zoom}};
            pthread_mutex_lock(&s_mark_lock);
            // A full ring overwrites its oldest mark.
            s_marks[s_mark_n & (ML_SCOPE_RING - 1)] = m;
            ++s_mark_n;
            pthread_mutex_unlock(&s_mark_lock);
        }
    }
    const int before = s_follow_before.exchange(follow ? 1 : 0);
    // A change of the rifle between on and off gives the next three passes, this one included, a
    // log line. The countdown runs down even with the log off.
    if (before >= 0 && before != (follow ? 1 : 0))
        s_guard_countdown.store(3);
    const int countdown = s_guard_countdown.load();
    if (countdown > 0) {
        if (aim_log())
            fprintf(stderr,
                    "[%s lens guard] frame %u rifle %s: focal %.2f, guard in it %.2f (published), focal * guard %.2f; "
                    "by the rifle alone %.2f\n",
                    s->name, game_frame(s), follow ? "on" : "off", focal, guard, focal * guard,
                    follow ? ml_scope_lens_guard() : 1.0f);
        s_guard_countdown.store(countdown - 1);
    }
}

// Closes the open flat window at the fence (or 1 when the fence is unknown).
void close_flat_window(void)
{
    pthread_mutex_lock(&s_win_lock);
    const uint32_t open = s_win_open;
    pthread_mutex_unlock(&s_win_lock);
    // The lock is released while the fence is fetched, so the open state is tested again before
    // the end is written.
    if (!open)
        return;
    uint32_t end = marlune_d3d_fence();
    // An end of 0 would still read as open.
    if (!end)
        end = 1;
    pthread_mutex_lock(&s_win_lock);
    if (s_win_open) {
        s_win[(s_win_n - 1) & (ML_SCOPE_RING - 1)].end = end;
        s_win_open = 0;
    }
    pthread_mutex_unlock(&s_win_lock);
}

void publish_lens(const ml_scope_profile *s)
{
    if (s_lens_surface.load() || !s->scope_surface)
        return;
    uint32_t surface = rd32(s->scope_surface);
    const uint32_t inner = s->hook_words[ML_SCOPE_HW_SURFACE_PTR];
    if (inner && surface) {
        // Some profiles reach the surface through one more pointer, so both the inner word and
        // then the 20-byte surface record are checked before they are read.
        if (!pointer_ok(surface + inner, 4))
            return;
        surface = rd32(surface + inner);
    }
    if (!surface || !pointer_ok(surface, 20))
        return;
    // The lens address is the data address with its top bit set: 0x03A00000 becomes 0x83A00000.
    const uint32_t data = rd32(surface + 4), lens = data | 0x80000000u;
    uint32_t none = 0;
    // Just the caller that changes the word from 0 goes on, so the lens is handed to the host and
    // logged once until a reset.
    if (!s_lens_surface.compare_exchange_strong(none, lens))
        return;
    zel_vr_lens_surface_set(lens);
    fprintf(stderr, "[%s rifle] scope surface %08X: data %08X format %08X size %08X -> lens %08X\n", s->name, surface,
            data, rd32(surface + 12), rd32(surface + 16), lens);
}

void shot_log(const ml_scope_profile *s, uint32_t f, float focal)
{
    // The exchange comes last, so a frame is marked as logged when all the other conditions hold,
    // and further passes in that frame print nothing.
    if (!aim_log() || !s->aim_axes || !s->shot_record || f % 30 != 0 || s_shot_logged.exchange(f) == f)
        return;
    double rows[3][3];
    read_axes(s, rows);
    const double d[3] = {-(double)rd16(s->shot_record + 12), -(double)rd16(s->shot_record + 14),
                         -(double)rd16(s->shot_record + 16)};
    // The shot direction expressed along right, up and back; straight ahead gives x 0, y 0 and a
    // negative z.
    const double x = dot(rows[0], d), y = dot(rows[1], d), z = dot(rows[2], d);
    fprintf(stderr,
            "[%s shot] frame %u dir %d %d %d main rows %.3f %.3f %.3f / %.3f %.3f %.3f / %.3f %.3f %.3f -> x %.1f "
            "y %.1f z %.1f: yaw %.2f pitch %.2f deg (x right, y up, -z ahead); scope focal %.1f\n",
            s->name, f, (int)d[0], (int)d[1], (int)d[2], rows[0][0], rows[0][1], rows[0][2], rows[1][0], rows[1][1],
            rows[1][2], rows[2][0], rows[2][1], rows[2][2], x, y, z, std::atan2(x, -z) * DEGREES_PER_RADIAN,
            std::atan2(y, std::hypot(x, z)) * DEGREES_PER_RADIAN, focal);
}

// ---- The scope bot -----------------------------------------------------------------------------

struct aim {
    double yaw, pitch, distance;
};

// The angles of target t seen from p along the axis rows; false behind the player.
bool bot_angles(const ml_scope_profile *s, const double rows[3][3], const double p[3], const double t[3], aim *out)
{
    const double d[3] = {t[0] - p[0], t[1] - p[1], t[2] - p[2]};
    const double b = dot(rows[2], d);
    // The third row points back, so a target in front has a negative part along it. Zero or NaN is
    // refused as well.
    if (!(b < 0))
        return false;
    const double r = dot(rows[0], d), u = dot(rows[1], d);
    // Angles in binary units with the game's sign: equal parts right and ahead are 45 degrees, or
    // 8192. Pitch is measured against the horizontal distance, so it does not depend on yaw.
    out->yaw = s->yaw_sign * std::atan2(r, -b) * UNITS_PER_RADIAN;
    out->pitch = s->pitch_sign * std::atan2(u, std::hypot(r, b)) * UNITS_PER_RADIAN;
    out->distance = std::sqrt(r * r + u * u + b * b);
    return true;
}

bool player_position(const ml_scope_profile *s, double p[3])
{
    uint32_t base;
    if (!player_base(s, &base))
        return false;
    const uint32_t va = base + s->player_position;
    if (s->player && !pointer_ok(va, 12))
        return false;
    // The position is three 32-bit integers in a row, which the 12-byte check above covers.
    for (int i = 0; i < 3; ++i)
        p[i] = (double)(int32_t)rd32(va + 4u * (uint32_t)i);
    return true;
}

void bot_aim(const ml_scope_profile *s, uint32_t pitch_va, uint32_t yaw_va, uint64_t w)
{
    ml_scope_bot_state &b = s_bot.state;
    const uint32_t f = game_frame(s);
    ml_scope_target list[ML_SCOPE_TARGETS];
    int n = s->targets(list, ML_SCOPE_TARGETS, yaw_va, w);
    if (n > (int)ML_SCOPE_TARGETS) {
        if (s_targets_cut.fetch_add(1) == 0)
            fprintf(stderr, "[%s bot] the targets callback answered %d entries for a buffer of %u; only those are used\n",
                    s->name, n, ML_SCOPE_TARGETS);
        n = ML_SCOPE_TARGETS;
    }
    // A gap of more than one frame drops the target. The subtraction is unsigned, so a frame
    // counter that went back counts as a gap too.
    if (f - b.frame > 1)
        b.target = 0;
    b.active = 1;
    b.frame = f;
    if (n <= 0) {
        // A negative count is kept as it is; the matching loop of the next step then finds nothing
        // to compare.
        s_bot.previous_n = n;
        b.on_target = 0;
        b.target = 0;
        return;
    }
    double rows[3][3], p[3];
    read_axes(s, rows);
    const bool placed = player_position(s, p);
    int best = -1;
    double best_score = 1e30;
    aim best_aim = {};
    for (int i = 0; placed && i < n; ++i) {
        const ml_scope_target &e = list[i];
        double t[3] = {e.x, e.y, e.z};
        aim now;
        // The unled angles come first because the lead depends on the distance they give.
        if (!bot_angles(s, rows, p, t, &now))
            continue;
        // How many steps of movement to aim ahead: at distance 3000 with scale 1000 it is 4, so a
        // target that moved 10 since the last step is led by 40. A target not in the previous list
        // gets no lead.
        const double lead = s->lead_scale > 0 ? now.distance / s->lead_scale + 1 : 1;
        for (int j = 0; j < s_bot.previous_n; ++j) {
            const ml_scope_target &q = s_bot.previous[j];
            if (q.id != e.id)
                continue;
            t[0] += (e.x - q.x) * lead;
            t[1] += (e.y - q.y) * lead;
            t[2] += (e.z - q.z) * lead;
            break;
        }
        aim led;
        // The led position is tested again, since the lead can carry a target behind the player.
        if (!bot_angles(s, rows, p, t, &led))
            continue;
        // Targets are stored as id + 1 so that 0 can mean none. The current one scores -1, below
        // any distance, and is kept; otherwise the target closest to the last aim wins.
        const double score = e.id + 1 == b.target ? -1.0 : std::hypot(led.yaw - b.yaw, led.pitch - b.pitch);
        if (score < best_score) {
            best_score = score;
            best = i;
            best_aim = led;
        }
    }
    // Copied after the loop, which still needs the old list, and before the early return, so that
    // the next step can compare even if no target was chosen now.
    memcpy(s_bot.previous, list, sizeof(ml_scope_target) * (size_t)n);
    s_bot.previous_n = n;
    b.on_target = 0;
    if (best < 0) {
        b.target = 0;
        return;
    }
    ml_scope_target &win = list[best];
    const bool log = bot_log();
    if (win.id + 1 != b.target) {
        b.target = win.id + 1;
        ++b.taken;
        // Both counts belong to one target, so a new one starts from zero.
        b.streak = 0;
        b.cheat_count = 0;
        if (log)
            fprintf(stderr, "[%s bot] frame %u: target %u (%u live) at yaw %.0f pitch %.0f, %.0f away, radius %.0f\n",
                    s->name, f, win.id, (uint32_t)n, best_aim.yaw, best_aim.pitch, best_aim.distance, win.radius);
    }
    // The tolerance is the angle of half the target's radius: radius 100 at distance 1000 gives
    // about 521 units.
    const double tolerance = std::atan2(win.radius * 0.5, best_aim.distance) * UNITS_PER_RADIAN;
    if (std::hypot(best_aim.yaw - b.yaw, best_aim.pitch - b.pitch) < tolerance) {
        // The new aim is compared with the one written last step. The streak is read before it
        // grows, so on_target needs two steps in a row within tolerance.
        b.on_target = b.streak > 0;
        ++b.streak;
    } else {
        b.on_target = 0;
        b.streak = 0;
    }
    // Adds up the steps on target without needing them in a row; the 150th calls the profile's hit
    // callback.
    b.cheat_count += b.on_target;
    if (bot_cheat() && s->hit && b.cheat_count > 149) {
        s->hit(&win);
        if (log)
            fprintf(stderr, "[%s bot] frame %u: target %u hit by the cheat\n", s->name, f, win.id);
        b.cheat_count = 0;
    }
    // The unrounded aim is remembered for the next comparison, while the guest gets rounded,
    // clamped angles that replace those of the rifle word.
    b.yaw = best_aim.yaw;
    b.pitch = best_aim.pitch;
    wr16(yaw_va, round_clamp16(best_aim.yaw));
    wr16(pitch_va, round_clamp16(best_aim.pitch));
}

void key(uint32_t vk, uint32_t down, uint32_t *held)
{
    // Passes on changes alone, so a held key is sent once when it goes down and once when it comes
    // up.
    if (*held == down)
        return;
    *held = down;
    xbox_InputKeySet(vk, (int)down);
}

} // namespace

// ---- Host side ---------------------------------------------------------------------------------

float ml_scope_lens_guard(void)
{
    const float h = s_host_guard.load();
    return h >= 1.0f && h <= 8.0f ? h : default_guard();
}

int32_t ml_scope_wide_limit(int32_t limit)
{
    // Converted to double before the sign is dropped, since the most negative 32-bit value has no
    // positive counterpart.
    const double own = std::fabs((double)limit);
    if (own >= 16384.0)  // a quarter turn or more: nothing to widen
        return (int32_t)std::min(own, 32767.0);
    // Widens the tangent rather than the angle, as a wider picture does: 8192, or 45 degrees,
    // becomes about 9675 and not 10931.
    return (int32_t)(std::atan(std::tan(own * RADIANS_PER_UNIT) * WIDE_FACTOR) / RADIANS_PER_UNIT);
}

void ml_scope_vr_rifle(const ml_scope_rifle *r)
{
    const ml_scope_profile *s = scope();
    if (!s)
        return;
    // A null record turns the rifle off but leaves s_vr and the guard as they were; a record that
    // is off also sets s_vr.
    if (!r) {
        s_rifle.store(0);
        return;
    }
    if (r->on) {
        float zoom = r->zoom;
        if (!std::isfinite(zoom))
            zoom = 1.0f;
        // The lower bound keeps the zoom's bits nonzero, so a rifle that is on never packs to 0,
        // the word for off, even with both angles 0.
        zoom = std::clamp(zoom, 0.5f, 4.0f);
        const int32_t yaw = host_angle(s->yaw_sign, r->yaw), pitch = host_angle(s->pitch_sign, r->pitch);
        // Stored before the word, so a hook that sees the new word also finds this guard or a
        // later one.
        s_host_guard.store(std::isfinite(r->guard) && r->guard >= 1.0f && r->guard <= 8.0f ? r->guard : 0.0f);
        uint32_t bits;
        memcpy(&bits, &zoom, 4);
        // Zoom bits on top, then pitch, then yaw. Zoom 2, pitch 0 and yaw -1 give
        // 0x400000000000FFFF.
        s_rifle.store((uint64_t)bits << 32 | (uint64_t)((uint32_t)pitch & 0xFFFF) << 16 | ((uint32_t)yaw & 0xFFFF));
    } else {
        s_rifle.store(0);
    }
    s_vr.store(1);
}

void ml_scope_boot(void)
{
    const ml_scope_profile *s = scope();
    const char *text = s ? ml_env("VR_RIFLE_TEST") : nullptr;
    if (!text)
        return;
    float yaw = 0, pitch = 0, zoom = 0;
    unsigned period = 0, start = 0;
    // Yaw, pitch and zoom are required; period and start stay 0 when left out.
    if (sscanf(text, "%f,%f,%f,%u,%u", &yaw, &pitch, &zoom, &period, &start) < 3)
        return;
    // A guard of 0 is outside the accepted range, so the test rifle uses the default guard.
    const ml_scope_rifle r = {1, yaw * RADIANS_PER_DEGREE, pitch * RADIANS_PER_DEGREE, zoom, 0.0f};
    ml_scope_vr_rifle(&r);
    // Takes the packed word back from s_rifle, so test_schedule can switch it on and off without
    // packing it again.
    s_test_rifle.store(s_rifle.load());
    s_test_period.store(period);
    s_test_start.store(start);
    // Holds the rifle off until test_schedule reaches the start frame.
    if (start)
        s_rifle.store(0);
    fprintf(stderr, "[%s rifle] test rifle: yaw %.2f pitch %.2f deg, zoom %.2f", s->name, yaw, pitch, zoom);
    if (period)
        fprintf(stderr, ", on and off every %u frames", period);
    if (start)
        fprintf(stderr, ", from game frame %u", start);
    fputc('\n', stderr);
}

// Radians, stored unchecked; the camera and cull hooks ignore values that are not above 0 and
// below HALF_ANGLE_LIMIT.
void ml_scope_vr_cull(float half_angle) { s_cull_half.store(half_angle); }

int ml_scope_lens_aim(void *out)
{
    const ml_scope_profile *s = scope();
    const uint32_t progress = s ? marlune_d3d_progress() : 0;
    if (!progress)
        return 0;
    ml_scope_mark m = {};
    bool found = false;
    pthread_mutex_lock(&s_mark_lock);
    const uint32_t n = s_mark_n, kept = std::min<uint32_t>(n, ML_SCOPE_RING);
    // Searches from the newest mark back, so the first one reached is the latest one drawn.
    for (uint32_t i = 0; i < kept && !found; ++i) {
        const ml_scope_mark &e = s_marks[(n - 1 - i) & (ML_SCOPE_RING - 1)];
        // The signed difference survives a wrap of the counter: progress 0x10 against fence
        // 0xFFFFFFF0 is 0x20, so the mark has been reached.
        if ((int32_t)(progress - e.fence) >= 0) {
            m = e;
            found = true;
            // Counts the calls in which at least one newer mark was queued but not yet reached.
            s_ahead += i > 0;
        }
    }
    const uint32_t flips = ++s_flips, ahead = s_ahead;
    const bool log = aim_log() && flips % LENS_LOG_EVERY == 0 && s_lens_lines < LENS_LOG_LINES;
    s_lens_lines += log;
    pthread_mutex_unlock(&s_mark_lock);
    // The caller's buffer is left untouched when no mark has been reached.
    if (found)
        memcpy(out, &m.lens, sizeof m.lens);
    if (log)
        fprintf(stderr,
                "[%s lens] %u of %u flips: the game had queued a newer scope pass%s; this one's aim yaw %.3f pitch "
                "%.3f deg, focal %.3f, guard %.2f, follow %d\n",
                s->name, ahead, flips, found ? "" : " (none passed yet)", m.lens.yaw * DEGREES_PER_RADIAN,
                m.lens.pitch * DEGREES_PER_RADIAN, m.lens.focal, m.lens.guard, (int)m.lens.follow);
    return found;
}

int ml_scope_flat_now(uint32_t progress)
{
    if (!progress)
        return 0;
    int inside = 0;
    pthread_mutex_lock(&s_win_lock);
    const uint32_t n = s_win_n, kept = std::min<uint32_t>(n, ML_SCOPE_RING);
    for (uint32_t i = 0; i < kept && !inside; ++i) {
        const flat_window &w = s_win[(n - 1 - i) & (ML_SCOPE_RING - 1)];
        // A window includes its start and excludes its end, and an open one has no upper limit.
        // The signed differences handle a wrapped counter as for the marks.
        inside = (int32_t)(progress - w.start) >= 0 && (w.end == 0 || (int32_t)(progress - w.end) < 0);
    }
    pthread_mutex_unlock(&s_win_lock);
    return inside;
}

// ---- Hooks -------------------------------------------------------------------------------------

void ml_scope_aim_pre(recomp_func fn)
{
    const ml_scope_profile *s = scope();
    if (s && s->hook_words[ML_SCOPE_HW_AIM_PRE]) {
        const uint64_t w = s_rifle.load();
        // Latched even when it is 0, so that the aim step of this frame follows the same choice.
        // The angles are written before the body runs, which therefore works with the rifle's aim.
        s_frame_rifle.store(w);
        s_pre_frame.store(game_frame(s));
        uint32_t yaw_va, pitch_va;
        if (w && player_angles(s, &yaw_va, &pitch_va))
            write_angles(yaw_va, pitch_va, w);
    }
    run(fn);
}

void ml_scope_aim_step(recomp_func fn)
{
    const ml_scope_profile *s = scope();
    if (!s) {
        run(fn);
        return;
    }
    uint32_t yaw_va, pitch_va;
    if (zel_wide_get() && s->yaw_limit && player_angles(s, &yaw_va, &pitch_va)) {
        const int32_t wide = ml_scope_wide_limit(s->yaw_limit);
        const int32_t before = rd16(yaw_va);
        // With yaw at 0 the body leaves just this step's change, which is then added to the old
        // yaw and held to the wider limit. At a limit of 8192, an old yaw of 8000 and a step of
        // 500 give 8500.
        wr16(yaw_va, 0);
        run(fn);
        wr16(yaw_va, std::clamp(before + (int32_t)rd16(yaw_va), -wide, wide));
    } else {
        run(fn);
    }
    const uint32_t f = game_frame(s);
    test_schedule(f);
    // Keeps the word that ml_scope_aim_pre latched if it ran in this frame; otherwise it takes the
    // newest one, after the test schedule has had its say.
    const uint64_t w = f == s_pre_frame.load() ? s_frame_rifle.load() : s_rifle.load();
    s_frame_rifle.store(w);
    if (!player_angles(s, &yaw_va, &pitch_va))
        return;
    // Written after the body, so the rifle replaces whatever the guest's own controls did. The bot
    // follows and has the last word.
    if (w)
        write_angles(yaw_va, pitch_va, w);
    if (bot_on(s))
        bot_aim(s, pitch_va, yaw_va, w);
    if (aim_log() && f % 30 == 0 && s_aim_logged.exchange(f) != f)
        fprintf(stderr, "[%s aim] frame %u yaw %d pitch %d rifle %s\n", s->name, f, rd16(yaw_va), rd16(pitch_va),
                w ? "on" : "off");
}

void ml_scope_fov(recomp_func fn)
{
    const ml_scope_profile *s = scope();
    const uint64_t w = s ? s_rifle.load() : 0;
    if (!w) {
        run(fn);
        if (s) {
            // Guard 1 and zoom 0 tell the next pass that its focal length is the game's own.
            s_focal_guard.store(1.0f);
            s_focal_zoom.store(0.0f);
        }
        return;
    }
    const float g = ml_scope_lens_guard(), z = word_zoom(w);
    int16_t saved[4] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t va = s->hook_words[ML_SCOPE_HW_FOV0 + i];
        // A word that is absent, zero or negative is left alone, and its saved value of 0 or less
        // makes the restore loop skip it too.
        if (!va || (saved[i] = rd16(va)) <= 0)
            continue;
        const double half = saved[i] * RADIANS_PER_UNIT / 2;
        // Scales the tangent of the half angle by guard over zoom. A field of 8192 (45 degrees)
        // with guard 3 and zoom 2 becomes about 11600 (63.7 degrees).
        const double a = 2 * std::atan(g * std::tan(half) / z) / RADIANS_PER_UNIT;
        wr16(va, std::clamp(round_clamp16(a), 1, 32767));
    }
    run(fn);
    // The widened fields last just for the body; with the old values back, the next call does not
    // widen them a second time.
    for (uint32_t i = 0; i < 4; ++i)
        if (saved[i] > 0)
            wr16(s->hook_words[ML_SCOPE_HW_FOV0 + i], saved[i]);
    s_focal_guard.store(g);
    s_focal_zoom.store(z);
}

void ml_scope_circle(recomp_func fn)
{
    const ml_scope_profile *s = scope();
    const uint64_t w = s ? s_rifle.load() : 0;
    if (w) {
        // With the rifle on, the routine is replaced by the zoom write, and skip does the stack
        // clean-up that its return would have done.
        zoom_write(s, w);
        skip(s->circle_bytes);
        return;
    }
    run(fn);
    if (s && s->scope_zoom) {
        s_zoomk_guard.store(1.0f);
        s_zoomk_zoom.store(0.0f);
    }
}

void ml_scope_marks(recomp_func fn)
{
    const ml_scope_profile *s = scope();
    const uint64_t w = s ? s_rifle.load() : 0;
    // Outside the frame of the last scope pass the game's own routine runs, even with the rifle
    // on.
    if (!w || game_frame(s) != s_scope_frame.load()) {
        run(fn);
        return;
    }
    // The callback's answer decides whether the zoom is written; the routine is skipped either
    // way.
    if (s->marks && s->marks(&g_xbox_mem_offset, w))
        zoom_write(s, w);
    skip(s->marks_bytes);
}

void ml_scope_reticle(recomp_func fn)
{
    const ml_scope_profile *s = scope();
    if (s && s_frame_rifle.load())
        skip(s->reticle_bytes);
    else
        run(fn);
}

void ml_scope_pass(recomp_func fn)
{
    const ml_scope_profile *s = scope();
    const uint32_t caller = s ? s->hook_words[ML_SCOPE_HW_PASS_CALLER] : 0;
    // The return address is on top of the stack at entry, which tells the scope pass apart from
    // other calls of the same routine. It must be read before the body pops it.
    if (!s || (caller && caller != rd32(g_regs.esp))) {
        run(fn);
        return;
    }
    // Read before the body runs, so the mark describes the values that this pass was drawn with.
    const float focal = s->scope_focal ? rdf(s->scope_focal) : 0.0f;
    const float guard = s_focal_guard.load(), zoom = s_focal_zoom.load();
    run(fn);
    if (s->hook_words[ML_SCOPE_HW_SCREEN_VIEW])
        close_flat_window();
    const uint32_t f = game_frame(s);
    s_scope_frame.store(f);
    // With a pass flag the mark is left to ml_scope_focal, which records it once the flag is set.
    if (s->pass_flag)
        s_pass_open.store(1);
    else
        pass_drawn(s, focal, guard, zoom);
    publish_lens(s);
    shot_log(s, f, focal);
}

void ml_scope_focal(recomp_func fn)
{
    const ml_scope_profile *s = scope();
    if (!s || !s->mode || rd32(s->mode) != s->mode_value) {
        run(fn);
        return;
    }
    run(fn);
    // The focal routine has just run, so the guard and zoom of the last zoom write now belong to
    // the focal length as well.
    const float guard = s_zoomk_guard.load(), zoom = s_zoomk_zoom.load();
    s_focal_guard.store(guard);
    s_focal_zoom.store(zoom);
    if (s->pass_flag && s_pass_open.load() && rd32(s->pass_flag)) {
        // Cleared first, so one pass leaves one mark however often this routine runs.
        s_pass_open.store(0);
        pass_drawn(s, s->scope_focal ? rdf(s->scope_focal) : 0.0f, guard, zoom);
    }
}

void ml_scope_screen_view(recomp_func fn)
{
    const ml_scope_profile *s = scope();
    const uint32_t flat = s ? s->hook_words[ML_SCOPE_HW_SCREEN_VIEW] : 0;
    // At entry the first argument lies just above the return address; a match means that the flat
    // screen's view is being set.
    if (flat && flat == rd32(g_regs.esp + 4)) {
        const uint32_t fence = marlune_d3d_fence();
        if (fence) {
            pthread_mutex_lock(&s_win_lock);
            // A window still open ends at the fence where the new one starts, so the two do not
            // overlap.
            if (s_win_open)
                s_win[(s_win_n - 1) & (ML_SCOPE_RING - 1)].end = fence;
            s_win[s_win_n & (ML_SCOPE_RING - 1)] = {fence, 0};
            ++s_win_n;
            s_win_open = 1;
            pthread_mutex_unlock(&s_win_lock);
        }
    }
    run(fn);
}

void ml_scope_camera(recomp_func fn)
{
    // The body runs first because the widening works on the camera values found after it.
    run(fn);
    const ml_scope_profile *s = scope();
    if (!s || !s->camera_width)
        return;
    const float half = s_cull_half.load();
    const bool host = half > 0 && half < HALF_ANGLE_LIMIT;
    if (!host && !zel_wide_get())
        return;
    const float c = rdf(s->camera_width), e = s->camera_distance ? rdf(s->camera_distance) : 0.0f;
    // Just the exact width the profile expects is widened, which leaves other cameras alone and
    // keeps a width already widened from growing again.
    if (c != s->camera_width_expected || !(e > 0) || !std::isfinite(e))
        return;
    double wide, factor;
    if (host) {
        // The width that the host's half angle spans at the camera distance: 45 degrees at
        // distance 100 needs 200. It is used if it is wider than the game's own.
        wide = 2.0 * e * std::tan((double)half);
        factor = wide / c;
        if (!(factor > 1) || !std::isfinite(factor))
            return;
    } else {
        wide = WIDE_FACTOR * c;
        factor = WIDE_FACTOR;
    }
    wrf(s->camera_width, (float)wide);
    if (s->camera_width2)
        wrf(s->camera_width2, (float)(rdf(s->camera_width2) * factor));
    // The ratio of the corner's distance to the camera distance, worked out from the new width:
    // width 200, distance 100 and a factor of 0.25 give about 1.41.
    if (s->camera_corner && s->camera_corner_factor)
        wrf(s->camera_corner, (float)(std::sqrt(wide * wide * rdf(s->camera_corner_factor) + (double)e * e) / e));
}

void ml_scope_cull(recomp_func fn)
{
    const ml_scope_profile *s = scope();
    const uint32_t object = s ? s->hook_words[ML_SCOPE_HW_CULL_OBJECT] : 0;
    // The second argument says which object is being culled; calls for other objects go through
    // unchanged.
    if (!object || rd32(g_regs.esp + 8) != object) {
        run(fn);
        return;
    }
    const uint32_t tangent_va = object + s->hook_words[ML_SCOPE_HW_CULL_TANGENT];
    const uint32_t secant_va = object + s->hook_words[ML_SCOPE_HW_CULL_SECANT];
    const float t = rdf(tangent_va), secant = rdf(secant_va);
    const float half = s_cull_half.load();
    double wide;
    if (half > 0 && half < HALF_ANGLE_LIMIT)
        wide = std::tan((double)half);
    else if (zel_wide_get())
        wide = WIDE_FACTOR * t;
    else
        wide = 0;
    // Culling is never narrowed: without a wider tangent the body runs on the game's own values.
    if (!(wide > t) || !std::isfinite(wide)) {
        run(fn);
        return;
    }
    wrf(tangent_va, (float)wide);
    // The secant must match the tangent: a tangent of 1 needs about 1.41. Both are put back after
    // the body.
    wrf(secant_va, (float)std::sqrt(wide * wide + 1));
    run(fn);
    wrf(tangent_va, t);
    wrf(secant_va, secant);
}

void ml_scope_frame(recomp_func fn)
{
    run(fn);
    const ml_scope_profile *s = scope();
    if (!s || !bot_on(s))
        return;
    const uint32_t f = game_frame(s);
    // Keys are served once for each frame number, however often the routine runs, because the
    // trigger phase counts these calls.
    if (s_bot.served == f)
        return;
    s_bot.served = f;
    ml_scope_bot_state &b = s_bot.state;
    // In play means that the aim step ran in this frame or the one before.
    const bool in_play = b.active && (b.frame == f || b.frame + 1 == f);
    const bool paused = s->play_state && rd32(s->play_state) != 0;
    const bool log = bot_log();
    uint32_t fire = 0, start = 0;
    const char *state = in_play ? "in play" : "out of play";
    if (paused) {
        // Presses START for 3 frames in every 30, so that it is released between tries.
        start = f % 30 < 3;
        b.phase = 0;
        state = "paused";
    } else if (in_play && b.on_target) {
        // Two frames down and two up. A pull is counted when the key goes down, not for each frame
        // it is held.
        fire = b.phase % 4 < 2;
        ++b.phase;
        if (fire && !b.fire_held) {
            ++b.pulls;
            if (log)
                fprintf(stderr, "[%s bot] frame %u: pull %u at target %u\n", s->name, f, b.pulls, b.target - 1);
        }
    } else if (in_play) {
        b.phase = 0;
    } else {
        b.phase = 0;
        // Between games START needs a switch of 2 or more and at least one earlier aim step, and
        // is held for 3 frames in every 60.
        start = bot_switch() >= 2 && b.active && f % 60 < 3;
    }
    // Called in all cases, so a branch that left fire or start at 0 releases a key still held.
    key(VK_FIRE, fire, &b.fire_held);
    key(VK_START, start, &b.start_held);
    if (log && f % 900 == 0)
        fprintf(stderr, "[%s bot] frame %u: %s, %u targets taken, %u trigger pulls\n", s->name, f, state, b.taken,
                b.pulls);
}

// ---- Reports and tests ---------------------------------------------------------------------------

void ml_scope_stats_get(ml_scope_stats *out)
{
    *out = {};
    // The atomics are read one by one, so they may come from slightly different moments; the
    // counters under a lock agree with each other.
    out->rifle = s_rifle.load();
    out->frame_rifle = s_frame_rifle.load();
    out->host_guard = s_host_guard.load();
    out->cull_half = s_cull_half.load();
    out->vr = s_vr.load();
    out->focal_guard = s_focal_guard.load();
    out->focal_zoom = s_focal_zoom.load();
    out->zoomk_guard = s_zoomk_guard.load();
    out->zoomk_zoom = s_zoomk_zoom.load();
    out->bad_pointers = s_bad_pointers.load();
    out->targets_cut = s_targets_cut.load();
    out->lens_surface = s_lens_surface.load();
    pthread_mutex_lock(&s_mark_lock);
    out->marks = s_mark_n;
    out->flips = s_flips;
    out->ahead = s_ahead;
    pthread_mutex_unlock(&s_mark_lock);
    pthread_mutex_lock(&s_win_lock);
    out->windows = s_win_n;
    out->window_open = s_win_open;
    pthread_mutex_unlock(&s_win_lock);
}

void ml_scope_bot_get(ml_scope_bot_state *out) { *out = s_bot.state; }

void ml_scope_reset(void)
{
    s_rifle = 0;
    s_host_guard = 0.0f;
    s_vr = 0;
    s_cull_half = 0.0f;
    s_frame_rifle = 0;
    s_pre_frame = NO_FRAME;
    s_scope_frame = NO_FRAME;
    s_test_rifle = 0;
    s_test_period = 0;
    s_test_start = 0;
    s_focal_guard = 1.0f;
    s_focal_zoom = 0.0f;
    s_zoomk_guard = 1.0f;
    s_zoomk_zoom = 0.0f;
    s_pass_open = 0;
    // Back to unresolved, as are the settings below, so each is read again at its next use.
    // Clearing the lens address lets publish_lens hand one over again.
    s_guard_default = 0.0f;
    s_lens_surface = 0;
    s_bad_pointers = 0;
    s_targets_cut = 0;
    s_aim_log = -1;
    s_bot_switch = UNREAD;
    s_bot_log = UNREAD;
    s_bot_cheat = UNREAD;
    s_aim_logged = NO_FRAME;
    s_shot_logged = NO_FRAME;
    s_follow_before = -1;
    s_guard_countdown = 0;
    pthread_mutex_lock(&s_mark_lock);
    memset(s_marks, 0, sizeof s_marks);
    s_mark_n = s_flips = s_ahead = s_lens_lines = 0;
    pthread_mutex_unlock(&s_mark_lock);
    pthread_mutex_lock(&s_win_lock);
    memset(s_win, 0, sizeof s_win);
    s_win_n = s_win_open = 0;
    pthread_mutex_unlock(&s_win_lock);
    s_bot = bot_memory{{}, {}, 0, NO_FRAME};
}
