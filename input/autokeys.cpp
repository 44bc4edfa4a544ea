// AUTOKEYS and AUTOAIM, free of SDL and of the input layer's state.
#include "input/autokeys.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Seconds to whole milliseconds, truncated; values beyond the 32-bit range
// are clamped first (the conversion of such a double is undefined). 0 for a
// value that is not a number.
int to_ms(double seconds, int32_t *out)
{
    if (std::isnan(seconds))
        return 0;
    const double ms = seconds * 1000.0;
    *out = ms >= (double)INT32_MAX ? INT32_MAX : ms <= (double)INT32_MIN ? INT32_MIN : (int32_t)ms;
    return 1;
}

} // namespace

int autokeys_parse(const char *text, auto_key_entry *out, int max)
{
    if (!text)
        return 0;
    const char *p = text;
    int n = 0;
    while (*p && n < max) {
        double a = 0, b = 0, c = 0;
        char name[AUTOKEYS_NAME_CAP] = {};
        int used = 0;
        auto_key_entry e = {};
        // The repeating form is tried first. "2-10/0.5:fire" gives start 2000, end 10000 and
        // period 500; used stays 0 unless the text matched up to the end of the name.
        if (sscanf(p, "%lf-%lf/%lf:%11[a-z]%n", &a, &b, &c, name, &used) == 4 && used > 0 && c > 0) {
            if (!to_ms(a, &e.start) || !to_ms(b, &e.end) || !to_ms(c, &e.period))
                break;
        } else {
            // The first attempt may have set it: a period of 0 matches in full and is then
            // refused.
            used = 0;
            if (sscanf(p, "%lf:%11[a-z]%n", &a, name, &used) != 2 || used <= 0 || !to_ms(a, &e.start))
                break;
        }
        memcpy(e.name, name, sizeof e.name);
        out[n++] = e;
        p += used;
        if (*p == ',')
            ++p;
    }
    return n;
}

int autokeys_pressed(const auto_key_entry *entries, int n, const char *name, uint32_t t, uint32_t hold_ms)
{
    // In 64 signed bits, start plus hold cannot overflow and negative starts compare correctly.
    const int64_t now = t;
    for (int i = 0; i < n; ++i) {
        const auto_key_entry &e = entries[i];
        if (strcmp(e.name, name) != 0 || e.start > now)
            continue;
        if (e.period != 0) {
            // With start 2000, period 500 and hold 100, time 2550 is 50 ms into a press and
            // counts, while 2650 does not. The end is exclusive and cuts a running press short.
            if (now < e.end && (now - e.start) % e.period < (int64_t)hold_ms)
                return i;
            continue;
        }
        if (now < (int64_t)e.start + hold_ms)
            return i;
    }
    return -1;
}

uint32_t autokeys_hold_value(const char *text)
{
    if (!text)
        return 500;
    const long v = strtol(text, nullptr, 10);
    // strtol gives 0 for text without a number, which lands here too.
    if (v <= 0)
        return 500;
    return v > INT32_MAX ? (uint32_t)INT32_MAX : (uint32_t)v;
}

void autoaim_at(const char *value, uint32_t t, double *x, double *y)
{
    *x = 0.5;
    *y = 0.5;
    if (!value)
        return;
    if (value[0] == '@') {
        const char *p = value + 1;
        for (;;) {
            double when = 0, px = 0, py = 0;
            int used = 0;
            if (sscanf(p, "%lf:%lf,%lf%n", &when, &px, &py, &used) != 3 || used <= 0)
                break;
            // There is no early exit, so the last point in the text whose time has come wins;
            // points belong in rising order of time.
            if (when * 1000.0 <= (double)t) {
                *x = px;
                *y = py;
            }
            p += used;
            if (*p != ';')
                break;
            ++p;
        }
        return;
    }
    if (strncmp(value, "sweep", 5) == 0) {
        // "sweep:5:0.2,0.3" rests at that point for 5 seconds and then moves. The sines keep x
        // within 0.12 to 0.88 and y within 0.2 to 0.8.
        const double s = t / 1000.0;
        double t0 = 0, px = 0.5, py = 0.5;
        if (value[5] == ':')
            sscanf(value + 6, "%lf:%lf,%lf", &t0, &px, &py);
        if (s < t0) {
            *x = px;
            *y = py;
            return;
        }
        *x = 0.5 + 0.38 * sin(1.7 * s);
        *y = 0.5 + 0.3 * sin(1.1 * s + 0.7);
        return;
    }
    // A coordinate that cannot be read keeps its centre value.
    sscanf(value, "%lf,%lf", x, y);
}
