// The title's open files: create and open, read and write with their
// completion (event, APC), delete, flush and close, the deferred truncation
// of overwritten files, the asynchronous-read mode and the DVD device handle.
//
// An open file is a record (kernel_file) around a plat_fs file. What the
// title holds is a handle token whose slot holds a host waitable handle: a
// manual-reset event that stays set while no I/O runs on the file, so a wait
// on a file handle behaves as on the console after synchronous I/O. Every
// host handle that stands for the file (the first one and each duplicate)
// maps to the same record; the record counts those handles and the lookups
// in progress, and the host file is closed when the last of them goes (the
// owed truncation is settled and the close hook runs first).
//
// Share modes have no Linux counterpart: they are passed nowhere, and the
// sharing-violation answer never occurs.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/kernel_path.h"
#include "platform/plat_fs.h"
#include "platform/plat_sync.h"

enum : uint32_t {
    KERNEL_FILE_DVD_HANDLE = 0xDECD0001u,  // synthetic DVD device handle (no host file)
    KERNEL_FILE_ASYNC_SLOTS = 64,          // guest handles of files opened for asynchronous reads
    KERNEL_FILE_NAME_MAX = 65535,          // bytes of a guest object name (scratch copy, with its NUL)
    KERNEL_FILE_LOG_NAME_MAX = 159,        // characters of a name in a log line
};

// Guest statuses of the file exports.
enum : uint32_t {
    FSTATUS_SUCCESS = 0,
    FSTATUS_PENDING = 0x103,
    FSTATUS_UNSUCCESSFUL = 0xC0000001u,
    FSTATUS_ACCESS_VIOLATION = 0xC0000005u,
    FSTATUS_INVALID_HANDLE = 0xC0000008u,
    FSTATUS_INVALID_PARAMETER = 0xC000000Du,
    FSTATUS_END_OF_FILE = 0xC0000011u,
    FSTATUS_ACCESS_DENIED = 0xC0000022u,
    FSTATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u,
    FSTATUS_OBJECT_NAME_COLLISION = 0xC0000035u,
    FSTATUS_OBJECT_PATH_NOT_FOUND = 0xC000003Au,
};

// Guest create dispositions and options.
enum : uint32_t {
    FILE_DISP_SUPERSEDE = 0,
    FILE_DISP_OPEN = 1,
    FILE_DISP_CREATE = 2,
    FILE_DISP_OPEN_IF = 3,
    FILE_DISP_OVERWRITE = 4,
    FILE_DISP_OVERWRITE_IF = 5,
    FILE_OPT_DIRECTORY_FILE = 0x1,
    FILE_OPT_NO_INTERMEDIATE_BUFFERING = 0x8,
    FILE_OPT_SYNCHRONOUS_IO_ALERT = 0x10,
    FILE_OPT_SYNCHRONOUS_IO_NONALERT = 0x20,
};

// Access bits after xbox_access_to_win32.
enum : uint32_t {
    FILE_ACCESS_READ_DATA = 0x1,
    FILE_ACCESS_WRITE_DATA = 0x2,
    FILE_ACCESS_APPEND_DATA = 0x4,
    FILE_ACCESS_DELETE = 0x10000,
    FILE_ACCESS_GENERIC_READ = 0x80000000u,
    FILE_ACCESS_WRITE_MASK = 0x50000002u,  // generic write, generic all, write data
};

// One open file or folder.
struct kernel_file {
    plat_file *host;                // the host file (its path is the final path)
    plat_handle waitable;           // the first host handle that stands for it
    uint32_t access;                // the mapped access bits
    uint32_t disposition;           // the guest disposition it was opened with
    uint32_t options;               // the guest create options
    uint32_t is_folder;             // opened as a folder
    std::atomic<uint32_t> truncate_owed;  // 1 while an overwrite's truncation is deferred
    void *dir_search;               // the folder-enumeration state of its owner module, or null
    char name[KERNEL_FILE_LOG_NAME_MAX + 1];  // the guest name it was opened by (for log lines)
    // Owned by the module: host handles standing for it plus lookups in progress.
    int refs;
};

