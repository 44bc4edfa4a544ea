// Console paths: the translation table with its escapes, names found again
// whatever their case, the save tree and its partition images, the folder
// choices at start-up, the drive-link table and the link and directory-object
// exports (called through the import road).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/marlune_profile.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_path.h"
#include "platform/plat_fs.h"
#include "standin/standin_guest.h"
#include "support/isolated_run.h"
#include "support/kernel_call.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

// Ordinals passed as the first argument of kernel_call, so the link and directory-object functions
// are reached by number, as a guest import would reach them, and not by a direct C++ call.
enum : uint32_t {
    ORD_IO_CREATE_SYMBOLIC_LINK = 67,
    ORD_IO_DELETE_SYMBOLIC_LINK = 69,
    ORD_NT_CREATE_DIRECTORY_OBJECT = 188,
    ORD_NT_OPEN_SYMBOLIC_LINK_OBJECT = 203,
    ORD_NT_QUERY_SYMBOLIC_LINK_OBJECT = 215,
};

// Shared by every helper below. SetUpTestSuite fills them in before the first PathTest case;
// expand and the child functions read them without any argument, so they must be set before either
// is used.
std::string s_dir, s_game, s_save, s_outside;

// Root folder for the functions run by isolated_run. Those functions take no parameters, so the
// parent sets this string before it starts a child.
std::string s_child_root;
// Declared early because the test that must come first stands above the fixture, while the body
// sits with the other child functions near the end and uses their helpers.
void translation_initialises_child(void);

} // namespace

// Runs first: a program whose first translation initialises the folders.
TEST(PathFirstUse, TranslationInitialises)
{
    // This test makes its own temporary folder because the fixture has not booted the kernel yet.
    // It removes the folder and clears s_dir at the end, so PathTest starts without a stale path.
    s_dir = temp_dir_make("path_first");
    s_child_root = s_dir;
    const isolated_result r = isolated_run(translation_initialises_child);
    EXPECT_EQ(r.failures, 0) << r.err;
    // The child never calls xbox_path_init itself, so a single init line shows that the
    // translation ran the folder setup, and ran it once.
    EXPECT_EQ(text_count(r.err, "Path init: game="), 1) << r.err;
    temp_dir_remove(s_dir);
    s_dir.clear();
}

