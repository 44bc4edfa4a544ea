// The SquashFS reader against the format's own tools: images made here with
// mksquashfs under every option that changes the layout must unpack exactly
// as unsquashfs unpacks them (less the links and devices, which the reader
// does not reproduce); single patched bytes must reach each refusal; the
// sqfs_extract tool must leave nothing behind on failure.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "host/squashfs_import.h"
#include "support/program_run.h"
#include "support/sqfs_memory.h"
#include "support/xbe_tool.h"

namespace {

std::string tool_path() { return std::string(MARLUNE_BINARY_DIR) + "/tools/sqfs_extract"; }

// Runs a program; its exit code (-1 when it did not exit normally), with its
// standard error in *err.
int run(const std::vector<std::string> &argv, std::string *err = nullptr)
{
    // Standard output is collected and dropped, so callers see the exit code and the text on
    // standard error.
    std::string out, e;
    const int st = program_run_all(argv, {}, &out, &e, 120000);
    if (err)
        *err = e;
    // A negative status and a death by signal both become -1. Exit codes lie in 0 to 255, so a
    // test that expects 0, 1 or 2 fails on either.
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Xorshift generator: the same length and seed give the same bytes on every run. The tests rely on
// this, since they call it again with the same arguments for the expected contents instead of
// keeping a copy.
std::string random_bytes(size_t n, uint32_t seed)
{
    std::string s(n, 0);
    // The shifts below would keep a state of zero at zero and fill the string with zero bytes. The
    // added 1 avoids that for seed 0, and none of the small seeds used here reaches it either.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)(x >> 24);
    }
    return s;
}

// Numbered lines that compress well, cut to exactly n bytes, so the last line may be partial. For
// example text_bytes(100, 12) is five lines of 20 bytes, numbered 12, 19, 26, 33 and 40. With n =
// 0 the result is empty.
std::string text_bytes(size_t n, int seed)
{
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * 7 + seed) + " of the text\n";
    s.resize(n);
    return s;
}

// Writes a file, making its folders.
void put(const std::string &root, const std::string &rel, const std::string &data)
{
    // The results of mkdir are ignored on purpose, because the folders often exist from an earlier
    // call. A folder that could not be made shows up when fopen fails below. The parent of root
    // must exist already.
    mkdir(root.c_str(), 0755);
    // Each slash ends one parent folder: "sub/deep/er/file" makes "sub", "sub/deep" and
    // "sub/deep/er" in that order.
    for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
        mkdir((root + "/" + rel.substr(0, at)).c_str(), 0755);
    // Mode "wb" empties an existing file, so a test can write one path again for each of its
    // cases.
    FILE *f = fopen((root + "/" + rel).c_str(), "wb");
    // In a helper an ASSERT returns from the helper alone; the calling test goes on with its
    // failure already recorded.
    ASSERT_TRUE(f) << root << "/" << rel;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// mksquashfs with zstd and the options; the image path.
std::string make_image(const std::string &dir, const std::string &src, const std::vector<std::string> &opts,
                       const char *name = "img.sqfs")
{
    const std::string img = dir + "/" + name;
    std::vector<std::string> argv = {"/usr/bin/mksquashfs", src, img, "-comp", "zstd", "-noappend", "-quiet",
                                     "-no-progress"};
    // The case's options go last, after the source and the image, which mksquashfs expects first.
    argv.insert(argv.end(), opts.begin(), opts.end());
    std::string err;
    // EXPECT and not ASSERT, as ASSERT needs a function that returns void. After a failure the
    // path is still returned and the caller goes on with it.
    EXPECT_EQ(0, run(argv, &err)) << err;
    return img;
}

// SquashFS 4 stores its numbers little-endian. Putting them together from single bytes works at
// odd positions and on a host of either byte order. All four bytes from at on must lie inside b.
uint32_t le32(const std::vector<uint8_t> &b, uint64_t at)
{
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
uint16_t le16(const std::vector<uint8_t> &b, uint64_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }
// The high half is widened to 64 bits before the shift; a 32-bit value cannot be shifted by 32.
uint64_t le64(const std::vector<uint8_t> &b, uint64_t at) { return le32(b, at) | (uint64_t)le32(b, at + 4) << 32; }

// nftw passes no pointer of the caller's to its callback, so the counts are globals. Set them to
// zero before each walk.
int walk_count;
int walk_odd;
// Counts each entry that nftw visits, including the folder the walk starts from. Returning 0 keeps
// the walk going; another value would end it early and leave the count too low.
int count_entry(const char *, const struct stat *st, int, struct FTW *)
{
    ++walk_count;
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))
        ++walk_odd;
    return 0;
}

// ---- Every layout against unsquashfs ------------------------------------------------------------

enum : unsigned { ZEROS = 1, WIDE = 2, HARD_LINKS = 4, XATTRS = 8, DEVICE = 16, DEEP_WIDE = 32 };

// One run of mksquashfs and the tree it packs. The fields must agree with each other: XATTRS goes
// with "-xattrs", DEVICE with the "-p" option, and block_size with "-b".
struct layout_case {
    const char *name;
    std::vector<std::string> opts;
    // Sets the file sizes in make_tree and is compared with the block size in the image. With no
    // "-b" it has to be 131072, the default of mksquashfs.
    uint32_t block_size;
    // Flags from the enum above, joined with |. make_tree ignores DEVICE, since the device comes
    // from the options and is never in the source tree.
    unsigned extras;
};

