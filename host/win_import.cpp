#include "host/win_import.h"

#include <SDL.h>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest/marlune_profile.h"
#include "host/log_terminal.h"
#include "host/squashfs_import.h"
#include "platform/plat_fs.h"
#include "platform/plat_hash.h"
#include "platform/plat_log.h"
#include "platform/plat_proc.h"
#include "platform/plat_time.h"

extern char **environ;

// The per-user folder, the game folder handed back to start-up, the folder
// defaults, and the first-run import of the user's image with its checks.

enum { GAME_PATH_CAP = 520, MESSAGE_CAP = 2048, ERR_CAP = 512 };

// The family's titles. Their digests are data of the title's build; a row
// without them imports nothing.
static const import_row k_rows[] = {
    {"BRAKK", "Gravemoor 3.squashfs", "", ""},
    {"ZEL", "Tessaryn 3.squashfs", "", ""},
};

static char s_app[GAME_PATH_CAP];
static char s_game[GAME_PATH_CAP];
static const import_row *s_row;
// The terminal the output was taken from when it went to the log (-1: none):
// messages for the user are copied there.
static int s_tty = -1;

static void real_say(const char *text);
static int real_can_pick(void);
static int real_pick(const char *title, const char *image_file, char *out, size_t cap);

static const win_import_hooks k_real_hooks = {real_say, real_can_pick, real_pick, plat_sha256_file, nullptr};
static win_import_hooks s_hooks = k_real_hooks;

void win_import_set_hooks(const win_import_hooks *hooks) { s_hooks = hooks ? *hooks : k_real_hooks; }

// ---- Talking to the user -------------------------------------------------------------------------

static void write_all(int fd, const char *text, size_t len)
{
    while (len) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

// A line for the user: on standard error, and on the terminal when the
// output went to the log.
__attribute__((format(printf, 1, 2))) static void note(const char *fmt, ...)
{
    char line[MESSAGE_CAP + 16];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof line)
        n = (int)sizeof line - 1;
    fflush(stdout);
    fputs(line, stderr);
    fflush(stderr);
    // The terminal gets the whole message here, its later lines too, in
    // order with the questions asked there (the logger leaves these out).
    if (s_tty >= 0)
        write_all(s_tty, line, (size_t)n);
}

static int display_present(void)
{
    const char *x = getenv("DISPLAY");
    const char *w = getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

static void real_say(const char *text)
{
    note("[import] %s\n", text);
    if (display_present())
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, marlune_profile()->title, text, nullptr);
}

__attribute__((format(printf, 1, 2))) static void say(const char *fmt, ...)
{
    char text[MESSAGE_CAP];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    s_hooks.say(text);
}

// ---- The file picker -----------------------------------------------------------------------------

// Runs a picker program (looked up on PATH, no shell) and reads the path it
// prints. 1 chosen, 0 cancelled (exit code 1), -1 when it could not serve.
static int run_picker(char *const argv[], char *out, size_t cap)
{
    int pipe_fd[2];
    if (pipe2(pipe_fd, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fd[1]);
    if (rc != 0) {
        close(pipe_fd[0]);
        return -1;
    }
    size_t len = 0;
    bool too_long = false;
    char piece[512];
    for (;;) {
        const ssize_t n = read(pipe_fd[0], piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (len + 1 < cap)
                out[len++] = piece[i];
            else
                too_long = true;
        }
    }
    close(pipe_fd[0]);
    out[len] = 0;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status))
        return -1;
    if (WEXITSTATUS(status) == 1)
        return 0;
    if (WEXITSTATUS(status) != 0)
        return -1;
    out[strcspn(out, "\r\n")] = 0;
    if (too_long) {
        note("[import] the chosen path is longer than %zu bytes\n", cap - 1);
        return 0;
    }
    return out[0] ? 1 : 0;
}

static int on_path(const char *program)
{
    const char *path = getenv("PATH");
    if (!path)
        return 0;
    char full[PLAT_FS_PATH_MAX];
    for (const char *p = path;;) {
        const char *end = strchr(p, ':');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        const int n = snprintf(full, sizeof full, "%.*s/%s", (int)len, len ? p : ".", program);
        if (n > 0 && n < (int)sizeof full && access(full, X_OK) == 0)
            return 1;
        if (!end)
            return 0;
        p = end + 1;
    }
}

static int picker_window(void) { return display_present() && (on_path("zenity") || on_path("kdialog")); }

static int real_can_pick(void)
{
    if (picker_window())
        return WIN_IMPORT_PICK_WINDOW;
    return isatty(0) ? WIN_IMPORT_PICK_TERMINAL : WIN_IMPORT_PICK_NONE;
}

