// File information: times, attributes and allocation sizes, the folder mask
// and the folder snapshot checked against Python's os.scandir and os.stat on
// the same folder, and the queries, sets, folder enumeration, rename,
// delete-on-close and device controls called through the import road.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_fileinfo.h"
#include "kernel/kernel_path.h"
#include "platform/plat_fs.h"
#include "support/kernel_call.h"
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

// The script gets the folder and mask as arguments, so no quoting is needed. The function returns
// a value, so it can only use EXPECT_: if Python fails, its error text is logged and the caller
// still compares whatever was printed.
std::string python_listing(const std::string &folder, const std::string &mask)
{
    std::string out, err;
    EXPECT_EQ(program_run_all({"/usr/bin/python3", "-c", k_python_listing, folder, mask}, {}, &out, &err), 0) << err;
    return out;
}

// Two lower-case digits per byte, the same form as Python's bytes.hex(), so names with code-page
// bytes can be compared as plain ASCII. An e-acute in code page 1252 comes out as "e9".
std::string hex(const char *text)
{
    std::string h;
    char b[3];
    // The cast to unsigned matters: a signed 0xE9 would widen to ffffffe9, and the three-byte
    // buffer would keep only its first two digits, "ff".
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        snprintf(b, sizeof b, "%02x", *p);
        h += b;
    }
    return h;
}

// The content is the alphabet repeated, and size 0 leaves an empty file. An ASSERT_ failing here
// returns from this helper only; the calling test goes on.
void write_file(const std::string &path, size_t size, mode_t mode = 0644)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    for (size_t i = 0; i < size; ++i)
        fputc('a' + (int)(i % 26), f);
    fclose(f);
    // The mode is set last because the umask trims the mode fopen creates with, and because a 0444
    // file could not be opened for writing by an ordinary user.
    chmod(path.c_str(), mode);
}

// A folder of files whose names test the mask and the order: cases, dots,
// one-letter names, a read-only file, a sub-folder, a code-page name and a
// name the code page cannot spell.
std::string make_listing_folder(void)
{
    const std::string dir = temp_dir_make("fileinfo_list");
    // Sizes are picked around the 4096-byte unit: 5000 rounds up to 8192, 4096 stays 4096 and the
    // empty file "B" stays 0.
    write_file(dir + "/slot1.sav", 5000);
    write_file(dir + "/SLOT2.SAV", 12);
    write_file(dir + "/Slot10.sav", 4096);
    write_file(dir + "/a", 1);
    write_file(dir + "/B", 0);
    write_file(dir + "/noext", 7);
    // Without the owner's write bit the expected attribute is 0x01 alone; 0x20 appears only when
    // no other bit is set.
    write_file(dir + "/readonly.cfg", 3, 0444);
    write_file(dir + "/two.dots.sav", 9);
    // UTF-8 on the host. The two bytes c3 a9 become the single byte e9 on the guest side, while
    // the three-byte name on the next line has no code in page 1252 and must be missing from both
    // listings.
    write_file(dir + "/caf\xc3\xa9.sav", 5);
    write_file(dir + "/\xe6\x97\xa5.sav", 5);
    mkdir((dir + "/folder.sav").c_str(), 0755);
    mkdir((dir + "/z").c_str(), 0755);
    return dir;
}

// Masks with the number of names each matches in that folder.
const struct {
    const char *mask;
    // Twelve entries are made and one cannot be spelled, hence 11 for the masks that take
    // everything. "*.sav" finds slot1, SLOT2, Slot10, two.dots, the accented name and folder.sav,
    // so 6: folders count and case does not. "*." finds 0 because no name ends in a dot. Adding a
    // file to the folder means recounting these.
    size_t count;
} k_masks[] = {{"*.sav", 6}, {"*.*", 11}, {"?", 3},          {"*", 11},         {"", 11},
               {"SLOT?.sav", 2}, {"*o*", 7}, {"*.", 0}, {"s*1*.S?V", 2}, {"noext", 1}};

} // namespace

TEST(FileInfoPure, TimesAttributesAllocation)
{
    // File times count 100 ns steps from the start of 1601; this is the number of steps up to the
    // start of 1970.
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
        // A file time cannot hold less than 100 ns, so the way back gives the input rounded down
        // to a multiple of 100. For -1 the remainder term is (-1 + 100) % 100 = 99, and -1 - 99 =
        // -100. The extra + 100 is there because % keeps the sign of a negative number in C++.
        EXPECT_EQ(fileinfo_unix_ns(t.filetime), t.unix_ns - ((t.unix_ns % 100 + 100) % 100)) << t.unix_ns;
    }
    // Multiplying by 100 would leave the 64-bit range here, so the result has to stop at the
    // largest value instead of wrapping.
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

    // The last pair guards the rounding: adding 4095 to UINT64_MAX would wrap and give 0, so the
    // expected answer is the highest multiple of 4096 that fits.
    const uint64_t sizes[][2] = {{0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}, {5000, 8192}, {UINT64_MAX, UINT64_MAX - 4095}};
    for (const auto &s : sizes)
        EXPECT_EQ(fileinfo_allocation(s[0]), s[1]) << s[0];
}

