/*
 * Answers the title's queries about open files and applies changes to them: times, sizes,
 * position, volume space, folder listings, rename, delete on close and disk control codes. Guest
 * adapters at the end read the arguments, check guest ranges and resolve handles, then mostly hand
 * over to host functions that work on a kernel_file record and report through a status block. The
 * byte records handed back are packed at fixed offsets by small functions without state. Folder
 * searches live in a fixed table of slots that outlasts single calls, and a close hook clears a
 * record's search and its delete flag when the last handle goes. A host function that looks up a
 * record holds a reference on it and gives it back before returning.
 */
#include "kernel/kernel_fileinfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "kernel/kernel_adapters.h"
#include "kernel/kernel_file.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_missing.h"
#include "kernel/kernel_sync.h"
#include "platform/plat_text.h"

namespace {

// The seconds between the two epochs times the ten million 100 ns units in a second:
// 116444736000000000.
constexpr int64_t k_epoch_difference_100ns = 11644473600LL * 10000000LL;  // 1601 to 1970

// Copying bytes puts no alignment demand on the target, so a field can go at any offset of a byte
// record.
void put64(uint8_t *at, int64_t v) { memcpy(at, &v, sizeof v); }
void put32(uint8_t *at, uint32_t v) { memcpy(at, &v, sizeof v); }
int64_t get64(const uint8_t *at)
{
    int64_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

// Folds ASCII letters only, whatever the locale; bytes above 0x7F compare exactly. Callers cast to
// uint8_t first so that such bytes do not turn negative.
int fold(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The four times of a record: creation, access, write and change (= write).
void pack_times(const plat_fs_info *info, uint8_t *out)
{
    put64(out, fileinfo_filetime(info->birth_ns));
    put64(out + 8, fileinfo_filetime(info->access_ns));
    put64(out + 16, fileinfo_filetime(info->write_ns));
    put64(out + 24, fileinfo_filetime(info->write_ns));
}

} // namespace

// ==== Pure pieces =================================================================================

int64_t fileinfo_filetime(int64_t unix_ns)
{
    int64_t units = unix_ns / 100;
    // Division truncates toward zero: -150 ns gives -1 with a remainder of -50, and the step down
    // makes it -2.
    if (unix_ns % 100 < 0)
        --units;  // floor, so times before 1970 stay ordered
    return units + k_epoch_difference_100ns;
}

int64_t fileinfo_unix_ns(int64_t filetime)
{
    const int64_t units = filetime - k_epoch_difference_100ns;
    // The range of nanoseconds is narrower than that of 100 ns units, so the product is clamped
    // instead of overflowing. A filetime of 0 is -116444736000000000 units, below the lower bound
    // of about -92233720368547757, and becomes INT64_MIN + 1.
    if (units > INT64_MAX / 100)
        return INT64_MAX;
    if (units < INT64_MIN / 100 + 1)
        return INT64_MIN + 1;
    return units * 100;
}

uint32_t fileinfo_attributes(const plat_fs_info *info)
{
    uint32_t attributes = info->is_folder ? 0x10u : 0;
    if (info->read_only)
        attributes |= 0x01u;
    // A result of 0 is never given: a writable file that is no folder answers 0x20 alone, while a
    // read-only folder answers 0x11 without the 0x20.
    return attributes ? attributes : 0x20u;
}

// Rounds up to a whole allocation unit. Size 0 stays 0, an exact multiple stays as it is, and one
// byte more costs a full unit. The mask arithmetic holds only while FILEINFO_ALLOCATION_UNIT is a
// power of two.
uint64_t fileinfo_allocation(uint64_t size)
{
    const uint64_t unit = FILEINFO_ALLOCATION_UNIT;
    // Adding unit - 1 would wrap such a size round to a tiny value, so it gets the highest
    // multiple of the unit that fits.
    if (size > UINT64_MAX - (unit - 1))
        return UINT64_MAX & ~(unit - 1);
    return (size + unit - 1) & ~(unit - 1);
}

// Matches a whole name against a counted mask, ignoring ASCII case. The mask needs no terminator,
// and may be null when its length is 0.
int fileinfo_mask_match(const char *mask, size_t mask_len, const char *name)
{
    // Under the general rule "*.*" would demand a dot; taken as match-all it also finds names
    // without an extension.
    if (mask_len == 0 || (mask_len == 3 && memcmp(mask, "*.*", 3) == 0))
        return 1;
    // Greedy with one back-up point: the last "*" seen and where it stood in the name.
    size_t m = 0, star = SIZE_MAX, n = 0, star_n = 0;
    const size_t name_len = strlen(name);
    while (n < name_len) {
        if (m < mask_len && mask[m] == '*') {
            // The star first stands for nothing: the mask moves on while the name stays, and both
            // places are kept for a retry.
            star = m++;
            star_n = n;
        } else if (m < mask_len && (mask[m] == '?' || fold((uint8_t)mask[m]) == fold((uint8_t)name[n]))) {
            ++m;
            ++n;
        } else if (star != SIZE_MAX) {
            // On a mismatch the last star swallows one more character and the mask resumes just
            // behind it. With "a*bc" on "abbc", the first b matches, c fails on the second b, the
            // star takes the first b, and "bc" then matches the rest. Earlier stars never need
            // another try.
            m = star + 1;
            n = ++star_n;
        } else {
            // With no star to fall back on, a differing character or a mask that ran out before
            // the name is final.
            return 0;
        }
    }
    // Stars left over match nothing, so "ab*" accepts "ab"; a leftover "?" still needs a
    // character, so "ab?" does not.
    while (m < mask_len && mask[m] == '*')
        ++m;
    return m == mask_len;
}

void fileinfo_pack_basic(const plat_fs_info *info, uint8_t out[FILEINFO_BASIC_SIZE])
{
    // The whole record is later copied to the title, so bytes that no field covers must be cleared
    // rather than carry old stack contents.
    memset(out, 0, FILEINFO_BASIC_SIZE);
    pack_times(info, out);
    put32(out + 32, fileinfo_attributes(info));
}

void fileinfo_pack_standard(const plat_fs_info *info, uint8_t out[FILEINFO_STANDARD_SIZE])
{
    memset(out, 0, FILEINFO_STANDARD_SIZE);
    // Allocation comes before the true size here and in the network record; the folder entry has
    // them the other way round.
    put64(out, (int64_t)fileinfo_allocation(info->size));
    put64(out + 8, (int64_t)info->size);
    put32(out + 16, info->links);
    out[20] = 0;
    out[21] = info->is_folder ? 1 : 0;
}

void fileinfo_pack_network(const plat_fs_info *info, uint8_t out[FILEINFO_NETWORK_SIZE])
{
    memset(out, 0, FILEINFO_NETWORK_SIZE);
    pack_times(info, out);
    put64(out + 32, (int64_t)fileinfo_allocation(info->size));
    put64(out + 40, (int64_t)info->size);
    put32(out + 48, fileinfo_attributes(info));
}

// Packs the fixed part of a folder entry; the caller appends the name behind it. The first eight
// bytes stay 0, so no following entry is announced, in keeping with one entry per call.
// name_length counts bytes without a terminator.
void fileinfo_pack_dir_entry(const plat_fs_info *info, uint32_t name_length, uint8_t out[FILEINFO_DIR_ENTRY_FIXED])
{
    memset(out, 0, FILEINFO_DIR_ENTRY_FIXED);
    pack_times(info, out + 8);
    // Size first and allocation second, the reverse of the standard and network records.
    put64(out + 40, (int64_t)info->size);
    put64(out + 48, (int64_t)fileinfo_allocation(info->size));
    put32(out + 56, fileinfo_attributes(info));
    put32(out + 60, name_length);
}

// Copies the folder's names that fit the mask, in host and guest spelling. A result of 0 means the
// folder could not be listed; a folder without matches gives 1 with a count of 0, so callers must
// test the count as well. Whatever out held is overwritten, not freed, so an old snapshot must be
// freed first.
int fileinfo_snapshot_take(const char *folder, const char *mask, size_t mask_len, fileinfo_snapshot *out)
{
    memset(out, 0, sizeof *out);
    plat_fs_listing listing;
    if (!plat_fs_list(folder, &listing))
        return 0;
    if (listing.count) {
        // Both arrays have room for the full listing, so the filtered names can never run past
        // them.
        out->host_names = (char **)calloc(listing.count, sizeof(char *));
        out->guest_names = (char **)calloc(listing.count, sizeof(char *));
    }
    char guest[FILEINFO_DIR_NAME_MAX + 1];
    for (size_t i = 0; i < listing.count && out->host_names && out->guest_names; ++i) {
        // A name whose conversion yields nothing is left out, as there would be no guest spelling
        // to report.
        if (plat_utf8_to_cp1252(listing.names[i], guest, sizeof guest) <= 0)
            continue;
        // A null mask is passed with length 0, which matches every name, whatever mask_len says.
        if (!fileinfo_mask_match(mask, mask ? mask_len : 0, guest))
            continue;
        // Both copies are made before either is stored, so an index always names the same entry in
        // both arrays and count covers complete pairs only.
        char *host = strdup(listing.names[i]), *spelled = strdup(guest);
        if (!host || !spelled) {
            free(host);
            free(spelled);
            break;
        }
        out->host_names[out->count] = host;
        out->guest_names[out->count] = spelled;
        ++out->count;
    }
    // The snapshot owns its own copies, so the listing can go at once.
    plat_fs_listing_free(&listing);
    return 1;
}

void fileinfo_snapshot_free(fileinfo_snapshot *snap)
{
    for (size_t i = 0; i < snap->count; ++i) {
        free(snap->host_names[i]);
        free(snap->guest_names[i]);
    }
    free(snap->host_names);
    free(snap->guest_names);
    // Zeroing makes a second free harmless and leaves the snapshot ready for reuse; a zeroed one
    // may also be passed in, since its count is 0 and its arrays are null.
    memset(snap, 0, sizeof *snap);
}

// ==== Per-record state and folder searches ========================================================

namespace {

// What this module keeps on an open file's record (kernel_file.dir_search).
struct fileinfo_record {
    // Set and withdrawn by class 13, and acted on only in record_closing.
    uint32_t delete_on_close;
};

// A folder search: the snapshot taken when it started and the next entry.
struct dir_context {
    // Used as a key for comparison and counted nowhere in refs. The close hook must therefore
    // clear it before the record goes, or a later record at the same address would inherit this
    // search.
    kernel_file *owner;  // null while free
    fileinfo_snapshot snap;
    // Index into the snapshot. It stays on an entry that did not fit the caller's buffer.
    size_t next;
    // 0 from the claiming of the slot until a snapshot with at least one name exists; while 0, a
    // query takes a snapshot even without a restart request.
    uint32_t started;
};

// Static storage starts zeroed, so every slot begins free. The table's length limits how many
// records can be searched at one time.
dir_context s_dir_contexts[FILEINFO_DIR_CONTEXTS];
// Guards the slots and the dir_search pointer of the records. It is not recursive: a function that
// locks it must not be called by one that already holds it.
pthread_mutex_t s_dir_cs = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t s_hook_once = PTHREAD_ONCE_INIT;

// The caller holds s_dir_cs. Freeing the names and clearing the owner belong together, because a
// slot without an owner may be claimed at once.
void context_free(dir_context *c)
{
    fileinfo_snapshot_free(&c->snap);
    c->owner = nullptr;
    c->next = 0;
    c->started = 0;
}

// Runs once per record when its last handle goes, before the host file closes.
void record_closing(kernel_file *f)
{
    // This takes s_dir_cs itself, so it has to run before the lock below.
    xbox_dir_context_drop(f);
    pthread_mutex_lock(&s_dir_cs);
    // The state is detached under the lock and used after it, which keeps the slow file removal
    // out of the locked stretch.
    fileinfo_record *state = (fileinfo_record *)f->dir_search;
    f->dir_search = nullptr;
    pthread_mutex_unlock(&s_dir_cs);
    if (!state)
        return;
    // The host file is still open at this point, so its path can be read; after a rename it is the
    // new path that gets removed.
    if (state->delete_on_close && f->host) {
        const int done = f->is_folder ? plat_fs_rmdir(f->host->path) : plat_fs_unlink(f->host->path);
        if (done)
            fprintf(stderr, "  [FILE] deleted on close: %s\n", f->host->path);
        else
            xbox_log(XBOX_LOG_WARN, "FILE", "delete on close of %s failed: err=%u", f->host->path,
                     plat_fs_last_error());
    }
    free(state);
}

void install_hook(void) { kernel_file_set_close_hook(record_closing); }

// Has to run before a slot is claimed or a state is allocated, as nothing else here would clean
// them up at close. pthread_once makes repeated and concurrent calls harmless.
void hook_ready(void) { pthread_once(&s_hook_once, install_hook); }

// The record's state, made on first use; null without memory.
fileinfo_record *record_state(kernel_file *f)
{
    hook_ready();
    // Test and allocation share one locked stretch, so two threads asking at once get the same
    // state. record_closing frees it.
    pthread_mutex_lock(&s_dir_cs);
    fileinfo_record *state = (fileinfo_record *)f->dir_search;
    if (!state) {
        state = (fileinfo_record *)calloc(1, sizeof *state);
        f->dir_search = state;
    }
    pthread_mutex_unlock(&s_dir_cs);
    return state;
}

// Fills the status block if there is one and passes the status through, so a caller can end with a
// single return even when the missing block is the error.
uint32_t finish(xbox_io_status *iosb, uint32_t status, uint64_t information)
{
    if (iosb) {
        iosb->status = status;
        iosb->information = information;
    }
    return status;
}

// The status of a plat_fs failure.
uint32_t status_of_error(uint32_t error)
{
    switch (error) {
    case PLAT_ERR_ACCESS_DENIED:
        return FSTATUS_ACCESS_DENIED;
    case PLAT_ERR_DISK_FULL:
        return FISTATUS_DISK_FULL;
    default:
        return FSTATUS_UNSUCCESSFUL;
    }
}

// Record sizes of the classes answered: {class, bytes}.
const uint32_t k_query_sizes[][2] = {{4, FILEINFO_BASIC_SIZE}, {5, FILEINFO_STANDARD_SIZE},
                                     {14, FILEINFO_POSITION_SIZE}, {34, FILEINFO_NETWORK_SIZE}};
// Least record length by class. Class 13 is a single flag byte and 14, 19 and 20 are one 64-bit
// value. Rename, class 10, is absent because the guest adapter diverts it before this table is
// consulted.
const uint32_t k_set_sizes[][2] = {{4, FILEINFO_BASIC_SIZE}, {13, 1}, {14, 8}, {19, 8}, {20, 8}};

// The record size of a class; 0 for a class not in the table.
uint32_t class_size(const uint32_t (*table)[2], size_t count, uint32_t info_class)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i][0] == info_class)
            return table[i][1];
    return 0;
}