// A path typed with "~" or "~user" in front: that home folder. Anything else,
// and a user that does not exist, stays as typed. 0 when it does not fit.
static int expand_home(const char *typed, char *out, size_t cap)
{
    const char *home = nullptr;
    const char *rest = typed;
    if (typed[0] == '~') {
        rest = typed + 1 + strcspn(typed + 1, "/");
        if (rest == typed + 1) {
            home = getenv("HOME");
            if (!home || !*home) {
                const passwd *pw = getpwuid(getuid());
                home = pw ? pw->pw_dir : nullptr;
            }
        } else {
            char user[256];
            const size_t n = (size_t)(rest - typed - 1);
            if (n < sizeof user) {
                memcpy(user, typed + 1, n);
                user[n] = 0;
                const passwd *pw = getpwnam(user);
                home = pw ? pw->pw_dir : nullptr;
            }
        }
        if (!home)
            rest = typed;
    }
    const int n = snprintf(out, cap, "%s%s", home ? home : "", rest);
    return n >= 0 && (size_t)n < cap;
}

// Asks on the terminal; an empty line or the end of the input cancels. The
// question is a line of its own, in order with the messages before it (they
// may pass through the logger); the answer is typed on the next line.
static int terminal_pick(const char *image_file, char *out, size_t cap)
{
    note("[import] Path of your \"%s\" (empty line: cancel):\n", image_file);
    char *line = nullptr;
    size_t line_cap = 0;
    const ssize_t got = getline(&line, &line_cap, stdin);
    int result = 0;
    if (got > 0) {
        line[strcspn(line, "\r\n")] = 0;
        char *p = line;
        size_t len = strlen(p);
        // A path pasted in quotes.
        if (len >= 2 && (p[0] == '"' || p[0] == '\'') && p[len - 1] == p[0]) {
            p[len - 1] = 0;
            ++p;
            len -= 2;
        }
        if (len && !expand_home(p, out, cap))
            note("[import] the path is longer than %zu bytes\n", cap - 1);
        else if (len)
            result = 1;
    }
    free(line);
    return result;
}

static int real_pick(const char *title, const char *image_file, char *out, size_t cap)
{
    if (display_present()) {
        char title_arg[GAME_PATH_CAP + 16], filter[GAME_PATH_CAP + 32];
        snprintf(title_arg, sizeof title_arg, "--title=%s", title);
        snprintf(filter, sizeof filter, "--file-filter=%s | *.squashfs", image_file);
        char *const zenity[] = {(char *)"zenity", (char *)"--file-selection", title_arg, filter,
                                (char *)"--file-filter=All files | *", nullptr};
        int r = run_picker(zenity, out, cap);
        if (r >= 0)
            return r;
        snprintf(filter, sizeof filter, "*.squashfs|%s", image_file);
        char *const kdialog[] = {(char *)"kdialog", (char *)"--title", (char *)title, (char *)"--getopenfilename",
                                 (char *)".", filter, nullptr};
        r = run_picker(kdialog, out, cap);
        if (r >= 0)
            return r;
    }
    if (isatty(0))
        return terminal_pick(image_file, out, cap);
    return -1;
}

// ---- Folders and the game folder -----------------------------------------------------------------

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

static const import_row *find_row(const char *prefix)
{
    if (s_hooks.row)
        return s_hooks.row;
    if (k_title_import_rows)
        for (const import_row *r = k_title_import_rows; r->prefix; ++r)
            if (!strcmp(r->prefix, prefix))
                return r;
    for (const import_row &r : k_rows)
        if (!strcmp(r.prefix, prefix))
            return &r;
    return nullptr;
}

// Sends both streams to the log file unless MARLUNE_LOG_CONSOLE is set (to
// anything). A terminal gets one line naming the log first and then, through
// the logger, the lines meant for the user (what starts, the window, the
// player's choices, errors and warnings); the log file gets everything.
static void log_to_file(const game_profile *p)
{
    if (getenv("MARLUNE_LOG_CONSOLE"))
        return;
    char log[GAME_PATH_CAP + 16];
    snprintf(log, sizeof log, "%s/%s.log", s_app, p->short_name);
    // Say where the messages go while someone can still see it; when the log
    // cannot be had, they stay on the console.
    const int tty = isatty(2);
    if (tty)
        fprintf(stderr, "messages go to %s (set MARLUNE_LOG_CONSOLE to keep them here)\n", log);
    const int kept = tty ? fcntl(2, F_DUPFD_CLOEXEC, 3) : -1;
    if (kept >= 0 && plat_log_tee(log, kept, log_line_for_terminal)) {
        s_tty = kept;  // for questions asked on the terminal
        return;
    }
    if (!plat_log_to_file(log)) {
        fprintf(stderr, "cannot open the log file %s: %s; messages stay on the console\n", log, strerror(errno));
        if (kept >= 0)
            close(kept);
        return;
    }
    s_tty = kept;
}