// A host object-attributes record (bridge_build_oa): the name is a per-thread
// scratch copy of the guest name, valid until the thread's next build.
struct xbox_object_attributes {
    plat_handle root;  // 0: none
    xbox_ansi_string name;
    uint32_t attributes;  // always 0
};

// A host I/O status block.
struct xbox_io_status {
    uint32_t status;
    uint64_t information;
};

// ---- Records -------------------------------------------------------------------------------------

// The record of a guest handle value (a token of an open file), with a
// reference the caller gives back with kernel_file_release; null for any
// other value (the DVD handle, events, closed handles).
kernel_file *kernel_file_from_handle(uint32_t guest_handle);
// The same for a host handle.
kernel_file *kernel_file_from_host(plat_handle h);
void kernel_file_release(kernel_file *f);
// 1 for the synthetic DVD device handle.
int kernel_file_is_dvd(uint32_t guest_handle);
// Settles an owed truncation (first read, write, close, information query
// other than the position, allocation-size change): the file is emptied, its
// position kept.
void kernel_file_settle(kernel_file *f);
// Setting the end of file: the owed truncation is forgotten, nothing is cut.
void kernel_file_forget_truncation(kernel_file *f);
// A function run once per record when its last handle has gone, before the
// host file closes (folder enumerations drop their state here).
void kernel_file_set_close_hook(void (*hook)(kernel_file *f));
// Open records now (tests and diagnostics).
uint32_t kernel_file_open_count(void);

// ---- Names and paths -----------------------------------------------------------------------------

// Builds the host record of a guest OBJECT_ATTRIBUTES at oa_va (0: no name,
// no root). 1 when it has a usable name.
int bridge_build_oa(uint32_t oa_va, xbox_object_attributes *out);
// The host path of an open: a relative name below a root handle is joined to
// the root's final path; every other name goes through xbox_translate_path.
// 1 on success.
int translate_obj_path(const xbox_object_attributes *oa, char *out, size_t cap);
// The guest status of a Win32 error of a failed open: 2 -> 0xC0000034,
// 3 -> 0xC000003A, 5 -> 0xC0000022, 183 -> 0xC0000035, else 0xC0000001.
uint32_t kernel_file_status_of_error(uint32_t error);
// Access mask of a guest request as opened on the host.
uint32_t xbox_access_to_win32(uint32_t desired);

// ---- Host functions ------------------------------------------------------------------------------

uint32_t xbox_NtCreateFile(plat_handle *out, uint32_t access, const xbox_object_attributes *oa, xbox_io_status *iosb,
                           const int64_t *allocation_size, uint32_t file_attributes, uint32_t share_access,
                           uint32_t disposition, uint32_t options);
// offset: null or negative for the file position. buffer is a host pointer
// (guest memory is fine: writes into it are bracketed for the write watch).
uint32_t xbox_NtReadFile(plat_handle h, plat_handle event, void *apc, void *apc_context, xbox_io_status *iosb,
                         void *buffer, uint32_t length, const int64_t *offset);
uint32_t xbox_NtWriteFile(plat_handle h, plat_handle event, void *apc, void *apc_context, xbox_io_status *iosb,
                          const void *buffer, uint32_t length, const int64_t *offset);
// 0xC0000008 for 0 and all-ones; else the handle is closed (a file's record
// loses it) and the result is 0.
uint32_t xbox_NtClose(plat_handle h);
uint32_t xbox_NtDeleteFile(const xbox_object_attributes *oa);
uint32_t xbox_NtFlushBuffersFile(plat_handle h, xbox_io_status *iosb);
// The Win32 error of the last failed open.
uint32_t xbox_LastFileError(void);

// Completes a guest read or write: sets the event, delivers the APC.
void bridge_complete_file_io(uint32_t event, uint32_t apc_routine, uint32_t apc_context, uint32_t iosb_va);

// The adapters are declared in kernel_adapters.h.