// The open file of a call whose record needs size bytes of the length given;
// null with the status (0xC0000004, 0xC0000008) otherwise. *status is 0 on success.
kernel_file *file_for_call(plat_handle h, uint32_t length, uint32_t size, uint32_t *status)
{
    *status = length < size ? (uint32_t)FISTATUS_INFO_LENGTH_MISMATCH : (uint32_t)FSTATUS_SUCCESS;
    // The length is judged before the handle, so a short buffer with a bad handle reports the
    // length. A non-null result carries a reference that the caller must release.
    kernel_file *f = *status ? nullptr : kernel_file_from_host(h);
    if (!*status && !f)
        *status = FSTATUS_INVALID_HANDLE;
    return f;
}

// One folder entry into info: 0, or 0xC0000004 (nothing written) when the
// buffer cannot hold the whole record; 0x80000006 when the search has ended.
uint32_t dir_next_entry(dir_context *c, const char *folder, uint8_t *info, uint32_t length, uint64_t *written)
{
    char path[PLAT_FS_PATH_MAX];
    // Entries passed over by continue are consumed for good; returning for a short buffer leaves
    // next in place.
    for (; c->next < c->snap.count; ++c->next) {
        const char *host = c->snap.host_names[c->next], *guest = c->snap.guest_names[c->next];
        // A joined path that would be cut short could name a different file, so the entry is
        // passed over.
        if (snprintf(path, sizeof path, "%s/%s", folder, host) >= (int)sizeof path)
            continue;
        plat_fs_info fi;
        if (!plat_fs_stat_path(path, &fi))
            continue;  // gone since the snapshot
        const uint32_t name_length = (uint32_t)strlen(guest);
        // Computed in 64 bits so that the sum cannot wrap before it is compared with length.
        const uint64_t need = (uint64_t)FILEINFO_DIR_ENTRY_FIXED + name_length;
        // Nothing has been written and next has not moved, so a call with a larger buffer gets
        // this same entry.
        if (length < need)
            return FISTATUS_INFO_LENGTH_MISMATCH;
        // Clears the full buffer, not just the record, so any room behind the name reads as zeros.
        memset(info, 0, length);
        fileinfo_pack_dir_entry(&fi, name_length, info);
        memcpy(info + FILEINFO_DIR_ENTRY_FIXED, guest, name_length);
        // The return skips the loop's own increment, so the step to the following entry is made
        // here.
        ++c->next;
        *written = need;
        return FSTATUS_SUCCESS;
    }
    return FISTATUS_NO_MORE_FILES;
}

} // namespace