// Files around the block size, one of exactly two blocks, text and random
// data, an empty file, nested folders and a symbolic link.
void make_tree(const std::string &src, uint32_t bs, unsigned extras)
{
    mkdir(src.c_str(), 0755);
    put(src, "text.txt", text_bytes(200000, 1));
    put(src, "random.bin", random_bytes(300000, 2));
    put(src, "empty", "");
    put(src, "one", "1");
    // These sizes lie on both sides of the point where a file gains a block. With 4096-byte blocks
    // they are 4095, 4096, 4097 and 8192 bytes, so "above" has one whole block and a tail of one
    // byte.
    put(src, "edge/below", random_bytes(bs - 1, 3));
    put(src, "edge/exact", random_bytes(bs, 4));
    put(src, "edge/above", text_bytes(bs + 1, 5));
    put(src, "edge/two_blocks", random_bytes(2 * (size_t)bs, 6));
    put(src, "sub/deep/er/file", text_bytes(5000, 7));
    mkdir((src + "/sub/empty_folder").c_str(), 0755);
    ASSERT_EQ(0, symlink("text.txt", (src + "/link").c_str()));
    if (extras & ZEROS) {
        put(src, "zeros", std::string(3 * (size_t)bs + 100, '\0'));
        // The zeros start and end on block boundaries, so blocks 1 and 2 are wholly zero and can
        // be stored as absent, between a block of random data and a tail of text.
        put(src, "zeros_inside", random_bytes(bs, 8) + std::string(2 * (size_t)bs, '\0') + text_bytes(999, 9));
    }
    // One directory header covers at most 256 entries, so 300 files force a second header in the
    // same listing. The sizes stay below 3000 bytes, less than the smallest block used, and
    // entry_0 is empty.
    if (extras & WIDE)
        for (int i = 0; i < 300; ++i)
            put(src, "wide/entry_" + std::to_string(i), text_bytes((size_t)(i * 37 % 3000), i));
    // Twelve nested folders, each with 120 files before and after the next
    // level: every level's listing and inodes span several metadata blocks,
    // more than the reader keeps at once, and the walk returns to each
    // listing after the level below it.
    if (extras & DEEP_WIDE) {
        std::string level = "deep";
        for (int d = 0; d < 12; ++d) {
            // Listings are sorted by name: a0 to a59 come before the nested "m" folder and z60 to
            // z119 after it. The walk therefore goes down from the middle of a listing and has to
            // find its place again on return.
            for (int i = 0; i < 120; ++i)
                put(src, level + "/" + (i < 60 ? "a" : "z") + std::to_string(i), text_bytes((size_t)(i * 13 % 700), d * 1000 + i));
            level += "/m" + std::to_string(d);
        }
        put(src, level + "/bottom", text_bytes(100, 99));
    }
    if (extras & HARD_LINKS) {
        // One link crosses folders and the other stays within one. Both need the files written
        // above, and the first is what the test looks for when it expects two links on random.bin.
        ASSERT_EQ(0, link((src + "/random.bin").c_str(), (src + "/sub/random_again").c_str()));
        ASSERT_EQ(0, link((src + "/one").c_str(), (src + "/one_again").c_str()));
    }
    if (extras & XATTRS) {
        // Set on both a file and a folder, because an entry with attributes gets the extended form
        // of its inode, which differs between the two kinds.
        ASSERT_EQ(0, setxattr((src + "/text.txt").c_str(), "user.marlune", "value", 5, 0)) << strerror(errno);
        ASSERT_EQ(0, setxattr((src + "/sub").c_str(), "user.folder", "x", 1, 0)) << strerror(errno);
    }
}

// GoogleTest finds this overload by the argument's type and prints the case's name in its messages
// instead of the struct's contents.
void PrintTo(const layout_case &c, std::ostream *os) { *os << c.name; }

class SquashfsLayout : public ::testing::TestWithParam<layout_case> {};

