// Open files of the title: the open exports through one create-file road,
// reads and writes with their completion, delete, flush and close, the
// deferred truncation of overwritten files and the DVD device handle.
#include "kernel/kernel_file.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "guest/memory_observer.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_missing.h"
#include "kernel/kernel_sync.h"
#include "kernel/kernel_thread.h"
#include "platform/plat_text.h"
#include "platform/plat_thread.h"

namespace {

enum : uint32_t {
    HANDLE_MAP_SIZE = 4096,   // host handles standing for open files
    BUF_NAMES_TOLD = 16,      // adapters whose refused buffers are told once
    OBJECT_ROOT = 0xFFFFFFFDu,
    ROOT_PATH_MAX = 259,      // characters of a root-relative host path
};

// Several entries may point to one record, one for each duplicated handle; an entry with h 0 is
// free.
struct handle_entry {
    plat_handle h;
    kernel_file *f;
};

// Guards s_map, s_map_top, s_open_records and the refs of every record. Closing a record does file
// work, so it happens after the lock is released.
std::atomic<int> s_map_lock;
handle_entry s_map[HANDLE_MAP_SIZE];
uint32_t s_map_top;  // entries in use are below this (under the lock)
// Counts records, not handles: a duplicated handle leaves it as it is.
uint32_t s_open_records;

void (*s_close_hook)(kernel_file *f);

// Guest handle tokens opened without a synchronous option, 0 for a free slot; reads on them can
// answer FSTATUS_PENDING.
std::atomic<uint32_t> g_async_handles[KERNEL_FILE_ASYNC_SLOTS];
std::atomic<uint32_t> g_xbox_last_file_error;
std::atomic<int> s_async_io{-1};  // RECOMP_ASYNC_IO, read at the first read

// The per-thread copy of a guest name: on the heap, so every thread's static
// TLS stays small (threads with small stacks still start); freed when the
// thread ends.
pthread_once_t s_scratch_once = PTHREAD_ONCE_INIT;
// Exists only for its destructor, free, which releases the thread's scratch buffer; the code reads
// the buffer through t_name_scratch.
pthread_key_t s_scratch_key;
thread_local char *t_name_scratch;

void scratch_key_make(void) { pthread_key_create(&s_scratch_key, free); }

// Allocates on the thread's first use and then returns the same buffer, so a name built earlier on
// this thread is overwritten by the next one. Null when the allocation fails, and the next call
// tries again.
char *name_scratch(void)
{
    if (!t_name_scratch) {
        pthread_once(&s_scratch_once, scratch_key_make);
        t_name_scratch = (char *)malloc(KERNEL_FILE_NAME_MAX + 1);
        if (t_name_scratch)
            pthread_setspecific(s_scratch_key, t_name_scratch);
    }
    return t_name_scratch;
}

pthread_once_t s_hooks_once = PTHREAD_ONCE_INIT;

// ---- Handle map ----------------------------------------------------------------------------------

// Under the lock.
int map_find(plat_handle h)
{
    for (uint32_t i = 0; i < s_map_top; i++)
        if (s_map[i].h == h)
            return (int)i;
    return -1;
}

// Takes the first free entry and raises s_map_top when that entry lies at or above it. The caller
// holds the lock; 0 means that the map is full.
int map_put(plat_handle h, kernel_file *f)
{
    for (uint32_t i = 0; i < HANDLE_MAP_SIZE; i++)
        if (!s_map[i].h) {
            s_map[i] = handle_entry{h, f};
            if (i >= s_map_top)
                s_map_top = i + 1;
            return 1;
        }
    return 0;
}

void map_erase(uint32_t i)
{
    s_map[i] = handle_entry{0, nullptr};
    // Lowers the top past all free entries at the end. With entries 0 to 2 in use, erasing 1 keeps
    // the top at 3, and erasing 2 then drops it to 1.
    while (s_map_top && !s_map[s_map_top - 1].h)
        s_map_top--;
}

// The record's last reference went: settle, tell the owner of its folder
// state, close the host file.
void record_close(kernel_file *f)
{
    // Must come before the host file is closed: a file opened for overwriting but never read or
    // written is emptied here.
    kernel_file_settle(f);
    if (s_close_hook)
        s_close_hook(f);
    plat_fs_close(f->host);
    delete f;
}

// Drops one reference; 1 when it was the last (the caller closes the record).
int unref_locked(kernel_file *f)
{
    // Handles in the map and callers of kernel_file_from_host each hold one reference, so a file
    // closed by one thread stays open until another has finished its read.
    if (--f->refs > 0)
        return 0;
    s_open_records--;
    return 1;
}

// Under the lock: removes entry i; its record when that was the record's last
// reference (the caller closes it outside the lock), else null.
kernel_file *map_take(uint32_t i)
{
    kernel_file *f = s_map[i].f;
    map_erase(i);
    return unref_locked(f) ? f : nullptr;
}

// ---- Hooks of the handle exports -----------------------------------------------------------------

void async_forget(uint32_t value)
{
    // 0 marks a free slot, so it can never be a value to look for.
    if (!value)
        return;
    for (uint32_t i = 0; i < KERNEL_FILE_ASYNC_SLOTS; i++) {
        uint32_t expected = value;
        // Clears the slot only if it still holds this value. Without the removal, a later handle
        // given the same value would be taken for an asynchronous one.
        g_async_handles[i].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
}

void close_host_hook(plat_handle h) { xbox_NtClose(h); }

// A duplicate stands for the same file; with close-source the source handle
// has already gone on the host.
void duplicated_hook(plat_handle source, plat_handle dup, int source_closed)
{
    kernel_file *gone = nullptr;
    plat_spin_lock(&s_map_lock);
    const int i = map_find(source);
    if (i >= 0) {
        kernel_file *f = s_map[i].f;
        // The duplicate takes its reference before the source gives its own up. With refs 1 and
        // close-source the count goes 1, 2, 1 and the record lives on; without a duplicate it goes
        // to 0 and the record is closed.
        if (dup && map_put(dup, f))
            f->refs++;
        if (source_closed)
            gone = map_take((uint32_t)i);
    }
    plat_spin_unlock(&s_map_lock);
    // Outside the lock, because closing may truncate the file and runs the close hook.
    if (gone)
        record_close(gone);
}

// Connects the handle exports to this file: a closed guest value leaves the asynchronous list, a
// host handle is closed through xbox_NtClose so that its record goes too, and a duplicate gets its
// own map entry.
void install_hooks(void)
{
    kernel_sync_hooks hooks{};
    hooks.close_value = async_forget;
    hooks.close_host = close_host_hook;
    hooks.duplicated = duplicated_hook;
    kernel_sync_set_hooks(&hooks);
}

// ---- Small helpers -------------------------------------------------------------------------------

const char *error_suffix(uint32_t error)
{
    switch (error) {
    case PLAT_ERR_FILE_NOT_FOUND: return " ERROR_FILE_NOT_FOUND";
    case PLAT_ERR_PATH_NOT_FOUND: return " ERROR_PATH_NOT_FOUND";
    case PLAT_ERR_SHARING_VIOLATION: return " ERROR_SHARING_VIOLATION";
    default: return "";
    }
}

// A guest name for a log line: escaped, at most 159 characters of it.
void log_name(const char *name, char *out, size_t cap)
{
    // Cutting the name first bounds what has to be escaped, whatever the length of the guest's
    // name.
    char cut[KERNEL_FILE_LOG_NAME_MAX + 1];
    snprintf(cut, sizeof cut, "%s", name);
    xbox_path_printable(cut, out, cap);
}

// The guest-memory test of a buffer the host reads (the title's data for a
// write, its records): the same ranges as bridge_buf_ok, pages readable.
int guest_readable(uint32_t va, uint64_t length)
{
    // An empty buffer passes whatever its address, so a zero-length write may come with a null
    // pointer.
    if (length == 0)
        return 1;
    // The 64-bit end cannot wrap: 0xFFFFFFF0 with length 0x20 ends at 0x100000010 and fails both
    // range tests.
    const uint64_t end = (uint64_t)va + length;
    const uint64_t ram = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
    // Accepts addresses from 4096 up to the end of the mapped memory, or a range wholly inside
    // 0x80000000 to 0x88000000; the host pages must be readable as well.
    return g_xbox_mem_offset && va > 4095 && (end <= ram || (va >= 0x80000000u && end <= 0x88000000ull)) &&
           plat_vmem_readable(g_xbox_mem_offset + va, length);
}

// Tells a refused buffer on standard error: once for each of the first 16
// adapter names, every time for further names.
void tell_refused(const char *adapter, uint32_t va, uint32_t length)
{
    static std::atomic<const char *> told[BUF_NAMES_TOLD];
    for (uint32_t i = 0; i < BUF_NAMES_TOLD; i++) {
        const char *seen = told[i].load(std::memory_order_acquire);
        // The pointer test settles the usual case of the same literal; strcmp covers equal names
        // stored at different addresses.
        if (seen == adapter || (seen && strcmp(seen, adapter) == 0))
            return;
        if (!seen) {
            const char *expected = nullptr;
            if (told[i].compare_exchange_strong(expected, adapter, std::memory_order_acq_rel))
                break;
            // Another thread took this slot first and expected now holds its name. If that is the
            // same adapter its message is enough; otherwise the search moves on to the next slot.
            if (expected == adapter || strcmp(expected, adapter) == 0)
                return;
        }
    }
    fprintf(stderr, "  [KERNEL] %s: buffer 0x%08X length %u is not mapped guest memory; returning "
                    "STATUS_ACCESS_VIOLATION\n", adapter, va, length);
}

// A null or refused block is skipped without changing the result of the call. The status goes into
// the first word and the byte count or open result into the second.
void write_iosb(uint32_t iosb_va, uint32_t status, uint32_t information)
{
    if (iosb_va && bridge_buf_ok(iosb_va, 8, "IO_STATUS_BLOCK")) {
        kernel_wr32(iosb_va, status);
        kernel_wr32(iosb_va + 4, information);
    }
}

int is_absolute(const char *name)
{
    // Setting bit 0x20 folds the drive letter to lower case, so "D:" and "d:" both match; "save\a"
    // has neither form and counts as relative.
    return name[0] == '\\' || (((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') && name[1] == ':');
}

// "\Device\CdRom0", case-insensitive, after an optional "\??\".
int is_dvd_name(const char *name)
{
    if (strncmp(name, "\\??\\", 4) == 0)
        name += 4;
    return strcasecmp(name, "\\Device\\CdRom0") == 0;
}

// Folds the access bits into the three the platform layer knows. 0x10000000 appears in both the
// read and the write mask, so it gives both.
uint32_t plat_access_of(uint32_t mapped)
{
    uint32_t a = 0;
    if (mapped & (FILE_ACCESS_GENERIC_READ | 0x10000000u | FILE_ACCESS_READ_DATA))
        a |= PLAT_FS_READ;
    if (mapped & (0x40000000u | 0x10000000u | FILE_ACCESS_WRITE_DATA | FILE_ACCESS_APPEND_DATA))
        a |= PLAT_FS_WRITE;
    if (mapped & FILE_ACCESS_DELETE)
        a |= PLAT_FS_DELETE;
    return a;
}

// Supersede and overwrite-if both become PLAT_FS_CREATE_ALWAYS, and an unknown value opens an
// existing file only. For overwrites with write access, xbox_NtCreateFile first tries an open that
// defers the truncation.
uint32_t plat_disposition_of(uint32_t disposition)
{
    switch (disposition) {
    case FILE_DISP_SUPERSEDE: return PLAT_FS_CREATE_ALWAYS;
    case FILE_DISP_OPEN: return PLAT_FS_OPEN_EXISTING;
    case FILE_DISP_CREATE: return PLAT_FS_CREATE_NEW;
    case FILE_DISP_OPEN_IF: return PLAT_FS_OPEN_ALWAYS;
    case FILE_DISP_OVERWRITE: return PLAT_FS_TRUNCATE_EXISTING;
    case FILE_DISP_OVERWRITE_IF: return PLAT_FS_CREATE_ALWAYS;
    default: return PLAT_FS_OPEN_EXISTING;
    }
}

// A record and its first host handle for an opened host file; 0 when no
// handle can be had (the host file is closed then).
plat_handle publish(plat_file *pf, uint32_t access, uint32_t disposition, uint32_t options, const char *name,
                    int truncate_owed)
{
    // The first opened file installs the hooks, so they are in place before any handle of a file
    // can be duplicated or closed.
    pthread_once(&s_hooks_once, install_hooks);
    // The title's handle stands for this event, not for the host file itself; the map leads from
    // it to the record.
    const plat_handle h = plat_event_create(1, 1);
    if (!h) {
        plat_fs_close(pf);
        return 0;
    }
    kernel_file *f = new kernel_file();
    f->host = pf;
    f->waitable = h;
    f->access = access;
    f->disposition = disposition;
    f->options = options;
    f->is_folder = (pf->flags & PLAT_FILE_IS_FOLDER) != 0;
    // Set before map_put makes the record visible to other threads, as are all the other fields.
    f->truncate_owed.store(truncate_owed ? 1u : 0u, std::memory_order_release);
    f->dir_search = nullptr;
    snprintf(f->name, sizeof f->name, "%s", name ? name : "");
    // This one reference belongs to the map entry added below.
    f->refs = 1;
    plat_spin_lock(&s_map_lock);
    const int ok = map_put(h, f);
    if (ok)
        s_open_records++;
    plat_spin_unlock(&s_map_lock);
    // Nobody else has seen the record yet, so it is taken apart by hand here. It was not counted
    // in s_open_records and so must not go through unref_locked.
    if (!ok) {
        fprintf(stderr, "  [FILE] open-file table full (%u handles)\n", (unsigned)HANDLE_MAP_SIZE);
        plat_handle_close(h);
        plat_fs_close(pf);
        delete f;
        return 0;
    }
    return h;
}

// Reads RECOMP_ASYNC_IO once (set at all).
int async_io_on(void)
{
    int v = s_async_io.load(std::memory_order_acquire);
    // Threads that get here together read the same environment variable and store the same value,
    // so no lock is needed.
    if (v < 0) {
        v = getenv("RECOMP_ASYNC_IO") ? 1 : 0;
        s_async_io.store(v, std::memory_order_release);
    }
    return v;
}

int is_async(uint32_t value)
{
    for (uint32_t i = 0; i < KERNEL_FILE_ASYNC_SLOTS; i++)
        if (g_async_handles[i].load(std::memory_order_acquire) == value)
            return 1;
    return 0;
}

// Claims a free slot with compare-and-swap, so two threads never take one.
void async_add(uint32_t value)
{
    // Keeps a value from being listed twice. With all slots taken the handle is left out, and its
    // reads then return their real status instead of FSTATUS_PENDING.
    if (!value || is_async(value))
        return;
    for (uint32_t i = 0; i < KERNEL_FILE_ASYNC_SLOTS; i++) {
        uint32_t expected = 0;
        if (g_async_handles[i].compare_exchange_strong(expected, value, std::memory_order_acq_rel))
            return;
    }
}

} // namespace

// ==== Records =====================================================================================

kernel_file *kernel_file_from_host(plat_handle h)
{
    // 0 marks a free map entry, so searching for it could match one.
    if (!h)
        return nullptr;
    plat_spin_lock(&s_map_lock);
    const int i = map_find(h);
    kernel_file *f = i >= 0 ? s_map[i].f : nullptr;
    // Taken under the same lock as the lookup, so the record cannot be deleted in between. Each
    // non-null result needs one kernel_file_release.
    if (f)
        f->refs++;
    plat_spin_unlock(&s_map_lock);
    return f;
}

kernel_file *kernel_file_from_handle(uint32_t guest_handle)
{
    // Values that are not handle tokens are turned away before they are resolved.
    if (!handle_token_index(guest_handle))
        return nullptr;
    return kernel_file_from_host(bridge_resolve_handle(guest_handle));
}

// Gives back a reference from kernel_file_from_host or kernel_file_from_handle. If the handle was
// closed in the meantime this is the last one, and the host file closes here.
void kernel_file_release(kernel_file *f)
{
    if (!f)
        return;
    plat_spin_lock(&s_map_lock);
    const int last = unref_locked(f);
    plat_spin_unlock(&s_map_lock);
    if (last)
        record_close(f);
}

int kernel_file_is_dvd(uint32_t guest_handle) { return guest_handle == KERNEL_FILE_DVD_HANDLE; }

// Carries out the truncation that an overwriting open put off. It runs before each read and write
// and when the record closes.
void kernel_file_settle(kernel_file *f)
{
    // The exchange makes one caller do the truncation however many arrive. The flag stays clear
    // even if the truncation fails, so it is not tried again.
    if (!f || !f->truncate_owed.exchange(0, std::memory_order_acq_rel))
        return;
    // plat_fs_truncate keeps the file position.
    if (!plat_fs_truncate(f->host, 0))
        xbox_log(XBOX_LOG_WARN, "FILE", "overwrite: truncate failed err=%u", plat_fs_last_error());
}

// Drops an owed truncation without carrying it out, so the old contents stay.
void kernel_file_forget_truncation(kernel_file *f)
{
    if (f)
        f->truncate_owed.store(0, std::memory_order_release);
}

void kernel_file_set_close_hook(void (*hook)(kernel_file *f)) { s_close_hook = hook; }

uint32_t kernel_file_open_count(void)
{
    plat_spin_lock(&s_map_lock);
    const uint32_t n = s_open_records;
    plat_spin_unlock(&s_map_lock);
    return n;
}

// ==== Names and paths =============================================================================

int bridge_build_oa(uint32_t oa_va, xbox_object_attributes *out)
{
    *out = xbox_object_attributes{};
    // Three words must be readable, though only the root handle at +0 and the name pointer at +4
    // are used.
    if (!oa_va || !guest_readable(oa_va, 12))
        return 0;
    const uint32_t root = kernel_rd32(oa_va), name_va = kernel_rd32(oa_va + 4);
    // OBJECT_ROOT is no real handle: root stays 0 and the name is translated as a full path.
    if (root && root != OBJECT_ROOT)
        out->root = bridge_resolve_handle(root);
    if (!name_va || !guest_readable(name_va, 8))
        return 0;
    // The first word packs both sizes: 0x00200010 means a length of 16 and a maximum of 32.
    const uint32_t lengths = kernel_rd32(name_va), buffer = kernel_rd32(name_va + 4);
    const uint16_t length = (uint16_t)(lengths & 0xFFFF), maximum = (uint16_t)(lengths >> 16);
    // A length above the maximum marks a broken string. The buffer must be non-null even for an
    // empty name.
    if (!buffer || maximum < length)
        return 0;
    char *scratch = name_scratch();
    if ((length && !guest_readable(buffer, length)) || !scratch)
        return 0;
    memcpy(scratch, kernel_host(buffer), length);
    scratch[length] = 0;
    // The guest string is counted and may hold a zero byte; the name ends at the first one, and
    // length and maximum are set to match.
    const size_t used = strlen(scratch);
    out->name.length = (uint16_t)used;
    out->name.maximum_length = (uint16_t)(used + 1);
    // Points into the thread's scratch buffer, so the name is valid only on this thread and until
    // its next bridge_build_oa.
    out->name.buffer = scratch;
    return 1;
}

int translate_obj_path(const xbox_object_attributes *oa, char *out, size_t cap)
{
    if (!oa || !oa->name.buffer || !out || !cap)
        return 0;
    const char *name = oa->name.buffer;
    // A root counts only for relative names; an absolute name is translated as if no root were
    // given.
    if (!oa->root || is_absolute(name))
        return xbox_translate_path(name, out, cap);
    // Takes a reference so that the root's path stays valid while it is read; every way out below
    // passes the release.
    kernel_file *root = kernel_file_from_host(oa->root);
    if (!root)
        return 0;
    const size_t len = strlen(name);
    // A character of code page 1252 takes at most three bytes in UTF-8, so 259 of them and the
    // final zero fit into 778 bytes.
    char utf8[ROOT_PATH_MAX * 3 + 1];
    int ok = len <= ROOT_PATH_MAX && plat_cp1252_to_utf8(name, len, utf8, sizeof utf8) >= 0;
    if (ok) {
        for (char *c = utf8; *c; ++c)
            if (*c == '\\')
                *c = '/';
        char below[sizeof utf8];
        plat_fs_clean(utf8, below);
        // An empty rest means the root folder itself and gets no slash. Otherwise root "/g/save"
        // and rest "a/b" give "/g/save/a/b".
        const int n = snprintf(out, cap, "%s%s%s", root->host->path, *below ? "/" : "", below);
        // snprintf returns the full length, so a path that did not fit is refused rather than used
        // cut off.
        ok = n > 0 && (size_t)n < cap;
    }
    kernel_file_release(root);
    // A caller that ignores the result finds an empty path, not half of one.
    if (!ok)
        out[0] = 0;
    return ok;
}

uint32_t kernel_file_status_of_error(uint32_t error)
{
    switch (error) {
    case PLAT_ERR_FILE_NOT_FOUND: return FSTATUS_OBJECT_NAME_NOT_FOUND;
    case PLAT_ERR_PATH_NOT_FOUND: return FSTATUS_OBJECT_PATH_NOT_FOUND;
    case PLAT_ERR_ACCESS_DENIED: return FSTATUS_ACCESS_DENIED;
    case PLAT_ERR_ALREADY_EXISTS: return FSTATUS_OBJECT_NAME_COLLISION;
    default: return FSTATUS_UNSUCCESSFUL;
    }
}

// Keeps the access bits the host side uses and adds delete. A request with none of the bits tested
// below gets read access: 0x00100000 alone keeps its bit and gains FILE_ACCESS_GENERIC_READ, while
// 0x20000000 is dropped and leaves only the read right.
uint32_t xbox_access_to_win32(uint32_t desired)
{
    uint32_t mapped = desired & 0xD0100187u;
    if (desired & FILE_ACCESS_DELETE)
        mapped |= FILE_ACCESS_DELETE;
    if (!(desired & 0xD0000187u) && !(desired & FILE_ACCESS_DELETE))
        mapped |= FILE_ACCESS_GENERIC_READ;
    return mapped;
}

// ==== Host functions ==============================================================================

uint32_t xbox_NtCreateFile(plat_handle *out, uint32_t access, const xbox_object_attributes *oa, xbox_io_status *iosb,
                           const int64_t *allocation_size, uint32_t file_attributes, uint32_t share_access,
                           uint32_t disposition, uint32_t options)
{
    (void)allocation_size;
    (void)share_access;  // no Linux counterpart: a sharing violation never occurs
    // The adapter passes a null out when the guest's handle pointer is unusable, so such an open
    // fails here before any file is touched.
    if (!out || !oa)
        return FSTATUS_INVALID_PARAMETER;
    *out = 0;
    char path[XBOX_HOST_PATH_CAP];
    if (!translate_obj_path(oa, path, sizeof path)) {
        xbox_log(XBOX_LOG_ERROR, "FILE", "NtCreateFile: path translation failed");
        if (iosb)
            *iosb = xbox_io_status{FSTATUS_OBJECT_PATH_NOT_FOUND, 0};
        g_xbox_last_file_error.store(PLAT_ERR_PATH_NOT_FOUND, std::memory_order_relaxed);
        return FSTATUS_OBJECT_PATH_NOT_FOUND;
    }
    const uint32_t mapped = xbox_access_to_win32(access);
    const char *name = oa->name.buffer;
    plat_file *pf = nullptr;
    int owed = 0;
    // What the status block reports on success: 2 for FILE_DISP_CREATE, 1 for every other
    // disposition.
    uint64_t information = disposition == FILE_DISP_CREATE ? 2 : 1;

    if (options & FILE_OPT_DIRECTORY_FILE) {
        plat_fs_info info;
        if (plat_fs_stat_path(path, &info) && !info.is_folder) {
            char *slash = strrchr(path, '/');
            // Cuts the file name off: "/g/disc/game.iso" becomes "/g/disc". A file directly under
            // "/" keeps its path, since cutting there would leave an empty string.
            if (slash && slash != path)
                *slash = 0;
            xbox_log(XBOX_LOG_INFO, "FILE",
                     "NtCreateFile: directory open of a device image, using its containing directory instead");
        }
        // The result is not tested: if the folder is missing afterwards, the open that follows
        // fails and reports it.
        if (disposition == FILE_DISP_CREATE || disposition == FILE_DISP_OPEN_IF)
            plat_fs_mkdir(path);
        pf = plat_fs_open(path, PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, PLAT_FS_FOLDER);
    } else {
        const uint32_t paccess = plat_access_of(mapped);
        const uint32_t popts = (file_attributes & 1) ? (uint32_t)PLAT_FS_READ_ONLY_FILE : 0u;
        if ((disposition == FILE_DISP_SUPERSEDE || disposition == FILE_DISP_OVERWRITE ||
             disposition == FILE_DISP_OVERWRITE_IF) &&
            (mapped & FILE_ACCESS_WRITE_MASK)) {
            // The truncation waits for the first touch: until then the old
            // contents stay.
            plat_fs_info info;
            // Only an existing file with contents has something to keep until the first touch. An
            // empty or missing file takes the ordinary open below.
            if (plat_fs_stat_path(path, &info) && !info.is_folder && info.size > 0) {
                pf = plat_fs_open(path, paccess, PLAT_FS_OPEN_EXISTING, popts);
                if (pf) {
                    // publish copies this into the record's truncate_owed, which
                    // kernel_file_settle acts on.
                    owed = 1;
                    information = 1;
                }
            }
        }
        // Also reached when the deferring open failed, so the host then applies the real
        // disposition and its error is the one reported.
        if (!pf)
            pf = plat_fs_open(path, paccess, plat_disposition_of(disposition), popts);
    }
    if (!pf) {
        // Read straight after the failed open, before another platform call can replace it.
        const uint32_t error = plat_fs_last_error();
        g_xbox_last_file_error.store(error, std::memory_order_relaxed);
        xbox_log(XBOX_LOG_WARN, "FILE", "NtCreateFile FAILED: %s (err=%u)", path, error);
        if (iosb)
            *iosb = xbox_io_status{FSTATUS_OBJECT_NAME_NOT_FOUND, 0};
        return kernel_file_status_of_error(error);
    }
    // On failure publish has already closed pf, so nothing is left to clean up here.
    const plat_handle h = publish(pf, mapped, disposition, options, name, owed);
    if (!h) {
        g_xbox_last_file_error.store(PLAT_ERR_TOO_MANY_OPEN_FILES, std::memory_order_relaxed);
        if (iosb)
            *iosb = xbox_io_status{FSTATUS_UNSUCCESSFUL, 0};
        return FSTATUS_UNSUCCESSFUL;
    }
    *out = h;
    if (iosb)
        *iosb = xbox_io_status{FSTATUS_SUCCESS, information};
    return FSTATUS_SUCCESS;
}

uint32_t xbox_NtReadFile(plat_handle h, plat_handle event, void *apc, void *apc_context, xbox_io_status *iosb,
                         void *buffer, uint32_t length, const int64_t *offset)
{
    (void)event;
    (void)apc;
    (void)apc_context;
    xbox_io_status st{FSTATUS_UNSUCCESSFUL, 0};
    kernel_file *f = kernel_file_from_host(h);
    if (f) {
        // A title that opens a file for overwriting and reads it must find it empty, so the owed
        // truncation comes before the read.
        kernel_file_settle(f);
        uint64_t done = 0;
        // Brackets the host's write into the buffer so that the memory observer learns of it;
        // begin and end must cover the same range.
        const w32_memory_observer *token = w32_memory_write_begin(buffer, length);
        // -1 stands for the current file position when the caller gave no offset.
        const int ok = plat_fs_read(f->host, buffer, length, offset ? *offset : -1, &done);
        const uint32_t error = plat_fs_last_error();
        w32_memory_write_end(token, buffer, length);
        (void)error;
        // Asking for 4 bytes and getting 2 is a success with information 2; getting none is
        // FSTATUS_END_OF_FILE. A zero-length read succeeds, as no bytes were wanted.
        if (ok)
            st = xbox_io_status{length && !done ? FSTATUS_END_OF_FILE : FSTATUS_SUCCESS, done};
        kernel_file_release(f);
    }
    if (iosb)
        *iosb = st;
    return st.status;
}

uint32_t xbox_NtWriteFile(plat_handle h, plat_handle event, void *apc, void *apc_context, xbox_io_status *iosb,
                          const void *buffer, uint32_t length, const int64_t *offset)
{
    (void)event;
    (void)apc;
    (void)apc_context;
    xbox_io_status st{FSTATUS_UNSUCCESSFUL, 0};
    kernel_file *f = kernel_file_from_host(h);
    if (f) {
        // The old contents must go before the new bytes arrive; a truncation after the write would
        // wipe them out.
        kernel_file_settle(f);
        uint64_t done = 0;
        if (plat_fs_write(f->host, buffer, length, offset ? *offset : -1, &done))
            st = xbox_io_status{FSTATUS_SUCCESS, done};
        kernel_file_release(f);
    }
    if (iosb)
        *iosb = st;
    return st.status;
}

// Closes any host handle, not only those of files: without a map entry just the handle itself is
// closed.
uint32_t xbox_NtClose(plat_handle h)
{
    if (!h || h == ~(plat_handle)0)
        return FSTATUS_INVALID_HANDLE;
    kernel_file *gone = nullptr;
    plat_spin_lock(&s_map_lock);
    const int i = map_find(h);
    if (i >= 0)
        gone = map_take((uint32_t)i);
    plat_spin_unlock(&s_map_lock);
    if (gone)
        record_close(gone);
    plat_handle_close(h);
    return FSTATUS_SUCCESS;
}

uint32_t xbox_NtDeleteFile(const xbox_object_attributes *oa)
{
    if (!oa || !oa->name.buffer)
        return FSTATUS_OBJECT_PATH_NOT_FOUND;
    char path[XBOX_HOST_PATH_CAP];
    if (!translate_obj_path(oa, path, sizeof path))
        return FSTATUS_OBJECT_PATH_NOT_FOUND;
    // The path may name a file or a folder, so a failed unlink is followed by rmdir. When both
    // fail the answer is FSTATUS_OBJECT_NAME_NOT_FOUND, whatever the cause.
    if (plat_fs_unlink(path) || plat_fs_rmdir(path))
        return FSTATUS_SUCCESS;
    return FSTATUS_OBJECT_NAME_NOT_FOUND;
}

// Reports success also for an unknown handle. It does not settle the file, so an owed truncation
// stays owed across a flush.
uint32_t xbox_NtFlushBuffersFile(plat_handle h, xbox_io_status *iosb)
{
    kernel_file *f = kernel_file_from_host(h);
    if (f) {
        plat_fs_flush(f->host);  // a failure changes nothing for the title
        kernel_file_release(f);
    }
    if (iosb)
        *iosb = xbox_io_status{FSTATUS_SUCCESS, 0};
    return FSTATUS_SUCCESS;
}

// The error of the last failed open on any thread; a successful open does not reset it.
uint32_t xbox_LastFileError(void) { return g_xbox_last_file_error.load(std::memory_order_relaxed); }

// ==== Completion ==================================================================================

void bridge_complete_file_io(uint32_t event, uint32_t apc_routine, uint32_t apc_context, uint32_t iosb_va)
{
    if (event) {
        plat_handle h = 0;
        // A value with the token base in its top byte is looked up in the handle table; other
        // values are taken as host handles directly.
        if ((event & 0xFF000000u) == HANDLE_TOKEN_BASE)
            h = bridge_resolve_handle(event);  // 0 outside 1..16383 or for a free slot
        else
            h = event >= 0xFFFFFFF0u ? (plat_handle)(int64_t)(int32_t)event : (plat_handle)event;
        if (h)
            plat_event_set(h);
    }
    if (apc_routine)
        bridge_queue_io_apc(apc_routine, apc_context, iosb_va);
}

// ==== Adapters ====================================================================================

namespace {

// The create-file road of the three open exports; flag 1 logs every success.
uint32_t bridge_create_file_impl(uint32_t handle_va, uint32_t access, uint32_t oa_va, uint32_t iosb_va,
                                 uint32_t allocation_va, uint32_t file_attributes, uint32_t share,
                                 uint32_t disposition, uint32_t options, int flag)
{
    (void)allocation_va;
    xbox_object_attributes oa;
    // Leaves room for four output characters per character of the name, plus a small reserve.
    char shown[KERNEL_FILE_LOG_NAME_MAX * 4 + 8];
    if (!bridge_build_oa(oa_va, &oa) || !oa.name.buffer) {
        write_iosb(iosb_va, FSTATUS_OBJECT_PATH_NOT_FOUND, 0);
        const uint32_t error = xbox_LastFileError();
        fprintf(stderr, "  [FILE] %s (disp %u) -> 0x%08X FAILED (win32 err=%u%s)\n", "?", disposition,
                FSTATUS_OBJECT_PATH_NOT_FOUND, error, error_suffix(error));
        return FSTATUS_OBJECT_PATH_NOT_FOUND;
    }
    const char *name = oa.name.buffer;
    log_name(name, shown, sizeof shown);
    const int handle_ok = handle_va && bridge_buf_ok(handle_va, 4, "NtCreateFile");
    uint32_t status;
    // Tested before any path translation: the DVD device has no host file, so it gets a fixed
    // handle value and no record.
    if (is_dvd_name(name)) {
        fprintf(stderr, "  [FILE] %s -> synthetic DVD device handle\n", shown);
        if (handle_ok)
            kernel_wr32(handle_va, KERNEL_FILE_DVD_HANDLE);
        write_iosb(iosb_va, FSTATUS_SUCCESS, 1);
        status = FSTATUS_SUCCESS;
    } else {
        plat_handle h = 0;
        xbox_io_status st{0, 0};
        // An unusable handle pointer becomes a null out, which makes the open fail with
        // FSTATUS_INVALID_PARAMETER.
        status = xbox_NtCreateFile(handle_ok ? &h : nullptr, access, &oa, &st, nullptr, file_attributes, share,
                                   disposition, options);
        if (status == FSTATUS_SUCCESS) {
            // The guest sees a 32-bit token, never the host handle.
            const uint32_t token = bridge_handle_token_ex(h, 1);
            if (!token) {
                // Without a token the title could never close the file, so the handle and its
                // record are closed at once.
                xbox_NtClose(h);
                status = FSTATUS_UNSUCCESSFUL;
            } else {
                kernel_wr32(handle_va, token);
                write_iosb(iosb_va, st.status, (uint32_t)st.information);
                // Only opens with flag 1 and neither synchronous option are listed as
                // asynchronous.
                if (flag == 1 && !(options & (FILE_OPT_SYNCHRONOUS_IO_ALERT | FILE_OPT_SYNCHRONOUS_IO_NONALERT)))
                    async_add(token);
            }
        }
    }
    if (status == FSTATUS_SUCCESS) {
        if (flag == 1 || xbox_missing_verbose())
            fprintf(stderr, "  [FILE] %s (disp %u opts 0x%X from 0x%08X) -> 0x%08X\n", shown, disposition, options,
                    g_xbox_kernel_caller, status);
        return status;
    }
    // Writes the status that is also returned; the block in st can hold a more general one after a
    // failed host open.
    write_iosb(iosb_va, status, 0);
    // Keeps a name already reported as missing from filling the log, while xbox_missing_note below
    // still gets each failure.
    if (!xbox_missing_is_reported(name)) {
        const uint32_t error = xbox_LastFileError();
        fprintf(stderr, "  [FILE] %s (disp %u) -> 0x%08X FAILED (win32 err=%u%s)\n", shown, disposition, status,
                error, error_suffix(error));
    }
    xbox_missing_note(name, status, access, disposition, options, 0);
    return status;
}

// Reads the optional byte offset: negative means the file position. 0 when
// its pointer is not readable guest memory.
int read_offset(uint32_t va, int64_t *offset, const int64_t **use)
{
    *use = nullptr;
    if (!va)
        return 1;
    if (!guest_readable(va, 8))
        return 0;
    memcpy(offset, kernel_host(va), 8);
    // With a negative value use stays null and the file position applies, but the value itself
    // stays in *offset for the log line.
    if (*offset >= 0)
        *use = offset;
    return 1;
}

} // namespace

// The only one of the three open exports that passes flag 1, so its successes are always logged
// and its handles may be listed as asynchronous.
void bridge_NtCreateFile(void)
{
    g_regs.eax = bridge_create_file_impl(kernel_arg(0), kernel_arg(1), kernel_arg(2), kernel_arg(3), kernel_arg(4),
                                         kernel_arg(5), kernel_arg(6), kernel_arg(7), kernel_arg(8), 1);
}

// Takes six arguments: no allocation size, attributes or disposition, so it only ever opens what
// exists.
void bridge_NtOpenFile(void)
{
    g_regs.eax = bridge_create_file_impl(kernel_arg(0), kernel_arg(1), kernel_arg(2), kernel_arg(3), 0, 0,
                                         kernel_arg(4), FILE_DISP_OPEN, kernel_arg(5), 0);
}

// Takes its nine arguments in the order of NtCreateFile but passes flag 0, so its handles never
// enter the asynchronous list.
void bridge_IoCreateFile(void)
{
    g_regs.eax = bridge_create_file_impl(kernel_arg(0), kernel_arg(1), kernel_arg(2), kernel_arg(3), kernel_arg(4),
                                         kernel_arg(5), kernel_arg(6), kernel_arg(7), kernel_arg(8), 0);
}

void bridge_NtReadFile(void)
{
    const uint32_t handle = kernel_arg(0), event = kernel_arg(1), apc = kernel_arg(2), context = kernel_arg(3),
                   iosb = kernel_arg(4), buffer = kernel_arg(5), length = kernel_arg(6), offset_va = kernel_arg(7);
    int64_t offset = -1;
    const int64_t *use = nullptr;
    // The host writes into this buffer, hence bridge_buf_ok and not the readable test that
    // NtWriteFile uses. A refused call fills the status block but sets no event and queues no
    // routine.
    if (!bridge_buf_ok(buffer, length, "NtReadFile") || !read_offset(offset_va, &offset, &use)) {
        tell_refused("NtReadFile", buffer, length);
        write_iosb(iosb, FSTATUS_ACCESS_VIOLATION, 0);
        g_regs.eax = FSTATUS_ACCESS_VIOLATION;
        return;
    }
    xbox_io_status st{0, 0};
    void *host = length ? (void *)kernel_host(buffer) : nullptr;
    xbox_NtReadFile(bridge_resolve_handle(handle), 0, nullptr, nullptr, &st, host, length, use);
    uint8_t first[4] = {0, 0, 0, 0};
    // Copies at most the bytes that arrived, so after a 2-byte read the log shows two bytes and
    // two zeros. A count above 0 also implies a non-null host.
    if (st.information)
        memcpy(first, host, st.information < 4 ? (size_t)st.information : 4);
    if (offset_va)
        fprintf(stderr, "  [READ] from=0x%08X ev=%08X apc=%08X @%lld want=%u got=%u st=0x%08X  %02X %02X %02X %02X\n",
                g_xbox_kernel_caller, event, apc, (long long)offset, length, (uint32_t)st.information, st.status,
                first[0], first[1], first[2], first[3]);
    else
        fprintf(stderr, "  [READ] from=0x%08X @seq buf=0x%08X want=%u got=%u st=0x%08X  %02X %02X %02X %02X\n",
                g_xbox_kernel_caller, buffer, length, (uint32_t)st.information, st.status, first[0], first[1],
                first[2], first[3]);
    // The status block must be complete before the event is set, because a thread woken by the
    // event may read it at once.
    write_iosb(iosb, st.status, (uint32_t)st.information);
    bridge_complete_file_io(event, apc, context, iosb);
    // The read is already finished and the block holds its final status; FSTATUS_PENDING only
    // changes what the call returns, for titles that expect an asynchronous handle to answer that
    // way.
    g_regs.eax = async_io_on() && is_async(handle) ? FSTATUS_PENDING : st.status;
}

void bridge_NtWriteFile(void)
{
    const uint32_t handle = kernel_arg(0), event = kernel_arg(1), apc = kernel_arg(2), context = kernel_arg(3),
                   iosb = kernel_arg(4), buffer = kernel_arg(5), length = kernel_arg(6), offset_va = kernel_arg(7);
    int64_t offset = -1;
    const int64_t *use = nullptr;
    // The title's data is only read, so pages the host may read but not write are accepted.
    if (!guest_readable(buffer, length) || !read_offset(offset_va, &offset, &use)) {
        tell_refused("NtWriteFile", buffer, length);
        write_iosb(iosb, FSTATUS_ACCESS_VIOLATION, 0);
        g_regs.eax = FSTATUS_ACCESS_VIOLATION;
        return;
    }
    xbox_io_status st{0, 0};
    xbox_NtWriteFile(bridge_resolve_handle(handle), 0, nullptr, nullptr, &st,
                     length ? (const void *)kernel_host(buffer) : nullptr, length, use);
    // As for reads, the block is filled before the completion wakes anyone.
    write_iosb(iosb, st.status, (uint32_t)st.information);
    bridge_complete_file_io(event, apc, context, iosb);
    g_regs.eax = st.status;
}

void bridge_NtDeleteFile(void)
{
    xbox_object_attributes oa;
    // The name in oa lies in the thread's scratch buffer and is used up before this adapter
    // returns.
    g_regs.eax = bridge_build_oa(kernel_arg(0), &oa) ? xbox_NtDeleteFile(&oa) : FSTATUS_OBJECT_PATH_NOT_FOUND;
}

void bridge_NtFlushBuffersFile(void)
{
    const uint32_t iosb = kernel_arg(1);
    // The host function gets no status block; the guest's block is written below, after its
    // address has been checked.
    xbox_NtFlushBuffersFile(bridge_resolve_handle(kernel_arg(0)), nullptr);
    if (iosb)
        write_iosb(iosb, FSTATUS_SUCCESS, 0);
    g_regs.eax = FSTATUS_SUCCESS;
}
