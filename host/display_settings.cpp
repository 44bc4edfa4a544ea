/*
 * Keeps the display settings (frame rate, internal scale, aspect, stereo) in atomics that getters
 * read without a lock, and stores them as key=value lines in a settings file. zel_display_init
 * fills the atomics, taking an environment value first, then the file, then a default, and writes
 * nothing back. The setters change the atomic first and go to the file only when the value really
 * changed. File reads and writes share one mutex, and a write builds a complete new file before it
 * replaces the old one.
 */
#include "host/display_settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "guest/marlune_profile.h"
#include "platform/plat_fs.h"
#include "platform/plat_time.h"

namespace {

// VALUE_CAP counts the terminating zero, so a stored value is read back with at most 63
// characters.
enum { SETTING_PATH_CAP = 1024, VALUE_CAP = 64 };

// Held for a whole read or rewrite. Two writers would otherwise share the same ".tmp" file, and
// one could drop the line the other had just added.
pthread_mutex_t s_file_lock = PTHREAD_MUTEX_INITIALIZER;

std::atomic<uint32_t> s_fps{60};
// Scale in tenths, so that 1.5 fits an integer (15).
std::atomic<uint32_t> s_scale10{10};
std::atomic<uint32_t> s_wide{1};
std::atomic<uint32_t> s_stereo{0};
// Time of the last accepted toggle; 0 means none yet, so the first toggle need not wait.
std::atomic<uint64_t> s_toggle_last_ns{0};

// The configuration folder and the settings file in it. 0 when a path does
// not fit.
int settings_paths(char *folder, char *file)
{
    const char *dir = ml_env("CONFIG_DIR");
    int n;
    if (dir && *dir) {
        n = snprintf(folder, SETTING_PATH_CAP, "%s", dir);
    } else {
        const char *xdg = getenv("XDG_CONFIG_HOME");
        if (xdg && *xdg) {
            n = snprintf(folder, SETTING_PATH_CAP, "%s/%s", xdg, ml_env_prefix());
        } else {
            const char *home = getenv("HOME");
            n = snprintf(folder, SETTING_PATH_CAP, "%s/.config/%s", home && *home ? home : ".", ml_env_prefix());
        }
    }
    if (n < 0 || n >= SETTING_PATH_CAP)
        return 0;
    n = snprintf(file, SETTING_PATH_CAP, "%s/settings", folder);
    return n >= 0 && n + 4 < SETTING_PATH_CAP;  // room for ".tmp"
}

// A plain prefix match: callers pass the key with its "=" so that a longer key with the same
// beginning does not match.
bool line_has_key(const char *line, const char *key) { return strncmp(line, key, strlen(key)) == 0; }

// Releases the mutex on every return path. The mutex is not recursive, so code holding this must
// not call zel_setting_get or zel_setting_put.
struct file_lock {
    file_lock() { pthread_mutex_lock(&s_file_lock); }
    ~file_lock() { pthread_mutex_unlock(&s_file_lock); }
};

int valid_tenths(uint32_t t) { return t == 10 || t == 15 || t == 20 || t == 30 || t == 40; }

// Tenths of a scale written as a number; 0 (no scale) for anything outside
// 0..100, NaN included, before it could wrap around in the conversion.
uint32_t tenths_of(const char *text)
{
    // Adding 0.5 rounds to the nearest tenth before the cast truncates: "1.5" gives 15.5 and so
    // 15, "1.46" gives 15.1 and also 15.
    const double t = strtod(text, nullptr) * 10.0 + 0.5;
    return t >= 0.0 && t < 1000.0 ? (uint32_t)t : 0;
}

// The exact forms a value from the environment may take: a whole number
// (decimal digits only) or a decimal number (digits with at most one point).
// Anything else ("120abc", "4x", " 2", "yes") gets the setting's warning.
int whole_form(const char *v)
{
    size_t digits = strspn(v, "0123456789");
    return digits > 0 && v[digits] == 0;
}

int decimal_form(const char *v)
{
    const size_t whole = strspn(v, "0123456789");
    if (v[whole] != '.')
        return whole > 0 && v[whole] == 0;
    const size_t part = strspn(v + whole + 1, "0123456789");
    // One side of the point may be empty, so "2." and ".5" have the right form, but a lone "."
    // does not.
    return whole + part > 0 && v[whole + 1 + part] == 0;
}

int wide_text(const char *v) { return !strcmp(v, "16:9") || !strcmp(v, "16x9") || !strcmp(v, "wide"); }

// The name under which ml_env found a setting, for messages.
const char *env_name(const char *name, char *buf, size_t cap)
{
    snprintf(buf, cap, "MARLUNE_%s", name);
    if (!getenv(buf))
        snprintf(buf, cap, "%s_%s", ml_env_prefix(), name);
    return buf;
}

void save_fps(uint32_t rate)
{
    char v[16];
    snprintf(v, sizeof v, "%u", rate);
    zel_setting_put("fps=", v);
    printf("[ZEL] display %u fps\n", rate);
}

}  // namespace