// Unpacks one image twice, with unsquashfs into "ref" and with the tool into "out". The checks
// before the comparison prove that the option under test really changed the image; without them a
// case could pass on an ordinary layout.
TEST_P(SquashfsLayout, UnpacksAsUnsquashfsDoes)
{
    const layout_case &c = GetParam();
    const std::string dir = temp_dir_make("sqfs");
    // With an empty path the folders below would be made at the root of the file system, so the
    // test stops here.
    ASSERT_FALSE(dir.empty());
    make_tree(dir + "/src", c.block_size, c.extras);
    const std::string img = make_image(dir, dir + "/src", c.opts);
    const std::vector<uint8_t> bytes = xbe_read_file(img);
    // The superblock takes the first 96 bytes, and the fixed positions read next lie inside it.
    ASSERT_GE(bytes.size(), 96u);
    EXPECT_EQ(c.block_size, le32(bytes, 12)) << "block size of the image";
    if (c.extras & XATTRS) {
        // Position 56 holds the place of the attribute table, and all ones there means that the
        // image has none.
        EXPECT_NE(~0ull, le64(bytes, 56)) << "the image holds extended attributes";
    }

    std::string err;
    ASSERT_EQ(0, run({"/usr/bin/unsquashfs", "-q", "-n", "-d", dir + "/ref", img}, &err)) << err;
    // This has to come before the find command below, which deletes the device from the reference.
    // Making a character device on Linux takes the privilege to do so, so unsquashfs needs it in
    // this case.
    if (c.extras & DEVICE) {
        struct stat st;
        ASSERT_EQ(0, lstat((dir + "/ref/dev").c_str(), &st));
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the pseudo device is in the image";
    }
    if (c.extras & HARD_LINKS) {
        struct stat st;
        ASSERT_EQ(0, lstat((dir + "/ref/random.bin").c_str(), &st));
        EXPECT_EQ(2u, st.st_nlink) << "the image holds a hard link";
    }
    // Links and special files are not reproduced: take them out of the reference.
    ASSERT_EQ(0, run({"/usr/bin/find", dir + "/ref", "!", "-type", "f", "!", "-type", "d", "-delete"}, &err)) << err;

    ASSERT_EQ(0, run({tool_path(), img, dir + "/out"}, &err)) << err;
    // A successful run must also be silent on standard error.
    EXPECT_EQ("", err);
    std::string diff;
    EXPECT_EQ(0, run({"/usr/bin/diff", "-r", dir + "/ref", dir + "/out"}, &diff)) << diff;

    // diff follows symbolic links, so a link to equal contents would pass it. A walk with FTW_PHYS
    // reports the links themselves, and count_entry then counts them as odd.
    walk_count = walk_odd = 0;
    nftw((dir + "/ref").c_str(), count_entry, 16, FTW_PHYS);
    const int ref_count = walk_count;
    walk_count = walk_odd = 0;
    nftw((dir + "/out").c_str(), count_entry, 16, FTW_PHYS);
    EXPECT_EQ(ref_count, walk_count) << "same number of folders and files";
    EXPECT_EQ(0, walk_odd) << "only folders and regular files are written";
    struct stat st;
    ASSERT_EQ(0, lstat((dir + "/out/text.txt").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0111) << "files are written without execute permission";
    if (c.extras & WIDE) {
        walk_count = 0;
        nftw((dir + "/out/wide").c_str(), count_entry, 16, FTW_PHYS);
        // The 300 files and the folder "wide" itself.
        EXPECT_EQ(301, walk_count);
    }
    temp_dir_remove(dir);
}

// Empty options leave the choices to mksquashfs. "-noI", "-noD" and "-noF" store inodes, data and
// fragments uncompressed. "-always-use-fragments" also packs the tails of files longer than one
// block, which otherwise get a short last block. The last case joins most of the extras, so that
// they meet in one image.
const layout_case k_layouts[] = {
    {"default", {}, 131072, 0},
    {"block_4k", {"-b", "4096"}, 4096, 0},
    {"block_1m", {"-b", "1M"}, 1u << 20, 0},
    {"uncompressed_tables", {"-noI", "-noD", "-noF"}, 131072, 0},
    {"no_fragments", {"-no-fragments"}, 131072, 0},
    {"always_fragments", {"-always-use-fragments"}, 131072, 0},
    {"zeros", {}, 131072, ZEROS},
    {"zeros_4k", {"-b", "4096"}, 4096, ZEROS},
    {"wide_folder", {}, 131072, WIDE},
    {"deep_and_wide", {}, 131072, DEEP_WIDE},
    {"deep_and_wide_4k", {"-b", "4096", "-always-use-fragments"}, 4096, DEEP_WIDE},
    {"hard_links", {}, 131072, HARD_LINKS},
    {"xattrs", {"-xattrs"}, 131072, XATTRS},
    {"pseudo_device", {"-p", "dev c 644 0 0 1 3"}, 131072, DEVICE},
    {"everything_4k", {"-b", "4096", "-always-use-fragments", "-xattrs", "-p", "dev c 644 0 0 1 3"}, 4096,
     ZEROS | WIDE | HARD_LINKS | XATTRS | DEVICE},
};

// GoogleTest accepts only letters, digits and underscores in these names and wants each to be
// unique, so the name of a new layout must keep to that.
INSTANTIATE_TEST_SUITE_P(Mksquashfs, SquashfsLayout, ::testing::ValuesIn(k_layouts),
                         [](const ::testing::TestParamInfo<layout_case> &i) { return std::string(i.param.name); });

// ---- Refusals -----------------------------------------------------------------------------------

struct extract_result {
    // 1 when the image unpacked, 0 when it was refused.
    int ok;
    std::string err;
};

// Runs the reader with the image and the output both held in *m. Afterwards the caller looks in *m
// for what was made before a refusal.
extract_result extract_memory(sqfs_memory *m)
{
    const squashfs_io io = sqfs_memory_io(m);
    char err[512];
    // Filled with no terminating zero, so an empty text after success shows that the reader wrote
    // the terminator itself.
    memset(err, 'x', sizeof err);
    const int ok = squashfs_extract(&io, err, sizeof err);
    return {ok, err};
}

// An image whose tables are stored uncompressed, so that its structures can
// be found and patched byte by byte.
struct plain_image {
    std::vector<uint8_t> b;
    // Positions from the start of the image, as the superblock gives them. The first two point at
    // the two-byte header of a metadata block, while frags points at a list of 64-bit block
    // positions.
    uint64_t inodes, dirs, frags;
    uint64_t root;  // position of the root inode
    struct entry {
        std::string name;
        // An entry holds the inode's offset in bytes 0 and 1, the name's length less one in bytes
        // 6 and 7, and the name from byte 8. The patches in the tests count from here.
        uint64_t at;     // position of the entry in its listing
        uint64_t inode;  // position of its inode
    };
    // The entries of the folder whose inode lies at dir_inode.
    std::vector<entry> listing(uint64_t dir_inode) const
    {
        std::vector<entry> out;
        EXPECT_EQ(1u, le16(b, dir_inode)) << "a basic folder inode";
        // Block position plus offset within the block, with 2 added for the block's header. This
        // plain sum holds because the table is uncompressed and as long as the listing lies within
        // one block.
        uint64_t at = dirs + 2 + le32(b, dir_inode + 16) + le16(b, dir_inode + 26);
        // The stored size is 3 more than the listing's real length. An empty folder stores 3, so
        // end equals at and the loop does not run.
        const uint64_t end = at + le16(b, dir_inode + 24) - 3;
        while (at < end) {
            // A 12-byte header comes before each run of entries and stores their number less one.
            const uint32_t count = le32(b, at) + 1;
            // With the inode block at 0, the inode's position is the table's start, plus 2 for the
            // header, plus the entry's offset. Another block would make the positions computed
            // below wrong.
            EXPECT_EQ(0u, le32(b, at + 4)) << "one inode block";
            at += 12;
            for (uint32_t i = 0; i < count; ++i) {
                // The length is stored less one: "beta.txt" stores 7, and its entry takes 8 + 8 =
                // 16 bytes.
                const uint32_t len = le16(b, at + 6) + 1u;
                out.push_back({std::string((const char *)b.data() + at + 8, len), at, inodes + 2 + le16(b, at)});
                at += 8 + len;
            }
        }
        return out;
    }
    // Looks in one folder and does not go down into others. A missing name records a failure and
    // returns positions of 0, as a function with a result cannot use ASSERT.
    entry find(uint64_t dir_inode, const std::string &name) const
    {
        for (const entry &e : listing(dir_inode))
            if (e.name == name)
                return e;
        ADD_FAILURE() << "no entry " << name;
        return {"", 0, 0};
    }
};

// Works for images made with "-noI", where the positions inside the tables are also positions in
// the image. The checks at the end record a failure when the first block of either table is
// compressed.
plain_image plain_of(const std::vector<uint8_t> &bytes)
{
    plain_image p;
    p.b = bytes;
    p.inodes = le64(p.b, 64);
    p.dirs = le64(p.b, 72);
    p.frags = le64(p.b, 80);
    // The root reference packs two numbers: the upper 48 bits are the block's position within the
    // inode table, the low 16 bits the offset inside the unpacked block.
    EXPECT_EQ(0u, le64(p.b, 32) >> 16) << "root inode in the first block";
    p.root = p.inodes + 2 + (le64(p.b, 32) & 0xFFFF);
    // The top bit of a metadata block's header marks it as stored uncompressed; the low 15 bits
    // are its length.
    EXPECT_EQ(0x8000, le16(p.b, p.inodes) & 0x8000) << "inode table stored uncompressed";
    EXPECT_EQ(0x8000, le16(p.b, p.dirs) & 0x8000) << "directory table stored uncompressed";
    return p;
}

// Builds two images once for the whole suite: s_plain with uncompressed tables, to patch by
// position, and s_packed with zstd frames. The tests share them, so each works on a copy.
class SquashfsRefusal : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = temp_dir_make("sqfs-refusal");
        const std::string src = s_dir + "/src";
        mkdir(src.c_str(), 0755);
        // The names fix the listing order: a, ab, alpha.dat, beta.txt, c1, c2, sub, sub2. The
        // tests count on it, both for what exists before a refusal and for sub coming before sub2.
        put(src, "a", "A");
        put(src, "ab", "AB");
        put(src, "alpha.dat", random_bytes(10000, 11));  // three blocks, the last one partial
        put(src, "beta.txt", text_bytes(100, 12));  // in fragment 0, like every small file
        put(src, "c1", "one");
        put(src, "c2", "two!");
        put(src, "sub/gamma.bin", random_bytes(8192, 13));  // exactly two blocks
        put(src, "sub2/delta", "d");
        // "-no-xattrs" keeps attributes from the host's file system out of the image. They would
        // turn inodes into the extended kind, whose fields lie elsewhere, and the fixed positions
        // would miss.
        const std::string img = make_image(s_dir, src, {"-b", "4096", "-noI", "-noD", "-noF", "-no-xattrs", "-nopad"},
                                           "plain.sqfs");
        s_plain = plain_of(xbe_read_file(img));

        const std::string text = s_dir + "/text";
        mkdir(text.c_str(), 0755);
        put(text, "big.txt", text_bytes(20000, 14));
        s_packed = xbe_read_file(make_image(s_dir, text, {"-b", "4096", "-nopad"}, "packed.sqfs"));
    }
    static void TearDownTestSuite() { temp_dir_remove(s_dir); }

    static std::string s_dir;
    static plain_image s_plain;
    static std::vector<uint8_t> s_packed;
};
std::string SquashfsRefusal::s_dir;
plain_image SquashfsRefusal::s_plain;
std::vector<uint8_t> SquashfsRefusal::s_packed;