TEST(FileInfoPure, MaskMatch)
{
    // Rows that catch a simple matcher: "*.*" takes a name without a dot, "*ab" against "aab" has
    // to give up its first try at 'a' and move on, "*a" must reach the last 'a' of "banana", and
    // brackets are ordinary characters, not a set.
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
            // The snapshot supplies names only, so the numbers come from a separate stat. The two
            // name arrays run in parallel: the host spelling opens the file and the guest spelling
            // is what gets printed.
            plat_fs_info info;
            ASSERT_EQ(plat_fs_stat_path((dir + "/" + snap.host_names[i]).c_str(), &info), 1);
            char line[512];
            // Field order and spacing must equal those of the script's print call, since the two
            // listings are compared as whole strings.
            snprintf(line, sizeof line, "%s %llu %llu %u %lld %lld\n", hex(snap.guest_names[i]).c_str(),
                     (unsigned long long)info.size, (unsigned long long)fileinfo_allocation(info.size),
                     fileinfo_attributes(&info), (long long)fileinfo_filetime(info.access_ns),
                     (long long)fileinfo_filetime(info.write_ns));
            ours += line;
        }
        // Checked apart from the listing, so that a name dropped by both sides in the same way
        // would still be noticed.
        EXPECT_EQ(snap.count, m.count);
        fileinfo_snapshot_free(&snap);
        // Neither side reads any file's content, so looking at the folder twice does not shift the
        // access times being compared.
        EXPECT_EQ(ours, python_listing(dir, mask));
    }
    fileinfo_snapshot snap;
    // A folder that does not exist gives 0, unlike an existing one where nothing matches ("*."
    // above), which succeeds with a count of 0. No mask is passed as a null pointer with length 0.
    EXPECT_EQ(fileinfo_snapshot_take((dir + "/missing").c_str(), nullptr, 0, &snap), 0);
    temp_dir_remove(dir);
}

// ==== Through the import road =====================================================================

