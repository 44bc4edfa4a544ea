// Files and folders, with the Windows file behaviour the kernel layer expects.
//
// Paths are UTF-8 host paths with "/" separators; a path that does not fit
// PLAT_FS_PATH_MAX is refused (ERROR_FILENAME_EXCED_RANGE), never cut.
//
// Trees: the kernel layer registers its game, save and user folders as trees.
// A path that lies below a tree root is resolved inside that tree:
//   - "." and ".." are resolved as at a drive root (".." at the root stays there);
//   - each component is tried with its exact name first, then by an ASCII
//     case-insensitive match against the folder's listing (the first match in
//     sorted order); listings are cached and dropped on our own creates,
//     renames and deletes (changes made by others show when the exact name is
//     asked for, or once the folder's entry is dropped);
//   - a symbolic link is followed when its target is relative and stays
//     inside the tree (".." may climb, but not above the root); a link with
//     an absolute target, even one back into the tree, a link that leaves the
//     tree, and more than 40 links in one path are refused
//     (ERROR_ACCESS_DENIED). The kernel confines the walk where it can
//     (openat2); without it the layer walks the path itself by the same rules.
// Other paths are host paths, used exactly as given.
//
// Every call that fails sets the calling thread's last error, a Win32 code
// (plat_fs_last_error): ENOENT 2, or 3 when the parent folder is missing;
// ENOTDIR 3; EACCES, EPERM, EISDIR 5; EEXIST 183; ENOSPC 112; see
// plat_fs_error_from_errno for the rest.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    PLAT_FS_PATH_MAX = 1024,  // bytes of a path with its NUL
    PLAT_FS_TREES = 16,
};

// Win32 error codes the layer answers.
enum : uint32_t {
    PLAT_ERR_FILE_NOT_FOUND = 2,
    PLAT_ERR_PATH_NOT_FOUND = 3,
    PLAT_ERR_TOO_MANY_OPEN_FILES = 4,
    PLAT_ERR_ACCESS_DENIED = 5,
    PLAT_ERR_INVALID_HANDLE = 6,
    PLAT_ERR_NOT_ENOUGH_MEMORY = 8,
    PLAT_ERR_NOT_SAME_DEVICE = 17,
    PLAT_ERR_GEN_FAILURE = 31,
    PLAT_ERR_SHARING_VIOLATION = 32,
    PLAT_ERR_INVALID_PARAMETER = 87,
    PLAT_ERR_DISK_FULL = 112,
    PLAT_ERR_DIR_NOT_EMPTY = 145,
    PLAT_ERR_ALREADY_EXISTS = 183,
    PLAT_ERR_FILENAME_EXCED_RANGE = 206,
    PLAT_ERR_NOACCESS = 998,
    PLAT_ERR_IO_DEVICE = 1117,
    PLAT_ERR_CANT_RESOLVE_FILENAME = 1921,
};

// Access of an open handle.
enum : uint32_t {
    PLAT_FS_READ = 1,
    PLAT_FS_WRITE = 2,
    PLAT_FS_DELETE = 4,  // alone: the handle names the file (O_PATH) and reads or writes nothing
};

// Dispositions: the Win32 creation modes.
enum : uint32_t {
    PLAT_FS_CREATE_NEW = 1,         // fails with 183 when it exists
    PLAT_FS_CREATE_ALWAYS = 2,      // created, or emptied when it exists
    PLAT_FS_OPEN_EXISTING = 3,
    PLAT_FS_OPEN_ALWAYS = 4,        // opened, or created when missing
    PLAT_FS_TRUNCATE_EXISTING = 5,  // opened and emptied; fails when missing
};

// Open options.
enum : uint32_t {
    PLAT_FS_FOLDER = 1,          // open a folder (only existing ones; a file fails with 3)
    PLAT_FS_READ_ONLY_FILE = 2,  // a file this open creates gets no write permission
};

enum : uint32_t { PLAT_FILE_IS_FOLDER = 0x100 };

// A time plat_fs_set_times leaves unchanged.
constexpr int64_t PLAT_FS_TIME_KEEP = INT64_MIN;

// An open file or folder. The handle is the layer's; callers read its fields.
struct plat_file {
    int fd;                       // O_PATH for a delete-only handle
    uint32_t flags;               // the PLAT_FS_READ/WRITE/DELETE access, PLAT_FILE_IS_FOLDER for a folder
    char path[PLAT_FS_PATH_MAX];  // the resolved host path it was opened by (the "final path")
};

struct plat_fs_info {
    uint64_t size;
    uint64_t allocated;  // bytes the file system has given the file (sparse files: few)
    int64_t birth_ns;    // nanoseconds since 1970; the write time when the file system keeps no birth time
    int64_t access_ns;
    int64_t write_ns;
    int64_t change_ns;
    uint32_t links;
    uint32_t is_folder;
    uint32_t read_only;  // the owner may not write it
};

// A folder's names (without "." and ".."), sorted by their ASCII case fold
// and then byte by byte, so the order is stable.
struct plat_fs_listing {
    size_t count;
    char **names;
};

// ---- Errors --------------------------------------------------------------------------------------

// The calling thread's last error (0 after a call that succeeded).
uint32_t plat_fs_last_error(void);
// The Win32 code of an errno value (ENOENT gives 2 here; the path calls tell 3 apart).
uint32_t plat_fs_error_from_errno(int err);

// ---- Trees and folders ---------------------------------------------------------------------------