// The value replaces the byte at a position counted from the start of the image.
struct patch {
    uint64_t at;
    uint8_t value;
};

// Unpacks a copy of image with the patches applied, into m.
extract_result extract_patched(sqfs_memory *m, const std::vector<uint8_t> &image, const std::vector<patch> &patches)
{
    m->image = image;
    for (const patch &x : patches)
        m->image[x.at] = x.value;
    return extract_memory(m);
}

// The baseline for the tests below: since the images unpack untouched, a refusal there comes from
// the patch.
TEST_F(SquashfsRefusal, UnpatchedImagesUnpack)
{
    sqfs_memory m;
    m.image = s_plain.b;
    extract_result r = extract_memory(&m);
    ASSERT_EQ(1, r.ok) << r.err;
    EXPECT_EQ("", r.err) << "the error text is emptied first";
    EXPECT_EQ(random_bytes(10000, 11), m.files["alpha.dat"]);
    EXPECT_EQ(random_bytes(8192, 13), m.files["sub/gamma.bin"]);
    EXPECT_EQ("A", m.files["a"]);
    EXPECT_EQ(2u, m.folders.size());
    // The six files a to c2 take places 0 to 5, so "sub" is at 6 and its file at 7.
    EXPECT_EQ("d sub", m.order[6]) << "listing order, each folder before its contents";
    EXPECT_EQ("f sub/gamma.bin", m.order[7]);

    sqfs_memory p;
    p.image = s_packed;
    r = extract_memory(&p);
    ASSERT_EQ(1, r.ok) << r.err;
    EXPECT_EQ(text_bytes(20000, 14), p.files["big.txt"]);
}

