// Questions about open files and folders (size, times, attributes, position,
// free space), changes to them (times, delete-on-close, position, allocation,
// end of file, name), folder enumeration one entry per call, and the few
// device and file-system controls the title sends.
//
// The records are the layouts the guest sees (little-endian): times are
// 100 ns units since 1601, allocation sizes the size rounded up to 4096.
// Folder enumeration works on a snapshot of the folder taken when a search
// starts: the names (as the guest's 8-bit code page spells them) that match
// the mask, in the listing's sorted order.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/plat_fs.h"
#include "platform/plat_sync.h"

struct kernel_file;
struct xbox_object_attributes;
struct xbox_io_status;

enum : uint32_t {
    FILEINFO_BASIC_SIZE = 40,       // class 4
    FILEINFO_STANDARD_SIZE = 24,    // class 5
    FILEINFO_POSITION_SIZE = 8,     // class 14
    FILEINFO_NETWORK_SIZE = 56,     // class 34 and the full attributes by name
    FILEINFO_FS_SIZE_SIZE = 24,     // volume class 3
    FILEINFO_DIR_ENTRY_FIXED = 64,  // directory entry before its name
    FILEINFO_DIR_NAME_MAX = 259,    // bytes of an entry's name
    FILEINFO_DIR_CONTEXTS = 64,     // folder searches at once
    FILEINFO_MASK_MAX = 255,        // bytes of a search mask
    FILEINFO_RENAME_NAME_MAX = 1023,
    FILEINFO_ALLOCATION_UNIT = 4096,
    FILEINFO_GEOMETRY_SIZE = 24,
    FILEINFO_PARTITION_SIZE = 32,
};

// Statuses of these exports not in kernel_file.h.
enum : uint32_t {
    FISTATUS_NOT_IMPLEMENTED = 0xC0000002u,
    FISTATUS_INVALID_INFO_CLASS = 0xC0000003u,
    FISTATUS_INFO_LENGTH_MISMATCH = 0xC0000004u,
    FISTATUS_BUFFER_TOO_SMALL = 0xC0000023u,
    FISTATUS_OBJECT_NAME_INVALID = 0xC0000033u,
    FISTATUS_INSUFFICIENT_RESOURCES = 0xC000009Au,
    FISTATUS_NOT_SUPPORTED = 0xC00000BBu,
    FISTATUS_DISK_FULL = 0xC000007Fu,
    FISTATUS_NO_MORE_FILES = 0x80000006u,
};

// Device and file-system control codes answered here.
enum : uint32_t {
    FILEINFO_IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000u,
    FILEINFO_IOCTL_DISK_GET_PARTITION_INFO = 0x74004u,
};

// ---- Pure pieces ---------------------------------------------------------------------------------

// 100 ns units since 1601 of nanoseconds since 1970, and back.
int64_t fileinfo_filetime(int64_t unix_ns);
int64_t fileinfo_unix_ns(int64_t filetime);
// 0x10 for a folder, 0x01 without the owner's write bit (both for a read-only
// folder), else 0x20.
uint32_t fileinfo_attributes(const plat_fs_info *info);
// The size rounded up to a multiple of 4096.
uint64_t fileinfo_allocation(uint64_t size);
// Whether name (NUL-terminated) matches the mask of mask_len bytes: "*" any
// run of characters, "?" exactly one, other bytes equal after ASCII case
// folding. "*.*" matches every name, an empty mask too.
int fileinfo_mask_match(const char *mask, size_t mask_len, const char *name);

// The records, packed as the guest sees them.
void fileinfo_pack_basic(const plat_fs_info *info, uint8_t out[FILEINFO_BASIC_SIZE]);
void fileinfo_pack_standard(const plat_fs_info *info, uint8_t out[FILEINFO_STANDARD_SIZE]);
void fileinfo_pack_network(const plat_fs_info *info, uint8_t out[FILEINFO_NETWORK_SIZE]);
// The fixed part of a directory entry with its name length.
void fileinfo_pack_dir_entry(const plat_fs_info *info, uint32_t name_length, uint8_t out[FILEINFO_DIR_ENTRY_FIXED]);

// A folder snapshot: the entries whose code-page names match a mask, sorted.
// Host names the code page cannot spell, or whose spelling is longer than
// FILEINFO_DIR_NAME_MAX, are left out (the guest could not name them).
struct fileinfo_snapshot {
    size_t count;
    char **host_names;   // UTF-8, as on the disk
    char **guest_names;  // code page 1252
};
// 1 on success (count may be 0); 0 with the plat_fs error when the folder cannot be read.
int fileinfo_snapshot_take(const char *folder, const char *mask, size_t mask_len, fileinfo_snapshot *out);
void fileinfo_snapshot_free(fileinfo_snapshot *snap);

// ---- Host functions ------------------------------------------------------------------------------
// Host handles; the records are written to host pointers (guest memory the
// adapters have checked). Each fills the host status block.

uint32_t xbox_NtQueryInformationFile(plat_handle h, xbox_io_status *iosb, void *info, uint32_t length,
                                     uint32_t info_class);
uint32_t xbox_NtQueryVolumeInformationFile(plat_handle h, xbox_io_status *iosb, void *info, uint32_t length,
                                           uint32_t info_class);
// mask: code-page bytes (null or mask_len 0: every name).
uint32_t xbox_NtQueryDirectoryFile(plat_handle h, xbox_io_status *iosb, void *info, uint32_t length,
                                   uint32_t info_class, const char *mask, size_t mask_len, int restart);
// info holds the guest's set record of length bytes (classes 4, 13, 14, 19, 20).
uint32_t xbox_NtSetInformationFile(plat_handle h, xbox_io_status *iosb, const void *info, uint32_t length,
                                   uint32_t info_class);
uint32_t xbox_RenameFileByHandle(plat_handle h, const xbox_object_attributes *oa, int replace);
// Closes every folder search of the file's record.
void xbox_dir_context_drop(kernel_file *f);
// Folder searches in use now (tests).
uint32_t xbox_dir_contexts_live(void);

// The adapters are declared in kernel_adapters.h.