namespace {

// ORD_ values are the kernel export ordinals that kernel_call takes. The fixed 32-bit unsigned
// type holds 0x80000000 and lets these names stand beside guest addresses in one argument list.
enum : uint32_t {
    ORD_NtClose = 187,
    ORD_NtCreateFile = 190,
    ORD_NtDeviceIoControlFile = 196,
    ORD_NtFsControlFile = 200,
    ORD_NtQueryDirectoryFile = 207,
    ORD_NtQueryFullAttributesFile = 210,
    ORD_NtQueryInformationFile = 211,
    ORD_NtQueryVolumeInformationFile = 218,
    ORD_NtSetInformationFile = 226,
    GENERIC_READ = 0x80000000u,
    GENERIC_WRITE = 0x40000000u,
    ACCESS_DELETE = 0x10000u,
    ACCESS_SYNCHRONIZE = 0x100000u,
    OPT_DIRECTORY = 0x1,
    OPT_SYNCHRONOUS = 0x20,
    DISP_OPEN = 1,
    DISP_CREATE = 2,
    PATTERN = 0xA5,
    SCRATCH = 4096,
};

// Host paths, set once for the whole suite; each test adds a folder of its own below s_game.
std::string s_root, s_game, s_save;

// The kernel booted on the stand-in with a game folder ("D:\") and a save
// folder; guest scratch memory for records, status blocks and names.
class FileInfoRoad : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The kernel has to be up and its exports bound
    // before any kernel_call.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kernel_call_boot());
        ASSERT_NE(kernel_call_bind_all(), 0u);
        s_root = kernel_call_dir();
        s_game = s_root + "/game";
        s_save = s_root + "/save";
        // The game folder must exist before SetUp, whose mkdir creates a single level only.
        plat_fs_mkdirs(s_game.c_str());
        // Cleared before the paths are set up, so that a value left in the caller's environment
        // plays no part in the run.
        unsetenv("RECOMP_SAVE_DIR");
        xbox_path_init(s_game.c_str(), s_save.c_str());
    }
    // Each test gets fresh scratch memory and an empty folder named after itself. dir and
    // guest_dir are the host and guest spelling of that one folder: a test makes files through the
    // first and opens them through the second.
    void SetUp() override
    {
        kernel_call_reset_stack();
        scratch = xbox_HeapAlloc(SCRATCH, 16);
        ASSERT_NE(scratch, 0u);
        names = scratch + 2048;
        fill();
        dir = s_game + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        guest_dir = std::string("D:\\") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Fails if the folder is already there, so a test cannot start with leftovers of an
        // earlier run.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    // Google Test calls this even when SetUp or the body failed, hence the check on scratch. Only
    // handles still in the list are closed; close() takes its own out first.
    void TearDown() override
    {
        for (uint32_t h : handles)
            kernel_call(ORD_NtClose, {h});
        if (scratch)
            xbox_HeapFree(scratch);
    }

    // The record area (0..1023), the status block (1024), the handle slot (1040),
    // names from 2048 on.
    uint32_t rec(uint32_t off = 0) const { return scratch + off; }
    // The status is the word at +0 and the byte count the word at +4.
    uint32_t iosb() const { return scratch + 1024; }
    uint32_t handle_slot() const { return scratch + 1040; }
    // Covers the record area, the status block and the handle slot but stops before the names, so
    // a string already built survives. Any byte a call should leave alone can then be recognised
    // by the pattern.
    void fill(void) { memset(g_xbox_mem_offset + scratch, PATTERN, 2048); }
    // A copy, not a view, so that bytes taken before a call can be compared with those after it.
    // Adding g_xbox_mem_offset turns a guest address into a host pointer.
    std::vector<uint8_t> bytes(uint32_t va, uint32_t n) const
    {
        return std::vector<uint8_t>(g_xbox_mem_offset + va, g_xbox_mem_offset + va + n);
    }
    uint64_t rd64(uint32_t va) const
    {
        // memcpy because guest addresses need not be aligned for the host type.
        uint64_t v;
        memcpy(&v, g_xbox_mem_offset + va, 8);
        return v;
    }
    uint32_t rd32(uint32_t va) const
    {
        uint32_t v;
        memcpy(&v, g_xbox_mem_offset + va, 4);
        return v;
    }
    void wr64(uint32_t va, uint64_t v) { memcpy(g_xbox_mem_offset + va, &v, 8); }

    // A guest counted string and OBJECT_ATTRIBUTES naming it, in the name area.
    uint32_t guest_string(const std::string &text)
    {
        // Layout: length at +0, maximum at +2, buffer address at +4, then the text itself at +8.
        // "*.sav" stores 5 and 6, the maximum counting the closing zero, and moves names on by 8 +
        // 5 + 8 = 21 bytes.
        const uint32_t va = names;
        names += 8 + (uint32_t)text.size() + 8;
        EXPECT_LT(names, scratch + SCRATCH);
        const uint16_t len = (uint16_t)text.size(), max = (uint16_t)(text.size() + 1);
        memcpy(g_xbox_mem_offset + va, &len, 2);
        memcpy(g_xbox_mem_offset + va + 2, &max, 2);
        // The stored address must be a guest one, as the kernel code translates it itself.
        const uint32_t buffer = va + 8;
        memcpy(g_xbox_mem_offset + va + 4, &buffer, 4);
        memcpy(g_xbox_mem_offset + buffer, text.c_str(), text.size() + 1);
        return va;
    }
    uint32_t guest_oa(const std::string &path)
    {
        // The string goes first because building it moves names; taking va earlier would put both
        // at the same address.
        const uint32_t name = guest_string(path);
        const uint32_t va = names;
        names += 16;
        // Root handle 0, so the name has to be a full path, then the guest address of the string,
        // then the attribute flags.
        const uint32_t words[3] = {0, name, 0x40};
        memcpy(g_xbox_mem_offset + va, words, sizeof words);
        return va;
    }
    // Opens a guest path; 0 when the open fails.
    uint32_t open(const std::string &path, uint32_t access = GENERIC_READ | ACCESS_SYNCHRONIZE,
                  uint32_t disposition = DISP_OPEN, uint32_t options = OPT_SYNCHRONOUS)
    {
        // Starts the name area afresh, overwriting strings of earlier calls. Without it, a test
        // that opens 65 folders would run out of the 2048 bytes.
        names = scratch + 2048;
        const uint32_t st = kernel_call(ORD_NtCreateFile, {handle_slot(), access, guest_oa(path), iosb(), 0, 0x80, 7,
                                                           disposition, options});
        // The slot is read only after success. A failed open returns 0, which the tests check for,
        // and adds nothing to the list TearDown works through.
        if (st != 0)
            return 0;
        const uint32_t h = rd32(handle_slot());
        handles.push_back(h);
        return h;
    }
    uint32_t open_folder(const std::string &path)
    {
        return open(path, GENERIC_READ | ACCESS_SYNCHRONIZE, DISP_OPEN, OPT_DIRECTORY | OPT_SYNCHRONOUS);
    }
    void close(uint32_t h)
    {
        EXPECT_EQ(kernel_call(ORD_NtClose, {h}), 0u);
        // Forgetting the handle keeps TearDown from closing it a second time. The loop must end
        // after the erase, which shifts the later entries.
        for (size_t i = 0; i < handles.size(); ++i)
            if (handles[i] == h) {
                handles.erase(handles.begin() + (long)i);
                break;
            }
    }
    uint32_t query(uint32_t h, uint32_t info_class, uint32_t length, uint32_t record)
    {
        // The kernel call wants record, length, class; this helper takes class, length, record.
        // set() below swaps them in the same way.
        return kernel_call(ORD_NtQueryInformationFile, {h, iosb(), record, length, info_class});
    }
    uint32_t set(uint32_t h, uint32_t info_class, uint32_t length, uint32_t record)
    {
        return kernel_call(ORD_NtSetInformationFile, {h, iosb(), record, length, info_class});
    }
    // One directory entry; mask "" passes no mask at all.
    uint32_t dir_next(uint32_t h, uint32_t length, const char *mask, uint32_t restart)
    {
        names = scratch + 2048;
        const uint32_t mask_va = mask && *mask ? guest_string(mask) : 0;
        // The three zeros after the handle leave out the event and the completion routine with its
        // context. The 1 before the mask is the information class. A length of 1024 reaches
        // exactly to the status block.
        return kernel_call(ORD_NtQueryDirectoryFile, {h, 0, 0, 0, iosb(), rec(), length, 1, mask_va, restart});
    }
    // The whole listing of a folder handle with a mask, as the Python lines.
    std::string road_listing(uint32_t h, const char *mask)
    {
        std::string out;
        // Only the first call restarts the search; the later ones carry on from it.
        uint32_t st = dir_next(h, 1024, mask, 1);
        // The limit of 100 ends the loop if the search never reports its end; the status check
        // after it then fails instead of the test hanging.
        for (int n = 0; st == 0 && n < 100; ++n) {
            const uint32_t name_length = rd32(rec(60));
            // Fixed part plus name: "slot1.sav" gives 64 + 9 = 73.
            EXPECT_EQ(rd32(iosb() + 4), 64 + name_length);
            // Built from pointer and length, since bytes of a longer earlier name may follow this
            // one in the record area.
            const std::string name((const char *)g_xbox_mem_offset + rec(64), name_length);
            EXPECT_EQ(rd64(rec(32)), rd64(rec(24))) << "change time = write time";
            char line[512];
            snprintf(line, sizeof line, "%s %llu %llu %u %lld %lld\n", hex(name.c_str()).c_str(),
                     (unsigned long long)rd64(rec(40)), (unsigned long long)rd64(rec(48)), rd32(rec(56)),
                     (long long)rd64(rec(16)), (long long)rd64(rec(24)));
            out += line;
            st = dir_next(h, 1024, mask, 0);
        }
        EXPECT_EQ(st, FISTATUS_NO_MORE_FILES);
        EXPECT_EQ(rd32(iosb()), FISTATUS_NO_MORE_FILES);
        return out;
    }

    uint32_t scratch = 0, names = 0;
    std::string dir, guest_dir;
    std::vector<uint32_t> handles;
};