// The result points to a buffer of the calling thread and is overwritten by that thread's next
// successful lookup; use or copy it before then. Null means no path, no file or no such key.
const char *zel_setting_get(const char *key)
{
    static thread_local char val[VALUE_CAP];
    char folder[SETTING_PATH_CAP], path[SETTING_PATH_CAP];
    if (!key || !settings_paths(folder, path))
        return nullptr;
    file_lock held;
    FILE *f = fopen(path, "re");
    if (!f)
        return nullptr;
    char *line = nullptr;
    size_t cap = 0;
    bool found = false;
    // Whole lines, however long: a long line is never split into pieces that
    // could look like another key.
    while (getline(&line, &cap, f) >= 0) {
        // The loop does not stop at a match, so the last line wins when a key occurs twice.
        if (!line_has_key(line, key))
            continue;
        const char *rest = line + strlen(key);
        size_t n = strcspn(rest, "\r\n");
        if (n > VALUE_CAP - 1)
            n = VALUE_CAP - 1;
        memcpy(val, rest, n);
        val[n] = 0;
        found = true;
    }
    free(line);
    fclose(f);
    return found ? val : nullptr;
}

// Copies each line except those with this key to a temporary file and appends the new value at the
// end, which also removes duplicates of the key. Returns 0 on success, -1 on failure.
int zel_setting_put(const char *key, const char *value)
{
    char folder[SETTING_PATH_CAP], path[SETTING_PATH_CAP], tmp[SETTING_PATH_CAP + 8];
    if (!key || !value || !settings_paths(folder, path))
        return -1;
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    file_lock held;
    plat_fs_mkdirs(folder);
    FILE *out = fopen(tmp, "we");
    if (!out)
        return -1;
    bool ok = true;
    if (FILE *in = fopen(path, "re")) {
        char *line = nullptr;
        size_t cap = 0;
        ssize_t n;
        while (ok && (n = getline(&line, &cap, in)) >= 0) {
            if (line_has_key(line, key))
                continue;
            ok = fwrite(line, 1, (size_t)n, out) == (size_t)n;
            // A last line without a newline gets one, or the appended setting would run on from
            // it. getline returned at least one byte here, so n - 1 is a valid index.
            if (ok && line[n - 1] != '\n')
                ok = fputc('\n', out) != EOF;
        }
        ok = ok && !ferror(in);
        free(line);
        fclose(in);
    }
    ok = ok && fprintf(out, "%s%s\n", key, value) >= 0;
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = ok && fflush(out) == 0 && fsync(fileno(out)) == 0;
    // fclose stands first so that the stream is closed even after an earlier error.
    ok = fclose(out) == 0 && ok;
    // Only a complete file replaces the old one; a failed rename leaves the
    // old file as it was.
    if (ok && rename(tmp, path) == 0)
        return 0;
    unlink(tmp);
    return -1;
}