namespace {

// The kernel booted on the stand-in, a game folder with a media file and two
// links that point out of it, a save folder, and a folder beside them.
class PathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order matters: boot first, then bind the exports, and only then ask for the working
        // folder from which all the other paths are built.
        ASSERT_TRUE(kernel_call_boot());
        ASSERT_NE(kernel_call_bind_all(), 0u);
        s_dir = kernel_call_dir();
        s_game = s_dir + "/game";
        s_save = s_dir + "/save";
        s_outside = s_dir + "/outside";
        plat_fs_mkdirs((s_game + "/media").c_str());
        plat_fs_mkdirs(s_outside.c_str());
        write_file(s_game + "/media/a.bin", "media");
        write_file(s_outside + "/passwd", "outside");
        // Two kinds of link to the same folder. The first target is absolute; the second is
        // resolved from the folder holding the link, so "../outside" seen from game is
        // s_dir/outside. The translation table later expects both to be refused on open.
        symlink(s_outside.c_str(), (s_game + "/out").c_str());
        symlink("../outside", (s_game + "/outside_rel").c_str());
        // xbox_path_init takes the user folder from this variable when it is set. A value left in
        // the caller's environment would move the UDATA, TDATA and TitleCache folders away from
        // s_save and break each "{user}" expectation.
        unsetenv("RECOMP_SAVE_DIR");
        xbox_path_init(s_game.c_str(), s_save.c_str());
    }
    void SetUp() override { kernel_call_reset_stack(); }

    // Returns void because ASSERT_NE leaves the function with a plain return. A failed open
    // therefore ends only this helper, not the caller.
    static void write_file(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

std::string translate(const std::string &guest, size_t cap = XBOX_HOST_PATH_CAP)
{
    // The buffer is filled with 'Q' so that stale bytes show. A failed translation has to leave an
    // empty string to give exactly "<fail:>"; if it left the buffer alone, the Qs would appear in
    // the result. The string's own terminator after cap bytes bounds the read in that case.
    std::string out(cap, 'Q');
    if (!xbox_translate_path(guest.c_str(), out.data(), cap))
        return "<fail:" + std::string(out.c_str()) + ">";
    return std::string(out.c_str());
}

// Turns the placeholders of the expected paths into real folders. "{user}" and "{save}" both
// become s_save here, because no separate user folder is set for this suite; the two spellings
// only record which tree a row belongs to. The search restarts from the beginning after each
// replacement, so a folder name must not contain a placeholder itself.
std::string expand(std::string text)
{
    const struct {
        const char *key;
        const std::string *value;
    } k_keys[] = {{"{game}", &s_game}, {"{save}", &s_save}, {"{user}", &s_save}};
    for (const auto &k : k_keys)
        for (size_t at = text.find(k.key); at != std::string::npos; at = text.find(k.key))
            text.replace(at, strlen(k.key), *k.value);
    return text;
}

// A guest counted string {u16 Length, u16 MaximumLength, u32 Buffer} in guest heap memory.
uint32_t guest_string(const std::string &text, uint16_t maximum = 0)
{
    // One block holds the 8-byte header, the text and a NUL, so Buffer is simply va + 8. For "x"
    // that is 10 bytes with Length 1, MaximumLength 2 and Buffer va + 8. The helpers do not free
    // these blocks.
    const uint32_t va = xbox_HeapAlloc(8 + (uint32_t)text.size() + 1, 4);
    EXPECT_NE(va, 0u);
    sg_wr16(va, (uint16_t)text.size());
    // Zero means "text plus its NUL". A nonzero value lets a test state an exact capacity, such as
    // the 15 and 14 bytes used for the link query.
    sg_wr16(va + 2, maximum ? maximum : (uint16_t)(text.size() + 1));
    sg_wr32(va + 4, va + 8);
    memcpy(g_xbox_mem_offset + va + 8, text.data(), text.size());
    sg_wr8(va + 8 + (uint32_t)text.size(), 0);
    return va;
}

// Returns the export's status, 0 on success. The name comes first and the target second, both as
// guest counted strings.
uint32_t create_link(const std::string &name, const std::string &target)
{
    return kernel_call(ORD_IO_CREATE_SYMBOLIC_LINK, {guest_string(name), guest_string(target)});
}

uint32_t delete_link(const std::string &name) { return kernel_call(ORD_IO_DELETE_SYMBOLIC_LINK, {guest_string(name)}); }

// The last error of opening a host path for reading (0 when it opened).
uint32_t open_error(const std::string &host)
{
    // The error is read straight after the failed open, before another file call could replace it.
    plat_file *f = plat_fs_open(host.c_str(), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0);
    if (!f)
        return plat_fs_last_error();
    plat_fs_close(f);
    return 0;
}

std::string file_text(const std::string &path)
{
    const std::vector<uint8_t> bytes = xbe_read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The log belongs to the whole process, so it also holds lines from earlier tests. A test that
// counts a repeated message has to compare with the count taken before.
std::string log_text(void) { return file_text(s_dir + "/xbox_kernel.log"); }

// Expected text for guest names made of the byte 0xE9. Each such byte becomes the character
// U+00E9, which takes the two bytes C3 A9 in UTF-8.
std::string utf8_e_acute(int count)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += "\xC3\xA9";
    return s;
}

TEST_F(PathTest, TranslationTableAndEscapes)
{
    // The rows that start with "E:" depend on this link, as no built-in rule knows that letter. It
    // is removed at the end of the test, where "E:\x" must fail again.
    ASSERT_EQ(create_link("\\??\\E:", "\\Device\\CdRom0"), 0u);
    // Marks rows whose result is not opened. It must differ from 0, which means that the open
    // succeeded.
    const int SKIP = -1;
    // Translation keeps the guest's letter case: "D:\MEDIA\A.BIN" gives MEDIA/A.BIN and still
    // opens, because plat_fs_open finds media/a.bin. A folder rule matches only up to a backslash
    // or the end, so UDATAX and "UDATA/x" fall through to the game folder. The name limit counts
    // characters, not UTF-8 bytes: 260 times 0xE9 passes although it becomes 520 bytes, while 261
    // letters fail. For the last row, "E:" becomes the 14 characters of \Device\CdRom0, so the
    // result is 14 + 1 + 500 = 515.
    const struct {
        std::string guest;
        std::string host;  // "" when the translation fails
        int open;          // the error of opening the result (0 opened), or SKIP
    } k_cases[] = {
        // The rules.
        {"D:\\media\\a.bin", "{game}/media/a.bin", 0},
        {"D:\\MEDIA\\A.BIN", "{game}/MEDIA/A.BIN", 0},
        {"d:\\x", "{game}/x", SKIP},
        {"\\??\\D:\\x", "{game}/x", SKIP},
        {"E:\\media\\a.bin", "{game}/media/a.bin", 0},
        {"\\??\\e:\\x", "{game}/x", SKIP},
        {"\\Device\\CdRom0\\x", "{game}/x", SKIP},
        {"\\DEVICE\\cdrom0\\x", "{game}/x", SKIP},
        {"\\Device\\Harddisk0\\Partition1\\UDATA\\save1\\a.sav", "{user}/UDATA/save1/a.sav", SKIP},
        {"\\Device\\Harddisk0\\Partition1\\UDATA", "{user}/UDATA", SKIP},
        {"\\Device\\Harddisk0\\Partition1\\udata\\x", "{user}/UDATA/x", SKIP},
        {"\\Device\\Harddisk0\\Partition1\\TDATA\\x", "{user}/TDATA/x", SKIP},
        {"\\Device\\Harddisk0\\Partition1\\CACHE\\x", "{user}/TitleCache/x", SKIP},
        {"\\Device\\Harddisk0\\Partition1\\UDATAX\\f", "{game}/UDATAX/f", SKIP},
        {"\\Device\\Harddisk0\\Partition1\\UDATA/x", "{game}/UDATA/x", SKIP},
        {"\\Device\\Harddisk0\\Partition1\\x", "{game}/x", SKIP},
        {"\\Device\\Harddisk0\\Partition2\\x", "{game}/x", SKIP},
        {"\\Device\\Harddisk0\\Partition2X", "{save}/SystemData/X", SKIP},
        {"\\Device\\Harddisk0\\Partition4\\c", "{save}/Cache/c", SKIP},
        {"\\Device\\Harddisk0\\Partition3", "{save}/Partition3.img", 0},
        {"\\Device\\Harddisk0\\Partition3\\", "{save}/Partition3.img", 0},
        {"\\Device\\Harddisk0\\Partition3/", "{save}/Partition3.img", 0},
        {"\\device\\harddisk0\\partition0", "{save}/Partition0.img", 0},
        {"\\Device\\Harddisk0\\Partition9", "{save}/Partition9.img", PLAT_ERR_FILE_NOT_FOUND},
        {"C:\\x", "{game}/x", SKIP},
        {"\\??\\C:\\x", "{game}/x", SKIP},
        {"Y:\\x", "{game}/x", SKIP},
        {"\\??\\y:\\x", "{game}/x", SKIP},
        {"T:\\", "{save}/TitleData", PLAT_ERR_ACCESS_DENIED},  // a folder, not a file
        {"t:\\x\\", "{save}/TitleData/x", SKIP},
        {"\\??\\T:\\x", "{save}/TitleData/x", SKIP},
        {"U:\\x", "{save}/UserData/x", SKIP},
        {"Z:\\x", "{save}/Cache/x", SKIP},
        {"D:\\caf\xE9.txt", "{game}/caf\xC3\xA9.txt", SKIP},
        {"D:\\" + std::string(260, 'a'), "{game}/" + std::string(260, 'a'), SKIP},
        {"D:\\" + std::string(260, '\xE9'), "{game}/" + utf8_e_acute(260), SKIP},
        // "." and "..": never above the device's root folder.
        {"D:\\..\\..\\outside\\passwd", "{game}/outside/passwd", PLAT_ERR_PATH_NOT_FOUND},
        {"D:\\..", "{game}", SKIP},
        {"D:\\a\\..\\..\\b", "{game}/b", SKIP},
        {"D:\\a\\b\\..\\..\\..\\c", "{game}/c", SKIP},
        {"D:\\a\\b\\c\\..\\..\\..\\..\\..\\d", "{game}/d", SKIP},
        {"D:\\a\\b\\..\\c", "{game}/a/c", SKIP},
        {"D:\\\\..\\\\x", "{game}/x", SKIP},
        {"D:\\a/b\\..//c", "{game}/a/c", SKIP},
        {"D:\\a/../../media/a.bin", "{game}/media/a.bin", 0},
        {"\\??\\D:\\.\\.\\x\\.", "{game}/x", SKIP},
        {"C:\\Windows\\..\\..\\..\\x", "{game}/x", SKIP},
        {"\\Device\\CdRom0\\..\\..\\outside\\passwd", "{game}/outside/passwd", PLAT_ERR_PATH_NOT_FOUND},
        {"E:\\..\\..\\outside\\passwd", "{game}/outside/passwd", PLAT_ERR_PATH_NOT_FOUND},
        {"T:\\..\\..\\x", "{save}/TitleData/x", SKIP},
        {"\\Device\\Harddisk0\\Partition1\\UDATA\\..\\..\\x", "{user}/UDATA/x", SKIP},
        {"\\Device\\Harddisk0\\Partition4\\..\\Partition0.img", "{save}/Cache/Partition0.img", SKIP},
        // Links in the game folder that point out of it are not followed.
        {"D:\\out\\passwd", "{game}/out/passwd", PLAT_ERR_ACCESS_DENIED},
        {"D:\\OUT\\PASSWD", "{game}/OUT/PASSWD", PLAT_ERR_ACCESS_DENIED},
        {"D:\\outside_rel\\passwd", "{game}/outside_rel/passwd", PLAT_ERR_ACCESS_DENIED},
        // Names of no device, and names too long: no host path at all.
        {"F:\\x", "", SKIP},
        {"D:/x", "", SKIP},
        {"/etc/passwd", "", SKIP},
        {"..\\x", "", SKIP},
        {"x", "", SKIP},
        {"", "", SKIP},
        {"\\Device\\Harddisk1\\Partition1\\x", "", SKIP},
        {"\\Device\\CdRom1\\x", "", SKIP},
        {"D:\\" + std::string(261, 'a'), "", SKIP},
        {"E:\\" + std::string(500, 'a'), "", SKIP},  // the link's result would pass 512
    };
    for (const auto &c : k_cases) {
        const std::string want = c.host.empty() ? "<fail:>" : expand(c.host);
        const std::string got = translate(c.guest);
        EXPECT_EQ(got, want) << c.guest;
        // The path is opened only when the translation was right, so one wrong row does not report
        // a second, misleading failure.
        if (c.open != SKIP && got == want) {
            EXPECT_EQ(open_error(got), (uint32_t)c.open) << c.guest;
        }
    }
    // The folders below a device are made on demand.
    struct stat st;
    // These folders come from the UDATA and CACHE rows above, so the check has to follow the loop.
    // CACHE on the guest side is TitleCache on the host.
    EXPECT_EQ(stat((s_save + "/UDATA").c_str(), &st), 0);
    EXPECT_EQ(stat((s_save + "/TitleCache").c_str(), &st), 0);
    // A result that does not fit the caller's buffer fails; nothing is cut.
    EXPECT_EQ(translate("D:\\media\\a.bin", s_game.size() + 4), "<fail:>");
    // "/Partition3.img" needs 15 characters and a NUL after the save folder, and only 4 bytes are
    // offered. The image path has its own check because it is built for a bare device, without a
    // file name behind it.
    EXPECT_EQ(translate("\\Device\\Harddisk0\\Partition3", s_save.size() + 4), "<fail:>");
    // A null name returns 0, and with a null buffer of size 0 there is nowhere to put even an
    // empty string.
    EXPECT_EQ(xbox_translate_path(nullptr, nullptr, 0), 0);
    // The link table is shared by all tests in this process, so each test removes the links it
    // made.
    EXPECT_EQ(delete_link("\\??\\E:"), 0u);
    EXPECT_EQ(translate("E:\\x"), "<fail:>");
}

TEST_F(PathTest, AnUnknownNameIsOneWarning)
{
    // Earlier tests may have logged the same warning, since the table above translates many
    // unknown names. Only the difference counts.
    const size_t before = text_count(log_text(), "Unrecognized Xbox path");
    // The guest name holds a real backslash followed by the letter n, then the byte 0x01. In the
    // log the first two stay as they are and the control byte becomes the four characters \x01, so
    // the name cannot break the line.
    EXPECT_EQ(translate("Q:\\n\x01me"), "<fail:>");
    const std::string log = log_text();
    EXPECT_EQ(text_count(log, "Unrecognized Xbox path"), (int)before + 1);
    EXPECT_EQ(text_count(log, "WARN  [PATH  ] Unrecognized Xbox path: Q:\\n\\x01me\n"), 1) << log;
}

TEST_F(PathTest, SavesAreFoundWhateverTheCase)
{
    // Translation makes UDATA but not the folder below it, so the test creates SAVE1 itself before
    // putting a file there.
    const std::string dir = translate("\\Device\\Harddisk0\\Partition1\\UDATA\\SAVE1");
    ASSERT_EQ(plat_fs_mkdir(dir.c_str()), 1);
    // This name mixes both separators on purpose: the slash before A.SAV must end a folder name
    // just as a backslash does.
    const std::string written = translate("\\Device\\Harddisk0\\Partition1\\UDATA\\SAVE1/A.SAV");
    plat_file *f = plat_fs_open(written.c_str(), PLAT_FS_WRITE, PLAT_FS_CREATE_NEW, 0);
    ASSERT_NE(f, nullptr);
    uint64_t done = 0;
    ASSERT_EQ(plat_fs_write(f, "high score", 10, 0, &done), 1);
    plat_fs_close(f);
    struct stat st;
    EXPECT_EQ(stat((s_save + "/UDATA/SAVE1/A.SAV").c_str(), &st), 0);

    // The translated path still says save1/a.sav, which does not exist under that spelling. The
    // open finds the upper-case entries, and f->path then holds the names as they are on disk.
    const std::string again = translate("\\Device\\Harddisk0\\Partition1\\UDATA\\save1\\a.sav");
    f = plat_fs_open(again.c_str(), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0);
    ASSERT_NE(f, nullptr) << again << " " << plat_fs_last_error();
    char buf[16] = {};
    ASSERT_EQ(plat_fs_read(f, buf, sizeof buf, 0, &done), 1);
    EXPECT_EQ(std::string(buf, done), "high score");
    EXPECT_EQ(std::string(f->path), s_save + "/UDATA/SAVE1/A.SAV");
    plat_fs_close(f);

    // The opposite direction: created in lower case and found through an upper-case name, this
    // time directly in a device folder.
    f = plat_fs_open(translate("T:\\lower.dat").c_str(), PLAT_FS_WRITE, PLAT_FS_CREATE_NEW, 0);
    ASSERT_NE(f, nullptr);
    plat_fs_close(f);
    f = plat_fs_open(translate("T:\\LOWER.DAT").c_str(), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->path), s_save + "/TitleData/lower.dat");
    plat_fs_close(f);
}