// Each refusal of the reader from one patched byte (or two, for a 16-bit field).
TEST_F(SquashfsRefusal, PatchedBytesReachEachText)
{
    const plain_image &p = s_plain;
    // The first header of the root's listing, found by the same sum as in plain_image::listing.
    const uint64_t root_list = p.dirs + 2 + le32(p.b, p.root + 16) + le16(p.b, p.root + 26);
    // In a basic file inode the position of the first block is at 16, the fragment index at 20 and
    // the block size words from 32. Writing 0x7F to byte 19, the top byte of the position, moves
    // the data about 2 GB on, far past the end.
    const plain_image::entry alpha = p.find(p.root, "alpha.dat");
    // Two cases as numbers: 0x10 in byte 23 of the inode makes fragment index 0 into 0x10000000,
    // which is 268435456. A 1 in byte 7 of the entry makes the stored length 7 into 0x0107, a name
    // of 264 bytes.
    const plain_image::entry beta = p.find(p.root, "beta.txt");
    // After the block's two-byte header each entry holds a 64-bit position and then a 32-bit size
    // word. So + 2 + 6 changes the fragment's place, and + 2 + 8 to + 2 + 10 its size.
    const uint64_t frag_block = le64(p.b, p.frags);  // the metadata block of fragment entries 0..511
    const uint64_t alpha_word0 = alpha.inode + 32;
    // Bit 24 marks a block stored as it is and the low 24 bits are its size. Writing 0x10 to the
    // third byte gives 0x101000 bytes, above the block size; FF 0F in the first two gives 4095,
    // one byte short.
    ASSERT_EQ(0x01001000u, le32(p.b, alpha_word0)) << "alpha.dat's first block: 4096 bytes, stored as they are";
    ASSERT_EQ(0xFFFFFFFFu, le32(p.b, p.find(p.find(p.root, "sub").inode, "gamma.bin").inode + 20))
        << "gamma.bin has no fragment";
    // The first two bytes of an entry are its inode's offset. Copying those of sub into sub2 gives
    // one folder two names.
    const uint64_t sub_entry = p.find(p.root, "sub").at;
    const uint64_t sub2_entry = p.find(p.root, "sub2").at;
    const uint64_t c2 = p.find(p.root, "c2").at;
    // This name has exactly two bytes and "a" has one, so they can become ".." and "." with no
    // change to any length.
    const uint64_t ab = p.find(p.root, "ab").at;
    const uint64_t a = p.find(p.root, "a").at;

    struct refusal {
        const char *what;
        std::vector<patch> patches;
        // The whole error text, compared for equality, so a refusal that comes from a different
        // check fails the case.
        std::string text;
        int made_before = -1;  // folders and files made before the refusal (-1: not counted)
    };
    // The block size is at bytes 12 to 15, 4096 being 00 10 00 00. Writing 0x08 to byte 13 gives
    // 0x0800 = 2048, 0x30 gives 0x3000 = 12288, and 0 with a 3 in byte 14 gives 0x30000 = 196608.
    // Byte 36 is bit 16 and up of the root's block position, so a 1 there moves the root's block
    // on by 65536 bytes.
    const refusal cases[] = {
        {"magic", {{0, 'x'}}, "not a SquashFS 4 image"},
        {"major version", {{28, 3}}, "not a SquashFS 4 image"},
        {"compression", {{20, 1}}, "the image is compressed with method 1; only zstd (6) is read"},
        {"block size 2048", {{13, 0x08}}, "bad block size 2048"},
        {"block size 3 x 65536", {{13, 0}, {14, 3}}, "bad block size 196608"},
        {"block size not a power of two", {{13, 0x30}}, "bad block size 12288"},
        {"root past the end", {{36, 1}},
         "cannot read the image at " + std::to_string(p.inodes + ((le64(p.b, 32) >> 16) | 1ull << 16))},
        {"empty metadata block", {{p.inodes, 0}, {p.inodes + 1, 0x80}},
         "bad metadata block at " + std::to_string(p.inodes)},
        {"metadata block too long", {{p.inodes + 1, 0xA0}}, "bad metadata block at " + std::to_string(p.inodes)},
        {"root offset past its block", {{33, 0x7F}}, "metadata offset past its block"},
        {"root is a file", {{p.root, 2}}, "the root is not a directory"},
        {"257 entries under one header", {{root_list + 1, 1}}, "bad directory in the root"},
        {"name longer than 256 bytes", {{beta.at + 7, 1}}, "bad directory in the root"},
        {"listing longer than its entries", {{p.root + 24, (uint8_t)(p.b[p.root + 24] + 4)}},
         "bad directory in the root"},
        {"name with a slash", {{beta.at + 8, '/'}}, "unsafe name in the image: /eta.txt", 3},
        {"name with a backslash", {{beta.at + 9, '\\'}}, "unsafe name in the image: b\\x5cta.txt", 3},
        {"name with a zero byte", {{beta.at + 10, 0}}, "unsafe name in the image: be\\x00a.txt", 3},
        {"name ..", {{ab + 8, '.'}, {ab + 9, '.'}}, "unsafe name in the image: ..", 1},
        {"name .", {{a + 8, '.'}}, "unsafe name in the image: .", 0},
        {"block size word above the block size", {{alpha_word0 + 2, 0x10}}, "cannot read a block of alpha.dat"},
        {"block past the end", {{alpha.inode + 19, 0x7F}}, "cannot read a block of alpha.dat"},
        {"short block", {{alpha_word0, 0xFF}, {alpha_word0 + 1, 0x0F}}, "short block in alpha.dat"},
        {"fragment count", {{16, 0}}, "fragment 0 of 0"},
        {"fragment index", {{beta.inode + 23, 0x10}}, "fragment 268435456 of " + std::to_string(le32(p.b, 16))},
        {"fragment table past the end", {{85, 0x7F}}, "cannot read fragment entry 0"},
        {"fragment block past the end", {{frag_block + 2 + 6, 0x7F}}, "cannot read fragment 0"},
        {"fragment size above the block size", {{frag_block + 2 + 10, 0x10}}, "cannot read fragment 0"},
        {"fragment too short", {{frag_block + 2 + 8, 0}, {frag_block + 2 + 9, 0}}, "fragment too short for a"},
        {"folder under a second name", {{sub2_entry, p.b[sub_entry]}, {sub2_entry + 1, p.b[sub_entry + 1]}},
         "sub2 is a folder seen before: the image's folders do not form a tree"},
        {"a name twice", {{c2 + 9, '1'}}, "cannot create c1"},
    };
    for (const refusal &c : cases) {
        // A fresh target for each case, so that order counts what this one image made.
        sqfs_memory m;
        const extract_result r = extract_patched(&m, p.b, c.patches);
        EXPECT_EQ(0, r.ok) << c.what;
        EXPECT_EQ(c.text, r.err) << c.what;
        EXPECT_EQ("", m.unsafe) << c.what;
        if (c.made_before >= 0) {
            EXPECT_EQ((size_t)c.made_before, m.order.size()) << c.what << ": nothing of the bad entry is made";
        }
    }

    // The compressed tables and data.
    const uint64_t packed_inodes = le64(s_packed, 64);
    ASSERT_EQ(0, le16(s_packed, packed_inodes) & 0x8000) << "inode table compressed";
    // Position 96 follows the superblock directly. Clearing the first byte of the frame's magic
    // number there makes zstd itself refuse it, so the expected text below is the library's own
    // wording.
    ASSERT_EQ(0xFD2FB528u, le32(s_packed, 96)) << "the first data block is a zstd frame";
    const refusal packed_cases[] = {
        {"metadata frame", {{packed_inodes + 2, 0}}, "zstd: Unknown frame descriptor"},
        {"data frame", {{96, 0}}, "zstd: Unknown frame descriptor"},
    };
    for (const refusal &c : packed_cases) {
        sqfs_memory m;
        const extract_result r = extract_patched(&m, s_packed, c.patches);
        EXPECT_EQ(0, r.ok) << c.what;
        EXPECT_EQ(c.text, r.err) << c.what;
    }
}

// Tables placed where no block can be read, or blocks that hold nothing:
// each read of metadata must still move on or stop, so these end in a
// refusal instead of reading the same place for ever.
TEST_F(SquashfsRefusal, MetadataThatLeadsNowhereEnds)
{
    const plain_image &p = s_plain;
    // The largest 64-bit position, 18446744073709551615, from which any step forward would wrap
    // round to the start.
    const std::string last = std::to_string(~0ull);
    std::vector<patch> fragments_at_the_end, listings_at_the_end, inodes_at_the_end, listing_past_the_end;
    for (uint64_t i = 0; i < 8; ++i) {
        listings_at_the_end.push_back({72 + i, 0xFF});
        // This changes the first block position in the fragment list and leaves the superblock's
        // pointer to that list alone, so the list can still be read and the failure comes one step
        // later.
        fragments_at_the_end.push_back({p.frags + i, 0xFF});
        inodes_at_the_end.push_back({64 + i, 0xFF});
    }
    inodes_at_the_end.push_back({32, 0});  // the root at the start of its block
    inodes_at_the_end.push_back({33, 0});
    // Table start plus block position pass the last offset.
    for (uint64_t i = 0; i < 4; ++i) {
        // The upper half of the directory table's start and the whole 32-bit block position become
        // ones. Their sum is 2^64 - 1 plus the old lower half of the start, too large for 64 bits.
        // The expected error names the last position, so the sum must not wrap to a small one.
        listing_past_the_end.push_back({76 + i, 0xFF});
        listing_past_the_end.push_back({p.root + 16 + i, 0xFF});
    }
    // The inode table's first block made a zstd frame of no bytes.
    std::vector<patch> unpacks_to_nothing = {{p.inodes, 9}, {p.inodes + 1, 0}};
    // The block header is set to 9: its top bit is clear, which means compressed, and the length
    // is that of this frame. Header and frame have to change together.
    const uint8_t empty_frame[9] = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00};
    for (uint64_t i = 0; i < sizeof empty_frame; ++i)
        unpacks_to_nothing.push_back({p.inodes + 2 + i, empty_frame[i]});

    const struct {
        const char *what;
        std::vector<patch> patches;
        std::string text;
    } cases[] = {
        {"fragment entries at the last offset", fragments_at_the_end, "cannot read fragment entry 0"},
        {"listings at the last offset", listings_at_the_end, "cannot read the image at " + last},
        {"inodes at the last offset", inodes_at_the_end, "cannot read the image at " + last},
        {"listing block past the last offset", listing_past_the_end, "cannot read the image at " + last},
        {"metadata block of no bytes", unpacks_to_nothing, "empty metadata block at " + std::to_string(p.inodes)},
    };
    for (const auto &c : cases) {
        sqfs_memory m;
        const extract_result r = extract_patched(&m, p.b, c.patches);
        EXPECT_EQ(0, r.ok) << c.what;
        EXPECT_EQ(c.text, r.err) << c.what;
        for (const std::string &o : m.open)
            EXPECT_EQ("", o) << c.what << ": every created file is closed";
    }
}

