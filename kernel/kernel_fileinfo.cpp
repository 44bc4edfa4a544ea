#include "kernel/kernel_fileinfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "kernel/kernel_adapters.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_sync.h"
#include "platform/plat_text.h"

namespace {

constexpr int64_t k_epoch_difference_100ns = 11644473600LL * 10000000LL;  // 1601 to 1970

void put64(uint8_t *at, int64_t v) { memcpy(at, &v, sizeof v); }
void put32(uint8_t *at, uint32_t v) { memcpy(at, &v, sizeof v); }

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
    if (unix_ns % 100 < 0)
        --units;  // floor, so times before 1970 stay ordered
    return units + k_epoch_difference_100ns;
}

int64_t fileinfo_unix_ns(int64_t filetime)
{
    const int64_t units = filetime - k_epoch_difference_100ns;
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
    return attributes ? attributes : 0x20u;
}

uint64_t fileinfo_allocation(uint64_t size)
{
    const uint64_t unit = FILEINFO_ALLOCATION_UNIT;
    if (size > UINT64_MAX - (unit - 1))
        return UINT64_MAX & ~(unit - 1);
    return (size + unit - 1) & ~(unit - 1);
}

int fileinfo_mask_match(const char *mask, size_t mask_len, const char *name)
{
    if (mask_len == 0 || (mask_len == 3 && memcmp(mask, "*.*", 3) == 0))
        return 1;
    // Greedy with one back-up point: the last "*" seen and where it stood in the name.
    size_t m = 0, star = SIZE_MAX, n = 0, star_n = 0;
    const size_t name_len = strlen(name);
    while (n < name_len) {
        if (m < mask_len && mask[m] == '*') {
            star = m++;
            star_n = n;
        } else if (m < mask_len && (mask[m] == '?' || fold((uint8_t)mask[m]) == fold((uint8_t)name[n]))) {
            ++m;
            ++n;
        } else if (star != SIZE_MAX) {
            m = star + 1;
            n = ++star_n;
        } else {
            return 0;
        }
    }
    while (m < mask_len && mask[m] == '*')
        ++m;
    return m == mask_len;
}

void fileinfo_pack_basic(const plat_fs_info *info, uint8_t out[FILEINFO_BASIC_SIZE])
{
    memset(out, 0, FILEINFO_BASIC_SIZE);
    pack_times(info, out);
    put32(out + 32, fileinfo_attributes(info));
}

void fileinfo_pack_standard(const plat_fs_info *info, uint8_t out[FILEINFO_STANDARD_SIZE])
{
    memset(out, 0, FILEINFO_STANDARD_SIZE);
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

void fileinfo_pack_dir_entry(const plat_fs_info *info, uint32_t name_length, uint8_t out[FILEINFO_DIR_ENTRY_FIXED])
{
    memset(out, 0, FILEINFO_DIR_ENTRY_FIXED);
    pack_times(info, out + 8);
    put64(out + 40, (int64_t)info->size);
    put64(out + 48, (int64_t)fileinfo_allocation(info->size));
    put32(out + 56, fileinfo_attributes(info));
    put32(out + 60, name_length);
}

int fileinfo_snapshot_take(const char *folder, const char *mask, size_t mask_len, fileinfo_snapshot *out)
{
    memset(out, 0, sizeof *out);
    plat_fs_listing listing;
    if (!plat_fs_list(folder, &listing))
        return 0;
    if (listing.count) {
        out->host_names = (char **)calloc(listing.count, sizeof(char *));
        out->guest_names = (char **)calloc(listing.count, sizeof(char *));
    }
    char guest[FILEINFO_DIR_NAME_MAX + 1];
    for (size_t i = 0; i < listing.count && out->host_names && out->guest_names; ++i) {
        if (plat_utf8_to_cp1252(listing.names[i], guest, sizeof guest) <= 0)
            continue;
        if (!fileinfo_mask_match(mask, mask ? mask_len : 0, guest))
            continue;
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
    memset(snap, 0, sizeof *snap);
}