// The host folder made by make_listing_folder, moved below the game folder.
std::string listing_below(const std::string &dir)
{
    // The guest reaches only what lies below the game folder, so the finished folder is moved
    // there. rename works within one file system only, so both places must share one.
    const std::string made = make_listing_folder();
    const std::string target = dir + "/list";
    EXPECT_EQ(rename(made.c_str(), target.c_str()), 0);
    return target;
}

} // namespace

TEST_F(FileInfoRoad, ListingsMatchPython)
{
    const std::string host = listing_below(dir);
    const uint32_t h = open_folder(guest_dir + "\\list");
    ASSERT_NE(h, 0u);
    // One handle serves all the masks, which also shows that a restart replaces the earlier search
    // along with its mask.
    for (const char *mask : {"*.sav", "*.*", "?", "*", "s*1*.S?V"}) {
        SCOPED_TRACE(mask);
        const std::string ours = road_listing(h, mask);
        EXPECT_FALSE(ours.empty());
        EXPECT_EQ(ours, python_listing(host, mask));
    }
    // Without a mask: everything.
    EXPECT_EQ(road_listing(h, ""), python_listing(host, "*"));
    // After the end a query without restart starts again from the first entry.
    EXPECT_EQ(dir_next(h, 1024, "*.sav", 1), 0u);
    // Keeps the first name, then runs the search dry with calls that pass neither mask nor
    // restart.
    std::string first((const char *)g_xbox_mem_offset + rec(64), rd32(rec(60)));
    while (dir_next(h, 1024, nullptr, 0) == 0) {
    }
    EXPECT_EQ(dir_next(h, 1024, "*.sav", 0), 0u);
    EXPECT_EQ(std::string((const char *)g_xbox_mem_offset + rec(64), rd32(rec(60))), first);
    // A mask that matches nothing ends at once and frees its search.
    const uint32_t live = xbox_dir_contexts_live();
    EXPECT_EQ(dir_next(h, 1024, "nothing*", 1), FISTATUS_NO_MORE_FILES);
    EXPECT_EQ(xbox_dir_contexts_live(), live - 1);
}