// Ends a record's search, if it has one, and frees its slot. Takes s_dir_cs, so the caller must
// not hold it.
void xbox_dir_context_drop(kernel_file *f)
{
    pthread_mutex_lock(&s_dir_cs);
    for (dir_context &c : s_dir_contexts)
        if (c.owner == f)
            context_free(&c);
    pthread_mutex_unlock(&s_dir_cs);
}

uint32_t xbox_dir_contexts_live(void)
{
    uint32_t live = 0;
    pthread_mutex_lock(&s_dir_cs);
    for (const dir_context &c : s_dir_contexts)
        live += c.owner != nullptr;
    pthread_mutex_unlock(&s_dir_cs);
    return live;
}

// Hands out one folder entry per call. The first call for a record claims a slot and takes a
// snapshot, later calls walk it, and the end of the list frees the slot. The mask counts only when
// a snapshot is taken; on a continuing call it is length-checked and otherwise ignored.
uint32_t xbox_NtQueryDirectoryFile(plat_handle h, xbox_io_status *iosb, void *info, uint32_t length,
                                   uint32_t info_class, const char *mask, size_t mask_len, int restart)
{
    if (!iosb || !info)
        return finish(iosb, FSTATUS_INVALID_PARAMETER, 0);
    iosb->information = 0;
    if (info_class != 1)
        return finish(iosb, FISTATUS_INVALID_INFO_CLASS, 0);
    if (mask && mask_len > FILEINFO_MASK_MAX)
        return finish(iosb, FSTATUS_INVALID_PARAMETER, 0);
    kernel_file *f = kernel_file_from_host(h);
    if (!f)
        return finish(iosb, FSTATUS_INVALID_HANDLE, 0);
    hook_ready();
    // The search runs under the lock: two threads on one handle must not step on each other's snapshot.
    pthread_mutex_lock(&s_dir_cs);
    dir_context *c = nullptr;
    // An existing slot is looked for before a free one is claimed, so a record never owns two.
    // Duplicated handles lead to the same record and so share one position.
    for (dir_context &e : s_dir_contexts)
        if (e.owner == f) {
            c = &e;
            break;
        }
    if (!c)
        for (dir_context &e : s_dir_contexts)
            if (!e.owner) {
                c = &e;
                c->owner = f;
                c->started = 0;
                break;
            }
    uint32_t status;
    uint64_t written = 0;
    if (!c) {
        // Every slot belongs to another record; one comes free when a search reaches its end or
        // its file closes.
        status = FISTATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = FSTATUS_SUCCESS;
        if (restart || !c->started) {
            // Taking a snapshot overwrites the structure, so on a restart the old names must be
            // freed first.
            fileinfo_snapshot_free(&c->snap);
            c->next = 0;
            // A folder that cannot be listed and one without matches both count as a search that
            // has ended.
            if (!fileinfo_snapshot_take(f->host->path, mask, mask ? mask_len : 0, &c->snap) || !c->snap.count)
                status = FISTATUS_NO_MORE_FILES;
            else
                c->started = 1;
        }
        if (status == FSTATUS_SUCCESS)
            status = dir_next_entry(c, f->host->path, (uint8_t *)info, length, &written);
        // Ending the search also clears started, so the next call on this record takes a fresh
        // snapshot. A length mismatch keeps both slot and position.
        if (status == FISTATUS_NO_MORE_FILES)
            context_free(c);
    }
    pthread_mutex_unlock(&s_dir_cs);
    // Must follow the unlock: giving back the last reference can run record_closing, which locks
    // s_dir_cs and would deadlock here.
    kernel_file_release(f);
    return finish(iosb, status, written);
}