// The partition table block as an independent writer packs it.
std::string python_partinfo(void)
{
    // The block is a 16-byte mark, 32 zero bytes and five entries of 32 bytes, 208 bytes in all,
    // padded to 512. In each entry the second number is the previous entry's second plus third:
    // 0x400 + 0x177000 = 0x177400. The result is printed as hex, so 1024 characters come back.
    const char *script =
        "import struct,sys\n"
        "b=b'****PARTINFO****'+bytes(32)\n"
        "for n,f,c in [('X',0x400,0x177000),('Y',0x177400,0x177000),('Z',0x2EE400,0x177000),"
        "('C',0x465400,0xFA000),('E',0x55F400,0x465400)]:\n"
        "    b+=('XBOX_PART_'+n).encode().ljust(16,b' ')+struct.pack('<IIII',0x80000000,f,c,0)\n"
        "b+=bytes(512-len(b))\n"
        "sys.stdout.write(b.hex())\n";
    // The script is passed inside double quotes for the shell, so it may use single quotes only
    // and must stay free of double quotes, dollar signs and backticks.
    const std::string cmd = "python3 -c \"" + std::string(script) + "\"";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Stops at the end of the file, so a short file yields fewer digits and the comparison with a
// full-length string fails. The cast to uint8_t matters where char is signed: 0x80 would otherwise
// print as ffffff80 and be cut to "ff".
std::string file_hex(const std::string &path, size_t offset, size_t length)
{
    const std::string text = file_text(path);
    std::string hex;
    for (size_t i = offset; i < text.size() && i < offset + length; i++) {
        char two[3];
        snprintf(two, sizeof two, "%02x", (uint8_t)text[i]);
        hex += two;
    }
    return hex;
}

// `stat` prints "size blocks block-size" for a file.
std::string stat_line(const std::string &path)
{
    std::string out, err;
    program_run_all({"/usr/bin/stat", "-c", "%s %b %B", path}, {}, &out, &err);
    return out;
}

TEST_F(PathTest, SaveTreeAndPartitionImages)
{
    struct stat st;
    for (const char *sub : {"TitleData", "UserData", "Cache", "SystemData"})
        EXPECT_TRUE(stat((s_save + "/" + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << sub;

    const std::string image0 = s_save + "/Partition0.img";
    const std::string expected = python_partinfo();
    // If python3 cannot run, the text is empty. Stopping here keeps that from looking like a wrong
    // image.
    ASSERT_EQ(expected.size(), 1024u);
    EXPECT_EQ(file_hex(image0, 0x800, 512), expected);
    ASSERT_EQ(stat(image0.c_str(), &st), 0);
    // The block starts at 0x800 and is 0x200 bytes long, so the file ends at 0xA00. The bytes
    // before it are zero on a fresh image: 0x800 bytes are 0x1000 hex digits.
    EXPECT_EQ(st.st_size, 0xA00);
    EXPECT_EQ(file_hex(image0, 0, 0x800), std::string(0x1000, '0'));

    const struct {
        int n;
        unsigned long long bytes;
    } k_images[] = {{1, 2359820288ull}, {2, 524288000ull}, {3, 786432000ull}, {4, 786432000ull}, {5, 786432000ull}};
    for (const auto &img : k_images) {
        const std::string line = stat_line(s_save + "/Partition" + std::to_string(img.n) + ".img");
        unsigned long long size = 0, blocks = 0, block_size = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%llu %llu %llu", &size, &blocks, &block_size), 3) << line;
        EXPECT_EQ(size, img.bytes) << img.n;
        // The file size alone would also match a fully written image. Allocated blocks times the
        // block unit gives the space really used, which must stay below 1 MiB.
        EXPECT_LT(blocks * block_size, 1ull << 20) << img.n;  // sparse: almost nothing allocated
    }

    // Another start keeps the bytes before the block and rewrites the block.
    FILE *f = fopen(image0.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fputs("boot sector", f);
    // Offset 20 lies in the 32 zero bytes after the 16-byte mark, so the damage must disappear
    // when the block is rewritten.
    fseek(f, 0x800 + 20, SEEK_SET);
    fputs("damage", f);
    fclose(f);
    xbox_path_init(s_game.c_str(), s_save.c_str());
    // These are the 11 bytes of "boot sector", which lie before 0x800 and so survive the second
    // start.
    EXPECT_EQ(file_hex(image0, 0, 11), "626f6f7420736563746f72");
    EXPECT_EQ(file_hex(image0, 0x800, 512), expected);
}

TEST_F(PathTest, TreesAndPartitionDigits)
{
    // A link that points below a partition, not at a device. "E:\x" must then be classified by its
    // resolved name and count as the user tree.
    ASSERT_EQ(create_link("\\??\\E:", "\\Device\\Harddisk0\\Partition1\\UDATA"), 0u);
    const struct {
        const char *path;
        int tree;
        char digit;
    } k_cases[] = {
        {"", XBOX_TREE_NONE, 0},
        {"media\\a.bin", XBOX_TREE_NONE, 0},
        {"F:\\x", XBOX_TREE_NONE, 0},
        {"\\Device\\Harddisk1\\x", XBOX_TREE_NONE, 0},
        {"D:\\x", XBOX_TREE_GAME, 0},
        {"\\Device\\CdRom0\\x", XBOX_TREE_GAME, 0},
        {"\\Device\\Harddisk0\\Partition1\\x", XBOX_TREE_GAME, 0},
        {"T:\\x", XBOX_TREE_SAVE, 0},
        {"\\Device\\Harddisk0\\Partition2X", XBOX_TREE_SAVE, 0},
        {"\\Device\\Harddisk0\\Partition1\\UDATA\\x", XBOX_TREE_USER, 0},
        {"E:\\x", XBOX_TREE_USER, 0},
        {"\\Device\\Harddisk0\\Partition3", XBOX_TREE_DEVICE, '3'},
        {"\\Device\\Harddisk0\\Partition3\\", XBOX_TREE_DEVICE, '3'},
        {"\\Device\\Harddisk0\\Partition3\\\\", XBOX_TREE_SAVE, 0},
        {"\\Device\\Harddisk0\\Partition3\\x", XBOX_TREE_SAVE, 0},
        {"\\Device\\Harddisk0\\Partition", XBOX_TREE_NONE, 0},
        {"\\Device\\CdRom0", XBOX_TREE_DEVICE, 0},
        {"\\Device\\CdRom0\\", XBOX_TREE_DEVICE, 0},
        {"\\??\\\\device\\CDROM0", XBOX_TREE_DEVICE, 0},
        {"\\??\\CDROM0", XBOX_TREE_NONE, 0},
    };
    for (const auto &c : k_cases) {
        // Both functions are asked about the same name, because a device that is a partition image
        // is recognised by the two answers together.
        EXPECT_EQ(xbox_path_tree(c.path), c.tree) << c.path;
        EXPECT_EQ(xbox_partition_device_digit(c.path), c.digit) << c.path;
    }
    EXPECT_EQ(xbox_path_tree(nullptr), XBOX_TREE_NONE);
    EXPECT_EQ(delete_link("\\??\\E:"), 0u);
}

TEST_F(PathTest, LastHostPathIsPerThread)
{
    ASSERT_EQ(translate("D:\\main"), s_game + "/main");
    std::string other;
    std::thread t([&] {
        translate("T:\\other");
        // Copied into a std::string while the thread still runs, because the thread's own path may
        // not outlive it. The join below makes reading the copy safe in order.
        other = xbox_LastHostPath();
    });
    t.join();
    EXPECT_EQ(other, s_save + "/TitleData/other");
    EXPECT_EQ(std::string(xbox_LastHostPath()), s_game + "/main");
    // Neither a partition device nor a name outside every tree changes it...
    translate("\\Device\\Harddisk0\\Partition3");
    translate("F:\\x");
    EXPECT_EQ(std::string(xbox_LastHostPath()), s_game + "/main");
    // ...but a name in a tree that has no host path clears it.
    translate("D:\\" + std::string(300, 'x'));
    // The 300 letters pass the 260-character limit, so D: is recognised but no path can be built.
    // Code that reads the last path must expect an empty string after such a failure.
    EXPECT_EQ(std::string(xbox_LastHostPath()), "");
}

TEST_F(PathTest, LinkTable)
{
    // Large enough for the longest target the table accepts, 127 characters and a NUL.
    char target[128];
    ASSERT_EQ(create_link("\\??\\D:", "\\Device\\CdRom0"), 0u);
    ASSERT_EQ(xbox_LookupSymbolicLink("\\??\\D:", target, sizeof target), 1);
    EXPECT_STREQ(target, "\\Device\\CdRom0");
    EXPECT_EQ(xbox_LookupSymbolicLink("\\??\\d:", target, sizeof target), 0);  // exact names
    EXPECT_EQ(xbox_LookupSymbolicLink("\\??\\D:", target, 8), 0);               // does not fit
    EXPECT_EQ(translate("D:\\x"), s_game + "/x");

    // 0xC0000035 is STATUS_OBJECT_NAME_COLLISION. A repeated name is refused even though its
    // target differs.
    EXPECT_EQ(create_link("\\??\\D:", "\\Device\\Harddisk0\\Partition1"), 0xC0000035u);
    ASSERT_EQ(xbox_LookupSymbolicLink("\\??\\D:", target, sizeof target), 1);
    EXPECT_STREQ(target, "\\Device\\CdRom0");  // the first stays

    // Bad names, through the adapters.
    EXPECT_EQ(create_link("", "\\Device\\CdRom0"), 0xC000000Du);
    EXPECT_EQ(kernel_call(ORD_IO_CREATE_SYMBOLIC_LINK, {0, guest_string("x")}), 0xC000000Du);
    // An address as low as 0x10 is not null but gets the same invalid-parameter status as a null
    // pointer.
    EXPECT_EQ(kernel_call(ORD_IO_CREATE_SYMBOLIC_LINK, {0x10, guest_string("x")}), 0xC000000Du);
    EXPECT_EQ(kernel_call(ORD_IO_DELETE_SYMBOLIC_LINK, {0}), 0xC000000Du);
    EXPECT_EQ(create_link(std::string(64, 'n'), "\\Device\\CdRom0"), 0xC0000106u);
    EXPECT_EQ(create_link("\\??\\K:", "\\Device\\CdRom0\\" + std::string(113, 't')), 0xC0000106u);
    // A refused link must leave no partial entry behind.
    EXPECT_EQ(xbox_LookupSymbolicLink("\\??\\K:", target, sizeof target), 0);
    ASSERT_EQ(create_link(std::string(63, 'n'), "\\Device\\CdRom0\\" + std::string(112, 't')), 0u);
    EXPECT_EQ(delete_link(std::string(63, 'n')), 0u);
    // A null target pointer: a link without a target, which resolves nothing.
    ASSERT_EQ(kernel_call(ORD_IO_CREATE_SYMBOLIC_LINK, {guest_string("\\??\\K:"), 0}), 0u);
    EXPECT_EQ(translate("K:\\x"), "<fail:>");
    EXPECT_EQ(delete_link("\\??\\K:"), 0u);
    // Counted strings end at their length, or at an embedded NUL.
    const uint32_t partial = guest_string("\\??\\M:junk");
    sg_wr16(partial, 6);
    // The explicit size 17 keeps the NUL inside the string: 14 characters of the device name, the
    // NUL and "xx". The stored target must end at that NUL.
    ASSERT_EQ(kernel_call(ORD_IO_CREATE_SYMBOLIC_LINK, {partial, guest_string(std::string("\\Device\\CdRom0\0xx", 17))}),
              0u);
    ASSERT_EQ(xbox_LookupSymbolicLink("\\??\\M:", target, sizeof target), 1);
    EXPECT_STREQ(target, "\\Device\\CdRom0");
    EXPECT_EQ(delete_link("\\??\\M:"), 0u);

    // The table holds 32: D: and 31 more; the 33rd is refused; a delete frees an entry.
    for (int i = 0; i < 31; i++)
        ASSERT_EQ(create_link("link" + std::to_string(i), "\\Device\\CdRom0"), 0u) << i;
    EXPECT_EQ(create_link("one more", "\\Device\\CdRom0"), 0xC000009Au);
    // Frees exactly one place. The second delete reports 0xC0000034, "one more" takes the place,
    // and link7 is then refused because the table is full again.
    EXPECT_EQ(delete_link("link7"), 0u);
    EXPECT_EQ(delete_link("link7"), 0xC0000034u);
    EXPECT_EQ(create_link("one more", "\\Device\\CdRom0"), 0u);
    EXPECT_EQ(create_link("link7", "\\Device\\CdRom0"), 0xC000009Au);
    // The results are ignored, since link7 is already gone by now.
    for (int i = 0; i < 31; i++)
        delete_link("link" + std::to_string(i));
    EXPECT_EQ(delete_link("one more"), 0u);
    EXPECT_EQ(delete_link("\\??\\D:"), 0u);
    const std::string log = log_text();
    EXPECT_NE(log.find("IoCreateSymbolicLink: '\\??\\D:' already exists"), std::string::npos);
    EXPECT_NE(log.find("IoCreateSymbolicLink: table full (32), dropping 'one more'"), std::string::npos);
    EXPECT_NE(log.find("IoDeleteSymbolicLink: 'link7' not found"), std::string::npos);
}

TEST_F(PathTest, LinksThatPointAtEachOtherStop)
{
    // Each target ends in a drive letter that is itself a link, so following them without a limit
    // would not end. The built-in rules send both D: and Y: to the game folder, so the answer is
    // the same at whichever letter the search stops.
    ASSERT_EQ(create_link("\\??\\D:", "\\??\\Y:\\"), 0u);
    ASSERT_EQ(create_link("\\??\\Y:", "\\??\\D:\\"), 0u);
    EXPECT_EQ(translate("D:\\x"), s_game + "/x");
    EXPECT_EQ(xbox_path_tree("D:\\x"), XBOX_TREE_GAME);
    // A link whose target names no device is no link.
    ASSERT_EQ(create_link("\\??\\G:", "\\Somewhere\\Else"), 0u);
    EXPECT_EQ(translate("G:\\x"), "<fail:>");
    EXPECT_EQ(delete_link("\\??\\D:"), 0u);
    EXPECT_EQ(delete_link("\\??\\Y:"), 0u);
    EXPECT_EQ(delete_link("\\??\\G:"), 0u);
}

// ---- The object exports (in a child: the refusal lines are counted per process) -------------------

void object_exports_child(void)
{
    kernel_call_reset_stack();
    const uint32_t out = xbox_HeapAlloc(64, 4);
    // Cleared first, so that the value read back must come from the call.
    sg_wr32(out, 0);
    ISOLATED_CHECK(kernel_call(ORD_NT_CREATE_DIRECTORY_OBJECT, {out, 0}) == 0);
    ISOLATED_CHECK(sg_rd32(out) == 0xBEEF0010u);
    // A null place for the handle is accepted and still returns success.
    ISOLATED_CHECK(kernel_call(ORD_NT_CREATE_DIRECTORY_OBJECT, {0, 0}) == 0);
    ISOLATED_CHECK(kernel_call(ORD_NT_OPEN_SYMBOLIC_LINK_OBJECT, {out, guest_string("whatever")}) == 0);
    ISOLATED_CHECK(sg_rd32(out) == 0xDEAD0001u);
    ISOLATED_CHECK(kernel_call(ORD_NT_OPEN_SYMBOLIC_LINK_OBJECT, {0, 0}) == 0);

    // A buffer of 15 bytes takes the 14 characters and the NUL.
    const uint32_t fits = guest_string(std::string(15, '#'), 15);
    // Length is set to 0 so that the 14 read back below can only come from the call. The low half
    // of the first 32-bit word is Length; the high half is MaximumLength.
    sg_wr16(fits, 0);
    sg_wr32(out + 4, 0);
    ISOLATED_CHECK(kernel_call(ORD_NT_QUERY_SYMBOLIC_LINK_OBJECT, {0xDEAD0001u, fits, out + 4}) == 0);
    ISOLATED_CHECK(sg_rd32(out + 4) == 14);
    ISOLATED_CHECK((sg_rd32(fits) & 0xFFFF) == 14);
    // Comparing 15 bytes includes the terminating NUL, which the returned length of 14 leaves out.
    ISOLATED_CHECK(memcmp(g_xbox_mem_offset + sg_rd32(fits + 4), "\\Device\\CdRom0", 15) == 0);

    // 14 bytes are too few: six refusals, four lines; no target string, no line.
    const uint32_t small = guest_string(std::string(14, '#'), 14);
    for (int i = 0; i < 6; i++) {
        sg_wr32(out + 8, 0);
        ISOLATED_CHECK(kernel_call(ORD_NT_QUERY_SYMBOLIC_LINK_OBJECT, {0xDEAD0001u, small, out + 8}) == 0xC0000023u);
        // Even a refused query reports the length of the target, so a caller can learn how much
        // room it needs.
        ISOLATED_CHECK(sg_rd32(out + 8) == 14);
    }
    ISOLATED_CHECK(g_xbox_mem_offset[sg_rd32(small + 4)] == '#');
    ISOLATED_CHECK(kernel_call(ORD_NT_QUERY_SYMBOLIC_LINK_OBJECT, {0xDEAD0001u, 0, 0}) == 0xC0000023u);
    // The capacity of 200 would be enough, but with a null Buffer the query has to be refused all
    // the same.
    const uint32_t no_buffer = guest_string("", 200);
    sg_wr32(no_buffer + 4, 0);
    ISOLATED_CHECK(kernel_call(ORD_NT_QUERY_SYMBOLIC_LINK_OBJECT, {0xDEAD0001u, no_buffer, 0}) == 0xC0000023u);
    // Guest heap addresses are known only inside the child, so it prints this one for the parent
    // to build the expected log line.
    fprintf(stderr, "small buffer at 0x%08X\n", sg_rd32(small + 4));
}

TEST_F(PathTest, ObjectExports)
{
    const isolated_result r = isolated_run(object_exports_child);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_count(r.err, "  [KERNEL] NtQuerySymbolicLinkObject: buffer 0x"), 4) << r.err;
    unsigned buffer = 0;
    const size_t at = r.err.find("small buffer at 0x");
    ASSERT_NE(at, std::string::npos);
    sscanf(r.err.c_str() + at, "small buffer at 0x%X", &buffer);
    char line[160];
    snprintf(line, sizeof line,
             "  [KERNEL] NtQuerySymbolicLinkObject: buffer 0x%08X max=14 cannot hold 15 bytes; returning "
             "STATUS_BUFFER_TOO_SMALL\n",
             buffer);
    // The general count and this exact count are both 4. Together they show that all the refusal
    // lines came from the small buffer and none from the two calls without a target.
    EXPECT_EQ(text_count(r.err, line), 4) << r.err;
}

// ---- Folder choices at start-up (each in a child: the folders are set once per process) -----------

void reinit(const char *save_env)
{
    kernel_log_close();  // log lines to standard error, where the parent reads them
    // Null removes the variable, so a child does not depend on what its parent's environment held.
    // Call this before xbox_path_init, which reads the variable.
    if (save_env)
        setenv("RECOMP_SAVE_DIR", save_env, 1);
    else
        unsetenv("RECOMP_SAVE_DIR");
}

void default_folders_child(void)
{
    reinit(nullptr);
    const std::string cwd = s_child_root + "/cwd";
    plat_fs_mkdirs(cwd.c_str());
    ISOLATED_CHECK(chdir(cwd.c_str()) == 0);
    // With no folders given, the game folder is the current directory and the save folder is built
    // below LOCALAPPDATA. Both are therefore set before the init.
    setenv("LOCALAPPDATA", (s_child_root + "/appdata").c_str(), 1);
    xbox_path_init(nullptr, nullptr);
    const std::string save = s_child_root + "/appdata/" + ml_env_prefix() + "/dravenholt";
    ISOLATED_CHECK(std::string(xbox_path_game_dir()) == cwd);
    ISOLATED_CHECK(std::string(xbox_path_save_dir()) == save);
    ISOLATED_CHECK(std::string(xbox_path_user_dir()) == save);
    struct stat st;
    ISOLATED_CHECK(stat((save + "/Partition5.img").c_str(), &st) == 0);
    ISOLATED_CHECK(stat((save + "/SystemData").c_str(), &st) == 0);
    ISOLATED_CHECK(translate("D:\\x") == cwd + "/x");
}

void relative_save_child(void)
{
    reinit(nullptr);
    ISOLATED_CHECK(chdir(s_child_root.c_str()) == 0);
    // Two adjustments in one call: trailing slashes are dropped from both folders, and the
    // relative save folder is joined to the current directory, which is why chdir comes first.
    xbox_path_init((s_game + "/").c_str(), "rel/save/");
    ISOLATED_CHECK(std::string(xbox_path_game_dir()) == s_game);
    ISOLATED_CHECK(std::string(xbox_path_save_dir()) == s_child_root + "/rel/save");
    ISOLATED_CHECK(translate("T:\\a") == s_child_root + "/rel/save/TitleData/a");
}

void own_user_dir_child(void)
{
    const std::string user = s_child_root + "/own/user/";
    reinit(user.c_str());
    xbox_path_init(s_game.c_str(), s_save.c_str());
    const std::string trimmed = s_child_root + "/own/user";
    ISOLATED_CHECK(std::string(xbox_path_user_dir()) == trimmed);
    ISOLATED_CHECK(translate("\\Device\\Harddisk0\\Partition1\\UDATA\\s\\a.sav") == trimmed + "/UDATA/s/a.sav");
    ISOLATED_CHECK(translate("\\Device\\Harddisk0\\Partition1\\CACHE") == trimmed + "/TitleCache");
    // Only the UDATA, TDATA and TitleCache folders follow RECOMP_SAVE_DIR. T: still lives in the
    // save folder.
    ISOLATED_CHECK(translate("T:\\a") == s_save + "/TitleData/a");
    struct stat st;
    ISOLATED_CHECK(stat((trimmed + "/UDATA").c_str(), &st) == 0);
}

void long_user_dir_child(void)
{
    const std::string user = s_child_root + "/" + std::string(170, 'u');
    reinit(user.c_str());
    xbox_path_init(s_game.c_str(), s_save.c_str());
    ISOLATED_CHECK(std::string(xbox_path_user_dir()) == s_save);
    struct stat st;
    // A rejected folder must not be created on the way to the fallback.
    ISOLATED_CHECK(stat(user.c_str(), &st) != 0);
}

void huge_user_dir_child(void)
{
    // Far longer than the 170-letter case, so it fails earlier, in the conversion, and logs a
    // different message. The fallback is the same.
    reinit(("/" + std::string(2000, 'h')).c_str());
    xbox_path_init(s_game.c_str(), s_save.c_str());
    ISOLATED_CHECK(std::string(xbox_path_user_dir()) == s_save);
}

void saves_in_game_child(void)
{
    reinit(nullptr);
    const std::string game = s_child_root + "/game_with_saves";
    const std::string save = s_child_root + "/fresh_save";
    // The three folders must exist before xbox_path_init, so that it finds saves in the game
    // folder and can compare them with the save folder.
    plat_fs_mkdirs((game + "/udata/s").c_str());
    plat_fs_mkdirs((game + "/TDATA").c_str());
    plat_fs_mkdirs((save + "/TDATA").c_str());
    xbox_path_init(game.c_str(), save.c_str());
    // UDATA only in the game folder (in another case): kept there. TDATA is in the save folder too.
    ISOLATED_CHECK(translate("\\Device\\Harddisk0\\Partition1\\UDATA\\s\\a.sav") == game + "/UDATA/s/a.sav");
    ISOLATED_CHECK(translate("\\Device\\Harddisk0\\Partition1\\TDATA\\t") == save + "/TDATA/t");
    plat_file *f = plat_fs_open(translate("\\Device\\Harddisk0\\Partition1\\UDATA\\S\\B.SAV").c_str(), PLAT_FS_WRITE,
                                PLAT_FS_CREATE_NEW, 0);
    ISOLATED_CHECK(f != nullptr);
    if (f)
        plat_fs_close(f);
    struct stat st;
    // Existing folders are matched in any case, so UDATA\S leads into udata/s. The new file keeps
    // the spelling it was given, B.SAV.
    ISOLATED_CHECK(stat((game + "/udata/s/B.SAV").c_str(), &st) == 0);
}

void translation_initialises_child(void)
{
    reinit(nullptr);
    // A fresh process image: nothing initialised yet.
    const std::string cwd = s_child_root + "/first";
    plat_fs_mkdirs(cwd.c_str());
    ISOLATED_CHECK(chdir(cwd.c_str()) == 0);
    setenv("LOCALAPPDATA", (s_child_root + "/appdata2").c_str(), 1);
    // No xbox_path_init comes before this call. The environment and current directory above are
    // prepared so that the default folders it picks are predictable.
    const std::string got = translate("\\Device\\CdRom0\\x");
    ISOLATED_CHECK(got == cwd + "/x");
    fprintf(stderr, "translated %s\n", got.c_str());
}

TEST_F(PathTest, FolderChoicesAtStartUp)
{
    // Kept inside the suite's folder but apart from game and save, so the children do not disturb
    // the trees the other tests use.
    s_child_root = s_dir + "/children";
    plat_fs_mkdirs(s_child_root.c_str());
    const struct {
        const char *what;
        void (*fn)(void);
        const char *line;  // expected on standard error, or null
    } k_children[] = {
        {"default folders", default_folders_child, "INFO  [PATH  ] Path init: game="},
        {"relative save folder", relative_save_child, nullptr},
        {"own user folder", own_user_dir_child, nullptr},
        {"long user folder", long_user_dir_child, "too long for the paths under it; using the default save dir"},
        {"huge user folder", huge_user_dir_child, "conversion failed (longer than MAX_PATH?); using the default save dir"},
        {"saves in the game folder", saves_in_game_child,
         "UDATA: saves found here and not in the save dir; kept here (move it to "},
    };
    // The description is added to each message, because all children fail through the same few
    // checks. A child with a null line is judged by its own checks and exit status alone.
    for (const auto &c : k_children) {
        const isolated_result r = isolated_run(c.fn);
        EXPECT_EQ(r.failures, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        if (c.line) {
            EXPECT_EQ(text_count(r.err, c.line), 1) << c.what << "\n" << r.err;
        }
    }
}

// Standard error gets one line per translation that reaches a device folder,
// with the guest name made printable.
void path_lines_child(void)
{
    // Closing the log sends the warnings to standard error too, so the parent can count them
    // beside the [PATH] lines.
    reinit(nullptr);
    translate("D:\\caf\xE9\\x");
    translate("\\Device\\Harddisk0\\Partition3");
    translate("F:\\x");
}

TEST_F(PathTest, PathLines)
{
    const isolated_result r = isolated_run(path_lines_child);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_count(r.err, "  [PATH] D:\\caf\\xE9\\x\n"), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "  [PATH] \\Device\\Harddisk0\\Partition3 -> partition image\n"), 1) << r.err;
    // The total of two shows that the unknown F: name gets no such line. Its warning is tagged
    // "[PATH  ]" with padding, so this search does not match it.
    EXPECT_EQ(text_count(r.err, "  [PATH] "), 2) << r.err;
    EXPECT_EQ(text_count(r.err, "Unrecognized Xbox path: F:\\x"), 1) << r.err;
}

} // namespace