// ---- The import ----------------------------------------------------------------------------------

// "about 360 MB" (or KB below a megabyte), decimal units; "size unknown" for 0.
static void size_text(uint64_t bytes, char *out, size_t cap)
{
    if (!bytes)
        snprintf(out, cap, "size unknown");
    else if (bytes >= 1000000)
        snprintf(out, cap, "about %llu MB", (unsigned long long)((bytes + 500000) / 1000000));
    else
        snprintf(out, cap, "about %llu KB", (unsigned long long)((bytes + 999) / 1000));
}

// The last component of a folder directly in the per-user folder, or null.
static const char *name_in_app(const char *path)
{
    const size_t n = strlen(s_app);
    if (strncmp(path, s_app, n) != 0 || path[n] != '/')
        return nullptr;
    const char *name = path + n + 1;
    if (!*name || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, ".."))
        return nullptr;
    return name;
}

struct progress_state {
    uint64_t last_ns;
};

// At most one line a second.
static void show_progress(void *context, const squashfs_progress *p)
{
    progress_state *s = (progress_state *)context;
    const uint64_t now = plat_time_now_ns();
    if (now - s->last_ns < 1000000000ull)
        return;
    s->last_ns = now;
    note("[import] %llu MB in %u files unpacked (%u%%)\n", (unsigned long long)(p->bytes >> 20), p->files,
         p->percent);
}

int import_file(const char *image, const char *game)
{
    const game_profile *p = marlune_profile();
    const import_row *row = s_row ? s_row : find_row(ml_env_prefix());
    char staging[GAME_PATH_CAP + 16], aside[GAME_PATH_CAP + 16], digest[72], exe[GAME_PATH_CAP + 64];
    const char *name = name_in_app(game);
    if (!row || !name || snprintf(staging, sizeof staging, "%s.importing", game) >= (int)sizeof staging) {
        say("Could not move the unpacked game into\n%s", game);
        return 0;
    }
    snprintf(aside, sizeof aside, "%s.old", game);
    const char *staging_name = staging + (name - game);
    const char *aside_name = aside + (name - game);

    note("[import] checking %s\n", image);
    errno = 0;
    if (!s_hooks.sha256_file(image, digest)) {
        say("Could not read %s: %s.", image, strerror(errno ? errno : EIO));
        return 0;
    }
    if (strcmp(digest, row->image_digest) != 0) {
        say("This is not the file this build needs.\n\n%s\n\nChoose \"%s\" (SHA-256 %s).\nIts SHA-256 is %s.", image,
            row->image_file, row->image_digest, digest);
        return 0;
    }

    // A staging folder left by an earlier attempt goes first; links in it are
    // deleted, never followed.
    plat_fs_remove_tree(s_app, staging_name);
    note("[import] unpacking into %s\n", game);
    char err[ERR_CAP];
    progress_state progress = {plat_time_now_ns()};
    if (!squashfs_extract_to(image, staging, err, sizeof err, show_progress, &progress)) {
        plat_fs_remove_tree(s_app, staging_name);
        // Room for the game and a little more.
        char room[32];
        size_text(p->game_bytes / 9 * 10, room, sizeof room);
        say("Unpacking\n%s\nfailed: %s.\n\nIs there enough free space (%s) in\n%s ?", image, err, room, s_app);
        return 0;
    }
    snprintf(exe, sizeof exe, "%s/%s", staging, p->image_file);
    if (!s_hooks.sha256_file(exe, digest) || strcmp(digest, row->exe_digest) != 0) {
        plat_fs_remove_tree(s_app, staging_name);
        say("The unpacked game is not the version this build needs (%s).", p->image_file);
        return 0;
    }

    // The old game folder is moved aside first and deleted only once the new
    // one is in its place.
    plat_fs_remove_tree(s_app, aside_name);
    struct stat st;
    const bool had_old = lstat(game, &st) == 0;
    if (had_old && rename(game, aside) != 0) {
        plat_fs_remove_tree(s_app, staging_name);
        say("Could not move the unpacked game into\n%s", game);
        return 0;
    }
    if (rename(staging, game) != 0) {
        if (had_old)
            rename(aside, game);
        plat_fs_remove_tree(s_app, staging_name);
        say("Could not move the unpacked game into\n%s", game);
        return 0;
    }
    if (had_old)
        plat_fs_remove_tree(s_app, aside_name);
    note("[import] done: %s\n", game);
    return 1;
}

