// Console paths, drive links, the save tree and the link and directory-object
// exports.
#include "kernel/kernel_path.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "guest/marlune_profile.h"
#include "guest/recomp.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"
#include "platform/plat_fs.h"
#include "platform/plat_text.h"

namespace {

enum : uint32_t {
    STATUS_INVALID_PARAMETER = 0xC000000Du,
    STATUS_BUFFER_TOO_SMALL = 0xC0000023u,
    STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u,
    STATUS_OBJECT_NAME_COLLISION = 0xC0000035u,
    STATUS_INSUFFICIENT_RESOURCES = 0xC000009Au,
    STATUS_NAME_TOO_LONG = 0xC0000106u,
    USER_DIR_MAX_CHARS = 164,  // with the terminator: room for the paths below it
    SECTOR = 512,
    PARTINFO_OFFSET = 0x800,
    QUERY_TOLD_MAX = 4,
    PRINT_MAX = 600,
};

enum : uint32_t { KIND_GAME = 0, KIND_SAVE = 1, KIND_USER = 2 };

// The text after prefix is appended to the folder of kind plus sub: with sub "/Cache", "Z:\a.bin"
// becomes the save folder followed by "/Cache/a.bin".
struct path_rule {
    const char *prefix;
    uint32_t kind;
    const char *sub;  // sub-folder below the root, or null
};

// Tried in order; the first match wins.
const path_rule s_rules[] = {
    {"\\Device\\CdRom0\\", KIND_GAME, nullptr},
    {"\\Device\\Harddisk0\\Partition1\\UDATA", KIND_USER, "/UDATA"},
    {"\\Device\\Harddisk0\\Partition1\\TDATA", KIND_USER, "/TDATA"},
    {"\\Device\\Harddisk0\\Partition1\\CACHE", KIND_USER, "/TitleCache"},
    {"\\Device\\Harddisk0\\Partition1\\", KIND_GAME, nullptr},
    {"\\Device\\Harddisk0\\Partition2\\", KIND_GAME, nullptr},
    {"C:\\", KIND_GAME, nullptr},
    {"\\??\\C:\\", KIND_GAME, nullptr},
    {"\\Device\\Harddisk0\\Partition2", KIND_SAVE, "/SystemData"},
    {"\\Device\\Harddisk0\\Partition3", KIND_SAVE, "/Cache"},
    {"\\Device\\Harddisk0\\Partition4", KIND_SAVE, "/Cache"},
    {"\\Device\\Harddisk0\\Partition5", KIND_SAVE, "/Cache"},
    {"D:\\", KIND_GAME, nullptr},
    {"d:\\", KIND_GAME, nullptr},
    {"Y:\\", KIND_GAME, nullptr},
    {"y:\\", KIND_GAME, nullptr},
    {"T:\\", KIND_SAVE, "/TitleData"},
    {"U:\\", KIND_SAVE, "/UserData"},
    {"Z:\\", KIND_SAVE, "/Cache"},
    {"\\??\\D:\\", KIND_GAME, nullptr},
    {"\\??\\Y:\\", KIND_GAME, nullptr},
    {"\\??\\y:\\", KIND_GAME, nullptr},
    {"\\??\\T:\\", KIND_SAVE, "/TitleData"},
};
// These are positions in s_rules, so a row added before them must move them too.
// xbox_translate_path uses them to send saves to the game folder.
const int RULE_UDATA = 1;
const int RULE_TDATA = 2;

const char k_partition_prefix[] = "\\Device\\Harddisk0\\Partition";

struct symlink_entry {
    char name[XBOX_SYMLINK_NAME_MAX + 1];
    char target[XBOX_SYMLINK_TARGET_MAX + 1];
    uint32_t in_use;
};

// Guarded by s_link_lock. Deletion leaves holes, so entries in use need not be contiguous.
symlink_entry g_symlinks[XBOX_SYMLINKS];
pthread_mutex_t s_link_lock = PTHREAD_MUTEX_INITIALIZER;

// The three folders are written under s_init_lock and read without it once s_initialized is set.
char s_game_dir[XBOX_HOST_PATH_CAP];
char s_save_dir[XBOX_HOST_PATH_CAP];
char s_user_dir[XBOX_HOST_PATH_CAP];
int s_user_in_game[2];  // UDATA, TDATA: saves of that kind live in the game folder
std::atomic<int> s_initialized{0};
pthread_mutex_t s_init_lock = PTHREAD_MUTEX_INITIALIZER;

// Kept per thread so that a failed open can name its own host file even while other threads
// translate paths.
thread_local char t_last_host_path[XBOX_HOST_PATH_CAP];

std::atomic<uint32_t> s_query_told{0};

// ASCII only and independent of the locale, unlike tolower, so bytes above 0x7F stay as they are.
int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Whether text starts with prefix, ASCII case ignored.
int starts_with_fold(const char *text, const char *prefix)
{
    // A text shorter than the prefix stops at its terminator, which differs from the prefix
    // character there, so nothing past it is read.
    for (; *prefix; ++text, ++prefix)
        if (lower((uint8_t)*text) != lower((uint8_t)*prefix))
            return 0;
    return 1;
}

// The first rule whose prefix starts the name, or -1. A user-folder rule also
// needs the name to end or go on with a backslash right after its prefix.
int match_rule(const char *name)
{
    for (int i = 0; i < (int)(sizeof s_rules / sizeof s_rules[0]); i++) {
        if (!starts_with_fold(name, s_rules[i].prefix))
            continue;
        // For "\Device\Harddisk0\Partition1\UDATA2" the next character is "2", so the UDATA row is
        // passed over and the later "Partition1\" row takes it as a game path.
        const char next = name[strlen(s_rules[i].prefix)];
        if (s_rules[i].kind == KIND_USER && next != 0 && next != '\\')
            continue;
        return i;
    }
    return -1;
}

// Replaces a drive link at the start of name ("\??\X:" or "X:") by its
// target; 1 with the new name in out (XBOX_SYMLINK_RESULT_MAX bytes).
int resolve_symlink(const char *name, char *out)
{
    char drive;
    const char *rest;
    if (starts_with_fold(name, "\\??\\") && name[4] && name[5] == ':') {
        drive = name[4];
        rest = name + 6;
    } else if (name[0] && name[1] == ':') {
        drive = name[0];
        rest = name + 2;
    } else {
        return 0;
    }
    const char key[7] = {'\\', '?', '?', '\\', (char)(drive >= 'a' && drive <= 'z' ? drive - 32 : drive), ':', 0};
    char target[XBOX_SYMLINK_TARGET_MAX + 1];
    if (!xbox_LookupSymbolicLink(key, target, sizeof target) || !target[0])
        return 0;
    // Leading separators are dropped so that exactly one can be put between the target and the
    // rest.
    while (*rest == '\\' || *rest == '/')
        rest++;
    const size_t tlen = strlen(target);
    const size_t rlen = strlen(rest);
    // The 2 covers a possible separator and the terminator. A name that does not fit counts as
    // having no link.
    if (tlen + rlen + 2 > XBOX_SYMLINK_RESULT_MAX)
        return 0;
    // With the target "\Device\CdRom0", "D:\media\a" becomes "\Device\CdRom0\media\a". A bare "D:"
    // becomes "\Device\CdRom0\", with the separator at its end.
    const int sep = tlen && target[tlen - 1] != '\\' && target[tlen - 1] != '/';
    memcpy(out, target, tlen);
    if (sep)
        out[tlen] = '\\';
    memcpy(out + tlen + sep, rest, rlen + 1);
    // A result that no rule knows is refused, so the caller goes on with the name it had and a
    // built-in drive rule can still apply.
    return match_rule(out) >= 0;
}

// Follows drive links at most 8 times; answers the last name (name itself,
// or one of the two buffers).
const char *follow_links(const char *name, char (*buf)[XBOX_SYMLINK_RESULT_MAX])
{
    const char *cur = name;
    for (int i = 0; i < (int)XBOX_SYMLINK_DEPTH; i++) {
        // The buffers alternate so that the new name is never written over the one being read. A
        // failed attempt may leave text in next, but cur stays intact. The answer lives only as
        // long as the caller's buffers.
        char *next = buf[i & 1];
        if (!resolve_symlink(cur, next))
            break;
        cur = next;
    }
    return cur;
}

// Copies text into out when it fits; 0 otherwise (out is then empty).
int put(char *out, size_t cap, const char *text)
{
    const size_t n = strlen(text);
    // It is all or nothing: a shortened path could name a different file.
    if (n >= cap) {
        if (cap)
            out[0] = 0;
        return 0;
    }
    memcpy(out, text, n + 1);
    return 1;
}

// An absolute form of a host folder: made so against the current folder
// (lexically; the folder need not exist), one trailing slash removed.
void set_folder(char *dst, const char *src)
{
    char buf[XBOX_HOST_PATH_CAP * 2];
    char cwd[XBOX_HOST_PATH_CAP];
    // When the current folder cannot be read, the relative form is kept.
    if (src[0] != '/' && getcwd(cwd, sizeof cwd))
        snprintf(buf, sizeof buf, "%s/%s", cwd, src);
    else
        snprintf(buf, sizeof buf, "%s", src);
    size_t n = strlen(buf);
    // A lone "/" is kept, since removing it would leave an empty path.
    if (n > 1 && buf[n - 1] == '/')
        buf[--n] = 0;
    if (!put(dst, XBOX_HOST_PATH_CAP, buf))
        put(dst, XBOX_HOST_PATH_CAP, src);
}

void join(char *out, size_t cap, const char *a, const char *b)
{
    snprintf(out, cap, "%s/%s", a, b);
}

void put32(uint8_t *p, uint32_t v)
{
    // Written byte by byte so that the stored order is little-endian on any host.
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Partition0.img: its partition table block at 0x800, the bytes before it as they are.
void write_partition_table(void)
{
    static const struct {
        const char *name;
        // Both figures are in sectors, and each partition starts where the one before it ends:
        // 0x400 + 0x177000 = 0x177400, the start of the second.
        uint32_t first, count;
    } k_parts[5] = {
        {"XBOX_PART_X", 0x400, 0x177000},    {"XBOX_PART_Y", 0x177400, 0x177000},
        {"XBOX_PART_Z", 0x2EE400, 0x177000}, {"XBOX_PART_C", 0x465400, 0xFA000},
        {"XBOX_PART_E", 0x55F400, 0x465400},
    };
    uint8_t block[SECTOR];
    memset(block, 0, sizeof block);
    memcpy(block, "****PARTINFO****", 16);
    for (int i = 0; i < 5; i++) {
        // Entries are 32 bytes each after a 48-byte header, so the fifth ends at 48 + 160 = 208,
        // well inside the sector.
        uint8_t *e = block + 48 + 32 * i;
        // The name field is 16 bytes padded with spaces and has no terminator: the 11 characters
        // of "XBOX_PART_X" leave 5 spaces.
        memset(e, ' ', 16);
        memcpy(e, k_parts[i].name, strlen(k_parts[i].name));
        put32(e + 16, 0x80000000u);
        put32(e + 20, k_parts[i].first);
        put32(e + 24, k_parts[i].count);
    }
    char path[XBOX_HOST_PATH_CAP + 32];
    join(path, sizeof path, s_save_dir, "Partition0.img");
    plat_file *f = plat_fs_open(path, PLAT_FS_WRITE, PLAT_FS_OPEN_ALWAYS, 0);
    if (!f)
        return;
    plat_fs_write(f, block, sizeof block, PARTINFO_OFFSET, nullptr);
    plat_fs_close(f);
}

// Partition1.img to Partition5.img at their full lengths, as sparse files.
void size_partition_images(void)
{
    // The last four lengths match the counts in write_partition_table, 1024000 being 0xFA000 and
    // 1536000 being 0x177000, so a change to one table concerns the other.
    static const uint32_t k_sectors[5] = {4609024, 1024000, 1536000, 1536000, 1536000};
    for (int i = 0; i < 5; i++) {
        char name[32], path[XBOX_HOST_PATH_CAP + 32];
        snprintf(name, sizeof name, "Partition%d.img", i + 1);
        join(path, sizeof path, s_save_dir, name);
        plat_file *f = plat_fs_open(path, PLAT_FS_WRITE, PLAT_FS_OPEN_ALWAYS, 0);
        // One image that cannot be opened does not keep the others from being sized.
        if (!f)
            continue;
        plat_fs_truncate(f, (uint64_t)k_sectors[i] * SECTOR);
        plat_fs_close(f);
    }
}

// Characters (not bytes) of UTF-8 text.
size_t utf8_chars(const char *text)
{
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the two bytes C3 A9
    // count as one.
    for (; *text; ++text)
        n += ((uint8_t)*text & 0xC0) != 0x80;
    return n;
}

// The user folder from RECOMP_SAVE_DIR; 0 when it is not in use.
int read_user_dir(void)
{
    const char *env = getenv("RECOMP_SAVE_DIR");
    if (!env || !*env)
        return 0;
    char shown[PRINT_MAX];
    xbox_path_printable(env, shown, sizeof shown);
    const char *why = nullptr;
    // The byte length is checked first because it must fit the buffers. The second limit is in
    // characters and allows 163 of them plus the terminator.
    if (strlen(env) >= XBOX_HOST_PATH_CAP)
        why = "conversion failed (longer than MAX_PATH?)";
    else if (utf8_chars(env) + 1 > USER_DIR_MAX_CHARS)
        why = "too long for the paths under it";
    if (why) {
        xbox_log(XBOX_LOG_WARN, "PATH", "RECOMP_SAVE_DIR %s: %s; using the default save dir", shown, why);
        return 0;
    }
    set_folder(s_user_dir, env);
    plat_fs_mkdirs(s_user_dir);
    return 1;
}

int is_folder(const char *path)
{
    plat_fs_info info;
    return plat_fs_stat_path(path, &info) && info.is_folder;
}

// Saves of a kind that exist only in the game folder stay there.
void find_saves_in_game(void)
{
    static const char *const k_kinds[2] = {"UDATA", "TDATA"};
    for (int i = 0; i < 2; i++) {
        char in_save[XBOX_HOST_PATH_CAP + 8], in_game[XBOX_HOST_PATH_CAP + 8];
        join(in_save, sizeof in_save, s_save_dir, k_kinds[i]);
        join(in_game, sizeof in_game, s_game_dir, k_kinds[i]);
        plat_fs_info info;
        // Anything present under that name in the save folder wins, even when the game folder has
        // one too. The choice is made once at init, so a kind of save does not change place while
        // the title runs.
        s_user_in_game[i] = !plat_fs_stat_path(in_save, &info) && is_folder(in_game);
        if (s_user_in_game[i])
            xbox_log(XBOX_LOG_WARN, "PATH",
                     "%s: saves found here and not in the save dir; kept here (move it to %s to use the save dir)",
                     in_game, s_save_dir);
    }
}

// The caller holds s_init_lock. The save folder must be set before the partition images and the
// user folder, which are built from it.
void path_init_locked(const char *game_dir, const char *save_dir)
{
    char cwd[XBOX_HOST_PATH_CAP];
    if (!getcwd(cwd, sizeof cwd))
        snprintf(cwd, sizeof cwd, ".");

    // Declared at function level because save_dir may point into it until set_folder has made its
    // copy.
    char buf[XBOX_HOST_PATH_CAP + 32];
    if (!game_dir)
        game_dir = cwd;
    if (!save_dir) {
        char user[XBOX_HOST_PATH_CAP];
        // A user folder too long for the path buffers is treated like a missing one, and SaveData
        // under the current folder is used.
        if (plat_fs_user_folder(ml_env_prefix(), user, sizeof user) &&
            snprintf(buf, sizeof buf, "%s/dravenholt", user) < (int)XBOX_HOST_PATH_CAP)
            save_dir = buf;
        else {
            snprintf(buf, sizeof buf, "%s/SaveData", cwd);
            save_dir = buf;
        }
    }
    put(s_game_dir, sizeof s_game_dir, game_dir);
    size_t n = strlen(s_game_dir);
    if (n > 1 && s_game_dir[n - 1] == '/')
        s_game_dir[n - 1] = 0;
    set_folder(s_save_dir, save_dir);

    plat_fs_mkdirs(s_save_dir);
    plat_fs_tree_add(s_game_dir);
    plat_fs_tree_add(s_save_dir);
    static const char *const k_save_subs[4] = {"TitleData", "UserData", "Cache", "SystemData"};
    for (int i = 0; i < 4; i++) {
        char sub[XBOX_HOST_PATH_CAP + 16];
        join(sub, sizeof sub, s_save_dir, k_save_subs[i]);
        plat_fs_mkdir(sub);
    }
    write_partition_table();
    size_partition_images();

    const int own_user_dir = read_user_dir();
    if (!own_user_dir)
        put(s_user_dir, sizeof s_user_dir, s_save_dir);
    plat_fs_tree_add(s_user_dir);
    s_user_in_game[0] = s_user_in_game[1] = 0;
    // An explicit user folder is taken as given, so saves lying in the game folder are looked for
    // only without one.
    if (!own_user_dir)
        find_saves_in_game();

    // Stored last with release order, so a thread that sees 1 in init_once also sees the finished
    // folder strings.
    s_initialized.store(1, std::memory_order_release);
    xbox_log(XBOX_LOG_INFO, "PATH", "Path init: game=%s, save=%s, user data=%s", s_game_dir, s_save_dir, s_user_dir);
}

// Reads a guest counted string {u16 Length, u16 MaximumLength, u32 Buffer}
// into a host record that points into guest memory. 0 when the record or its
// text cannot be read.
int guest_counted(uint32_t va, xbox_ansi_string *out)
{
    // The record is emptied first, so a failure leaves no stale pointer in it.
    out->length = out->maximum_length = 0;
    out->buffer = nullptr;
    if (va < 4096 || !recomp_guest_readable(va, 8))
        return 0;
    uint16_t length, maximum;
    memcpy(&length, kernel_host(va), 2);
    memcpy(&maximum, kernel_host(va + 2), 2);
    const uint32_t buffer = kernel_rd32(va + 4);
    // A null buffer or zero length is a valid empty string: the answer is 1 with a null buffer,
    // which counted_text reads as "".
    if (!buffer || !length)
        return 1;
    if (buffer < 4096 || !recomp_guest_readable(buffer, length))
        return 0;
    out->length = length;
    out->maximum_length = maximum;
    out->buffer = (const char *)kernel_host(buffer);
    return 1;
}

// The text of a counted string (up to an embedded NUL) into out; -1 when it
// is longer than max.
int counted_text(const xbox_ansi_string *s, char *out, size_t max)
{
    // out needs max + 1 bytes. When the answer is -1 nothing has been written to it, so callers
    // must test the result before using the text.
    size_t n = 0;
    if (s && s->buffer)
        while (n < s->length && s->buffer[n])
            n++;
    if (n > max)
        return -1;
    if (n)
        memcpy(out, s->buffer, n);
    out[n] = 0;
    return (int)n;
}

// Stores a word through a guest out-pointer that is not 0 and passes the buffer test.
void out32(uint32_t va, uint32_t value, const char *name)
{
    if (va && bridge_buf_ok(va, 4, name))
        kernel_wr32(va, value);
}

} // namespace

// ---- Folders and translation ---------------------------------------------------------------------

void xbox_path_init(const char *game_dir, const char *save_dir)
{
    // Unlike init_once this runs the setup on each call. Translations read the folders without the
    // lock, so it belongs before the first of them.
    pthread_mutex_lock(&s_init_lock);
    path_init_locked(game_dir, save_dir);
    pthread_mutex_unlock(&s_init_lock);
}

static void init_once(void)
{
    if (s_initialized.load(std::memory_order_acquire))
        return;
    pthread_mutex_lock(&s_init_lock);
    // Checked again under the lock, because another thread may have finished the setup while this
    // one waited.
    if (!s_initialized.load(std::memory_order_relaxed))
        path_init_locked(nullptr, nullptr);
    pthread_mutex_unlock(&s_init_lock);
}

// These do not start the setup themselves, so they answer an empty string until it has run.
const char *xbox_path_game_dir(void) { return s_game_dir; }
const char *xbox_path_save_dir(void) { return s_save_dir; }
const char *xbox_path_user_dir(void) { return s_user_dir; }

char xbox_partition_device_digit(const char *path)
{
    if (!path || !starts_with_fold(path, k_partition_prefix))
        return 0;
    const char *p = path + sizeof k_partition_prefix - 1;
    if (*p < '0' || *p > '9')
        return 0;
    const char digit = *p++;
    if (*p == '\\' || *p == '/')
        p++;
    // Only the bare device counts: "Partition3" and "Partition3\" give '3', while "Partition3\a"
    // and "Partition12" give 0. The answer is a character, so partition '0' is still nonzero.
    return *p ? 0 : digit;
}

int xbox_translate_path(const char *xbox_path, char *out, size_t capacity)
{
    if (!xbox_path || !out || !capacity)
        return 0;
    init_once();
    // Emptied early so that each later failure leaves an empty path rather than old text.
    out[0] = 0;
    char shown[PRINT_MAX];
    xbox_path_printable(xbox_path, shown, sizeof shown);

    char links[2][XBOX_SYMLINK_RESULT_MAX];
    const char *name = follow_links(xbox_path, links);

    // Tested before the rules, because "\Device\Harddisk0\Partition1\" would otherwise match a
    // game-folder row and never reach its image.
    const char digit = xbox_partition_device_digit(name);
    if (digit) {
        char image[XBOX_HOST_PATH_CAP + 32];
        snprintf(image, sizeof image, "%s/Partition%c.img", s_save_dir, digit);
        if (!put(out, capacity, image)) {
            xbox_log(XBOX_LOG_WARN, "PATH", "Xbox path too long for the host path: %s", shown);
            return 0;
        }
        fprintf(stderr, "  [PATH] %s -> partition image\n", shown);
        return 1;
    }

    const int row = match_rule(name);
    if (row < 0) {
        xbox_log(XBOX_LOG_WARN, "PATH", "Unrecognized Xbox path: %s", shown);
        return 0;
    }
    const path_rule *rule = &s_rules[row];
    const char *root = rule->kind == KIND_GAME ? s_game_dir : rule->kind == KIND_SAVE ? s_save_dir : s_user_dir;
    // Only the root changes. The sub-folder of the rule still applies, so the path becomes the
    // game folder followed by "/UDATA" or "/TDATA".
    if ((row == RULE_UDATA && s_user_in_game[0]) || (row == RULE_TDATA && s_user_in_game[1]))
        root = s_game_dir;
    fprintf(stderr, "  [PATH] %s\n", shown);

    // The name below the device, in UTF-8 with "/" separators, "." and ".."
    // resolved at the device's root.
    const char *remainder = name + strlen(rule->prefix);
    const size_t rlen = strlen(remainder);
    // A CP1252 character takes at most three bytes in UTF-8, as 0x80 does with E2 82 AC, hence the
    // factor 3.
    char utf8[XBOX_PATH_REMAINDER_MAX * 3 + 1];
    // From here a failure names a file in a tree that has no host path: the
    // last host path must not keep naming the file of an earlier translation.
    t_last_host_path[0] = 0;
    if (rlen > XBOX_PATH_REMAINDER_MAX || plat_cp1252_to_utf8(remainder, rlen, utf8, sizeof utf8) < 0) {
        xbox_log(XBOX_LOG_WARN, "PATH", "Xbox path too long: %s", shown);
        return 0;
    }
    // Replacing single bytes is sound in UTF-8, since each byte of a longer character is 0x80 or
    // above and cannot be a backslash.
    for (char *c = utf8; *c; ++c)
        if (*c == '\\')
            *c = '/';
    char below[sizeof utf8];
    plat_fs_clean(utf8, below);

    char base[XBOX_HOST_PATH_CAP + 16];
    snprintf(base, sizeof base, "%s%s", root, rule->sub ? rule->sub : "");
    if (rule->sub) {
        // The root comes first because base lies inside it. Rules without a sub-folder create
        // nothing.
        plat_fs_mkdir(root);
        plat_fs_mkdir(base);
    }
    char result[sizeof base + sizeof below + 1];
    // The slash is added only when a name follows, so "D:\" gives the game folder itself. With no
    // link set, "T:\a\..\b" gives "TitleData/b" under the save folder.
    snprintf(result, sizeof result, "%s%s%s", base, *below ? "/" : "", below);
    // Two limits apply: the caller's buffer, and the per-thread copy below, which holds
    // XBOX_HOST_PATH_CAP bytes.
    if (!put(out, capacity, result) || strlen(result) >= XBOX_HOST_PATH_CAP) {
        out[0] = 0;
        xbox_log(XBOX_LOG_WARN, "PATH", "Xbox path too long for the host path: %s", shown);
        return 0;
    }
    memcpy(t_last_host_path, result, strlen(result) + 1);
    return 1;
}

int xbox_path_tree(const char *path)
{
    // OR with 32 folds an ASCII letter to lower case, so one range test covers both cases.
    if (!path || !path[0] || !(path[0] == '\\' || (path[1] == ':' && ((path[0] | 32) >= 'a' && (path[0] | 32) <= 'z'))))
        return XBOX_TREE_NONE;
    char links[2][XBOX_SYMLINK_RESULT_MAX];
    const char *name = follow_links(path, links);
    // Follows the order of xbox_translate_path, links, then whole partitions, then rules, so both
    // agree on the tree. It creates no folders and logs nothing.
    if (xbox_partition_device_digit(name))
        return XBOX_TREE_DEVICE;
    const char *dvd = starts_with_fold(name, "\\??\\") ? name + 4 : name;
    if (starts_with_fold(dvd, "\\Device\\CdRom0")) {
        // 14 is the length of "\Device\CdRom0". The bare device, with or without one closing
        // backslash, is the disc itself; a longer name is a file on it and goes on to the rules.
        const char *after = dvd + 14;
        if (!after[0] || (after[0] == '\\' && !after[1]))
            return XBOX_TREE_DEVICE;
    }
    const int row = match_rule(name);
    if (row < 0)
        return XBOX_TREE_NONE;
    return s_rules[row].kind == KIND_GAME ? XBOX_TREE_GAME : s_rules[row].kind == KIND_SAVE ? XBOX_TREE_SAVE : XBOX_TREE_USER;
}

const char *xbox_LastHostPath(void) { return t_last_host_path; }

void xbox_path_printable(const char *text, char *out, size_t cap)
{
    static const char k_hex[] = "0123456789ABCDEF";
    if (cap < 8) {
        if (cap)
            out[0] = 0;
        return;
    }
    size_t n = 0;
    for (const uint8_t *p = (const uint8_t *)(text ? text : "(null)"); *p; ++p) {
        const int plain = *p >= 0x20 && *p < 0x7F;
        // Four bytes stay in reserve for "..." and the terminator. With cap 8, "abcdef" becomes
        // "abcd...", which fills the buffer exactly, and an escape is written whole or not at all.
        if (n + (plain ? 1 : 4) > cap - 4) {
            memcpy(out + n, "...", 3);
            n += 3;
            break;
        }
        if (plain) {
            out[n++] = (char)*p;
        } else {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = k_hex[*p >> 4];
            out[n++] = k_hex[*p & 15];
        }
    }
    out[n] = 0;
}

// ---- Drive links ---------------------------------------------------------------------------------

int xbox_LookupSymbolicLink(const char *name, char *target, size_t cap)
{
    if (!name || !target || !cap)
        return 0;
    int found = 0;
    pthread_mutex_lock(&s_link_lock);
    for (uint32_t i = 0; i < XBOX_SYMLINKS && !found; i++)
        if (g_symlinks[i].in_use && strcmp(g_symlinks[i].name, name) == 0)
            found = put(target, cap, g_symlinks[i].target);
    pthread_mutex_unlock(&s_link_lock);
    return found;
}

uint32_t xbox_IoCreateSymbolicLink(const xbox_ansi_string *link_name, const xbox_ansi_string *target)
{
    char name[XBOX_SYMLINK_NAME_MAX + 1];
    char dest[XBOX_SYMLINK_TARGET_MAX + 1];
    const int nlen = counted_text(link_name, name, XBOX_SYMLINK_NAME_MAX);
    const int tlen = counted_text(target, dest, XBOX_SYMLINK_TARGET_MAX);
    // An empty name is refused, but an empty target is stored. resolve_symlink treats such a link
    // as absent.
    if (nlen == 0)
        return STATUS_INVALID_PARAMETER;
    if (nlen < 0 || tlen < 0) {
        xbox_log(XBOX_LOG_WARN, "IO", "IoCreateSymbolicLink: %s longer than %u bytes; not created",
                 nlen < 0 ? "name" : "target", nlen < 0 ? XBOX_SYMLINK_NAME_MAX : XBOX_SYMLINK_TARGET_MAX);
        return STATUS_NAME_TOO_LONG;
    }
    char shown_name[PRINT_MAX], shown_dest[PRINT_MAX];
    xbox_path_printable(name, shown_name, sizeof shown_name);
    xbox_path_printable(dest, shown_dest, sizeof shown_dest);
    pthread_mutex_lock(&s_link_lock);
    int free_slot = -1;
    // The scan goes on past the first free slot, because a duplicate may sit behind a hole left by
    // a deletion.
    for (uint32_t i = 0; i < XBOX_SYMLINKS; i++) {
        if (!g_symlinks[i].in_use) {
            if (free_slot < 0)
                free_slot = (int)i;
        } else if (strcmp(g_symlinks[i].name, name) == 0) {
            pthread_mutex_unlock(&s_link_lock);
            xbox_log(XBOX_LOG_WARN, "IO", "IoCreateSymbolicLink: '%s' already exists", shown_name);
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    if (free_slot >= 0) {
        symlink_entry *e = &g_symlinks[free_slot];
        memcpy(e->name, name, (size_t)nlen + 1);
        memcpy(e->target, dest, (size_t)tlen + 1);
        e->in_use = 1;
    }
    pthread_mutex_unlock(&s_link_lock);
    if (free_slot < 0) {
        xbox_log(XBOX_LOG_ERROR, "IO", "IoCreateSymbolicLink: table full (%d), dropping '%s'", (int)XBOX_SYMLINKS,
                 shown_name);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    xbox_log(XBOX_LOG_DEBUG, "IO", "IoCreateSymbolicLink: '%s' -> '%s'", shown_name, shown_dest);
    return 0;
}

uint32_t xbox_IoDeleteSymbolicLink(const xbox_ansi_string *link_name)
{
    char name[XBOX_SYMLINK_NAME_MAX + 1];
    const int nlen = counted_text(link_name, name, XBOX_SYMLINK_NAME_MAX);
    int found = 0;
    // An empty name passes this test but finds nothing, since creation refuses empty names.
    if (nlen >= 0) {
        pthread_mutex_lock(&s_link_lock);
        for (uint32_t i = 0; i < XBOX_SYMLINKS && !found; i++) {
            if (g_symlinks[i].in_use && strcmp(g_symlinks[i].name, name) == 0) {
                // Clearing the whole entry also clears in_use, which frees the slot for the next
                // link.
                memset(&g_symlinks[i], 0, sizeof g_symlinks[i]);
                found = 1;
            }
        }
        pthread_mutex_unlock(&s_link_lock);
    }
    char shown[PRINT_MAX];
    xbox_path_printable(nlen >= 0 ? name : "(name too long)", shown, sizeof shown);
    if (!found) {
        xbox_log(XBOX_LOG_WARN, "IO", "IoDeleteSymbolicLink: '%s' not found", shown);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    xbox_log(XBOX_LOG_DEBUG, "IO", "IoDeleteSymbolicLink: '%s'", shown);
    return 0;
}

// ---- Adapters ------------------------------------------------------------------------------------

void bridge_IoCreateSymbolicLink(void)
{
    const uint32_t link_va = kernel_arg(0);
    const uint32_t target_va = kernel_arg(1);
    xbox_ansi_string link, target;
    // A null target pointer is allowed and passed on as an empty target, while a null or
    // unreadable link name is refused.
    if (!link_va || !guest_counted(link_va, &link) || (target_va && !guest_counted(target_va, &target))) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    g_regs.eax = xbox_IoCreateSymbolicLink(&link, target_va ? &target : nullptr);
}

void bridge_IoDeleteSymbolicLink(void)
{
    const uint32_t link_va = kernel_arg(0);
    xbox_ansi_string link;
    if (!link_va || !guest_counted(link_va, &link)) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    g_regs.eax = xbox_IoDeleteSymbolicLink(&link);
}

void bridge_NtCreateDirectoryObject(void)
{
    // Every caller gets the same fixed handle and success, even when the out-pointer is 0 or fails
    // its test.
    out32(kernel_arg(0), XBOX_DIRECTORY_HANDLE, "NtCreateDirectoryObject");
    g_regs.eax = 0;
}

void bridge_NtOpenSymbolicLinkObject(void)
{
    // The link name is not looked at, which matches the query below: it answers the same target
    // for any handle.
    out32(kernel_arg(0), XBOX_SYMLINK_HANDLE, "NtOpenSymbolicLinkObject");
    g_regs.eax = 0;
}

void bridge_NtQuerySymbolicLinkObject(void)
{
    static const char k_target[] = "\\Device\\CdRom0";
    const uint32_t length = sizeof k_target - 1;
    const uint32_t target_va = kernel_arg(1);
    // The length, 14 without the terminator, is stored before the buffer is tested, so a caller
    // whose buffer is too small still learns it.
    out32(kernel_arg(2), length, "NtQuerySymbolicLinkObject");
    uint32_t buffer = 0;
    uint16_t maximum = 0;
    if (target_va && bridge_buf_ok(target_va, 8, "NtQuerySymbolicLinkObject")) {
        memcpy(&maximum, kernel_host(target_va + 2), 2);
        buffer = kernel_rd32(target_va + 4);
        // The terminator is written as well, so a maximum of 14 is too small and 15 is enough.
        if (buffer && maximum > length && bridge_buf_ok(buffer, length + 1, "NtQuerySymbolicLinkObject")) {
            memcpy(kernel_host(buffer), k_target, length + 1);
            kernel_wr16(target_va, (uint16_t)length);
            g_regs.eax = 0;
            return;
        }
    }
    // Only the first four failures are printed, so a title that keeps asking does not flood the
    // log.
    if (target_va && s_query_told.fetch_add(1, std::memory_order_relaxed) < QUERY_TOLD_MAX)
        fprintf(stderr,
                "  [KERNEL] NtQuerySymbolicLinkObject: buffer 0x%08X max=%u cannot hold %u bytes; returning "
                "STATUS_BUFFER_TOO_SMALL\n",
                buffer, (unsigned)maximum, length + 1);
    g_regs.eax = STATUS_BUFFER_TOO_SMALL;
}
