// Console paths to host paths, the guest's drive links and the save tree.
//
// The title names files by device paths (\Device\CdRom0\x,
// \Device\Harddisk0\Partition1\UDATA\x), drive letters (D:\x, T:\x), the
// object-manager form (\??\D:\x) and drive links it makes itself. Each name
// becomes a host path below one of three folders: the game folder, the save
// folder (with the partition images) and the user folder (UDATA, TDATA,
// TitleCache; the save folder unless RECOMP_SAVE_DIR names another). The three
// are registered as plat_fs trees, so names are matched without regard to
// ASCII case and never leave them.
//
// What the translation guarantees: "." and ".." in the part below the device
// are resolved and stay at the device's root folder (D:\..\..\etc\passwd is
// {game}/etc/passwd); a name that matches no device fails (one WARN line);
// a name too long for the result fails. Nothing is ever cut.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    XBOX_HOST_PATH_CAP = 1024,      // bytes of a translated host path with its NUL
    XBOX_PATH_REMAINDER_MAX = 260,  // characters of a name below its device
    XBOX_SYMLINKS = 32,
    XBOX_SYMLINK_NAME_MAX = 63,
    XBOX_SYMLINK_TARGET_MAX = 127,
    XBOX_SYMLINK_RESULT_MAX = 512,  // a name with a link replaced, with its NUL
    XBOX_SYMLINK_DEPTH = 8,
};

// Trees of xbox_path_tree.
enum : int {
    XBOX_TREE_NONE = 0,
    XBOX_TREE_GAME = 1,
    XBOX_TREE_SAVE = 2,  // reported as "hdd"
    XBOX_TREE_USER = 3,
    XBOX_TREE_DEVICE = 4,  // a whole partition or the DVD device itself
};

// Synthetic handles of the object exports.
enum : uint32_t {
    XBOX_SYMLINK_HANDLE = 0xDEAD0001u,
    XBOX_DIRECTORY_HANDLE = 0xBEEF0010u,
};

// A counted 8-bit string on the host side: length bytes at buffer (an
// embedded NUL ends it earlier).
struct xbox_ansi_string {
    uint16_t length;
    uint16_t maximum_length;
    const char *buffer;
};

// Sets the folders (UTF-8; null: the current folder for the game, the
// per-user folder's "dravenholt" for the save folder), creates the save tree
// and its partition images and reads RECOMP_SAVE_DIR. Runs before guest
// threads; a translation before any call runs it with (null, null).
void xbox_path_init(const char *game_dir, const char *save_dir);

// Translates an 8-bit (code page 1252) guest name into a UTF-8 host path in
// out (capacity bytes). 1 on success; 0 for a null argument, a name that
// matches no device (the caller answers 0xC000003A, object path not found),
// or a result that does not fit.
int xbox_translate_path(const char *xbox_path, char *out, size_t capacity);
// The tree a guest name belongs to (XBOX_TREE_*), following drive links.
int xbox_path_tree(const char *path);
// The digit when path names a whole partition device
// ("\Device\Harddisk0\PartitionN", optionally one separator after it), else 0.
char xbox_partition_device_digit(const char *path);
// The host path of this thread's last translation below a device folder:
// not updated by partition devices or names outside every tree; empty after
// a name in a tree that has no host path (too long).
const char *xbox_LastHostPath(void);
// The three host folders (valid after xbox_path_init).
const char *xbox_path_game_dir(void);
const char *xbox_path_save_dir(void);
const char *xbox_path_user_dir(void);

// Copies a link's target into target (cap bytes); 1 when the link exists
// with a target that fits.
int xbox_LookupSymbolicLink(const char *name, char *target, size_t cap);
// NTSTATUS: 0; 0xC000000D for an empty name; 0xC0000106 for a name above 63
// or a target above 127 bytes; 0xC0000035 when the name exists (it stays);
// 0xC000009A when all 32 entries are in use.
uint32_t xbox_IoCreateSymbolicLink(const xbox_ansi_string *link_name, const xbox_ansi_string *target);
// NTSTATUS: 0, or 0xC0000034 when no such link exists.
uint32_t xbox_IoDeleteSymbolicLink(const xbox_ansi_string *link_name);

// A guest name made printable for a log line: bytes outside printable ASCII
// become \xHH. Always terminated; a name too long for out ends in "...".
void xbox_path_printable(const char *text, char *out, size_t cap);
