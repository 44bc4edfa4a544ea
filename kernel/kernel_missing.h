// The report of files the title asked for and did not find.
//
// Failed opens of game files (and, with RECOMP_MISSING_FILES=all, every other
// failed open and failed existence query by name) are noted in a table of
// 1024 paths: each path is printed once when it is first missed, repeats are
// counted, and a one-line summary (plus the list file named by
// RECOMP_MISSING_FILES_LIST) is printed at the end of the run or at the
// return to firmware. RECOMP_MISSING_FILES: unset or any other value: game
// files only; "0": off; "all": every tree, probes and misses under absent
// folders.
#pragma once
#include <cstdint>

enum : uint32_t {
    XBOX_MISSING_SLOTS = 1024,
    XBOX_MISSING_PATH_MAX = 159,  // characters of a noted path
};

// Kinds of a slot (as written to the list file: 2 "high", 3 "low", 4 "other", 5 "probe").
enum : uint32_t {
    XBOX_MISSING_FREE = 0,
    XBOX_MISSING_FILLING = 1,
    XBOX_MISSING_HIGH = 2,   // a game file missing from a folder that exists
    XBOX_MISSING_LOW = 3,    // a game file under a folder that does not exist
    XBOX_MISSING_OTHER = 4,  // a miss outside the game tree ("all" only)
    XBOX_MISSING_PROBE = 5,  // a failed existence query by name ("all" only)
};

// Notes a failed open (probe 0) or a failed existence query by name (probe 1).
void xbox_missing_note(const char *path, uint32_t status, uint32_t access, uint32_t disposition, uint32_t options,
                       int probe);
// 1 when the path is already listed as a missing game file (files-only mode);
// a repeat is counted then. The caller skips its failure line.
int xbox_missing_is_reported(const char *path);
// 1 with RECOMP_MISSING_FILES=all: every successful open is logged too.
int xbox_missing_verbose(void);
// Writes the list file and prints the summary, once per run ("exit",
// "firmware"). Takes the table's lock with a bounded try: when another
// thread holds it past the bound, the report is skipped with one line.
int xbox_missing_summary(const char *reason);
// Counts of missing files of high and low importance, and of open attempts.
void xbox_missing_counts(uint32_t *high, uint32_t *low, uint32_t *attempts);
// Empties the table, zeroes the counters and flags, and reads the mode again
// at the next use. Returns whether the list file had been written.
int xbox_missing_reset(void);
// Tests: takes (1) or lets go of (0) the table's lock, as a guest thread
// inside a note would hold it.
void xbox_missing_lock_hold(int hold);
// FNV-1a (32 bits) of a key.
uint32_t xbox_missing_hash(const char *key);
