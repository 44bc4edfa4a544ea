// First-run set-up: the per-user folder, the log file, the folder defaults,
// and the game folder (a folder given on the command line, GAME_DIR, or
// "game" in the per-user folder, which is unpacked once from the user's own
// SquashFS image after its SHA-256 check and verified at every start).
#pragma once
#include <cstddef>

// One title's image: the environment prefix it belongs to, the image file
// the user is asked for, and the two SHA-256 digests this build expects (64
// lowercase hex digits): of the image file and of the executable image in the
// unpacked folder.
struct import_row {
    const char *prefix;
    const char *image_file;
    const char *image_digest;
    const char *exe_digest;
};

// Rows a title adds at link time (its digests are data of its build), ending
// with a row whose prefix is null. Looked at before the built-in rows.
extern const import_row k_title_import_rows[] __attribute__((weak));

// Reads the command line itself; returns the game folder ("/" separators,
// valid for the process) or null, after telling the user why.
const char *marlune_win_setup(void);

// The same with the command line's first argument given (null: none).
const char *win_import_setup(const char *arg);

// Verifies the image, unpacks it into "<game>.importing" and moves that into
// place as game (a folder directly in the per-user folder). 1 on success,
// else 0 after telling the user why; the old game folder is then untouched.
int import_file(const char *image, const char *game);

enum { WIN_IMPORT_PICK_NONE = 0, WIN_IMPORT_PICK_WINDOW = 1, WIN_IMPORT_PICK_TERMINAL = 2 };

// The ways the set-up talks to the user, and its hash; tests replace them.
struct win_import_hooks {
    // Shows one message: a message box when a display is there, and the text
    // on standard error (and on the terminal the output was taken from).
    void (*say)(const char *text);
    // How a file can be asked for: WIN_IMPORT_PICK_WINDOW (a picker with a
    // display), WIN_IMPORT_PICK_TERMINAL, or WIN_IMPORT_PICK_NONE.
    int (*can_pick)(void);
    // Asks for the image: 1 with its path in out, 0 when the user cancelled,
    // -1 when no way to ask worked.
    int (*pick)(const char *title, const char *image_file, char *out, size_t cap);
    int (*sha256_file)(const char *path, char *hex);
    const import_row *row;  // the row to use; null: the active prefix's
};
// Null restores the real ones.
void win_import_set_hooks(const win_import_hooks *hooks);
