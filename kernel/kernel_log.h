// The kernel layer's own log file, "xbox_kernel.log" in the current working
// folder, emptied at each start. One xbox_log call writes one line:
// "[hh:mm:ss.mmm] LEVEL [CATEGORY] message". Before the file is open, after
// it is closed, or when it could not be created, lines go to standard error.
#pragma once
#include <cstdint>

enum : uint32_t {
    XBOX_LOG_ERROR = 0,
    XBOX_LOG_WARN = 1,
    XBOX_LOG_INFO = 2,
    XBOX_LOG_DEBUG = 3,
    XBOX_LOG_TRACE = 4,
};

// The highest level written (default XBOX_LOG_INFO; XBOX_LOG_LEVEL 0..4 at opening).
extern int32_t g_log_level;

// Writes one line when level <= g_log_level; nothing (not even the
// formatting) otherwise. Category words: "THUNK", "HAL", "IO", "PATH", "FILE",
// "THREAD", "SYNC", "MEM", "RTL", "OB", "XBOX", "CRYPTO".
void xbox_log(uint32_t level, const char *category, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The five-character word of a level ("?????" for an unknown one).
const char *kernel_log_level_word(uint32_t level);

// Opening (by xbox_kernel_init): the writers' lock, the file (emptied), and
// the level from XBOX_LOG_LEVEL (clamped to 0..4) when that is set.
void kernel_log_open(void);
// Closing (by xbox_kernel_shutdown): the file and the lock.
void kernel_log_close(void);
