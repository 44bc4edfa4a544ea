// File information: times, attributes and allocation sizes, the folder mask
// and the folder snapshot checked against Python's os.scandir and os.stat on
// the same folder, and the queries, sets, folder enumeration, rename,
// delete-on-close and device controls called through the import road.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kernel/kernel_fileinfo.h"
#include "platform/plat_fs.h"
#include "support/program_run.h"

namespace {

// Python's view of a folder: the names that match the mask, sorted as the
// file layer sorts (ASCII case fold, then bytes), in code page 1252, with the
// numbers a directory entry carries. "*.*" and "" match everything; the
// other masks are matched with fnmatch after ASCII lower-casing both sides.
const char *k_python_listing = R"PY(
import os, sys, fnmatch
folder, mask = sys.argv[1], sys.argv[2]
def fold(s):
    return ''.join(c.lower() if c < '\x80' else c for c in s)
def matches(name):
    if mask in ('', '*.*'):
        return True
    return fnmatch.fnmatchcase(fold(name), fold(mask).replace('[', '[[]'))
def filetime(ns):
    return ns // 100 + 116444736000000000
entries = sorted(os.scandir(folder), key=lambda e: (e.name.encode().lower(), e.name.encode()))
for e in entries:
    try:
        guest = e.name.encode('cp1252')
    except UnicodeEncodeError:
        continue
    if len(guest) > 259 or not matches(e.name):
        continue
    st = e.stat()
    folder_bit = 0x10 if e.is_dir() else 0
    ro = 0 if st.st_mode & 0o200 else 1
    attributes = (folder_bit | ro) or 0x20
    size = st.st_size
    allocation = (size + 4095) // 4096 * 4096
    print(guest.hex(), size, allocation, attributes, filetime(st.st_atime_ns), filetime(st.st_mtime_ns))
)PY";

std::string python_listing(const std::string &folder, const std::string &mask)
{
    std::string out, err;
    EXPECT_EQ(program_run_all({"/usr/bin/python3", "-c", k_python_listing, folder, mask}, {}, &out, &err), 0) << err;
    return out;
}

std::string hex(const char *text)
{
    std::string h;
    char b[3];
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        snprintf(b, sizeof b, "%02x", *p);
        h += b;
    }
    return h;
}

void write_file(const std::string &path, size_t size, mode_t mode = 0644)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    for (size_t i = 0; i < size; ++i)
        fputc('a' + (int)(i % 26), f);
    fclose(f);
    chmod(path.c_str(), mode);
}

// A folder of files whose names test the mask and the order: cases, dots,
// one-letter names, a read-only file, a sub-folder, a code-page name and a
// name the code page cannot spell.
std::string make_listing_folder(void)
{
    const std::string dir = temp_dir_make("fileinfo_list");
    write_file(dir + "/slot1.sav", 5000);
    write_file(dir + "/SLOT2.SAV", 12);
    write_file(dir + "/Slot10.sav", 4096);
    write_file(dir + "/a", 1);
    write_file(dir + "/B", 0);
    write_file(dir + "/noext", 7);
    write_file(dir + "/readonly.cfg", 3, 0444);
    write_file(dir + "/two.dots.sav", 9);
    write_file(dir + "/caf\xc3\xa9.sav", 5);
    write_file(dir + "/\xe6\x97\xa5.sav", 5);
    mkdir((dir + "/folder.sav").c_str(), 0755);
    mkdir((dir + "/z").c_str(), 0755);
    return dir;
}

// Masks with the number of names each matches in that folder.
const struct {
    const char *mask;
    size_t count;
} k_masks[] = {{"*.sav", 6}, {"*.*", 11}, {"?", 3},          {"*", 11},         {"", 11},
               {"SLOT?.sav", 2}, {"*o*", 7}, {"*.", 0}, {"s*1*.S?V", 2}, {"noext", 1}};

} // namespace