TEST_F(SquashfsRefusal, FailedCallbacksNameThePath)
{
    struct refusal {
        const char *what;
        // Picks the member that holds the path at which a callback fails, so one loop can serve
        // all four kinds of failure.
        std::string sqfs_memory::*which;
        const char *path;
        const char *text;
    };
    // Two write cases, because data reaches a file in two ways: alpha.dat is made of blocks, while
    // beta.txt lies wholly in a fragment.
    const refusal cases[] = {
        {"mkdir", &sqfs_memory::fail_mkdir, "sub2", "cannot create the folder sub2"},
        {"create", &sqfs_memory::fail_create, "sub/gamma.bin", "cannot create sub/gamma.bin"},
        {"write", &sqfs_memory::fail_write, "alpha.dat", "cannot write alpha.dat"},
        {"write of a tail", &sqfs_memory::fail_write, "beta.txt", "cannot write beta.txt"},
        {"close", &sqfs_memory::fail_close, "c1", "cannot finish c1"},
    };
    for (const refusal &c : cases) {
        sqfs_memory m;
        m.image = s_plain.b;
        m.*c.which = c.path;
        const extract_result r = extract_memory(&m);
        EXPECT_EQ(0, r.ok) << c.what;
        EXPECT_EQ(c.text, r.err) << c.what;
        for (const std::string &o : m.open)
            EXPECT_EQ("", o) << c.what << ": every created file is closed";
    }

    sqfs_memory m;
    // One byte short of the 96-byte superblock.
    m.image.assign(s_plain.b.begin(), s_plain.b.begin() + 95);
    const extract_result r = extract_memory(&m);
    EXPECT_EQ(0, r.ok);
    EXPECT_EQ("cannot read the file", r.err);
}