void zel_display_init(void)
{
    char name[128];
    // Frame rate.
    uint32_t fps = 60;
    if (const char *e = ml_env("FPS")) {
        // At most nine digits keeps strtol in range; longer or malformed text becomes 0 and takes
        // the warning below.
        const long v = whole_form(e) && strlen(e) <= 9 ? strtol(e, nullptr, 10) : 0;
        if (v < 60 || v > 240 || v % 60) {
            printf("[ZEL] %s=%s: not 60..%d in steps of 60; using 60\n", env_name("FPS", name, sizeof name), e, 240);
        } else {
            fps = (uint32_t)v;
        }
    } else if (const char *s = zel_setting_get("fps=")) {
        const long v = strtol(s, nullptr, 10);
        if (v >= 60 && v <= 240 && v % 60 == 0)
            fps = (uint32_t)v;
    }
    s_fps = fps;

    // Scale.
    uint32_t tenths = 10;
    if (const char *e = ml_env("SCALE")) {
        tenths = decimal_form(e) ? tenths_of(e) : 0;
        if (!valid_tenths(tenths)) {
            printf("[ZEL] %s=%s: not 1, 1.5, 2, 3 or 4; using 1\n", env_name("SCALE", name, sizeof name), e);
            tenths = 10;
        }
    } else if (const char *s = zel_setting_get("scale=")) {
        // Unlike an environment value, a bad value in the file falls back to the default without a
        // message.
        tenths = tenths_of(s);
        if (!valid_tenths(tenths))
            tenths = 10;
    }
    s_scale10 = tenths;

    // Aspect.
    uint32_t wide;
    if (const char *e = ml_env("ASPECT")) {
        wide = wide_text(e);
        if (!wide && strcmp(e, "4:3") != 0)
            printf("[ZEL] %s=%s: not 4:3 or 16:9; using 4:3\n", env_name("ASPECT", name, sizeof name), e);
    } else if (const char *s = zel_setting_get("aspect=")) {
        wide = wide_text(s);
    } else {
        wide = marlune_profile()->wide_default ? 1 : 0;
    }
    s_wide = wide;

    // Stereo.
    const char *st = ml_env("STEREO");
    if (st && !whole_form(st)) {
        printf("[ZEL] %s=%s: not a whole number (1 on, 0 off); using 0\n", env_name("STEREO", name, sizeof name), st);
        // A malformed environment value still overrides the file: it counts as 0 and the stored
        // setting is not consulted.
        st = "0";
    } else if (!st) {
        st = zel_setting_get("stereo=");
    }
    s_stereo = st && strtoul(st, nullptr, 10) != 0 ? 1 : 0;

    // The size is 640x480 times the scale, so tenths times 64 and 48: 15 gives 960x720.
    printf("[ZEL] display %u fps (game 60)%s, %ux%u internal, %s%s\n", s_fps.load(),
           s_fps > 60 ? " motion-interpolated" : "", s_scale10 * 64, s_scale10 * 48, s_wide ? "16:9" : "4:3",
           s_stereo ? ", stereo 3D" : "");
}

uint32_t zel_fps_get(void) { return s_fps; }
uint32_t zel_scale10_get(void) { return s_scale10; }
float zel_scale_getf(void) { return (float)s_scale10 / 10.0f; }
// Rounds half up to a whole factor: 15 tenths gives 20 / 10 = 2.
uint32_t zel_scale_get(void) { return (s_scale10 + 5) / 10; }
uint32_t zel_wide_get(void) { return s_wide; }
uint32_t zel_stereo_get(void) { return s_stereo; }

void zel_fps_set(uint32_t rate)
{
    if (rate < 60 || rate > 240 || rate % 60 || s_fps.exchange(rate) == rate)
        return;
    save_fps(rate);
}

void zel_fps_toggle(void)
{
    const uint64_t now = plat_time_now_ns();
    uint64_t last = s_toggle_last_ns;
    // One toggle per quarter second, however many threads ask.
    if ((last && now - last < 250000000ull) || !s_toggle_last_ns.compare_exchange_strong(last, now))
        return;
    uint32_t old = s_fps;
    // Any rate other than 60 goes back to 60, so 180 becomes 60, not 120.
    const uint32_t rate = old == 60 ? 120 : 60;
    // If another thread changed the rate since it was read, that change stands and this toggle is
    // dropped.
    if (!s_fps.compare_exchange_strong(old, rate))
        return;
    save_fps(rate);
}

void zel_scale10_set(uint32_t tenths)
{
    if (!valid_tenths(tenths) || s_scale10.exchange(tenths) == tenths)
        return;
    char v[16];
    if (tenths == 15)
        snprintf(v, sizeof v, "%u.%u", tenths / 10, 5u);
    else
        snprintf(v, sizeof v, "%u", tenths / 10);
    zel_setting_put("scale=", v);
    printf("[ZEL] internal resolution %ux%u\n", tenths * 64, tenths * 48);
}

void zel_scale_set(uint32_t scale)
{
    // Checked before the multiplication, so a huge value cannot wrap into a valid number of
    // tenths.
    if (scale < 1 || scale > 4)
        return;
    zel_scale10_set(scale * 10);
}

void zel_wide_set(int on)
{
    const uint32_t v = on ? 1 : 0;
    if (s_wide.exchange(v) == v)
        return;
    zel_setting_put("aspect=", v ? "16:9" : "4:3");
    printf("[ZEL] aspect %s\n", v ? "16:9" : "4:3");
}

void zel_stereo_set(int on)
{
    const uint32_t v = on ? 1 : 0;
    if (s_stereo.exchange(v) == v)
        return;
    zel_setting_put("stereo=", v ? "1" : "0");
    printf("[ZEL] stereo 3D %s\n", v ? "on" : "off");
}
