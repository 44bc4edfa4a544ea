// The video output (AV) exports, which hand the guest framebuffer to the
// host window, and the non-volatile settings, whose time-zone values come
// from the host's zone data.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "host/fb_present_sdl.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_hal.h"
#include "kernel/kernel_log.h"

namespace {

enum : uint32_t {
    STATUS_INVALID_PARAMETER = 0xC000000Du,
    STATUS_BUFFER_TOO_SMALL = 0xC0000023u,
    NV_TYPE_BINARY = 3,
    NV_TYPE_DWORD = 4,
    PHYSICAL_LIMIT = 0x7FFFFFF,       // framebuffer addresses 1..this are physical
    CONTIGUOUS_BASE = 0x80000000u,
    DEFAULT_DISPLAY_ROWS = 480,
};

// Each of these two stands alone and no other data is published through it, so relaxed loads and
// stores are enough.
std::atomic<uint32_t> g_av_display_mode{0};
std::atomic<uint32_t> g_av_saved_data_address{0};

// ---- Calendar -----------------------------------------------------------------------------------------

// Days from 1970-01-01 to the date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as the last months of the previous year, which puts the leap day
    // at the very end of the shifted year.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are moved down by 399 first to get a
    // floor.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    // Months count from March = 0, and (153 * m + 2) / 5 gives the days before such a month: April
    // is 1 and yields 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days. For 1970-01-01 the shifted year is 1969: era 4, yoe 369, doy
    // 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + (int64_t)doe - 719468;
}

int days_in_month(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // month must be 1..12, as it indexes the table unchecked.
    return days[month - 1] + (month == 2 && leap);
}

// ---- Zone states --------------------------------------------------------------------------------------

struct zone_state {
    int isdst;
    // Seconds east of UTC, the opposite sign of the console's bias.
    long gmtoff;
    char name[8];
};

zone_state state_at(time_t t)
{
    tm local;
    memset(&local, 0, sizeof local);
    localtime_r(&t, &local);
    zone_state s;
    // A negative tm_isdst means unknown and counts as standard time.
    s.isdst = local.tm_isdst > 0;
    s.gmtoff = local.tm_gmtoff;
    // The cleared buffer and the one-byte-shorter copy keep the name terminated. It is copied
    // because tm_zone points into storage of the C library.
    memset(s.name, 0, sizeof s.name);
    if (local.tm_zone)
        strncpy(s.name, local.tm_zone, sizeof s.name - 1);
    return s;
}

// The name is left out on purpose of the test: a new abbreviation with the same offset and flag is
// no change of clocks.
int same_state(const zone_state &a, const zone_state &b) { return a.isdst == b.isdst && a.gmtoff == b.gmtoff; }

// The console's four characters of a zone name: characters outside 32..126
// become "?", and everything after the first NUL is NUL.
void name4(const char *from, char out[4])
{
    // Once the NUL is seen, from is not read further, so short names are fine: "PST" gives P, S,
    // T, NUL. "CEST" fills all four places and leaves no terminator.
    int ended = 0;
    for (int i = 0; i < 4; i++) {
        const unsigned char c = ended ? 0 : (unsigned char)from[i];
        if (!c) {
            ended = 1;
            out[i] = 0;
        } else {
            out[i] = (c < 32 || c > 126) ? '?' : (char)c;
        }
    }
}

// The change at t (local time before it given by the offset in force before):
// month, week of the month (5 = the last), day of the week, hour.
void change_date(time_t t, long gmtoff_before, uint8_t out[4])
{
    // Adding the old offset and reading the sum as UTC gives the wall clock at the moment of
    // change: 07:00 UTC with -18000 seconds gives hour 2.
    const time_t local = t + gmtoff_before;
    tm b;
    memset(&b, 0, sizeof b);
    gmtime_r(&local, &b);
    const int month = b.tm_mon + 1;
    out[0] = (uint8_t)month;
    // A day with no same weekday left in the month is week 5. In a 31-day month the 25th gives 5
    // (25 + 7 > 31), while the 24th gives (24 - 1) / 7 + 1 = 4.
    out[1] = (uint8_t)(b.tm_mday + 7 > days_in_month(b.tm_year + 1900, month) ? 5 : (b.tm_mday - 1) / 7 + 1);
    out[2] = (uint8_t)b.tm_wday;
    out[3] = (uint8_t)b.tm_hour;
}

