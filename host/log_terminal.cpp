#include "host/log_terminal.h"

#include <cstring>

namespace {

bool starts_with(const char *line, size_t len, const char *prefix)
{
    const size_t n = strlen(prefix);
    return len >= n && memcmp(line, prefix, n) == 0;
}

bool contains(const char *line, size_t len, const char *word)
{
    const size_t n = strlen(word);
    for (size_t i = 0; i + n <= len; ++i)
        if (memcmp(line + i, word, n) == 0)
            return true;
    return false;
}

// The start banner and the usage text.
const char *const k_start[] = {"=== ", "game: ", "save: ", "usage: ", "game_dir must contain "};

// Tags of lines meant for the user.
const char *const k_tags[] = {"[FBWIN]", "[ZEL]", "[INPUT]", "[CRASH]", "[WATCHDOG]"};

// The first-run set-up writes its messages to the terminal itself, whole
// (they run over several lines) and in order with its questions.
const char *const k_written_by_setup = "[import]";

// Words of errors and warnings.
const char *const k_trouble[] = {
    "error",  "ERROR",  "Error",  "warning",   "WARNING",     "Warning", "failed",  "FAILED",         "Failed",
    "cannot", "Cannot", "could not", "Could not", "unavailable", "REFUS", "refused", "not supported", "ending the run",
};

// Libraries that talk on their own while they look for a sound device.
const char *const k_noise_start[] = {"ALSA lib "};
const char *const k_noise[] = {"XDG_RUNTIME_DIR"};

}  // namespace

int log_line_for_terminal(const char *line, size_t len)
{
    if (starts_with(line, len, k_written_by_setup))
        return 0;
    for (const char *p : k_noise_start)
        if (starts_with(line, len, p))
            return 0;
    for (const char *w : k_noise)
        if (contains(line, len, w))
            return 0;
    for (const char *p : k_start)
        if (starts_with(line, len, p))
            return 1;
    for (const char *t : k_tags)
        if (contains(line, len, t))
            return 1;
    for (const char *w : k_trouble)
        if (contains(line, len, w))
            return 1;
    return 0;
}