// ==== Queries =====================================================================================

uint32_t xbox_NtQueryInformationFile(plat_handle h, xbox_io_status *iosb, void *info, uint32_t length,
                                     uint32_t info_class)
{
    if (!iosb || !info)
        return finish(iosb, FSTATUS_INVALID_PARAMETER, 0);
    // The size doubles as the test for a known class, since 0 means that the table has no such
    // entry.
    const uint32_t size = class_size(k_query_sizes, sizeof k_query_sizes / sizeof k_query_sizes[0], info_class);
    if (!size) {
        xbox_log(XBOX_LOG_WARN, "FILE", "NtQueryInformationFile: unhandled class %d", (int)info_class);
        return finish(iosb, FISTATUS_NOT_IMPLEMENTED, 0);
    }
    uint32_t status;
    kernel_file *f = file_for_call(h, length, size, &status);
    if (!f)
        return finish(iosb, status, 0);
    uint8_t record[FILEINFO_NETWORK_SIZE];
    // The position does not depend on the file's length, so this class leaves an owed truncation
    // pending.
    if (info_class == 14) {
        uint64_t pos;
        if (plat_fs_tell(f->host, &pos))
            put64(record, (int64_t)pos);
        else
            status = FSTATUS_UNSUCCESSFUL;
    } else {
        // Until an overwritten file is really emptied, its stat would still show the old length.
        kernel_file_settle(f);
        plat_fs_info fi;
        if (!plat_fs_stat(f->host, &fi))
            status = FSTATUS_UNSUCCESSFUL;
        else if (info_class == 4)
            fileinfo_pack_basic(&fi, record);
        else if (info_class == 5)
            fileinfo_pack_standard(&fi, record);
        else
            fileinfo_pack_network(&fi, record);
    }
    kernel_file_release(f);
    if (status != FSTATUS_SUCCESS)
        return finish(iosb, status, 0);
    // Copied only after everything has succeeded, so a failed query leaves the caller's buffer
    // untouched; a longer buffer is filled for size bytes only.
    memcpy(info, record, size);
    return finish(iosb, FSTATUS_SUCCESS, size);
}

