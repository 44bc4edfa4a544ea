#include "host/win_import.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "guest/marlune_profile.h"
#include "platform/plat_fs.h"
#include "platform/plat_proc.h"

// The per-user folder, the game folder handed back to start-up, and the folder
// defaults. The first-run import of the user's image (with its digest check)
// arrives with the host shell; until then the game folder must already hold
// the executable image.

enum { GAME_PATH_CAP = 520 };

static char s_app[GAME_PATH_CAP];
static char s_game[GAME_PATH_CAP];

static int is_folder(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static int holds_image(const char *folder, const char *image_file)
{
    char path[GAME_PATH_CAP];
    int n = snprintf(path, sizeof path, "%s/%s", folder, image_file);
    struct stat st;
    return n > 0 && n < (int)sizeof path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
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
        // Both streams share one open file, so neither overwrites the other.
        if (freopen(log, "w", stderr)) {
            fflush(stdout);
            dup2(fileno(stderr), fileno(stdout));
        }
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

    if (arg && is_folder(arg)) {
        if (holds_image(arg, p->image_file))
            return keep(arg);
        snprintf(msg, sizeof msg, "%s\nhas no %s.", arg, p->image_file);
        say(msg);
        return nullptr;
    }
    if (arg) {
        snprintf(msg, sizeof msg, "%s: importing a game image is not built yet; give the game folder instead.", arg);
        say(msg);
        return nullptr;
    }

    const char *game_dir = ml_env("GAME_DIR");
    if (game_dir && is_folder(game_dir) && holds_image(game_dir, p->image_file))
        return keep(game_dir);

    char def[GAME_PATH_CAP + 8];
    snprintf(def, sizeof def, "%s/game", s_app);
    if (holds_image(def, p->image_file))
        return keep(def);

    snprintf(msg, sizeof msg, "No game folder: start it with the game's folder, or set %s_GAME_DIR.", prefix);
    say(msg);
    return nullptr;
}