// Registers a tree root (trailing slashes ignored; registering a root again
// does nothing). A root that does not exist yet is still a tree: paths below
// it fail until it does. 1 on success, 0 when the table is full or the path
// too long. Trees stay registered for the process's life.
int plat_fs_tree_add(const char *root);
// The root of the tree holding path (longest match), or null for a host path.
const char *plat_fs_tree_of(const char *path);

// Creates every folder along the path (exact names, errors ignored): for the
// host's own folders. A path that starts with "/" never tries to create an
// empty folder name.
void plat_fs_mkdirs(const char *path);
// Deletes the entry name (one component, not "." or "..") of folder and,
// when it is a folder, everything below it. Symbolic links are deleted, never
// followed, so nothing outside folder is touched. A missing entry is fine.
// 1 on success; 0 with errno when something could not be deleted.
int plat_fs_remove_tree(const char *folder, const char *name);
// The per-user folder: "$LOCALAPPDATA/<prefix>" when LOCALAPPDATA is set and
// not empty, else "${XDG_DATA_HOME:-$HOME/.local/share}/<prefix>" (HOME unset:
// "."). 1 on success; 0 when it does not fit cap (nothing is created).
int plat_fs_user_folder(const char *prefix, char *out, size_t cap);

// ---- Paths ---------------------------------------------------------------------------------------

// Joins the components of a relative path ("/" between them, none at either
// end), dropping empty ones and ".", and resolving ".." as at a drive root
// (".." at the top stays there). out needs strlen(text) + 1 bytes.
void plat_fs_clean(const char *text, char *out);
// Resolves a path as the calls below do and writes the host path it names
// (a missing tail is kept as given). 1 on success.
int plat_fs_resolve(const char *path, char *out, size_t cap);
// Information on the object a path names (a symbolic link is followed).
int plat_fs_stat_path(const char *path, plat_fs_info *out);
// Creates one folder (183 when something of that name exists). A tree's root
// may be created this way too.
int plat_fs_mkdir(const char *path);
// Deletes a file (a folder fails with 5).
int plat_fs_unlink(const char *path);
// Deletes an empty folder (145 when it is not empty).
int plat_fs_rmdir(const char *path);
// Renames a file or folder. Without replace an existing target fails with
// 183; a new name that differs from the old one only in case renames the
// object to that spelling.
int plat_fs_rename(const char *from, const char *to, int replace);
// Replaces a host file's contents as one step: writes them to a new
// temporary file in the same folder, flushes it to the device and renames it
// over path, so that a crash or a kill at any moment leaves either the old
// file or the new one whole. 1 on success; 0 with the last error (206 when
// path plus the temporary suffix does not fit PLAT_FS_PATH_MAX), and then the
// old file is untouched and no temporary file is left.
int plat_fs_replace_contents(const char *path, const void *data, uint64_t size);
// Removes the temporary files that replacements of path killed before their
// rename left in its folder (plain files named path + ".tmp-" and six letters
// or digits). Call it before the first replacement of a run: a replacement
// under way at the same time would lose its temporary. Returns the number
// removed.
int plat_fs_remove_stale_temporaries(const char *path);
// Reads a folder's names. Free the result with plat_fs_listing_free.
int plat_fs_list(const char *path, plat_fs_listing *out);
void plat_fs_listing_free(plat_fs_listing *listing);

// ---- Open files ----------------------------------------------------------------------------------

// Opens a file or folder. Returns the handle, or null with the last error.
// A folder opened without PLAT_FS_FOLDER fails with 5. A disposition that
// empties the file opens it for writing underneath even for a read-only
// handle (whose writes still fail with 5).
plat_file *plat_fs_open(const char *path, uint32_t access, uint32_t disposition, uint32_t options);
// Closes the handle and frees it. 1 on success (null: 6).
int plat_fs_close(plat_file *f);

// Reads up to len bytes at offset, or at the file position when offset is
// negative, and leaves the file position after the bytes read (a positioned
// read moves it too). Short reads and EINTR are retried until len bytes or
// the end of the file; *done gets the count either way. A destination in
// guest memory whose pages a watch has made read-only is filled through a
// host buffer, so the watch sees an ordinary write instead of the system call
// failing. 1 on success (0 bytes at the end of the file included).
int plat_fs_read(plat_file *f, void *buf, uint64_t len, int64_t offset, uint64_t *done);
// The same for writing (ENOSPC: 112, with *done the bytes written before).
int plat_fs_write(plat_file *f, const void *buf, uint64_t len, int64_t offset, uint64_t *done);
// The file position.
int plat_fs_tell(plat_file *f, uint64_t *pos);
int plat_fs_seek(plat_file *f, uint64_t pos);
// Sets the end of the file (longer: a sparse hole, nothing allocated). The
// file position is left where it was.
int plat_fs_truncate(plat_file *f, uint64_t size);
// Writes the file's data to the device.
int plat_fs_flush(plat_file *f);
// Information on the open object.
int plat_fs_stat(plat_file *f, plat_fs_info *out);
// Sets the access and write times (nanoseconds since 1970; PLAT_FS_TIME_KEEP
// leaves one as it is). Files only: the handle needs write access.
int plat_fs_set_times(plat_file *f, int64_t access_ns, int64_t write_ns);
// Reserves space for size bytes without changing the end of the file
// (fallocate, keep size); a size below the end has nothing to reserve.
int plat_fs_allocate(plat_file *f, uint64_t size);
// Total bytes and bytes free to this user of the file system holding path.
int plat_fs_space(const char *path, uint64_t *total, uint64_t *available);
// Renames the open object (as plat_fs_rename) and keeps its stored path.
int plat_fs_rename_file(plat_file *f, const char *to, int replace);