uint32_t xbox_NtQueryVolumeInformationFile(plat_handle h, xbox_io_status *iosb, void *info, uint32_t length,
                                           uint32_t info_class)
{
    if (!iosb || !info)
        return finish(iosb, FSTATUS_INVALID_PARAMETER, 0);
    if (info_class != 3) {
        xbox_log(XBOX_LOG_WARN, "FILE", "NtQueryVolumeInformationFile: unhandled class %d", (int)info_class);
        return finish(iosb, FISTATUS_NOT_IMPLEMENTED, 0);
    }
    if (length < FILEINFO_FS_SIZE_SIZE)
        return finish(iosb, FISTATUS_INFO_LENGTH_MISMATCH, 0);
    // The volume of the file behind the handle; the current folder's for any other handle.
    char where[PLAT_FS_PATH_MAX] = ".";
    // An unknown handle is no error here: the query goes on with the current folder's volume.
    if (kernel_file *f = kernel_file_from_host(h)) {
        snprintf(where, sizeof where, "%s", f->host->path);
        kernel_file_release(f);
    }
    // One unit is 16384 bytes, and the two factors are reported again at the end of the record, so
    // they must change together. A volume of 1 GiB counts 65536 units.
    const uint64_t unit = 32 * 512;
    uint64_t total = 0, available = 0;
    // Stand when the host cannot tell its space: 16 GiB in total and 8 GiB available, in units of
    // 16384 bytes.
    int64_t total_units = 1048576, available_units = 524288;
    if (plat_fs_space(where, &total, &available)) {
        total_units = (int64_t)(total / unit);
        available_units = (int64_t)(available / unit);
    }
    uint8_t record[FILEINFO_FS_SIZE_SIZE];
    put64(record, total_units);
    put64(record + 8, available_units);
    put32(record + 16, 32);
    put32(record + 20, 512);
    memcpy(info, record, sizeof record);
    return finish(iosb, FSTATUS_SUCCESS, FILEINFO_FS_SIZE_SIZE);
}

// ==== Sets ========================================================================================

uint32_t xbox_NtSetInformationFile(plat_handle h, xbox_io_status *iosb, const void *info, uint32_t length,
                                   uint32_t info_class)
{
    if (!iosb || !info)
        return finish(iosb, FSTATUS_INVALID_PARAMETER, 0);
    iosb->information = 0;
    const uint32_t size = class_size(k_set_sizes, sizeof k_set_sizes / sizeof k_set_sizes[0], info_class);
    if (!size) {
        fprintf(stderr, "  [FILE] NtSetInformationFile: unhandled class %d\n", (int)info_class);
        return finish(iosb, FISTATUS_NOT_IMPLEMENTED, 0);
    }
    uint32_t status;
    kernel_file *f = file_for_call(h, length, size, &status);
    if (!f)
        return finish(iosb, status, 0);
    const uint8_t *in = (const uint8_t *)info;
    // The record of class 13 may be one byte long, so reading eight would run past it. Every other
    // class in the table guarantees at least eight.
    const int64_t value = info_class == 13 ? 0 : get64(in);
    switch (info_class) {
    // The input has the layout that pack_times writes: access time at byte 8, write time at byte
    // 16.
    case 4: {
        // 0 (and -1) leave a time as it is; the creation time cannot be set here.
        const int64_t access = get64(in + 8), write = get64(in + 16);
        plat_fs_set_times(f->host, access == 0 || access == -1 ? PLAT_FS_TIME_KEEP : fileinfo_unix_ns(access),
                          write == 0 || write == -1 ? PLAT_FS_TIME_KEEP : fileinfo_unix_ns(write));
        break;
    }
    // Only marks the record; removal waits for its last handle, and a later call with a zero byte
    // withdraws the mark. The store is atomic because no lock is held once record_state has
    // returned.
    case 13: {
        fileinfo_record *state = record_state(f);
        if (state)
            __atomic_store_n(&state->delete_on_close, in[0] ? 1u : 0u, __ATOMIC_RELEASE);
        else
            xbox_log(XBOX_LOG_WARN, "FILE", "SetFileDispositionInfo failed: err=%u", PLAT_ERR_NOT_ENOUGH_MEMORY);
        break;
    }
    case 14:
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
        if (value < 0 || !plat_fs_seek(f->host, (uint64_t)value)) {
            // For a negative offset no host call was made, so the last host error would belong to
            // something else.
            const uint32_t err = value < 0 ? PLAT_ERR_INVALID_PARAMETER : plat_fs_last_error();
            xbox_log(XBOX_LOG_WARN, "FILE", "SetFilePosition failed: offset=%lld err=%u", (long long)value, err);
            status = FSTATUS_UNSUCCESSFUL;
        }
        break;
    case 19: {
        // The owed truncation must happen before the size is compared below; otherwise the old
        // length would decide between cutting and reserving. For a file of 10000 bytes, 4096 cuts
        // it and 20000 goes to plat_fs_allocate.
        kernel_file_settle(f);
        plat_fs_info fi;
        if (value < 0) {
            status = FSTATUS_INVALID_PARAMETER;
        } else if (!plat_fs_stat(f->host, &fi)) {
            status = status_of_error(plat_fs_last_error());
        } else if ((uint64_t)value < fi.size) {
            // An allocation below the end cuts the file there; the position stays.
            if (!plat_fs_truncate(f->host, (uint64_t)value))
                status = status_of_error(plat_fs_last_error());
        } else if (!plat_fs_allocate(f->host, (uint64_t)value)) {
            // A file system that cannot reserve space still holds every byte written.
            const uint32_t err = plat_fs_last_error();
            // Every failure to reserve is logged, but only a full disk or denied access reaches
            // the title; for other errors the call still succeeds.
            xbox_log(XBOX_LOG_WARN, "FILE", "SetAllocationSize failed: size=%lld err=%u", (long long)value, err);
            if (err == PLAT_ERR_DISK_FULL || err == PLAT_ERR_ACCESS_DENIED)
                status = status_of_error(err);
        }
        break;
    }
    case 20: {
        // A truncation still owed would empty the file at the next read or write and undo the
        // length set here.
        kernel_file_forget_truncation(f);
        uint64_t old_pos = 0;
        // Remembered for both outcomes: a failure puts the position back, and a success may have
        // to pull it in.
        const int have_pos = plat_fs_tell(f->host, &old_pos);
        if (value < 0 || !plat_fs_truncate(f->host, (uint64_t)value)) {
            const uint32_t err = value < 0 ? PLAT_ERR_INVALID_PARAMETER : plat_fs_last_error();
            xbox_log(XBOX_LOG_WARN, "FILE", "SetEndOfFile failed: size=%lld err=%u", (long long)value, err);
            if (have_pos)
                plat_fs_seek(f->host, old_pos);
            status = FSTATUS_UNSUCCESSFUL;
        } else if (have_pos && old_pos > (uint64_t)value) {
            // The position must not lie beyond the new end: cutting to 100 bytes with the position
            // at 250 moves it to 100, while a position of 50 stays.
            plat_fs_seek(f->host, (uint64_t)value);
        }
        break;
    }
    }
    kernel_file_release(f);
    return finish(iosb, status, 0);
}