// Images whose shape, not a patch, is the fault.
TEST(SquashfsShapes, DepthPathLengthEmptyImageAndOtherCompression)
{
    const std::string dir = temp_dir_make("sqfs-shapes");
    struct shape {
        const char *what;
        int depth;               // nested folders "d/d/..." with a file at the bottom
        int long_levels;         // pseudo folders with 250-byte names
        bool empty_folders;      // only folders
        const char *compressor;  // "zstd" unless given
        const char *text;        // expected error ("" = success)
    };
    // Each long name is 250 bytes. 16 of them with 15 slashes make 4015 bytes, and 17 with 16
    // slashes make 4266. The file "/leaf" below adds 5 more, so the accepted image holds a path of
    // 4020 bytes.
    const shape cases[] = {
        {"64 folders deep", 64, 0, false, nullptr, ""},
        {"65 folders deep", 65, 0, false, nullptr, "directories nested too deep"},
        {"path of 4,266 bytes", 0, 17, false, nullptr, "path too long in the image"},
        {"path of 4,015 bytes", 0, 16, false, nullptr, ""},
        {"only empty folders", 0, 0, true, nullptr, "the image holds no files"},
        {"gzip", 1, 0, false, "gzip", "the image is compressed with method 1; only zstd (6) is read"},
    };
    int n = 0;
    for (const shape &c : cases) {
        const std::string src = dir + "/src" + std::to_string(n);
        mkdir(src.c_str(), 0755);
        // The compressor varies between these cases, so the test builds its own command instead of
        // calling make_image.
        std::vector<std::string> opts = {"-nopad"};
        if (c.depth) {
            std::string rel;
            for (int i = 0; i < c.depth; ++i)
                rel += "d/";
            put(src, rel + "f", "deep");
        }
        if (c.long_levels) {
            put(src, "top", "x");
            // Paths this long reach or pass the 4096-byte limit of Linux, so they are not made on
            // disk. mksquashfs takes them from a pseudo file and creates them inside the image
            // alone.
            std::string pf, rel;
            for (int i = 0; i < c.long_levels; ++i) {
                // 248 letters and a two-digit number give 250 bytes, and rel grows by one level
                // each time, so a folder is defined before anything inside it.
                rel += (rel.empty() ? "" : "/") + std::string(248, 'n') + (i < 10 ? "0" : "") + std::to_string(i);
                pf += rel + " d 755 0 0\n";
            }
            // For an entry of type f mksquashfs runs the command and stores its output, so the
            // leaf holds "hi" and a newline.
            pf += rel + "/leaf f 644 0 0 echo hi\n";
            put(dir, "pseudo" + std::to_string(n), pf);
            opts.insert(opts.end(), {"-pf", dir + "/pseudo" + std::to_string(n)});
        }
        if (c.empty_folders) {
            mkdir((src + "/one").c_str(), 0755);
            mkdir((src + "/one/two").c_str(), 0755);
            mkdir((src + "/three").c_str(), 0755);
        }
        std::string img = dir + "/img" + std::to_string(n);
        std::vector<std::string> argv = {"/usr/bin/mksquashfs", src, img, "-comp", c.compressor ? c.compressor : "zstd",
                                         "-noappend", "-quiet", "-no-progress"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        std::string err;
        ASSERT_EQ(0, run(argv, &err)) << c.what << ": " << err;
        sqfs_memory m;
        m.image = xbe_read_file(img);
        const extract_result r = extract_memory(&m);
        // An empty expected text stands for success, here and in the checks below.
        EXPECT_EQ(c.text[0] ? 0 : 1, r.ok) << c.what;
        EXPECT_EQ(c.text, r.err) << c.what;
        if (c.empty_folders) {
            EXPECT_EQ(3u, m.folders.size()) << c.what << ": the folders are made before the refusal";
        }
        if (c.long_levels && !c.text[0]) {
            int leaves = 0;
            // The full path is the key, so this also shows that the long path arrived complete.
            for (const auto &f : m.files)
                leaves += f.first.size() > 4000 && f.first.ends_with("/leaf") && f.second == "hi\n";
            EXPECT_EQ(1, leaves) << c.what;
        }
        ++n;
    }
    temp_dir_remove(dir);
}

// A file of exactly two blocks has no fragment: with the fragment table's
// place and count made nonsense the image still unpacks.
TEST(SquashfsShapes, TwoWholeBlocksNeedNoFragmentTable)
{
    const std::string dir = temp_dir_make("sqfs-two");
    put(dir + "/src", "two", random_bytes(8192, 21));
    sqfs_memory m;
    m.image = xbe_read_file(make_image(dir, dir + "/src", {"-b", "4096", "-nopad"}));
    ASSERT_GE(m.image.size(), 96u);
    // Bytes 80 to 87 are the position of the fragment list and byte 16 is the lowest byte of the
    // fragment count. Unpacking still succeeds only if the reader leaves the list alone until a
    // file needs it.
    for (int i = 80; i < 88; ++i)
        m.image[i] = 0xEE;
    m.image[16] = 7;
    const extract_result r = extract_memory(&m);
    EXPECT_EQ(1, r.ok) << r.err;
    EXPECT_EQ(random_bytes(8192, 21), m.files["two"]);
    temp_dir_remove(dir);
}

// A listing that names one folder many times over, nested: without the tree
// check each level would double the output.
TEST(SquashfsShapes, FolderGraphThatIsNotATreeIsRefusedAtOnce)
{
    const std::string dir = temp_dir_make("sqfs-graph");
    // 20 levels, each with two folders "x" and "y"; every "y" is then made to
    // point at its sibling "x".
    std::string rel;
    mkdir((dir + "/src").c_str(), 0755);
    // Each pass makes "y" empty and goes on inside "x", so the two are siblings at every level and
    // the single file lies below twenty "x" folders.
    for (int i = 0; i < 20; ++i) {
        mkdir((dir + "/src/" + rel + "y").c_str(), 0755);
        rel += "x/";
        mkdir((dir + "/src/" + rel).c_str(), 0755);
    }
    put(dir + "/src", rel + "f", "leaf");
    std::string err;
    ASSERT_EQ(0, run({"/usr/bin/mksquashfs", dir + "/src", dir + "/img", "-comp", "zstd", "-noI", "-noD", "-noF",
                      "-noappend", "-quiet", "-no-progress", "-nopad"},
                     &err))
        << err;
    sqfs_memory m;
    m.image = xbe_read_file(dir + "/img");
    const plain_image p = plain_of(m.image);
    // Goes down through the "x" folders and reads positions from p, the unpatched copy, while the
    // changes go into m.image. Left unchecked, the doubling at 20 levels would write the leaf 2^20
    // = 1048576 times.
    uint64_t folder = p.root;
    for (int i = 0; i < 20; ++i) {
        const plain_image::entry x = p.find(folder, "x");
        const plain_image::entry y = p.find(folder, "y");
        // The two bytes are the inode's offset inside its metadata block. Copying them is enough
        // because all inodes lie in the first block, which listing checks.
        m.image[y.at] = p.b[x.at];
        m.image[y.at + 1] = p.b[x.at + 1];
        folder = x.inode;
    }
    const extract_result r = extract_memory(&m);
    // rel is "x/" twenty times. Without its last two characters it names the folder at level 19,
    // so the refused path is the "y" beside the deepest "x".
    EXPECT_EQ(0, r.ok);
    // The deepest "y" is met first, right after the leaf.
    EXPECT_EQ(rel.substr(0, rel.size() - 2) + "y is a folder seen before: the image's folders do not form a tree",
              r.err);
    EXPECT_EQ(1u, m.files.size()) << "the leaf is written once";
    // The twenty "x" folders and no "y": the refusal comes before the repeated folder is made.
    EXPECT_EQ(20u, m.folders.size());
    temp_dir_remove(dir);
}

// A file whose size claims more blocks than any image holds is refused before
// its block list is walked; the same file at its true size unpacks.
TEST(SquashfsShapes, SizeBeyondEveryImageIsRefusedAtOnce)
{
    const std::string dir = temp_dir_make("sqfs-huge");
    // A second name makes the file's inode the extended kind, with a 64-bit size.
    put(dir + "/src", "big", random_bytes(5000, 31));
    ASSERT_EQ(0, link((dir + "/src/big").c_str(), (dir + "/src/big_again").c_str()));
    const plain_image p =
        plain_of(xbe_read_file(make_image(dir, dir + "/src", {"-b", "4096", "-noI", "-noD", "-noF", "-nopad"})));
    const uint64_t inode = p.find(p.root, "big").inode;
    // In this kind of inode the size is a 64-bit number at 24, so byte 31 is its highest. In a
    // basic inode that byte would belong to a 32-bit size.
    ASSERT_EQ(9u, le16(p.b, inode)) << "an extended file inode";
    ASSERT_EQ(5000u, le64(p.b, inode + 24));
    const struct {
        const char *what;
        // 0x10 here adds 2^60 bytes, which at 4096 bytes a block is 2^48 blocks, far above the
        // limit of 2^32. 0x80 sets the top bit, which would read as negative in a signed number.
        uint8_t top;  // the size's highest byte
        const char *text;
    } cases[] = {
        {"true size", 0, ""},
        {"2^60 bytes more", 0x10, "more than 4294967296 blocks in the image's files"},
        {"2^63 bytes more", 0x80, "more than 4294967296 blocks in the image's files"},
    };
    for (const auto &c : cases) {
        sqfs_memory m;
        m.image = p.b;
        m.image[inode + 31] = c.top;
        const extract_result r = extract_memory(&m);
        EXPECT_EQ(c.text[0] ? 0 : 1, r.ok) << c.what;
        EXPECT_EQ(c.text, r.err) << c.what;
        if (!c.text[0]) {
            // The second name shares the inode, and the reader writes it out as a file of its own
            // with the full contents.
            EXPECT_EQ(random_bytes(5000, 31), m.files["big_again"]) << c.what;
        } else {
            // Looking up a missing key adds an empty string, so this holds whether or not the file
            // was created before the refusal.
            EXPECT_EQ(0u, m.files["big"].size()) << c.what << ": nothing of the file is written";
        }
    }
    temp_dir_remove(dir);
}

// ---- The command-line tool ----------------------------------------------------------------------

TEST(SquashfsTool, ExitCodesAndNothingLeftBehind)
{
    const std::string dir = temp_dir_make("sqfs-tool");
    put(dir + "/src", "file", text_bytes(70000, 1));
    put(dir + "/src", "dir/other", random_bytes(5000, 2));
    const std::string img = make_image(dir, dir + "/src", {});
    std::string err;

    // Wrong arguments give exit code 2; failures on the image or the destination give 1.
    EXPECT_EQ(2, run({tool_path(), img}, &err));
    EXPECT_NE(std::string::npos, err.find("usage")) << err;

    EXPECT_EQ(1, run({tool_path(), dir + "/missing.sqfs", dir + "/out"}, &err));
    EXPECT_NE(std::string::npos, err.find("cannot open the file")) << err;
    EXPECT_NE(0, access((dir + "/out").c_str(), F_OK)) << "no folder for a missing image";

    mkdir((dir + "/there").c_str(), 0755);
    put(dir + "/there", "keep", "kept");
    EXPECT_EQ(1, run({tool_path(), img, dir + "/there"}, &err));
    EXPECT_EQ("sqfs_extract: " + img + ": " + dir + "/there already exists\n", err);
    EXPECT_EQ("kept", std::string((const char *)xbe_read_file(dir + "/there/keep").data(), 4))
        << "an existing folder is left alone";

    // A broken image: the error line, exit code 1 and no folder left.
    std::vector<uint8_t> b = xbe_read_file(img);
    // Byte 20 is the low byte of the compression method, so the refusal comes from the superblock,
    // before anything is unpacked.
    b[20] = 2;
    put(dir, "lzo.sqfs", std::string(b.begin(), b.end()));
    EXPECT_EQ(1, run({tool_path(), dir + "/lzo.sqfs", dir + "/out"}, &err));
    EXPECT_NE(std::string::npos, err.find("the image is compressed with method 2; only zstd (6) is read")) << err;
    EXPECT_NE(0, access((dir + "/out").c_str(), F_OK));

    // A failure after files were written ("dir/other" comes before "file",
    // whose first block is the image's first): the partial output is removed too.
    b = xbe_read_file(img);
    ASSERT_EQ(0xFD2FB528u, le32(b, 96)) << "the first data block is a zstd frame";
    // Flipping all bits changes the byte whatever it was, so the frame's magic number is sure to
    // be broken.
    b[96] ^= 0xFF;
    put(dir, "late.sqfs", std::string(b.begin(), b.end()));
    EXPECT_EQ(1, run({tool_path(), dir + "/late.sqfs", dir + "/out"}, &err));
    EXPECT_NE(std::string::npos, err.find("zstd: ")) << err;
    EXPECT_NE(0, access((dir + "/out").c_str(), F_OK));

    // The good run comes last because the tool refuses a destination that exists. It can use "out"
    // again only because the failed runs removed it.
    EXPECT_EQ(0, run({tool_path(), img, dir + "/out"}, &err)) << err;
    EXPECT_EQ(0, run({"/usr/bin/diff", "-r", dir + "/src", dir + "/out"}, &err)) << err;
    temp_dir_remove(dir);
}

// A sparse file (mksquashfs stores its empty blocks as absent) unpacks with
// its holes: the whole size, the same bytes, and hardly any disk.
TEST(SquashfsTool, SparseFilesKeepTheirHoles)
{
    const std::string dir = temp_dir_make("sqfs-sparse");
    // 256 MiB a file, so four files claim 1 GiB while holding at most 3000 bytes of data each.
    const uint64_t size = 256ull << 20;
    put(dir + "/src", "small", "x");
    const struct {
        const char *name;
        // The first file ends with 3000 bytes of data and 2000 of hole. The third starts its data
        // 123 bytes into a block, so that block mixes hole and data and has to be stored whole.
        uint64_t data_at;  // where a little data sits in the hole (past size: none)
    } files[] = {{"hole_then_data", size - 5000}, {"data_then_hole", 0}, {"hole_in_the_middle", size / 2 + 123},
                 {"only_hole", size}};
    for (const auto &f : files) {
        const std::string path = dir + "/src/" + f.name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the size without writing, which leaves the whole file a hole for pwrite to fill in
        // one place.
        ASSERT_EQ(0, ftruncate(fd, (off_t)size));
        if (f.data_at < size) {
            const std::string data = random_bytes(3000, 7);
            ASSERT_EQ((ssize_t)data.size(), pwrite(fd, data.data(), data.size(), (off_t)f.data_at));
        }
        close(fd);
    }
    std::string err;
    const std::string img = make_image(dir, dir + "/src", {});
    struct stat st;
    ASSERT_EQ(0, stat(img.c_str(), &st));
    EXPECT_LT(st.st_size, 1 << 20) << "mksquashfs kept the holes out of the image";
    ASSERT_EQ(0, run({tool_path(), img, dir + "/out"}, &err)) << err;
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        const std::string out = dir + "/out/" + f.name;
        ASSERT_EQ(0, stat(out.c_str(), &st));
        EXPECT_EQ((off_t)size, st.st_size);
        // st_blocks counts units of 512 bytes. The one data block of a file needs about 128 KiB,
        // well under the 2 MiB allowed, while written zeros would take 256 MiB.
        EXPECT_LT((uint64_t)st.st_blocks * 512, 2ull << 20) << "the holes were written as zeros";
        EXPECT_EQ(0, run({"/usr/bin/cmp", dir + "/src/" + f.name, out}, &err)) << err;
    }
    temp_dir_remove(dir);
}