TEST_F(FileInfoRoad, DirectorySearchesAndTheirLimits)
{
    listing_below(dir);
    const uint32_t h = open_folder(guest_dir + "\\list");
    ASSERT_NE(h, 0u);
    const uint32_t before = xbox_dir_contexts_live();
    // A short buffer: 0xC0000004, nothing written, and the entry is not lost.
    ASSERT_EQ(dir_next(h, 1024, "SLOT?.sav", 1), 0u);
    const std::string first((const char *)g_xbox_mem_offset + rec(64), rd32(rec(60)));
    EXPECT_EQ(xbox_dir_contexts_live(), before + 1);
    // A second restart brings back the first entry, so the pending one is now SLOT2.SAV. Both
    // names have 9 characters, which is why first.size() can stand for the size of the pending
    // one: 72 is one byte short and 73 fits.
    ASSERT_EQ(dir_next(h, 1024, "SLOT?.sav", 1), 0u);
    for (uint32_t length : {0u, 1u, 63u, 64u + (uint32_t)first.size() - 1}) {
        SCOPED_TRACE(length);
        fill();
        // Compares the 1024 bytes of the record area only; the status block right behind them is
        // expected to change.
        const std::vector<uint8_t> snap = bytes(scratch, 1024);
        EXPECT_EQ(dir_next(h, length, nullptr, 0), FISTATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(bytes(scratch, 1024), snap) << "guest memory unchanged";
        EXPECT_EQ(rd32(iosb()), FISTATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(rd32(iosb() + 4), 0u);
    }
    ASSERT_EQ(dir_next(h, 64 + (uint32_t)first.size(), nullptr, 0), 0u) << "an exact fit";
    // Getting the second name, after four refused calls, shows that none of them moved the search
    // forward.
    EXPECT_NE(std::string((const char *)g_xbox_mem_offset + rec(64), rd32(rec(60))), first) << "the second entry";

    // Other refusals.
    EXPECT_EQ(kernel_call(ORD_NtQueryDirectoryFile, {h, 0, 0, 0, iosb(), rec(), 1024, 2, 0, 1}), 0xC0000003u);
    EXPECT_EQ(kernel_call(ORD_NtQueryDirectoryFile, {h, 0, 0, 0, 0, rec(), 1024, 1, 0, 1}), 0xC000000Du);
    EXPECT_EQ(kernel_call(ORD_NtQueryDirectoryFile, {h, 0, 0, 0, iosb(), 0x10, 1024, 1, 0, 1}), 0xC0000005u);
    EXPECT_EQ(rd32(iosb()), 0xC0000005u);
    EXPECT_EQ(kernel_call(ORD_NtQueryDirectoryFile, {0x12345, 0, 0, 0, iosb(), rec(), 1024, 1, 0, 1}), 0xC0000008u);
    // One character over the limit; the characters themselves would make a valid mask.
    std::string long_mask(FILEINFO_MASK_MAX + 1, '*');
    EXPECT_EQ(dir_next(h, 1024, long_mask.c_str(), 1), 0xC000000Du) << "the mask length is bounded";

    // Closing the handle drops its search.
    close(h);
    EXPECT_EQ(xbox_dir_contexts_live(), before);

    // 64 searches at once; the 65th is refused until one ends.
    std::vector<uint32_t> folders;
    // One more handle than there are searches. Opening takes no search; the first query on a
    // handle does.
    for (int i = 0; i < (int)FILEINFO_DIR_CONTEXTS + 1; ++i) {
        const uint32_t f = open_folder(guest_dir + "\\list");
        ASSERT_NE(f, 0u);
        folders.push_back(f);
    }
    // Worked out from the live count rather than assumed. It is at most FILEINFO_DIR_CONTEXTS, so
    // folders[free_now] is always a valid index.
    const uint32_t free_now = FILEINFO_DIR_CONTEXTS - xbox_dir_contexts_live();
    for (uint32_t i = 0; i < free_now; ++i)
        ASSERT_EQ(dir_next(folders[i], 1024, nullptr, 1), 0u);
    EXPECT_EQ(dir_next(folders[free_now], 1024, nullptr, 1), FISTATUS_INSUFFICIENT_RESOURCES);
    close(folders[0]);
    EXPECT_EQ(dir_next(folders[free_now], 1024, nullptr, 1), 0u);
}

namespace {

// Python's numbers of one path: size, allocation, attributes, access, write
// and creation times (birth time where the file system keeps one, else the
// write time, read with stat(1)).
std::vector<long long> python_stat(const std::string &path)
{
    // Seven numbers in a fixed order; the callers index them, so new ones belong at the end. The
    // creation slot holds the write time when stat reports no birth time and -1 otherwise, which
    // tells the caller to leave that check out. The last number is the link count.
    const char *script = R"PY(
import os, sys, subprocess
st = os.stat(sys.argv[1])
ft = lambda ns: ns // 100 + 116444736000000000
birth = subprocess.run(['/usr/bin/stat', '-c', '%W', sys.argv[1]], capture_output=True, text=True).stdout.strip()
creation = ft(st.st_mtime_ns) if birth in ('0', '-', '') else None
attributes = ((0x10 if os.path.isdir(sys.argv[1]) else 0) | (0 if st.st_mode & 0o200 else 1)) or 0x20
print(st.st_size, (st.st_size + 4095) // 4096 * 4096, attributes, ft(st.st_atime_ns), ft(st.st_mtime_ns),
      creation if creation is not None else -1, st.st_nlink)
)PY";
    std::string out, err;
    EXPECT_EQ(program_run_all({"/usr/bin/python3", "-c", script, path}, {}, &out, &err), 0) << err;
    std::vector<long long> v;
    for (const char *p = out.c_str(); *p;) {
        char *end;
        const long long n = strtoll(p, &end, 10);
        // strtoll leaves end at p when no digits remain, as at the final newline; without this the
        // loop would never finish.
        if (end == p)
            break;
        v.push_back(n);
        p = end;
    }
    return v;
}

} // namespace

TEST_F(FileInfoRoad, QueriesMatchPython)
{
    write_file(dir + "/five.bin", 5000);
    const std::string host = dir + "/five.bin";
    const uint32_t h = open(guest_dir + "\\five.bin");
    ASSERT_NE(h, 0u);
    // Read once, before the queries. Nothing below reads the file's content or sets its times, so
    // the numbers stay good for the whole test.
    const std::vector<long long> py = python_stat(host);
    ASSERT_EQ(py.size(), 7u);

    // Class 5 record, 24 bytes: allocation at 0, size at 8, link count at 16, then one byte for a
    // pending delete at 20 and one for a folder at 21.
    ASSERT_EQ(query(h, 5, 24, rec()), 0u);
    EXPECT_EQ(rd64(rec(0)), 8192u) << "5,000 bytes take 8,192";
    EXPECT_EQ(rd64(rec(8)), 5000u);
    EXPECT_EQ(rd32(rec(16)), (uint32_t)py[6]);
    EXPECT_EQ(g_xbox_mem_offset[rec(20)], 0);
    EXPECT_EQ(g_xbox_mem_offset[rec(21)], 0);
    EXPECT_EQ(rd32(iosb() + 4), 24u);

    // Class 34 record, 56 bytes: creation, access, write and change time, then allocation at 32,
    // size at 40 and attributes at 48. The change time is expected to equal the write time.
    ASSERT_EQ(query(h, 34, 56, rec()), 0u);
    if (py[5] >= 0) {
        EXPECT_EQ((long long)rd64(rec(0)), py[5]) << "creation";
    }
    EXPECT_EQ((long long)rd64(rec(8)), py[3]);
    EXPECT_EQ((long long)rd64(rec(16)), py[4]);
    EXPECT_EQ((long long)rd64(rec(24)), py[4]);
    EXPECT_EQ((long long)rd64(rec(32)), py[1]);
    EXPECT_EQ((long long)rd64(rec(40)), py[0]);
    EXPECT_EQ(rd32(rec(48)), (uint32_t)py[2]);
    EXPECT_EQ(rd32(iosb() + 4), 56u);

    ASSERT_EQ(query(h, 4, 40, rec()), 0u);
    EXPECT_EQ((long long)rd64(rec(16)), py[4]);
    EXPECT_EQ(rd32(rec(32)), 0x20u);

    // Input records sit at rec(512), clear of the output at rec(0), so reading 1234 back cannot
    // simply find the bytes just written.
    wr64(rec(512), 1234);
    ASSERT_EQ(set(h, 14, 8, rec(512)), 0u);
    ASSERT_EQ(query(h, 14, 8, rec()), 0u);
    EXPECT_EQ(rd64(rec()), 1234u);

    EXPECT_EQ(query(h, 9, 64, rec()), 0xC0000002u) << "an unhandled class";

    // A folder.
    const uint32_t d = open_folder(guest_dir);
    ASSERT_NE(d, 0u);
    ASSERT_EQ(query(d, 5, 24, rec()), 0u);
    EXPECT_EQ(g_xbox_mem_offset[rec(21)], 1);
    ASSERT_EQ(query(d, 4, 40, rec()), 0u);
    EXPECT_EQ(rd32(rec(32)), 0x10u);

    // Full attributes by name: the same record without a handle.
    names = scratch + 2048;
    // The upper-case name finds five.bin, so the lookup ignores case. The result goes to rec(256),
    // away from the earlier records.
    ASSERT_EQ(kernel_call(ORD_NtQueryFullAttributesFile, {guest_oa(guest_dir + "\\FIVE.BIN"), rec(256)}), 0u);
    EXPECT_EQ((long long)rd64(rec(256 + 40)), 5000);
    EXPECT_EQ((long long)rd64(rec(256 + 32)), 8192);
    EXPECT_EQ((long long)rd64(rec(256 + 16)), py[4]);
    names = scratch + 2048;
    EXPECT_EQ(kernel_call(ORD_NtQueryFullAttributesFile, {guest_oa(guest_dir + "\\missing.bin"), rec(256)}),
              0xC0000034u);
    names = scratch + 2048;
    // A null record is a bad parameter, while the non-null but unusable address 0x20 below is an
    // access violation.
    EXPECT_EQ(kernel_call(ORD_NtQueryFullAttributesFile, {guest_oa(guest_dir + "\\five.bin"), 0}), 0xC000000Du);
    names = scratch + 2048;
    EXPECT_EQ(kernel_call(ORD_NtQueryFullAttributesFile, {guest_oa(guest_dir + "\\five.bin"), 0x20}), 0xC0000005u)
        << "the 56 bytes go through the guest buffer check";
    // No object attributes at all, so there is no name to look up and the status is a path error.
    EXPECT_EQ(kernel_call(ORD_NtQueryFullAttributesFile, {0, rec()}), 0xC000003Au);

    // The volume: numbers from the file system (os.statvfs), in units of 16 KiB.
    ASSERT_EQ(kernel_call(ORD_NtQueryVolumeInformationFile, {h, iosb(), rec(), 24, 3}), 0u);
    std::string out, err;
    ASSERT_EQ(program_run_all({"/usr/bin/python3", "-c",
                               "import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_blocks*s.f_frsize//16384)", host},
                              {}, &out, &err),
              0);
    EXPECT_EQ(rd64(rec()), std::stoull(out));
    // Free space can change at any moment, so it is only held against the total.
    EXPECT_LE(rd64(rec(8)), rd64(rec()));
    EXPECT_EQ(rd32(rec(16)), 32u);
    EXPECT_EQ(rd32(rec(20)), 512u);
    EXPECT_EQ(kernel_call(ORD_NtQueryVolumeInformationFile, {h, iosb(), rec(), 24, 1}), 0xC0000002u);
}

// Every short buffer answers 0xC0000004 and leaves guest memory as it was.
TEST_F(FileInfoRoad, ShortBuffersChangeNothing)
{
    write_file(dir + "/short.bin", 100);
    // Opened for writing too, so that the sets are refused for their length and not for lack of
    // access.
    const uint32_t h = open(guest_dir + "\\short.bin", GENERIC_READ | GENERIC_WRITE | ACCESS_SYNCHRONIZE);
    ASSERT_NE(h, 0u);
    // Nearly every length is one below what its class needs; 4 is half of the 8-byte size and 0 is
    // no buffer at all. Query, volume and set calls take their five arguments in the same order,
    // which lets one loop drive them all.
    const struct {
        const char *what;
        uint32_t ordinal, info_class, length;
    } cases[] = {
        {"basic", ORD_NtQueryInformationFile, 4, 39},
        {"standard", ORD_NtQueryInformationFile, 5, 23},
        {"position", ORD_NtQueryInformationFile, 14, 7},
        {"network", ORD_NtQueryInformationFile, 34, 55},
        {"network, none", ORD_NtQueryInformationFile, 34, 0},
        {"volume size", ORD_NtQueryVolumeInformationFile, 3, 23},
        {"set basic", ORD_NtSetInformationFile, 4, 39},
        {"set disposition", ORD_NtSetInformationFile, 13, 0},
        {"set position", ORD_NtSetInformationFile, 14, 7},
        {"set allocation", ORD_NtSetInformationFile, 19, 7},
        {"set end of file", ORD_NtSetInformationFile, 20, 4},
        {"rename", ORD_NtSetInformationFile, 10, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The pattern also serves as the input of the sets: one carried out in spite of its length
        // would act on 0xA5 bytes, and the size check after the loop would notice a changed
        // length.
        fill();
        const std::vector<uint8_t> snap = bytes(scratch, 1024);
        EXPECT_EQ(kernel_call(c.ordinal, {h, iosb(), rec(), c.length, c.info_class}), FISTATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(bytes(scratch, 1024), snap);
        EXPECT_EQ(rd32(iosb()), FISTATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(rd32(iosb() + 4), 0u);
    }
    struct stat st;
    ASSERT_EQ(stat((dir + "/short.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100) << "no set reached the file";
    // A record the guest may not write: 0xC0000005 in the status block.
    EXPECT_EQ(kernel_call(ORD_NtQueryInformationFile, {h, iosb(), 0x20, 56, 34}), 0xC0000005u);
    EXPECT_EQ(rd32(iosb()), 0xC0000005u);
}

TEST_F(FileInfoRoad, SetsReachTheFile)
{
    write_file(dir + "/set.bin", 5000);
    const std::string host = dir + "/set.bin";
    const uint32_t h = open(guest_dir + "\\set.bin", GENERIC_READ | GENERIC_WRITE | ACCESS_SYNCHRONIZE);
    ASSERT_NE(h, 0u);
    struct stat st;

    // End of file and allocation, one after the other: the size and the position afterwards.
    const struct {
        const char *what;
        uint32_t info_class;
        uint64_t value, size, position;
    } steps[] = {
        {"position", 14, 4000, 5000, 4000},
        {"end of file below the position: the position follows", 20, 100, 100, 100},
        {"end of file beyond it: the position stays", 20, 10000, 10000, 100},
        {"allocation above the end keeps the length", 19, 65536, 10000, 100},
        {"allocation below the end cuts", 19, 3000, 3000, 100},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        // All three classes take a single 64-bit value, so one 8-byte record does for each.
        wr64(rec(512), step.value);
        ASSERT_EQ(set(h, step.info_class, 8, rec(512)), 0u);
        ASSERT_EQ(stat(host.c_str(), &st), 0);
        EXPECT_EQ((uint64_t)st.st_size, step.size);
        ASSERT_EQ(query(h, 14, 8, rec()), 0u);
        EXPECT_EQ(rd64(rec()), step.position);
    }

    // Times: access and write set, 0 keeps one; stat(1) reads them back.
    memset(g_xbox_mem_offset + rec(512), 0, 40);
    wr64(rec(512 + 8), (uint64_t)fileinfo_filetime(1500000000LL * 1000000000LL));
    wr64(rec(512 + 16), (uint64_t)fileinfo_filetime(1600000000LL * 1000000000LL));
    ASSERT_EQ(set(h, 4, 40, rec(512)), 0u);
    std::string out, err;
    ASSERT_EQ(program_run_all({"/usr/bin/stat", "-c", "%X %Y", host}, {}, &out, &err), 0);
    EXPECT_EQ(out, "1500000000 1600000000\n");
    // The access time must still read 1500000000 afterwards, while the write time moves on to
    // 1700000000.
    wr64(rec(512 + 8), 0);
    wr64(rec(512 + 16), (uint64_t)fileinfo_filetime(1700000000LL * 1000000000LL));
    ASSERT_EQ(set(h, 4, 40, rec(512)), 0u);
    ASSERT_EQ(program_run_all({"/usr/bin/stat", "-c", "%X %Y", host}, {}, &out, &err), 0);
    EXPECT_EQ(out, "1500000000 1700000000\n");

    // A negative position fails; an unhandled class.
    wr64(rec(512), (uint64_t)-5);
    EXPECT_EQ(set(h, 14, 8, rec(512)), 0xC0000001u);
    EXPECT_EQ(set(h, 11, 8, rec(512)), 0xC0000002u);
}

TEST_F(FileInfoRoad, DeleteOnClose)
{
    const struct {
        uint8_t flags[2];  // set, then set again (0xFF: not set again)
        // The last flag set before the close decides: {1, 0} asks for the delete and takes it
        // back, so that file stays.
        bool gone;
    } cases[] = {{{1, 0xFF}, true}, {{1, 0}, false}, {{0, 0xFF}, false}};
    int n = 0;
    for (const auto &c : cases) {
        const std::string name = "doomed" + std::to_string(n++) + ".tmp";
        SCOPED_TRACE(name);
        write_file(dir + "/" + name, 10);
        // Delete access is requested because the handle is going to mark its file for deletion.
        const uint32_t h = open(guest_dir + "\\" + name, GENERIC_READ | ACCESS_DELETE | ACCESS_SYNCHRONIZE);
        ASSERT_NE(h, 0u);
        for (uint8_t flag : c.flags) {
            if (flag == 0xFF)
                break;
            g_xbox_mem_offset[rec(512)] = flag;
            ASSERT_EQ(set(h, 13, 1, rec(512)), 0u);
        }
        struct stat st;
        EXPECT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << "still there while open";
        // Closed here and not left to TearDown, since the close is the step that removes the file.
        close(h);
        EXPECT_EQ(stat((dir + "/" + name).c_str(), &st) != 0, c.gone);
    }
}

TEST_F(FileInfoRoad, Rename)
{
    write_file(dir + "/old.sav", 11);
    write_file(dir + "/taken.sav", 22);
    mkdir((dir + "/sub").c_str(), 0755);
    const uint32_t h = open(guest_dir + "\\old.sav", GENERIC_READ | ACCESS_DELETE | ACCESS_SYNCHRONIZE);
    ASSERT_NE(h, 0u);
    // Builds the 16-byte rename record: the replace flag at 0, a zero root handle at 4 and the
    // counted string's 8-byte header at 8. Only the header is copied; its buffer address still
    // points into the name area, so that text must stay in place until the call returns.
    auto rename_to = [&](const std::string &name, uint8_t replace) {
        names = scratch + 2048;
        const uint32_t record = rec(512);
        memset(g_xbox_mem_offset + record, 0, 16);
        g_xbox_mem_offset[record] = replace;
        const uint32_t s = guest_string(name);
        memcpy(g_xbox_mem_offset + record + 8, g_xbox_mem_offset + s, 8);
        return set(h, 10, 16, record);
    };
    // The size tells the files apart: 11 is the one being renamed, 22 the one in its way, and -1
    // means no such file.
    auto size_of = [&](const std::string &rel) {
        struct stat st;
        return stat((dir + "/" + rel).c_str(), &st) == 0 ? (long)st.st_size : -1L;
    };
    // All rows act on the same open handle, in order, so each begins at the name the last success
    // left. A refused row must leave the file there. After "TAKEN.SAV" replaces taken.sav, the
    // file is found under the existing lower-case spelling.
    const struct {
        const char *name;
        uint8_t replace;
        uint32_t status;
        const char *now;  // where the file of 11 bytes is afterwards
    } cases[] = {
        {"taken.sav", 0, 0xC0000035u, "old.sav"},  // without replace an existing name stays
        {"new.sav", 0, 0, "new.sav"},              // a bare name stays in the folder
        {"TAKEN.SAV", 1, 0, "taken.sav"},          // replacing, whatever the case
        {"../escape.sav", 0, 0xC0000033u, "taken.sav"},
        {"a/b", 0, 0xC0000033u, "taken.sav"},
        {"..", 0, 0xC0000033u, "taken.sav"},
        {"", 0, 0xC0000033u, "taken.sav"},
        {"D:\\nowhere\\x.sav", 0, 0xC0000034u, "taken.sav"},
        {"moved.sav", 0, 0, "moved.sav"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t st = rename_to(c.name, c.replace);
        // For the full path into a folder that does not exist any failure will do; the status in
        // the table is compared for the other rows only.
        if (std::string(c.name).rfind("D:", 0) == 0)
            EXPECT_NE(st, 0u);
        else
            EXPECT_EQ(st, c.status);
        EXPECT_EQ(rd32(iosb()), st);
        EXPECT_EQ(size_of(c.now), 11);
    }
    // A full path into a sub-folder; the handle follows the file.
    EXPECT_EQ(rename_to(guest_dir + "\\sub\\deep.sav", 0), 0u);
    EXPECT_EQ(size_of("sub/deep.sav"), 11);
    ASSERT_EQ(query(h, 5, 24, rec()), 0u);
    EXPECT_EQ(rd64(rec(8)), 11u);
    EXPECT_EQ(size_of("moved.sav"), -1);
    // One level above the test's folder, where the refused "../escape.sav" would have landed.
    EXPECT_EQ(size_of("../escape.sav"), -1);
}

TEST_F(FileInfoRoad, DeviceControls)
{
    write_file(dir + "/part.img", 70000);
    const uint32_t h = open(guest_dir + "\\part.img");
    ASSERT_NE(h, 0u);
    // The two zeros after the code mean no input buffer; these requests only return data.
    auto ioctl = [&](uint32_t handle, uint32_t code, uint32_t out_va, uint32_t out_len) {
        return kernel_call(ORD_NtDeviceIoControlFile, {handle, 0, 0, 0, iosb(), code, 0, 0, out_va, out_len});
    };
    // The numbers are fixed and have nothing to do with the 70000-byte file: 1216 * 255 * 63 * 512
    // gives 10,001,940,480 bytes.
    ASSERT_EQ(ioctl(h, 0x70000, rec(), 24), 0u);
    EXPECT_EQ(rd64(rec()), 1216u);
    EXPECT_EQ(rd32(rec(8)), 11u);
    EXPECT_EQ(rd32(rec(12)), 255u);
    EXPECT_EQ(rd32(rec(16)), 63u);
    EXPECT_EQ(rd32(rec(20)), 512u);
    EXPECT_EQ(rd32(iosb() + 4), 24u);
    fill();
    // This request does use the file: it starts at 0 and its length is the file's 70000 bytes. The
    // buffer offers 40 bytes so that the test can see the call stop after 32.
    ASSERT_EQ(ioctl(h, 0x74004, rec(), 40), 0u);
    EXPECT_EQ(rd64(rec()), 0u);
    EXPECT_EQ(rd64(rec(8)), 70000u);
    EXPECT_EQ(rd32(rec(16)), 0u);
    EXPECT_EQ(rd32(rec(20)), 1u);
    // Four single bytes read as one word: 06, 01, 01, 00 in memory order.
    EXPECT_EQ(rd32(rec(24)), 0x00010106u);
    EXPECT_EQ(rd32(rec(28)), 0u);
    EXPECT_EQ(g_xbox_mem_offset[rec(32)], PATTERN) << "32 bytes only";
    EXPECT_EQ(rd32(iosb() + 4), 32u);
    // One byte short for each request, then no buffer at all. The status is the buffer-too-small
    // one, not the length mismatch the information calls give.
    for (const auto &c : {std::pair<uint32_t, uint32_t>{0x70000, 23}, {0x74004, 31}, {0x74004, 0}}) {
        fill();
        const std::vector<uint8_t> snap = bytes(scratch, 1024);
        EXPECT_EQ(ioctl(h, c.first, c.second ? rec() : 0, c.second), FISTATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(bytes(rec(), 1024), std::vector<uint8_t>(snap.begin(), snap.begin() + 1024)) << "nothing written";
    }
    EXPECT_EQ(ioctl(h, 0x2D4808, rec(), 64), FISTATUS_NOT_SUPPORTED);
    // The DVD device: every request succeeds and zeroes the output it was given.
    fill();
    // This handle value is not one the test opened. The code is the same one the file handle
    // refused just above, so the different answer comes from the handle alone.
    EXPECT_EQ(ioctl(0xDECD0001u, 0x2D4808, rec(), 20), 0u);
    EXPECT_EQ(bytes(rec(), 20), std::vector<uint8_t>(20, 0));
    // The first byte past the 20 that were offered still holds the pattern, so the zeroing keeps
    // to the length given.
    EXPECT_EQ(g_xbox_mem_offset[rec(20)], PATTERN);
    EXPECT_EQ(rd32(iosb()), 0u);
    EXPECT_EQ(rd32(iosb() + 4), 20u);
    EXPECT_EQ(ioctl(0xDECD0001u, 0x2D4808, 0x40, 4096), 0xC0000005u) << "zeroing goes through the buffer check";
    // File-system controls are not supported.
    EXPECT_EQ(kernel_call(ORD_NtFsControlFile, {h, 0, 0, 0, iosb(), 0x90018, 0, 0, 0, 0}), FISTATUS_NOT_SUPPORTED);
    // The refusal is expected in the status block as well as in the return value.
    EXPECT_EQ(rd32(iosb()), FISTATUS_NOT_SUPPORTED);
}