// Renames an open file to a full or root-relative guest path, or to a bare name within its present
// folder. Works through the record, so the file stays open.
uint32_t xbox_RenameFileByHandle(plat_handle h, const xbox_object_attributes *oa, int replace)
{
    if (!oa || !oa->name.buffer || !oa->name.length || !oa->name.buffer[0])
        return FSTATUS_INVALID_PARAMETER;
    kernel_file *f = kernel_file_from_host(h);
    if (!f)
        return FSTATUS_INVALID_HANDLE;
    const char *name = oa->name.buffer;
    // The counted name may hold a NUL earlier than its length; the searches below stop there.
    const size_t name_len = strnlen(name, oa->name.length);
    char target[PLAT_FS_PATH_MAX];
    uint32_t status = FSTATUS_SUCCESS;
    // A root handle, a backslash or a colon marks a name that needs guest path translation.
    // Anything else is a bare name.
    if (oa->root || memchr(name, '\\', name_len) || memchr(name, ':', name_len)) {
        if (!translate_obj_path(oa, target, sizeof target))
            status = FSTATUS_OBJECT_PATH_NOT_FOUND;
    } else {
        // A bare name stays in the folder of the file: no host separators, no "." or "..".
        char utf8[PLAT_FS_PATH_MAX];
        const char *slash = strrchr(f->host->path, '/');
        // The length excludes the slash, which the format adds again: for "/data/save/a.bin" it is
        // 10, and "b.bin" becomes "/data/save/b.bin". A file directly under "/" has length 0 and
        // still gives "/b.bin".
        const size_t folder_len = slash ? (size_t)(slash - f->host->path) : 0;
        const long n = plat_cp1252_to_utf8(name, name_len, utf8, sizeof utf8);
        // In a guest name "/" is an ordinary character at this point, but on the host it would
        // lead into another folder, so it is refused after conversion.
        if (n <= 0 || memchr(utf8, '/', (size_t)n) || !strcmp(utf8, ".") || !strcmp(utf8, "..") || !slash)
            status = FISTATUS_OBJECT_NAME_INVALID;
        else if (snprintf(target, sizeof target, "%.*s/%s", (int)folder_len, f->host->path, utf8) >= (int)sizeof target)
            status = FISTATUS_OBJECT_NAME_INVALID;
    }
    if (status == FSTATUS_SUCCESS) {
        // Copied for the log line, because the rename updates the path kept in f->host.
        char old_path[PLAT_FS_PATH_MAX];
        snprintf(old_path, sizeof old_path, "%s", f->host->path);
        if (plat_fs_rename_file(f->host, target, replace)) {
            fprintf(stderr, "  [FILE] rename %s -> %s\n", old_path, f->host->path);
        } else {
            const uint32_t err = plat_fs_last_error();
            status = err == 80 || err == PLAT_ERR_ALREADY_EXISTS ? FSTATUS_OBJECT_NAME_COLLISION
                     : err == PLAT_ERR_ACCESS_DENIED             ? FSTATUS_ACCESS_DENIED
                                                                 : FSTATUS_UNSUCCESSFUL;
        }
    }
    kernel_file_release(f);
    return status;
}

// ==== Guest adapters ==============================================================================

