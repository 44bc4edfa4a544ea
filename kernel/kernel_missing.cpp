// The missing-file report: a table of the paths the title failed to open,
// each printed once, and a summary at the end of the run.
#include "kernel/kernel_missing.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <time.h>

#include "guest/recomp.h"
#include "kernel/kernel_path.h"
#include "platform/plat_fs.h"
#include "platform/plat_proc.h"
#include "platform/plat_thread.h"

namespace {

enum : uint32_t {
    STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u,
    STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003Au,
    WRITE_ACCESS_MASK = 0x50010116u,  // write data, append, write EA and attributes, delete, generic write/all
    DISPOSITION_OPEN = 1,
    OPTION_DIRECTORY = 1,
    HOST_PATH_MAX = 260,
    SUMMARY_LOCK_TRIES_MS = 200,  // the end-of-run report waits this long for the table
};

// A slot goes from FREE to FILLING to its final kind and returns to FREE only when
// xbox_missing_reset clears the whole table. hash and key are set before FILLING becomes visible
// outside s_lock, so a lookup can already match a half-filled slot, while host_path is valid only
// once the kind is final.
struct missing_slot {
    uint32_t kind;
    uint32_t count;
    uint32_t hash;
    char path[XBOX_MISSING_PATH_MAX + 1];
    char key[XBOX_MISSING_PATH_MAX + 1];
    char host_path[HOST_PATH_MAX];
    uint32_t tree;
};

std::atomic<int> s_mode{-1};
// 0 is free and 1 is held. lock_bounded takes this word directly, so its values must stay in step
// with plat_spin_lock and plat_spin_unlock.
std::atomic<int> s_lock;
missing_slot s_slots[XBOX_MISSING_SLOTS];
std::atomic<long> s_high, s_low, s_other, s_probe, s_attempts, s_repeats, s_unnamed;
std::atomic<int> s_cap_said, s_atexit_set, s_list_done, s_summary_done;

int mode(void)
{
    // -1 means not read yet; 0 is off, 1 is game files only and 2 is everything. Two threads may
    // both read the environment on first use, which is harmless because they store the same value.
    int m = s_mode.load(std::memory_order_acquire);
    if (m < 0) {
        const char *v = getenv("RECOMP_MISSING_FILES");
        m = v && strcmp(v, "0") == 0 ? 0 : v && strcmp(v, "all") == 0 ? 2 : 1;
        s_mode.store(m, std::memory_order_release);
    }
    return m;
}

const char *tree_word(uint32_t tree)
{
    switch (tree) {
    case XBOX_TREE_GAME: return "game";
    case XBOX_TREE_SAVE: return "hdd";
    case XBOX_TREE_USER: return "user";
    case XBOX_TREE_DEVICE: return "device";
    default: return "unknown";
    }
}

const char *kind_word(uint32_t kind)
{
    switch (kind) {
    case XBOX_MISSING_HIGH: return "high";
    case XBOX_MISSING_LOW: return "low";
    case XBOX_MISSING_OTHER: return "other";
    default: return "probe";
    }
}

int is_absolute(const char *p)
{
    // p[1] is read only after p[0] proved to be a letter, so an empty string is never read past
    // its terminator.
    return p[0] == '\\' || (isalpha((unsigned char)p[0]) && p[1] == ':');
}

void make_key(const char *path, char *key)
{
    // The key is the lower-cased path cut at 159 characters, so names differing only in case share
    // a slot, as do longer paths whose first 159 characters agree.
    size_t i = 0;
    for (; path[i] && i < XBOX_MISSING_PATH_MAX; i++)
        key[i] = (char)tolower((unsigned char)path[i]);
    key[i] = 0;
}

// Under s_lock: the slot of the key, a free slot for it, or -1 when full.
int find_slot(uint32_t hash, const char *key)
{
    for (uint32_t n = 0; n < XBOX_MISSING_SLOTS; n++) {
        // Linear probing with wrap-around: a hash ending in 0x3FF tries slot 1023, then 0, then 1.
        // The mask works only while XBOX_MISSING_SLOTS is a power of two.
        const uint32_t i = (hash + n) & (XBOX_MISSING_SLOTS - 1);
        const missing_slot &s = s_slots[i];
        // The first free slot ends the search, which holds because single entries are never
        // removed. Callers must look at the kind to tell a match from a free slot.
        if (s.kind == XBOX_MISSING_FREE || (s.hash == hash && strcmp(s.key, key) == 0))
            return (int)i;
    }
    return -1;
}

// The host path up to its last separator is an existing folder.
int host_parent_exists(const char *host)
{
    char parent[HOST_PATH_MAX];
    snprintf(parent, sizeof parent, "%s", host);
    char *cut = strrchr(parent, '/');
    char *back = strrchr(parent, '\\');
    if (back > cut)
        cut = back;
    // A name without a separator, such as the "?" placeholder, has no parent and counts as absent.
    // So does "/x", whose parent becomes empty.
    if (!cut)
        return 0;
    *cut = 0;
    plat_fs_info info;
    return parent[0] && plat_fs_stat_path(parent, &info) && info.is_folder;
}

int summary_exit_hook(const char *reason) { return xbox_missing_summary(reason); }
void summary_at_exit(void) { xbox_missing_summary("exit"); }

// The summary runs among the end-of-run reports of the process exit.
void register_exit_report(void) { plat_proc_add_exit_report("missing files", summary_at_exit); }

const char *plural(long n) { return n == 1 ? "" : "s"; }

// Takes s_lock within a bound: the end-of-run report runs while guest threads
// may still hold it. 1 when taken.
int lock_bounded(uint32_t ms)
{
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // A failed exchange overwrites expected with the current value, so it is set back to 0 on
        // each round.
        int expected = 0;
        if (s_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire))
            return 1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still adds up: from 10.90 s to 11.05 s gives
        // 1000 - 850 = 150 ms.
        const int64_t spent = (int64_t)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= (int64_t)ms)
            return 0;
        sched_yield();
    }
}

} // namespace