// The command line that starts the program with the image.
static void command_line(char *out, size_t cap, const char *image_file)
{
    int argc = 0;
    char *const *argv = plat_proc_cmdline(&argc);
    snprintf(out, cap, "%s \"/path/to/%s\"", argc > 0 ? argv[0] : "marlune", image_file);
}

const char *win_import_setup(const char *arg)
{
    const game_profile *p = marlune_profile();
    const char *prefix = ml_env_prefix();
    s_row = find_row(prefix);
    if (s_row && (!s_row->image_digest[0] || !s_row->exe_digest[0]))
        s_row = nullptr;  // this build knows no digests: nothing to import
    if (!app_folder(prefix))
        return nullptr;
    log_to_file(p);

    if (!ml_env("CONFIG_DIR"))
        ml_setenv("CONFIG_DIR", s_app, 1);
    if (!ml_env("SAVE_DIR")) {
        char save[GAME_PATH_CAP + 8];
        snprintf(save, sizeof save, "%s/save", s_app);
        ml_setenv("SAVE_DIR", save, 1);
    }
    if (!ml_env("SOUND"))
        ml_setenv("SOUND", "1", 1);

    char msg[GAME_PATH_CAP * 2 + 64];
    if (arg) {
        struct stat st;
        if (stat(arg, &st) != 0) {
            say("Could not read %s: %s.", arg, strerror(errno));
            return nullptr;
        }
        if (S_ISDIR(st.st_mode)) {
            if (holds_image(arg, p->image_file, msg, sizeof msg))
                return keep(arg);
            say("%s", msg);
            return nullptr;
        }
    } else {
        const char *game_dir = ml_env("GAME_DIR");
        if (game_dir && *game_dir) {
            if (is_folder(game_dir) && holds_image(game_dir, p->image_file, msg, sizeof msg))
                return keep(game_dir);
            if (!is_folder(game_dir))
                snprintf(msg, sizeof msg, "%s_GAME_DIR=%s cannot be used: %s.", prefix, game_dir, strerror(errno));
            say("%s", msg);
        }
    }

    if (!s_row) {
        say("No game folder: start it with the game's folder, or set %s_GAME_DIR.", prefix);
        return nullptr;
    }
    char game[GAME_PATH_CAP];
    if (snprintf(game, sizeof game, "%s/game", s_app) >= (int)sizeof game - 16) {
        say("The folder\n%s\nis too long a path for the game.", s_app);
        return nullptr;
    }
    if (arg)
        return import_file(arg, game) ? keep(game) : nullptr;

    char exe[GAME_PATH_CAP + 64], digest[72];
    snprintf(exe, sizeof exe, "%s/%s", game, p->image_file);
    if (s_hooks.sha256_file(exe, digest) && !strcmp(digest, s_row->exe_digest))
        return keep(game);

    const int asks = s_hooks.can_pick();
    if (asks == WIN_IMPORT_PICK_NONE) {
        char cmd[GAME_PATH_CAP * 2];
        command_line(cmd, sizeof cmd, s_row->image_file);
        say("This port needs your copy of the game: the file\n\n    %s\n\nThere is no file picker here (zenity or "
            "kdialog with a display) and no terminal to ask on. Start it with the file:\n\n    %s",
            s_row->image_file, cmd);
        return nullptr;
    }
    char size[32];
    size_text(p->game_bytes, size, sizeof size);
    say("Welcome! This port needs your copy of the game: the file\n\n    %s\n\n%s It is checked and unpacked once "
        "into\n%s/game\n(%s); the file itself is not changed.",
        s_row->image_file, asks == WIN_IMPORT_PICK_TERMINAL ? "Type its path below." : "Choose it in the next window.",
        s_app, size);
    char title[GAME_PATH_CAP + 16], chosen[PLAT_FS_PATH_MAX];
    snprintf(title, sizeof title, "Choose your \"%s\"", s_row->image_file);
    for (;;) {
        const int r = s_hooks.pick(title, s_row->image_file, chosen, sizeof chosen);
        if (r <= 0) {
            char cmd[GAME_PATH_CAP * 2];
            command_line(cmd, sizeof cmd, s_row->image_file);
            note("[import] %s; to import it later, start: %s\n", r == 0 ? "no file chosen" : "no way to ask for the file",
                 cmd);
            return nullptr;
        }
        if (import_file(chosen, game))
            return keep(game);
    }
}

const char *marlune_win_setup(void)
{
    int argc = 0;
    char *const *argv = plat_proc_cmdline(&argc);
    return win_import_setup(argc > 1 ? argv[1] : nullptr);
}