namespace {

// The guest's status block (0: none given), checked before the call.
void iosb_store(uint32_t iosb_va, const xbox_io_status *st)
{
    // The guest block is two 32-bit words, so information is cut to its low 32 bits.
    if (iosb_va) {
        kernel_wr32(iosb_va, st->status);
        kernel_wr32(iosb_va + 4, (uint32_t)st->information);
    }
}

// Checks the status block and the record buffer; on a refusal answers {0xC0000005, 0}.
int guest_buffers_ok(uint32_t iosb_va, uint32_t info_va, uint64_t length, const char *name)
{
    // An address of 0 passes both checks, leaving it to the called function to decide whether that
    // argument may be absent.
    const int iosb_ok = !iosb_va || bridge_buf_ok(iosb_va, 8, name);
    if (iosb_ok && (!info_va || bridge_buf_ok(info_va, length, name)))
        return 1;
    // The refusal is written to the status block only if that block is itself valid; otherwise eax
    // alone carries it. A caller that gets 0 must return without setting another result.
    if (iosb_va && iosb_ok) {
        kernel_wr32(iosb_va, FSTATUS_ACCESS_VIOLATION);
        kernel_wr32(iosb_va + 4, 0);
    }
    g_regs.eax = FSTATUS_ACCESS_VIOLATION;
    return 0;
}

// Ends a call with the same status in the block and in eax. It does not check the block's range,
// so that has to be done earlier.
void answer(uint32_t iosb_va, uint32_t status, uint32_t information)
{
    const xbox_io_status st = {status, information};
    iosb_store(iosb_va, &st);
    g_regs.eax = status;
}

// Adapters of the guest's (FileHandle, IoStatusBlock, Information, Length, Class) queries and sets.
typedef uint32_t (*info_call)(plat_handle, xbox_io_status *, void *, uint32_t, uint32_t);

void info_adapter(const char *name, info_call call)
{
    const uint32_t handle = kernel_arg(0), iosb_va = kernel_arg(1), info_va = kernel_arg(2);
    const uint32_t length = kernel_arg(3), info_class = kernel_arg(4);
    if (!guest_buffers_ok(iosb_va, info_va, length, name))
        return;
    xbox_io_status st = {0, 0};
    // Missing guest addresses become null pointers, which the host functions refuse as invalid
    // parameters; kernel_host is not asked to map address 0.
    g_regs.eax = call(bridge_resolve_handle(handle), iosb_va ? &st : nullptr, info_va ? kernel_host(info_va) : nullptr,
                      length, info_class);
    iosb_store(iosb_va, &st);
}

// The set function takes a const buffer, so its type differs from info_call and it needs this
// wrapper.
uint32_t set_call(plat_handle h, xbox_io_status *iosb, void *info, uint32_t length, uint32_t info_class)
{
    return xbox_NtSetInformationFile(h, iosb, info, length, info_class);
}

// Unpacks the 16-byte rename record: replace flag at byte 0, root handle at 4, name length at 8
// and name address at 12. The caller has already checked the range of the record, but not that of
// the name it points to.
void rename_adapter(uint32_t handle, uint32_t iosb_va, uint32_t info_va, uint32_t length)
{
    if (!iosb_va || !info_va) {
        answer(iosb_va, FSTATUS_INVALID_PARAMETER, 0);
        return;
    }
    if (length < 16) {
        answer(iosb_va, FISTATUS_INFO_LENGTH_MISMATCH, 0);
        return;
    }
    // The flag is a single byte; the three bytes behind it are ignored.
    const uint32_t replace = kernel_host(info_va)[0];
    const uint32_t root = kernel_rd32(info_va + 4);
    // The length is 16 bits, low byte first: bytes 0x0C and 0x01 give 268.
    const uint32_t name_length = kernel_host(info_va + 8)[0] | (uint32_t)kernel_host(info_va + 9)[0] << 8;
    const uint32_t buffer = kernel_rd32(info_va + 12);
    // The length is limited before the range check and the copy, because new_name is a fixed stack
    // array.
    if (name_length < 1 || name_length > FILEINFO_RENAME_NAME_MAX || !buffer ||
        !bridge_buf_ok(buffer, name_length, "NtSetInformationFile")) {
        answer(iosb_va, FISTATUS_OBJECT_NAME_INVALID, 0);
        return;
    }
    char new_name[FILEINFO_RENAME_NAME_MAX + 1];
    memcpy(new_name, kernel_host(buffer), name_length);
    new_name[name_length] = 0;
    xbox_object_attributes oa;
    memset(&oa, 0, sizeof oa);
    // Both 0 and 0xFFFFFFFD stand for no root here, so neither is resolved as a handle.
    oa.root = root == 0 || root == 0xFFFFFFFDu ? 0 : bridge_resolve_handle(root);
    oa.name.buffer = new_name;
    // Counts up to the first NUL, which can come before name_length. A name that starts with NUL
    // gets length 0 and is refused as an invalid parameter.
    oa.name.length = (uint16_t)strlen(new_name);
    oa.name.maximum_length = (uint16_t)(name_length + 1);
    const uint32_t status = xbox_RenameFileByHandle(bridge_resolve_handle(handle), &oa, replace != 0);
    if (status != FSTATUS_SUCCESS) {
        char printable[2 * KERNEL_FILE_LOG_NAME_MAX];
        xbox_path_printable(new_name, printable, sizeof printable);
        fprintf(stderr, "  [FILE] rename to %s -> 0x%08X FAILED\n", printable, status);
    }
    answer(iosb_va, status, 0);
}

} // namespace

void bridge_NtQueryInformationFile(void) { info_adapter("NtQueryInformationFile", xbox_NtQueryInformationFile); }

void bridge_NtQueryVolumeInformationFile(void)
{
    info_adapter("NtQueryVolumeInformationFile", xbox_NtQueryVolumeInformationFile);
}

void bridge_NtSetInformationFile(void)
{
    const uint32_t handle = kernel_arg(0), iosb_va = kernel_arg(1), info_va = kernel_arg(2);
    const uint32_t length = kernel_arg(3), info_class = kernel_arg(4);
    if (!guest_buffers_ok(iosb_va, info_va, length, "NtSetInformationFile"))
        return;
    // Class 10 has to branch off here: its record holds a guest address and a guest handle, which
    // the general host function does not translate, and its size is missing from the set table.
    if (info_class == 10) {
        rename_adapter(handle, iosb_va, info_va, length);
        return;
    }
    info_adapter("NtSetInformationFile", set_call);
}

// Queries by name without opening the file. There is no status block, so the outcome goes to eax
// alone.
void bridge_NtQueryFullAttributesFile(void)
{
    const uint32_t oa_va = kernel_arg(0), info_va = kernel_arg(1);
    xbox_object_attributes oa;
    // Without a usable name there is nothing to record as missing, so this returns ahead of the
    // note at the end.
    if (!bridge_build_oa(oa_va, &oa)) {
        g_regs.eax = FSTATUS_OBJECT_PATH_NOT_FOUND;
        return;
    }
    uint32_t status = FSTATUS_SUCCESS;
    char host[XBOX_HOST_PATH_CAP];
    plat_fs_info fi;
    if (!info_va)
        status = FSTATUS_INVALID_PARAMETER;
    else if (!bridge_buf_ok(info_va, FILEINFO_NETWORK_SIZE, "NtQueryFullAttributesFile"))
        status = FSTATUS_ACCESS_VIOLATION;
    else if (!translate_obj_path(&oa, host, sizeof host))
        status = FSTATUS_OBJECT_PATH_NOT_FOUND;
    else if (!plat_fs_stat_path(host, &fi)) {
        const uint32_t err = plat_fs_last_error();
        // A missing file and a missing folder on the way to it give the same answer, unlike a name
        // that cannot be translated.
        status = err == PLAT_ERR_FILE_NOT_FOUND || err == PLAT_ERR_PATH_NOT_FOUND ? FSTATUS_OBJECT_NAME_NOT_FOUND
                                                                                   : FSTATUS_UNSUCCESSFUL;
    } else {
        fileinfo_pack_network(&fi, kernel_host(info_va));
    }
    if (status != FSTATUS_SUCCESS)
        xbox_missing_note(oa.name.buffer, status, 0, 1, 0, 1);
    g_regs.eax = status;
}