TEST(FileInfoPure, TimesAttributesAllocation)
{
    const int64_t epoch = 116444736000000000LL;
    const struct {
        int64_t unix_ns, filetime;
    } times[] = {
        {0, epoch},
        {99, epoch},
        {100, epoch + 1},
        {-1, epoch - 1},  // before 1970: floor, not toward zero
        {-100, epoch - 1},
        {-101, epoch - 2},
        {1600000000LL * 1000000000LL + 987654321, epoch + 16000000009876543LL},
    };
    for (const auto &t : times) {
        EXPECT_EQ(fileinfo_filetime(t.unix_ns), t.filetime) << t.unix_ns;
        EXPECT_EQ(fileinfo_unix_ns(t.filetime), t.unix_ns - ((t.unix_ns % 100 + 100) % 100)) << t.unix_ns;
    }
    EXPECT_EQ(fileinfo_unix_ns(INT64_MAX), INT64_MAX) << "no overflow";

    const struct {
        uint32_t is_folder, read_only, attributes;
    } attrs[] = {{0, 0, 0x20}, {0, 1, 0x01}, {1, 0, 0x10}, {1, 1, 0x11}};
    for (const auto &a : attrs) {
        plat_fs_info info = {};
        info.is_folder = a.is_folder;
        info.read_only = a.read_only;
        EXPECT_EQ(fileinfo_attributes(&info), a.attributes);
    }

    const uint64_t sizes[][2] = {{0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}, {5000, 8192}, {UINT64_MAX, UINT64_MAX - 4095}};
    for (const auto &s : sizes)
        EXPECT_EQ(fileinfo_allocation(s[0]), s[1]) << s[0];
}

TEST(FileInfoPure, MaskMatch)
{
    const struct {
        const char *mask, *name;
        int match;
    } cases[] = {
        {"*.*", "noext", 1},       {"*.*", "a.b", 1},        {"", "x", 1},
        {"*", "anything.at.all", 1}, {"*.sav", "SLOT1.SAV", 1}, {"*.sav", "slot1.sav.bak", 0},
        {"*.sav", ".sav", 1},      {"?", "a", 1},            {"?", "ab", 0},
        {"?", "", 0},              {"??", "ab", 1},          {"a*b*c", "aXXbYYc", 1},
        {"a*b*c", "aXXbYY", 0},    {"*a", "banana", 1},      {"*ab", "aab", 1},
        {"SLOT?.SAV", "slot9.sav", 1}, {"slot?.sav", "slot10.sav", 0}, {"[a]", "[A]", 1},
        {"[a]", "a", 0},           {"***", "", 1},           {"\xc9", "\xe9", 0},  // no folding beyond ASCII
    };
    for (const auto &c : cases)
        EXPECT_EQ(fileinfo_mask_match(c.mask, strlen(c.mask), c.name), c.match) << c.mask << " vs " << c.name;
    // The length bounds the mask: a longer buffer is not read past it.
    EXPECT_EQ(fileinfo_mask_match("*.savGARBAGE", 5, "x.sav"), 1);
}

TEST(FileInfoPure, SnapshotMatchesPython)
{
    const std::string dir = make_listing_folder();
    for (const auto &m : k_masks) {
        const char *mask = m.mask;
        SCOPED_TRACE(mask);
        fileinfo_snapshot snap;
        ASSERT_EQ(fileinfo_snapshot_take(dir.c_str(), mask, strlen(mask), &snap), 1);
        std::string ours;
        for (size_t i = 0; i < snap.count; ++i) {
            plat_fs_info info;
            ASSERT_EQ(plat_fs_stat_path((dir + "/" + snap.host_names[i]).c_str(), &info), 1);
            char line[512];
            snprintf(line, sizeof line, "%s %llu %llu %u %lld %lld\n", hex(snap.guest_names[i]).c_str(),
                     (unsigned long long)info.size, (unsigned long long)fileinfo_allocation(info.size),
                     fileinfo_attributes(&info), (long long)fileinfo_filetime(info.access_ns),
                     (long long)fileinfo_filetime(info.write_ns));
            ours += line;
        }
        EXPECT_EQ(snap.count, m.count);
        fileinfo_snapshot_free(&snap);
        EXPECT_EQ(ours, python_listing(dir, mask));
    }
    fileinfo_snapshot snap;
    EXPECT_EQ(fileinfo_snapshot_take((dir + "/missing").c_str(), nullptr, 0, &snap), 0);
    temp_dir_remove(dir);
}