uint32_t xbox_missing_hash(const char *key)
{
    uint32_t h = 0x811C9DC5u;
    // Bytes are taken as unsigned so that characters above 0x7F hash alike whether or not char is
    // signed. The multiplication wraps modulo 2^32.
    for (const unsigned char *p = (const unsigned char *)key; *p; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

void xbox_missing_lock_hold(int hold)
{
    if (hold)
        plat_spin_lock(&s_lock);
    else
        plat_spin_unlock(&s_lock);
}

int xbox_missing_verbose(void) { return mode() == 2; }

int xbox_missing_is_reported(const char *path)
{
    if (mode() != 1 || !path || !path[0])
        return 0;
    char key[XBOX_MISSING_PATH_MAX + 1];
    make_key(path, key);
    const uint32_t hash = xbox_missing_hash(key);
    plat_spin_lock(&s_lock);
    const int i = find_slot(hash, key);
    // find_slot may answer a free slot, so the kind decides. A slot still FILLING is not listed
    // yet, and neither is a LOW one, so the caller prints its own line for those.
    const int listed = i >= 0 && s_slots[i].kind == XBOX_MISSING_HIGH;
    plat_spin_unlock(&s_lock);
    if (listed)
        s_repeats.fetch_add(1, std::memory_order_relaxed);
    return listed;
}

void xbox_missing_note(const char *path, uint32_t status, uint32_t access, uint32_t disposition, uint32_t options,
                       int probe)
{
    const int m = mode();
    if (m == 0 || !path || !path[0])
        return;
    if (status != STATUS_OBJECT_NAME_NOT_FOUND && status != STATUS_OBJECT_PATH_NOT_FOUND)
        return;
    // Only a plain open of an existing file for reading counts as a miss. An access of 0x40000000,
    // for example, hits the mask and is left out, as are creating dispositions and folder opens.
    if (disposition != DISPOSITION_OPEN || (access & WRITE_ACCESS_MASK) || (options & OPTION_DIRECTORY))
        return;
    const int absolute = is_absolute(path);
    int tree;
    if (m == 1) {
        if (!absolute || probe)
            return;
        // xbox_path_tree only classifies the path and leaves the thread's last host path alone,
        // which is still needed further down.
        tree = xbox_path_tree(path);
        if (tree != XBOX_TREE_GAME)
            return;
    } else {
        tree = absolute ? xbox_path_tree(path) : XBOX_TREE_NONE;
    }
    const int game_miss = tree == XBOX_TREE_GAME && !probe;
    // Attempts count every failed game open, repeats and paths past the full table included, so
    // the figure can exceed the number of listed files.
    if (game_miss)
        s_attempts.fetch_add(1, std::memory_order_relaxed);

    char key[XBOX_MISSING_PATH_MAX + 1];
    make_key(path, key);
    const uint32_t hash = xbox_missing_hash(key);
    plat_spin_lock(&s_lock);
    const int i = find_slot(hash, key);
    if (i < 0) {
        plat_spin_unlock(&s_lock);
        s_unnamed.fetch_add(1, std::memory_order_relaxed);
        // The exchange lets just one thread print the notice, while s_unnamed goes on counting
        // each miss that found no slot.
        if (!s_cap_said.exchange(1))
            fprintf(stderr, "  [FILE] missing-file table full (%d paths): further misses are counted, not named\n",
                    (int)XBOX_MISSING_SLOTS);
        return;
    }
    missing_slot &s = s_slots[i];
    // Any kind other than FREE means the path was noted before or is being noted by another thread
    // now. Only the count rises, which keeps each path to one printed line.
    if (s.kind != XBOX_MISSING_FREE) {
        s.count++;
        plat_spin_unlock(&s_lock);
        return;
    }
    // Claiming the slot as FILLING under the lock lets the slow work below, a folder query and
    // printing, run without the lock. Other threads with the same path then take the repeat branch
    // above.
    s.kind = XBOX_MISSING_FILLING;
    s.hash = hash;
    memcpy(s.key, key, sizeof s.key);
    snprintf(s.path, sizeof s.path, "%s", path);
    s.count = 1;
    s.tree = (uint32_t)tree;
    plat_spin_unlock(&s_lock);

    // Registered at the first miss, so a run without misses adds no report. xbox_missing_reset
    // leaves this flag set, which avoids a second registration.
    if (!s_atexit_set.exchange(1)) {
        register_exit_report();
        recomp_exit_hook_set(summary_exit_hook);
    }
    char host[HOST_PATH_MAX];
    // The last host path is kept per thread, so the note must come from the thread that translated
    // the path, before it translates another one.
    const char *last = xbox_LastHostPath();
    snprintf(host, sizeof host, "%s", tree >= XBOX_TREE_GAME && tree <= XBOX_TREE_USER && last && last[0] ? last : "?");
    // A byte prints as at most four characters: 159 * 4 = 636 stays within the 640 that
    // xbox_path_printable allows in 644 bytes, so the path is never cut here.
    char shown[XBOX_MISSING_PATH_MAX * 4 + 8];
    xbox_path_printable(s.path, shown, sizeof shown);

    uint32_t kind;
    if (probe)
        kind = XBOX_MISSING_PROBE;
    else if (!game_miss)
        kind = XBOX_MISSING_OTHER;
    else if (host_parent_exists(host))
        kind = XBOX_MISSING_HIGH;
    else
        kind = XBOX_MISSING_LOW;
    plat_spin_lock(&s_lock);
    snprintf(s.host_path, sizeof s.host_path, "%s", host);
    // The final kind is published under the lock together with host_path, so the list writer never
    // sees one without the other.
    s.kind = kind;
    plat_spin_unlock(&s_lock);
    switch (kind) {
    case XBOX_MISSING_PROBE:
        s_probe.fetch_add(1);
        fprintf(stderr, "  [FILE] not found (%s, probe) %s -> %s\n", tree_word(tree), shown, host);
        break;
    case XBOX_MISSING_OTHER:
        s_other.fetch_add(1);
        fprintf(stderr, "  [FILE] not found (%s) %s -> %s\n", tree_word(tree), shown, host);
        break;
    case XBOX_MISSING_HIGH:
        s_high.fetch_add(1);
        fprintf(stderr, "  [FILE] missing %s -> %s\n", shown, host);
        break;
    default:
        s_low.fetch_add(1);
        if (m == 2)
            fprintf(stderr, "  [FILE] not found (no such directory) %s -> %s\n", shown, host);
        break;
    }
}

int xbox_missing_summary(const char *reason)
{
    const int m = mode();
    if (m == 0)
        return 0;
    const char *list = getenv("RECOMP_MISSING_FILES_LIST");
    // The flag is set before the lock and the file are tried, so a busy table or an unwritable
    // file is not tried again until a reset.
    if (list && list[0] && !s_list_done.exchange(1)) {
        if (!lock_bounded(SUMMARY_LOCK_TRIES_MS)) {
            fprintf(stderr, "  [FILE] missing-file list skipped: the table stays busy\n");
        } else {
            FILE *out = fopen(list, "w");
            if (!out)
                fprintf(stderr, "  [FILE] RECOMP_MISSING_FILES_LIST: cannot write %s\n", list);
            for (uint32_t i = 0; out && i < XBOX_MISSING_SLOTS; i++) {
                const missing_slot &s = s_slots[i];
                // Skips free slots and those still FILLING, whose host path is not set yet.
                if (s.kind >= XBOX_MISSING_HIGH && s.kind <= XBOX_MISSING_PROBE) {
                    char shown[XBOX_MISSING_PATH_MAX * 4 + 8];
                    xbox_path_printable(s.path, shown, sizeof shown);
                    fprintf(out, "%s %ld %s %s\n", kind_word(s.kind), (long)s.count, shown, s.host_path);
                }
            }
            plat_spin_unlock(&s_lock);
            if (out)
                fclose(out);
        }
    }
    const long high = s_high.load(), low = s_low.load(), other = s_other.load(), probe = s_probe.load(),
               attempts = s_attempts.load(), repeats = s_repeats.load(), unnamed = s_unnamed.load();
    // In game-files mode, misses under absent folders alone do not call for a summary.
    const int print = m == 1 ? high > 0 : (high > 0 || low > 0 || other > 0 || probe > 0 || unnamed > 0);
    // The flag is taken only when there is something to print, so an early call with no misses
    // leaves the summary to a later one.
    if (!print || s_summary_done.exchange(1))
        return 0;
    // Each fragment stays empty unless its condition holds, so the single format string below
    // serves both modes.
    char t_repeats[64] = "", t_other[64] = "", t_probe[64] = "", t_unnamed[64] = "", t_end[80] = "";
    if (repeats > 0)
        snprintf(t_repeats, sizeof t_repeats, ", %ld repeat%s not printed", repeats, plural(repeats));
    if (m == 2 && other > 0)
        snprintf(t_other, sizeof t_other, ", %ld other", other);
    if (m == 2 && probe > 0)
        snprintf(t_probe, sizeof t_probe, ", %ld probe%s", probe, plural(probe));
    if (unnamed > 0)
        snprintf(t_unnamed, sizeof t_unnamed, ", %ld past the %d-path table", unnamed, (int)XBOX_MISSING_SLOTS);
    if (m == 1 && low > 0)
        snprintf(t_end, sizeof t_end, " (RECOMP_MISSING_FILES=all lists them)");
    if (m == 2)
        snprintf(t_end, sizeof t_end, " [at %s]", reason ? reason : "?");
    fprintf(stderr,
            "  [FILE] summary: %ld game file%s missing, %ld not found under absent directories, %ld failed open%s%s%s%s%s%s\n",
            high, plural(high), low, attempts, plural(attempts), t_repeats, t_other, t_probe, t_unnamed, t_end);
    return 1;
}

void xbox_missing_counts(uint32_t *high, uint32_t *low, uint32_t *attempts)
{
    if (high)
        *high = (uint32_t)s_high.load();
    if (low)
        *low = (uint32_t)s_low.load();
    if (attempts)
        *attempts = (uint32_t)s_attempts.load();
}

int xbox_missing_reset(void)
{
    plat_spin_lock(&s_lock);
    // Zero bytes make every slot FREE because XBOX_MISSING_FREE is 0.
    memset(s_slots, 0, sizeof s_slots);
    plat_spin_unlock(&s_lock);
    s_high = 0;
    s_low = 0;
    s_other = 0;
    s_probe = 0;
    s_attempts = 0;
    s_repeats = 0;
    s_unnamed = 0;
    s_cap_said = 0;
    s_summary_done = 0;
    s_mode.store(-1);
    return s_list_done.exchange(0);
}