void bridge_NtQueryDirectoryFile(void)
{
    const uint32_t handle = kernel_arg(0), iosb_va = kernel_arg(4), info_va = kernel_arg(5);
    const uint32_t length = kernel_arg(6), info_class = kernel_arg(7), mask_va = kernel_arg(8);
    // The restart flag is one byte wide, so the upper bytes of its argument slot are dropped:
    // 0x100 counts as no restart.
    const uint32_t restart = kernel_arg(9) & 0xFFu;
    if (!guest_buffers_ok(iosb_va, info_va, length, "NtQueryDirectoryFile"))
        return;
    char mask[FILEINFO_MASK_MAX + 1];
    size_t mask_len = 0;
    const char *mask_ptr = nullptr;
    if (mask_va) {
        // The mask descriptor is 8 bytes: a 16-bit length at 0 and the buffer address at 4. The
        // text itself is checked separately below.
        if (!bridge_buf_ok(mask_va, 8, "NtQueryDirectoryFile")) {
            answer(iosb_va, FSTATUS_ACCESS_VIOLATION, 0);
            return;
        }
        const uint32_t len = kernel_host(mask_va)[0] | (uint32_t)kernel_host(mask_va + 1)[0] << 8;
        const uint32_t buffer = kernel_rd32(mask_va + 4);
        // Refused before copying, since mask holds FILEINFO_MASK_MAX characters and a terminator.
        if (len > FILEINFO_MASK_MAX) {
            xbox_log(XBOX_LOG_WARN, "FILE", "NtQueryDirectoryFile: mask of %u bytes refused", len);
            answer(iosb_va, FSTATUS_INVALID_PARAMETER, 0);
            return;
        }
        // An empty mask or one without a buffer leaves mask_ptr null, which lists every name.
        if (len && buffer) {
            if (!bridge_buf_ok(buffer, len, "NtQueryDirectoryFile")) {
                answer(iosb_va, FSTATUS_ACCESS_VIOLATION, 0);
                return;
            }
            memcpy(mask, kernel_host(buffer), len);
            mask[len] = 0;
            // The mask ends at its first NUL even if the guest counted more.
            mask_len = strnlen(mask, len);
            mask_ptr = mask;
        }
    }
    xbox_io_status st = {0, 0};
    g_regs.eax = xbox_NtQueryDirectoryFile(bridge_resolve_handle(handle), iosb_va ? &st : nullptr,
                                           info_va ? kernel_host(info_va) : nullptr, length, info_class, mask_ptr,
                                           mask_len, restart != 0);
    iosb_store(iosb_va, &st);
}

void bridge_NtFsControlFile(void)
{
    const uint32_t iosb_va = kernel_arg(4), code = kernel_arg(5);
    fprintf(stderr, "  [FILE] NtFsControlFile(0x%X) - stub\n", code);
    // answer writes to the block unchecked, so its range must be proven first.
    if (iosb_va && !bridge_buf_ok(iosb_va, 8, "NtFsControlFile")) {
        g_regs.eax = FSTATUS_ACCESS_VIOLATION;
        return;
    }
    answer(iosb_va, FISTATUS_NOT_SUPPORTED, 0);
}

void bridge_NtDeviceIoControlFile(void)
{
    const uint32_t handle = kernel_arg(0), iosb_va = kernel_arg(4), code = kernel_arg(5);
    const uint32_t in_length = kernel_arg(7), out_va = kernel_arg(8), out_length = kernel_arg(9);
    if (iosb_va && !bridge_buf_ok(iosb_va, 8, "NtDeviceIoControlFile")) {
        g_regs.eax = FSTATUS_ACCESS_VIOLATION;
        return;
    }
    // Tested first because this handle has no host file. Any control code succeeds, with the
    // output buffer filled with zeros.
    if (kernel_file_is_dvd(handle)) {
        fprintf(stderr, "  [FILE] DVD device IOCTL 0x%X (in=%u out=%u) -> STATUS_SUCCESS\n", code, in_length,
                out_length);
        if (out_va) {
            if (!bridge_buf_ok(out_va, out_length, "NtDeviceIoControlFile")) {
                answer(iosb_va, FSTATUS_ACCESS_VIOLATION, 0);
                return;
            }
            memset(kernel_host(out_va), 0, out_length);
        }
        answer(iosb_va, FSTATUS_SUCCESS, out_length);
        return;
    }
    uint8_t record[FILEINFO_PARTITION_SIZE];
    // Both records are built over zeros, so fields not set below read as 0.
    memset(record, 0, sizeof record);
    uint32_t size;
    if (code == FILEINFO_IOCTL_DISK_GET_DRIVE_GEOMETRY) {
        size = FILEINFO_GEOMETRY_SIZE;
        // A made-up disk: 1216 cylinders of 255 tracks with 63 sectors of 512 bytes come to
        // 10001940480 bytes, about 10 GB.
        put64(record, 1216);
        put32(record + 8, 11);
        put32(record + 12, 255);
        put32(record + 16, 63);
        put32(record + 20, 512);
    } else if (code == FILEINFO_IOCTL_DISK_GET_PARTITION_INFO) {
        size = FILEINFO_PARTITION_SIZE;
        // The partition length is the size of the open file; a folder, or a handle without a
        // record, leaves it 0.
        int64_t partition_length = 0;
        if (kernel_file *f = kernel_file_from_handle(handle)) {
            plat_fs_info fi;
            if (!f->is_folder && plat_fs_stat(f->host, &fi))
                partition_length = (int64_t)fi.size;
            kernel_file_release(f);
        }
        put64(record + 8, partition_length);
        put32(record + 20, 1);
        record[24] = 6;
        record[25] = 1;
        record[26] = 1;
    } else {
        fprintf(stderr, "  [FILE] NtDeviceIoControlFile(0x%X) - unhandled\n", code);
        answer(iosb_va, FISTATUS_NOT_SUPPORTED, 0);
        return;
    }
    // size is known only once the code is recognised, so an unsupported code is reported ahead of
    // a short or absent buffer.
    if (!out_va || out_length < size) {
        answer(iosb_va, FISTATUS_BUFFER_TOO_SMALL, 0);
        return;
    }
    // Only the bytes about to be written are checked, even if the guest claims a longer buffer.
    if (!bridge_buf_ok(out_va, size, "NtDeviceIoControlFile")) {
        answer(iosb_va, FSTATUS_ACCESS_VIOLATION, 0);
        return;
    }
    memcpy(kernel_host(out_va), record, size);
    answer(iosb_va, FSTATUS_SUCCESS, size);
}
