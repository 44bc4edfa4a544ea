#include "host/win_import.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "guest/marlune_profile.h"
#include "platform/plat_fs.h"
#include "platform/plat_log.h"
#include "platform/plat_proc.h"

// The per-user folder, the game folder handed back to start-up, and the folder
// defaults. The first-run import of the user's image (with its digest check)
// arrives with the host shell; until then the game folder must already hold
// the executable image.

enum { GAME_PATH_CAP = 520 };

static char s_app[GAME_PATH_CAP];
static char s_game[GAME_PATH_CAP];

// Whether path is a folder; when not, errno says why (ENOTDIR for anything else).
static int is_folder(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return 0;
    }
    return 1;
}

// Whether the folder holds the executable image. When it does not, why in
// `why` (cap bytes): a missing file is "has no <image>.", anything else names
// what is wrong with the system's reason.
static int holds_image(const char *folder, const char *image_file, char *why, size_t cap)
{
    char path[GAME_PATH_CAP];
    int n = snprintf(path, sizeof path, "%s/%s", folder, image_file);
    if (n < 0 || n >= (int)sizeof path) {
        snprintf(why, cap, "%s/%s: the path is longer than %d bytes.", folder, image_file, (int)sizeof path - 1);
        return 0;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT)
            snprintf(why, cap, "%s\nhas no %s.", folder, image_file);
        else
            snprintf(why, cap, "%s: %s.", path, strerror(errno));
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        snprintf(why, cap, "%s: a folder, not the executable image.", path);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, cap, "%s: not a regular file.", path);
        return 0;
    }
    return 1;
}

static void say(const char *text)
{
    fprintf(stderr, "[import] %s\n", text);
}

// The per-user local application-data folder: LOCALAPPDATA when set, else
// the XDG data folder, else ~/.local/share; with the prefix below it.
static int app_folder(const char *prefix)
{
    if (!plat_fs_user_folder(prefix, s_app, sizeof s_app)) {
        fprintf(stderr, "[import] the per-user folder path is too long for %s\n", prefix);
        return 0;
    }
    plat_fs_mkdirs(s_app);
    return 1;
}

static const char *keep(const char *folder)
{
    size_t n = strlen(folder);
    if (n >= sizeof s_game) {
        fprintf(stderr, "[import] the game folder path is too long: %s\n", folder);
        return nullptr;
    }
    memcpy(s_game, folder, n + 1);
    return s_game;
}

const char *marlune_win_setup(void)
{
    const game_profile *p = marlune_profile();
    const char *prefix = ml_env_prefix();
    if (!app_folder(prefix))
        return nullptr;

    if (!getenv("MARLUNE_LOG_CONSOLE")) {
        char log[GAME_PATH_CAP + 16];
        snprintf(log, sizeof log, "%s/%s.log", s_app, p->short_name);
        // Say where the messages go while someone can still see it; when the
        // log cannot be had, they stay on the console.
        if (isatty(2))
            fprintf(stderr, "messages go to %s (set MARLUNE_LOG_CONSOLE to keep them here)\n", log);
        if (!plat_log_to_file(log))
            fprintf(stderr, "cannot open the log file %s: %s; messages stay on the console\n", log, strerror(errno));
    }

    if (!ml_env("CONFIG_DIR"))
        ml_setenv("CONFIG_DIR", s_app, 1);
    if (!ml_env("SAVE_DIR")) {
        char save[GAME_PATH_CAP + 8];
        snprintf(save, sizeof save, "%s/save", s_app);
        ml_setenv("SAVE_DIR", save, 1);
    }
    if (!ml_env("SOUND"))
        ml_setenv("SOUND", "1", 1);

    int argc = 0;
    char *const *argv = plat_proc_cmdline(&argc);
    const char *arg = argc > 1 ? argv[1] : nullptr;
    char msg[GAME_PATH_CAP * 2 + 64];

    if (arg) {
        struct stat st;
        if (stat(arg, &st) != 0) {
            snprintf(msg, sizeof msg, "Could not read %s: %s.", arg, strerror(errno));
            say(msg);
            return nullptr;
        }
        if (S_ISDIR(st.st_mode)) {
            if (holds_image(arg, p->image_file, msg, sizeof msg))
                return keep(arg);
            say(msg);
            return nullptr;
        }
        snprintf(msg, sizeof msg, "%s: importing a game image is not built yet; give the game folder instead.", arg);
        say(msg);
        return nullptr;
    }

    const char *game_dir = ml_env("GAME_DIR");
    if (game_dir && *game_dir) {
        if (is_folder(game_dir) && holds_image(game_dir, p->image_file, msg, sizeof msg))
            return keep(game_dir);
        if (!is_folder(game_dir))
            snprintf(msg, sizeof msg, "%s_GAME_DIR=%s cannot be used: %s.", prefix, game_dir, strerror(errno));
        say(msg);
    }

    char def[GAME_PATH_CAP + 8];
    snprintf(def, sizeof def, "%s/game", s_app);
    if (holds_image(def, p->image_file, msg, sizeof msg))
        return keep(def);

    snprintf(msg, sizeof msg, "No game folder: start it with the game's folder, or set %s_GAME_DIR.", prefix);
    say(msg);
    return nullptr;
}