int local_year(time_t t, long gmtoff)
{
    const time_t local = t + gmtoff;
    tm b;
    memset(&b, 0, sizeof b);
    gmtime_r(&local, &b);
    return b.tm_year + 1900;
}

// The first second in (lo, hi] whose state is that of hi (the state of lo differs).
time_t change_between(time_t lo, time_t hi)
{
    const zone_state target = state_at(hi);
    // hi keeps the target state and lo a different one throughout, so the loop closes in on the
    // boundary. A span of one day takes at most 17 halvings.
    while (hi - lo > 1) {
        const time_t mid = lo + (hi - lo) / 2;
        if (same_state(state_at(mid), target))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

} // namespace

// ---- Time zone ----------------------------------------------------------------------------------------

void kernel_time_zone_for_year(int year, kernel_time_zone *out)
{
    // localtime_r need not read the TZ setting itself, so it is loaded here before the first
    // conversion.
    tzset();
    memset(out, 0, sizeof *out);
    // The scan runs two days past both ends of the UTC year, so changes near New Year in local
    // time are covered whatever the zone's offset; local_year then drops those of neighbouring
    // years.
    const time_t first = (time_t)(days_from_civil(year, 1, 1) * 86400 - 2 * 86400);
    const time_t last = (time_t)(days_from_civil(year + 1, 1, 1) * 86400 + 2 * 86400);

    // The state at the start of January stands for the whole year if no change is found.
    zone_state standard = state_at((time_t)(days_from_civil(year, 1, 1) * 86400));
    zone_state daylight = standard;
    int have_standard = !standard.isdst, to_daylight = 0, to_standard = 0;
    zone_state prev = state_at(first);
    for (time_t t = first + 86400; t <= last; t += 86400) {
        const zone_state cur = state_at(t);
        if (same_state(cur, prev))
            continue;
        // Samples are a day apart, so a differing state means the change lies after the previous
        // sample and no later than this one.
        const time_t at = change_between(t - 86400, t);
        const zone_state before = state_at(at - 1), after = state_at(at);
        prev = cur;
        // A change that moves the offset but keeps the daylight flag is not a daylight-time switch
        // and is passed over.
        if (local_year(at, before.gmtoff) != year || before.isdst == after.isdst)
            continue;
        // The first switch in each direction counts. Southern zones meet the one to standard time
        // first, so both branches record both states.
        if (!before.isdst && !to_daylight) {
            to_daylight = 1;
            change_date(at, before.gmtoff, out->daylight_date);
            standard = before;
            daylight = after;
            have_standard = 1;
        } else if (before.isdst && !to_standard) {
            to_standard = 1;
            change_date(at, before.gmtoff, out->standard_date);
            daylight = before;
            standard = after;
            have_standard = 1;
        }
    }
    if (!have_standard)
        standard = daylight;
    // The dates make sense as a pair. With one switch missing both are cleared, and the daylight
    // bias comes out as 0.
    if (!to_daylight || !to_standard) {  // no daylight time this year
        memset(out->standard_date, 0, 4);
        memset(out->daylight_date, 0, 4);
        daylight = standard;
    }
    // The bias is the minutes to add to local time to reach UTC: an offset of -18000 seconds gives
    // 300. With daylight time at -14400 the daylight bias is -(3600) / 60 = -60.
    out->bias = (int32_t)(-standard.gmtoff / 60);
    out->standard_bias = 0;
    out->daylight_bias = (int32_t)(-(daylight.gmtoff - standard.gmtoff) / 60);
    name4(standard.name, out->standard_name);
    name4(daylight.name, out->daylight_name);
}

const kernel_time_zone *kernel_time_zone_cached(void)
{
    static kernel_time_zone tz;
    static std::once_flag once;
    // The first caller computes the zone while concurrent callers wait. The result then stays for
    // the life of the process, even across a change of year.
    std::call_once(once, [] {
        tzset();
        const time_t now = time(nullptr);
        tm local;
        memset(&local, 0, sizeof local);
        localtime_r(&now, &local);
        kernel_time_zone_for_year(local.tm_year + 1900, &tz);
    });
    return &tz;
}

void kernel_nv_settings_block(const kernel_time_zone *tz, uint8_t out[NV_SETTINGS_BLOCK])
{
    // Bytes not written below stay zero. The zone fields are also answered one at a time by
    // nv_single (the bias at offset 4 is index 0, the standard name at 8 is index 1), so the two
    // must stay in step.
    memset(out, 0, NV_SETTINGS_BLOCK);
    const uint32_t one = 1, three = 3;
    memcpy(out + 4, &tz->bias, 4);
    memcpy(out + 8, tz->standard_name, 4);
    memcpy(out + 12, tz->daylight_name, 4);
    memcpy(out + 24, tz->standard_date, 4);
    memcpy(out + 28, tz->daylight_date, 4);
    memcpy(out + 40, &tz->standard_bias, 4);
    memcpy(out + 44, &tz->daylight_bias, 4);
    memcpy(out + 48, &one, 4);
    memcpy(out + 52, &three, 4);
    memcpy(out + 92, &one, 4);
}

// ---- Non-volatile settings ------------------------------------------------------------------------------

// The single value of an index and its type; 0 for an index that has none.
static int nv_single(uint32_t index, const kernel_time_zone *tz, uint32_t *value, uint32_t *type)
{
    *type = NV_TYPE_DWORD;
    switch (index) {
    case 0:
        *value = (uint32_t)tz->bias;
        return 1;
    case 1:
        // The four characters travel as raw bytes in the 32-bit value, which is why the type is
        // binary.
        memcpy(value, tz->standard_name, 4);
        *type = NV_TYPE_BINARY;
        return 1;
    case 2:
        memcpy(value, tz->daylight_name, 4);
        *type = NV_TYPE_BINARY;
        return 1;
    case 3:
        // The four date bytes are packed into one DWORD in memory order, with the month first.
        memcpy(value, tz->standard_date, 4);
        return 1;
    case 4:
        memcpy(value, tz->daylight_date, 4);
        return 1;
    case 5:
        *value = (uint32_t)tz->standard_bias;
        return 1;
    case 6:
        *value = (uint32_t)tz->daylight_bias;
        return 1;
    case 7:
    case 18:
        *value = 1;
        return 1;
    case 8:
        *value = 3;
        return 1;
    // These are known indexes whose value is 0, which differs from the default case: that one
    // sends the caller to the warning path.
    case 9:
    case 10:
    case 12:
    case 17:
        *value = 0;
        return 1;
    default:
        return 0;
    }
}

// Writes an optional output: a zero address or a rejected buffer is skipped without failing the
// query.
static void nv_out(uint32_t va, uint32_t v)
{
    if (va && bridge_buf_ok(va, 4, "ExQueryNonVolatileSetting"))
        kernel_wr32(va, v);
}

void bridge_ExQueryNonVolatileSetting(void)
{
    const uint32_t index = kernel_arg(0), type_out = kernel_arg(1), value = kernel_arg(2);
    const uint32_t length = kernel_arg(3), result_length = kernel_arg(4);
    if (!value) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    const kernel_time_zone *tz = kernel_time_zone_cached();
    xbox_log(XBOX_LOG_DEBUG, "XBOX", "ExQueryNonVolatileSetting: index=0x%02X len=%u", index, length);

    if (index == 0xFF) {
        // Type and size are reported before the length check, so a caller with too small a buffer
        // learns how much it needs.
        nv_out(type_out, NV_TYPE_BINARY);
        nv_out(result_length, NV_SETTINGS_BLOCK);
        if (length < NV_SETTINGS_BLOCK) {
            g_regs.eax = STATUS_BUFFER_TOO_SMALL;
            return;
        }
        if (!bridge_buf_ok(value, length, "ExQueryNonVolatileSetting")) {
            g_regs.eax = STATUS_INVALID_PARAMETER;
            return;
        }
        uint8_t block[NV_SETTINGS_BLOCK];
        kernel_nv_settings_block(tz, block);
        // The length check above keeps this subtraction from wrapping; it clears the part of a
        // larger buffer beyond the block.
        memset(kernel_host(value) + NV_SETTINGS_BLOCK, 0, length - NV_SETTINGS_BLOCK);
        memcpy(kernel_host(value), block, NV_SETTINGS_BLOCK);
        g_regs.eax = 0;
        return;
    }

    uint32_t v = 0, type = NV_TYPE_DWORD;
    if (nv_single(index, tz, &v, &type)) {
        // A buffer too small for the value is refused rather than answered with success and nothing in it.
        if (length < 4) {
            // Unlike the whole-block query, this refusal leaves the type and length outputs
            // untouched.
            g_regs.eax = STATUS_BUFFER_TOO_SMALL;
            return;
        }
        if (!bridge_buf_ok(value, 4, "ExQueryNonVolatileSetting")) {
            g_regs.eax = STATUS_INVALID_PARAMETER;
            return;
        }
        kernel_wr32(value, v);
        nv_out(type_out, type);
        nv_out(result_length, 4);
        g_regs.eax = 0;
        return;
    }

    xbox_log(XBOX_LOG_WARN, "XBOX", "ExQueryNonVolatileSetting: unhandled index 0x%02X", index);
    if (!bridge_buf_ok(value, length, "ExQueryNonVolatileSetting")) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    // An unknown index still succeeds: the guest gets its whole buffer zeroed and its own length
    // back.
    memset(kernel_host(value), 0, length);
    nv_out(type_out, NV_TYPE_DWORD);
    nv_out(result_length, length);
    g_regs.eax = 0;
}

void bridge_ExSaveNonVolatileSetting(void)
{
    xbox_log(XBOX_LOG_INFO, "XBOX", "ExSaveNonVolatileSetting: index=0x%02X len=%u (ignored - read-only on PC)",
             kernel_arg(0), kernel_arg(3));
    g_regs.eax = 0;
}

// ---- Video output ---------------------------------------------------------------------------------------

uint32_t xbox_AvDisplayMode(void) { return g_av_display_mode.load(std::memory_order_relaxed); }

// The front end's display record, as registered (xbox_AvSetDisplayRecord).
static void (*s_display_set)(uint32_t guest_address, uint32_t pitch);
static uint32_t (*s_display_get)(uint32_t *pitch);

void xbox_AvSetDisplayRecord(void (*set)(uint32_t guest_address, uint32_t pitch), uint32_t (*get)(uint32_t *pitch))
{
    // Either callback may be null; bridge_AvSetDisplayMode tests both before calling them.
    s_display_set = set;
    s_display_get = get;
}

// The rows of the framebuffer the window shows (RECOMP_FB_SIZE, else 480).
static uint32_t display_rows(void)
{
    uint32_t w = 0, h = DEFAULT_DISPLAY_ROWS;
    fb_present_parse_size(getenv("RECOMP_FB_SIZE"), &w, &h);
    return h;
}

void bridge_AvSetDisplayMode(void)
{
    const uint32_t step = kernel_arg(1), mode = kernel_arg(2), format = kernel_arg(3);
    const uint32_t pitch = kernel_arg(4), fb = kernel_arg(5);
    fprintf(stderr, "  [AV] SetDisplayMode mode=0x%08X format=0x%08X pitch=%u fb=0x%08X\n", mode, format, pitch, fb);
    // Physical addresses are moved into the contiguous window: 0x03C00000 becomes 0x83C00000. Zero
    // and addresses above the limit pass unchanged.
    const uint32_t va = fb >= 1 && fb <= PHYSICAL_LIMIT ? fb | CONTIGUOUS_BASE : fb;

    // The window reads rows x pitch bytes from the framebuffer (with a pitch of
    // 0 it keeps the pitch it had): one that is not all guest memory is not shown.
    uint32_t shown_pitch = pitch;
    if (!shown_pitch && s_display_get)
        s_display_get(&shown_pitch);
    const uint32_t rows = display_rows();
    // Computed in 64 bits because a guest-supplied pitch times the rows can exceed 32 bits. A
    // pitch of 2560 with 480 rows needs 1228800 bytes; a pitch still unknown counts as 4.
    const uint64_t extent = (uint64_t)(shown_pitch ? shown_pitch : 4) * rows;
    if (va && (extent > 0xFFFFFFFFull || !recomp_guest_readable(va, (uint32_t)extent))) {
        fprintf(stderr, "  [AV] framebuffer 0x%08X (pitch %u, %u rows) is not in guest memory; display unchanged\n", va,
                shown_pitch, rows);
    } else {
        // The window gets the raw pitch, where 0 keeps the old one, but the display record gets
        // the resolved pitch. An address of 0 skips the memory check and is passed on as well.
        xbox_FramebufferWindowSet(va, pitch);
        xbox_FramebufferWindowStart();
        if (s_display_set)
            s_display_set(va, pitch ? pitch : shown_pitch);
    }
    // The mode is recorded and the call succeeds even when the framebuffer was refused.
    g_av_display_mode.store(mode, std::memory_order_relaxed);
    xbox_log(XBOX_LOG_INFO, "HAL", "AvSetDisplayMode: step=%u mode=0x%X format=0x%X pitch=%u fb=0x%X", step, mode, format,
             pitch, fb);
    g_regs.eax = 0;
}

void bridge_AvSendTVEncoderOption(void)
{
    const uint32_t option = kernel_arg(1), parameter = kernel_arg(2), result = kernel_arg(3);
    xbox_log(XBOX_LOG_DEBUG, "HAL", "AvSendTVEncoderOption: option=0x%02X param=0x%X", option, parameter);
    // Success is set up front, so an unknown option or a missing result address also answers 0 in
    // eax.
    g_regs.eax = 0;
    if (!result)
        return;
    uint32_t answer = 0;
    switch (option) {
    case 1:
        // Reads back the mode stored by bridge_AvSetDisplayMode or by option 2, whichever came
        // last.
        answer = g_av_display_mode.load(std::memory_order_relaxed);
        break;
    case 2:
        g_av_display_mode.store(parameter, std::memory_order_relaxed);
        break;
    case 6:
        answer = xbox_AvPack() | 0x400100u;
        break;
    case 8:
        answer = 4;
        break;
    case 9:
    case 14:
        answer = 87;
        break;
    // These options are accepted without a warning and answer 0.
    case 10:
    case 11:
    case 12:
    case 13:
        break;
    default:
        xbox_log(XBOX_LOG_WARN, "HAL", "AvSendTVEncoderOption: unknown option 0x%02X", option);
        break;
    }
    if (bridge_buf_ok(result, 4, "AvSendTVEncoderOption"))
        kernel_wr32(result, answer);
}

void bridge_AvGetSavedDataAddress(void) { g_regs.eax = g_av_saved_data_address.load(std::memory_order_relaxed); }

void bridge_AvSetSavedDataAddress(void)
{
    g_av_saved_data_address.store(kernel_arg(0), std::memory_order_relaxed);
    g_regs.eax = 0;
}