// Every folder and file is made new: a name the image gives twice fails
// instead of writing into the first.
TEST(SquashfsTool, NamesAreMadeNewUnderTheDestination)
{
    const std::string dir = temp_dir_make("sqfs-twice");
    put(dir + "/src", "c1", "first");
    put(dir + "/src", "c2", "second");
    put(dir + "/src", "d1/x", "in d1");
    put(dir + "/src", "d2/x", "in d2");
    std::string err;
    ASSERT_EQ(0, run({"/usr/bin/mksquashfs", dir + "/src", dir + "/img", "-comp", "zstd", "-noI", "-noD", "-noF",
                      "-noappend", "-quiet", "-no-progress", "-nopad"},
                     &err));
    const plain_image p = plain_of(xbe_read_file(dir + "/img"));
    struct twice {
        const char *name;
        uint64_t at;
        char to;
        const char *text;
    };
    // A name starts 8 bytes into its entry, so + 9 is its second character: "c2" becomes "c1" and
    // "d2" becomes "d1". Files and folders are created by different calls, hence one case for
    // each.
    const twice cases[] = {
        {"file", p.find(p.root, "c2").at + 9, '1', "cannot create c1"},
        {"folder", p.find(p.root, "d2").at + 9, '1', "cannot create the folder d1"},
    };
    for (const twice &c : cases) {
        std::vector<uint8_t> b = p.b;
        b[c.at] = (uint8_t)c.to;
        put(dir, "twice.sqfs", std::string(b.begin(), b.end()));
        EXPECT_EQ(1, run({tool_path(), dir + "/twice.sqfs", dir + "/out"}, &err)) << c.name;
        // A search and not a comparison, because the tool puts its own name and the image's path
        // before the reader's text.
        EXPECT_NE(std::string::npos, err.find(c.text)) << c.name << ": " << err;
        // The second case depends on this too: a folder left by the first would be refused as
        // existing before the image's names were reached.
        EXPECT_NE(0, access((dir + "/out").c_str(), F_OK)) << c.name;
    }
    temp_dir_remove(dir);
}

}  // namespace
