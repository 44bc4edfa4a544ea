// The file layer: names without regard to ASCII case inside a tree, the
// listing cache and its drops, paths and symbolic links that would leave a
// tree, Win32 error codes, positioned I/O that moves the file position, the
// open flags the layer must never use, reads into watched guest memory, and
// the per-user folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_fault.h"
#include "platform/plat_fs.h"
#include "platform/plat_vmem.h"
#include "support/isolated_run.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t PAGE = 4096;

// One tree for the whole program (trees live as long as the process); each
// test works in its own folder below it. Beside the tree: a folder outside it.
std::string s_base, s_tree, s_outside;

class FsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_base = temp_dir_make("fs");
        ASSERT_FALSE(s_base.empty());
        s_tree = s_base + "/tree";
        s_outside = s_base + "/outside";
        ASSERT_EQ(mkdir(s_tree.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(s_outside.c_str(), 0755), 0);
        ASSERT_EQ(plat_fs_tree_add(s_tree.c_str()), 1);
    }
    static void TearDownTestSuite() { temp_dir_remove(s_base); }

    void SetUp() override
    {
        dir = s_tree + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(plat_fs_mkdir(dir.c_str()), 1);
    }
    std::string at(const std::string &rel) const { return dir + "/" + rel; }
    std::string dir;
};

// Writes a host file directly (behind the layer's back).
void host_write(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string host_read(const std::string &path)
{
    const std::vector<uint8_t> bytes = xbe_read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

bool host_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reads a whole file through the layer; "<err N>" when it cannot be opened.
std::string fs_read_all(const std::string &path)
{
    plat_file *f = plat_fs_open(path.c_str(), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0);
    if (!f)
        return "<err " + std::to_string(plat_fs_last_error()) + ">";
    char buf[256];
    uint64_t got = 0;
    plat_fs_read(f, buf, sizeof buf, 0, &got);
    plat_fs_close(f);
    return std::string(buf, got);
}

bool fs_write_new(const std::string &path, const std::string &text, uint32_t disposition = PLAT_FS_CREATE_NEW)
{
    plat_file *f = plat_fs_open(path.c_str(), PLAT_FS_WRITE, disposition, 0);
    if (!f)
        return false;
    uint64_t done = 0;
    const int ok = plat_fs_write(f, text.data(), text.size(), -1, &done);
    plat_fs_close(f);
    return ok && done == text.size();
}

// The flags of an open descriptor as the kernel reports them.
long fd_flags(int fd)
{
    const std::string text = host_read("/proc/self/fdinfo/" + std::to_string(fd));
    const size_t at = text.find("flags:");
    return at == std::string::npos ? -1 : strtol(text.c_str() + at + 6, nullptr, 8);
}

TEST_F(FsTest, NamesMatchWithoutRegardToCase)
{
    host_write(at("twin.txt"), "lower twin");
    host_write(at("TWIN.TXT"), "upper twin");
    ASSERT_EQ(plat_fs_mkdir(at("SAVE1").c_str()), 1);
    ASSERT_TRUE(fs_write_new(at("SAVE1/A.SAV"), "upper"));
    ASSERT_TRUE(fs_write_new(at("lower.dat"), "lower"));
    EXPECT_TRUE(host_exists(at("SAVE1/A.SAV")));  // created with the spelling asked for

    EXPECT_EQ(fs_read_all(at("save1/a.sav")), "upper");
    EXPECT_EQ(fs_read_all(at("Save1/A.sav")), "upper");
    EXPECT_EQ(fs_read_all(at("LOWER.DAT")), "lower");

    // The open handle keeps the name as it is on disk.
    plat_file *f = plat_fs_open(at("SAVE1/a.SAV").c_str(), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->path), at("SAVE1/A.SAV"));
    plat_fs_close(f);

    // A create of an existing name in another case finds it instead of making a twin.
    EXPECT_FALSE(fs_write_new(at("LOWER.dat"), "twin"));
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_ALREADY_EXISTS);
    EXPECT_EQ(plat_fs_mkdir(at("save1").c_str()), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_ALREADY_EXISTS);
    // A new file in a folder named in another case goes into that folder.
    ASSERT_TRUE(fs_write_new(at("save1/B.SAV"), "b"));
    EXPECT_TRUE(host_exists(at("SAVE1/B.SAV")));

    // Two names that differ only in case: the exact one wins, then the first in sorted order.
    EXPECT_EQ(fs_read_all(at("twin.txt")), "lower twin");
    EXPECT_EQ(fs_read_all(at("TWIN.TXT")), "upper twin");
    EXPECT_EQ(fs_read_all(at("Twin.Txt")), "upper twin");

    char resolved[PLAT_FS_PATH_MAX];
    ASSERT_EQ(plat_fs_resolve(at("save1/missing/x").c_str(), resolved, sizeof resolved), 1);
    EXPECT_EQ(std::string(resolved), at("SAVE1/missing/x"));
}

// A folder's listing is read once for case matching and dropped when this
// layer creates, renames or deletes there; a file made behind its back in a
// listed folder is found by its exact name only, until a drop.
TEST_F(FsTest, ListingCacheIsDroppedOnOurOwnChanges)
{
    EXPECT_EQ(fs_read_all(at("NEW.TXT")), "<err 2>");  // lists the folder
    ASSERT_TRUE(fs_write_new(at("new.txt"), "one"));
    EXPECT_EQ(fs_read_all(at("NEW.TXT")), "one");

    ASSERT_EQ(plat_fs_rename(at("NEW.txt").c_str(), at("moved.txt").c_str(), 0), 1);
    EXPECT_EQ(fs_read_all(at("MOVED.TXT")), "one");
    EXPECT_EQ(fs_read_all(at("NEW.TXT")), "<err 2>");

    ASSERT_EQ(plat_fs_unlink(at("Moved.Txt").c_str()), 1);
    EXPECT_FALSE(host_exists(at("moved.txt")));
    EXPECT_EQ(fs_read_all(at("MOVED.TXT")), "<err 2>");

    ASSERT_EQ(plat_fs_mkdir(at("sub").c_str()), 1);
    EXPECT_EQ(fs_read_all(at("SUB/x")), "<err 2>");  // lists sub
    ASSERT_EQ(plat_fs_rmdir(at("SUB").c_str()), 1);
    EXPECT_FALSE(host_exists(at("sub")));

    // Behind the layer's back: the cached listing does not know the file.
    EXPECT_EQ(fs_read_all(at("OTHER.TXT")), "<err 2>");
    host_write(at("other.txt"), "two");
    EXPECT_EQ(fs_read_all(at("other.txt")), "two");
    EXPECT_EQ(fs_read_all(at("OTHER.TXT")), "<err 2>");
    ASSERT_TRUE(fs_write_new(at("third.txt"), "3"));  // our own create drops the listing
    EXPECT_EQ(fs_read_all(at("OTHER.TXT")), "two");
}

TEST_F(FsTest, PathsAndLinksStayInsideTheTree)
{
    host_write(s_outside + "/secret", "outside");
    host_write(at("inside"), "inside");
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    host_write(at("sub/file"), "sub file");
    ASSERT_EQ(symlink((s_outside).c_str(), at("out_abs").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", at("out_rel").c_str()), 0);
    ASSERT_EQ(symlink((s_outside + "/secret").c_str(), at("secret_link").c_str()), 0);
    ASSERT_EQ(symlink((s_outside + "/created").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(symlink("sub", at("in_rel").c_str()), 0);

    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const struct {
        std::string path;
        std::string expect;
    } k_cases[] = {
        {at("inside"), "inside"},
        {at("../" + name + "/inside"), "inside"},
        {at("sub/../inside"), "inside"},
        {at("./sub/./file"), "sub file"},
        {at("in_rel/file"), "sub file"},  // a link that stays inside is followed
        {at("IN_REL/FILE"), "sub file"},
        {s_tree + "/../outside/secret", "<err 3>"},  // ".." stops at the tree root: tree/outside/secret
        {s_tree + "/../../../../../outside/secret", "<err 3>"},
        {at("../../../outside/secret"), "<err 3>"},
        {at("out_abs/secret"), "<err 5>"},
        {at("OUT_ABS/secret"), "<err 5>"},
        {at("out_rel/secret"), "<err 5>"},
        {at("secret_link"), "<err 5>"},
    };
    for (const auto &c : k_cases)
        EXPECT_EQ(fs_read_all(c.path), c.expect) << c.path;

    // Creating through a link that points out of the tree makes nothing outside.
    EXPECT_FALSE(fs_write_new(at("dangling"), "x"));
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_ALREADY_EXISTS);  // the link is there
    for (uint32_t disposition : {PLAT_FS_CREATE_ALWAYS, PLAT_FS_OPEN_ALWAYS}) {
        EXPECT_FALSE(fs_write_new(at("dangling"), "x", disposition));
        EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_ACCESS_DENIED);
    }
    EXPECT_FALSE(fs_write_new(at("out_abs/new"), "x"));
    EXPECT_FALSE(fs_write_new(at("out_rel/new"), "x"));
    EXPECT_EQ(plat_fs_mkdir(at("out_abs/folder").c_str()), 0);
    EXPECT_EQ(plat_fs_rename(at("inside").c_str(), at("out_abs/stolen").c_str(), 1), 0);
    EXPECT_EQ(plat_fs_unlink(at("out_rel/secret").c_str()), 0);
    plat_fs_info info;
    EXPECT_EQ(plat_fs_stat_path(at("out_abs/secret").c_str(), &info), 0);
    plat_fs_listing listing;
    EXPECT_EQ(plat_fs_list(at("out_abs").c_str(), &listing), 0);
    EXPECT_FALSE(host_exists(s_outside + "/created"));
    EXPECT_FALSE(host_exists(s_outside + "/new"));
    EXPECT_FALSE(host_exists(s_outside + "/folder"));
    EXPECT_FALSE(host_exists(s_outside + "/stolen"));
    EXPECT_EQ(host_read(s_outside + "/secret"), "outside");

    // The root of a tree cannot be deleted or renamed through it.
    EXPECT_EQ(plat_fs_rmdir(s_tree.c_str()), 0);
    EXPECT_EQ(plat_fs_rename((s_tree + "/..").c_str(), at("x").c_str(), 0), 0);
    EXPECT_TRUE(host_exists(s_tree));
}

// ---- Symbolic links on both roads ------------------------------------------------------------------

// A folder of links, and what each operation on a path below it answers.
// The kernel's confined walk (openat2) and the layer's own walk, used where
// a seccomp filter or an old kernel refuses openat2, must agree row by row.
std::string s_links;  // the folder of the link table

struct link_case {
    const char *op;    // read, stat, list, handle (an open for attributes only), folder, create
    const char *path;  // below s_links
    const char *want;
};

const link_case k_link_cases[] = {
    {"read", "in_file", "sub file"},        // a relative link inside is followed
    {"read", "in_dir/file", "sub file"},    // also in the middle of a path
    {"read", "IN_DIR/FILE", "sub file"},
    {"read", "chain/file", "sub file"},     // a link to a link
    {"read", "sub/up", "inside"},           // ".." in a target, still inside
    {"read", "up_in/file", "sub file"},     // ".." up to the tree and down again
    {"read", "in_dir/../inside", "inside"},
    {"read", "out_abs/secret", "<err 5>"},  // leaves the tree
    {"read", "out_rel/secret", "<err 5>"},
    {"read", "secret_link", "<err 5>"},
    {"read", "in_abs/file", "<err 5>"},     // an absolute target, even one inside
    {"read", "above/outside/secret", "<err 5>"},
    {"read", "loop_a", "<err 5>"},
    {"read", "in_dir", "<err 5>"},           // a folder is not read as a file
    {"stat", "in_file", "file 8"},          // a stat describes the target, not the link
    {"stat", "in_dir", "folder"},
    {"stat", "out_abs", "<err 5>"},
    {"stat", "secret_link", "<err 5>"},
    {"stat", "in_abs", "<err 5>"},
    {"stat", "dangling_in", "<err 2>"},
    {"list", "in_dir", "file,up"},
    {"list", "out_abs", "<err 5>"},
    {"list", "in_abs", "<err 5>"},
    {"handle", "in_file", "file 8"},         // attributes-only opens follow too
    {"handle", "in_dir", "<err 5>"},         // a folder needs the folder option, through a link too
    {"handle", "out_abs", "<err 5>"},
    {"handle", "out_rel", "<err 5>"},
    {"handle", "secret_link", "<err 5>"},
    {"folder", "in_dir", "ok"},
    {"folder", "out_abs", "<err 5>"},
    {"folder", "in_file", "<err 3>"},
    {"create", "dangling_out", "<err 5>"},  // nothing is made outside
    {"create", "out_abs/new", "<err 5>"},
    {"create_new", "dangling_out", "<err 183>"},  // a new file's name is the link itself
    {"create", "dangling_in", "made"},        // a link inside to a missing name makes that name
};

std::string info_text(const plat_fs_info &info)
{
    return info.is_folder ? "folder" : "file " + std::to_string(info.size);
}

std::string err_text(void) { return "<err " + std::to_string(plat_fs_last_error()) + ">"; }

std::string link_case_answer(const link_case &c)
{
    const std::string path = s_links + "/" + c.path;
    const std::string op = c.op;
    if (op == "read")
        return fs_read_all(path);
    if (op == "stat") {
        plat_fs_info info;
        return plat_fs_stat_path(path.c_str(), &info) ? info_text(info) : err_text();
    }
    if (op == "list") {
        plat_fs_listing l;
        if (!plat_fs_list(path.c_str(), &l))
            return err_text();
        std::string names;
        for (size_t i = 0; i < l.count; i++)
            names += (i ? "," : "") + std::string(l.names[i]);
        plat_fs_listing_free(&l);
        return names;
    }
    if (op == "handle" || op == "folder") {
        const int folder = op == "folder";
        plat_file *f = plat_fs_open(path.c_str(), folder ? (uint32_t)PLAT_FS_READ : 0u, PLAT_FS_OPEN_EXISTING,
                                    folder ? (uint32_t)PLAT_FS_FOLDER : 0u);
        if (!f)
            return err_text();
        plat_fs_info info;
        const std::string text = op == "folder" ? "ok" : plat_fs_stat(f, &info) ? info_text(info) : err_text();
        plat_fs_close(f);
        return text;
    }
    // create, create_new
    const uint32_t disposition = op == "create" ? PLAT_FS_OPEN_ALWAYS : PLAT_FS_CREATE_NEW;
    if (!fs_write_new(path, "new", disposition))
        return err_text();
    return "made";
}

// Makes the link folder afresh (creates change it).
void make_link_folder(void)
{
    ASSERT_EQ(system(("rm -rf '" + s_links + "'").c_str()), 0);
    ASSERT_EQ(mkdir(s_links.c_str(), 0755), 0);
    host_write(s_outside + "/secret", "outside");
    host_write(s_links + "/inside", "inside");
    ASSERT_EQ(mkdir((s_links + "/sub").c_str(), 0755), 0);
    host_write(s_links + "/sub/file", "sub file");
    const std::string folder = s_links.substr(s_links.rfind('/') + 1);
    const std::pair<std::string, std::string> links[] = {
        {"in_file", "sub/file"},
        {"in_dir", "sub"},
        {"chain", "in_dir"},
        {"sub/up", "../inside"},
        {"up_in", "../" + folder + "/sub"},
        {"out_abs", s_outside},
        {"out_rel", "../../../outside"},
        {"secret_link", s_outside + "/secret"},
        {"in_abs", s_links + "/sub"},
        {"above", "../../.."},
        {"loop_a", "loop_b"},
        {"loop_b", "loop_a"},
        {"dangling_in", "made_by_link"},
        {"dangling_out", s_outside + "/created"},
    };
    for (const auto &l : links)
        ASSERT_EQ(symlink(l.second.c_str(), (s_links + "/" + l.first).c_str()), 0) << l.first;
}

void check_link_answers(const std::vector<std::string> &got, const char *road)
{
    ASSERT_EQ(got.size(), std::size(k_link_cases)) << road;
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], k_link_cases[i].want) << road << ": " << k_link_cases[i].op << " " << k_link_cases[i].path;
    EXPECT_EQ(host_read(s_links + "/made_by_link"), "new") << road;
    EXPECT_FALSE(host_exists(s_outside + "/created")) << road;
    EXPECT_FALSE(host_exists(s_outside + "/new")) << road;
}

// The child of the second road: openat2 answers ENOSYS from here on, as
// under a seccomp filter that does not know it.
void links_without_openat2_child(void)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)std::size(filter), filter};
    ISOLATED_CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
    ISOLATED_CHECK(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0);
    for (const link_case &c : k_link_cases)
        fprintf(stderr, "ANSWER %s\n", link_case_answer(c).c_str());
}

TEST_F(FsTest, LinksGiveTheSameAnswersWithAndWithoutOpenat2)
{
    s_links = dir + "/links";
    make_link_folder();
    std::vector<std::string> kernel_walk;
    for (const link_case &c : k_link_cases)
        kernel_walk.push_back(link_case_answer(c));
    check_link_answers(kernel_walk, "openat2");

    make_link_folder();
    const isolated_result r = isolated_run(links_without_openat2_child);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_NE(r.err.find("openat2 is not available"), std::string::npos) << r.err;
    std::vector<std::string> own_walk;
    for (size_t at = r.err.find("ANSWER "); at != std::string::npos; at = r.err.find("ANSWER ", at + 1))
        own_walk.push_back(r.err.substr(at + 7, r.err.find('\n', at) - at - 7));
    check_link_answers(own_walk, "the layer's own walk");
}

TEST_F(FsTest, ErrorsAreWin32Codes)
{
    host_write(at("file"), "data");
    ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
    host_write(at("folder/inner"), "x");
    const struct {
        const char *what;
        std::string path;
        uint32_t access, disposition, options, error;
    } k_opens[] = {
        {"missing file", at("nothing"), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0, PLAT_ERR_FILE_NOT_FOUND},
        {"missing folder", at("nowhere/nothing"), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0, PLAT_ERR_PATH_NOT_FOUND},
        {"create in missing folder", at("nowhere/new"), PLAT_FS_WRITE, PLAT_FS_CREATE_NEW, 0, PLAT_ERR_PATH_NOT_FOUND},
        {"through a file", at("file/x"), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0, PLAT_ERR_PATH_NOT_FOUND},
        {"folder as file", at("folder"), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0, PLAT_ERR_ACCESS_DENIED},
        {"folder for writing", at("folder"), PLAT_FS_WRITE, PLAT_FS_OPEN_EXISTING, 0, PLAT_ERR_ACCESS_DENIED},
        {"file as folder", at("file"), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, PLAT_FS_FOLDER, PLAT_ERR_PATH_NOT_FOUND},
        {"create existing", at("file"), PLAT_FS_WRITE, PLAT_FS_CREATE_NEW, 0, PLAT_ERR_ALREADY_EXISTS},
        {"truncate missing", at("nothing"), PLAT_FS_WRITE, PLAT_FS_TRUNCATE_EXISTING, 0, PLAT_ERR_FILE_NOT_FOUND},
        {"bad disposition", at("file"), PLAT_FS_READ, 9, 0, PLAT_ERR_INVALID_PARAMETER},
        {"name too long", at(std::string(300, 'n')), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0,
         PLAT_ERR_FILENAME_EXCED_RANGE},
        {"path too long", at(std::string(PLAT_FS_PATH_MAX, 'p')), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0,
         PLAT_ERR_FILENAME_EXCED_RANGE},
    };
    for (const auto &c : k_opens) {
        plat_file *f = plat_fs_open(c.path.c_str(), c.access, c.disposition, c.options);
        EXPECT_EQ(f, nullptr) << c.what;
        EXPECT_EQ(plat_fs_last_error(), c.error) << c.what;
        if (f)
            plat_fs_close(f);
    }
    EXPECT_EQ(plat_fs_unlink(at("folder").c_str()), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_ACCESS_DENIED);
    EXPECT_EQ(plat_fs_rmdir(at("folder").c_str()), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_DIR_NOT_EMPTY);
    EXPECT_EQ(plat_fs_unlink(at("nothing").c_str()), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(plat_fs_unlink(at("nowhere/nothing").c_str()), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(plat_fs_rename(at("file").c_str(), at("folder/inner").c_str(), 0), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_ALREADY_EXISTS);
    EXPECT_EQ(host_read(at("folder/inner")), "x");

    // A full device (a host path, outside every tree).
    plat_file *full = plat_fs_open("/dev/full", PLAT_FS_WRITE, PLAT_FS_OPEN_EXISTING, 0);
    ASSERT_NE(full, nullptr);
    uint64_t done = 1;
    EXPECT_EQ(plat_fs_write(full, "abc", 3, -1, &done), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_DISK_FULL);
    EXPECT_EQ(done, 0u);
    plat_fs_close(full);

    // The errors no call here can provoke as root.
    const struct {
        int err;
        uint32_t code;
    } k_errno[] = {
        {ENOENT, 2},   {ENOTDIR, 3},  {EACCES, 5},  {EPERM, 5},       {EISDIR, 5},  {EEXIST, 183},
        {ENOSPC, 112}, {EDQUOT, 112}, {EROFS, 5},   {ENOTEMPTY, 145}, {EBADF, 6},   {ENAMETOOLONG, 206},
        {EFAULT, 998}, {EMFILE, 4},   {EINVAL, 87}, {EXDEV, 17},      {EIO, 1117},  {0, 0},
    };
    for (const auto &c : k_errno)
        EXPECT_EQ(plat_fs_error_from_errno(c.err), c.code) << strerror(c.err);
    EXPECT_EQ(plat_fs_mkdir(at("again").c_str()), 1);
    EXPECT_EQ(plat_fs_last_error(), 0u);
}

TEST_F(FsTest, PositionedIoMovesTheFilePosition)
{
    plat_file *f = plat_fs_open(at("pos.bin").c_str(), PLAT_FS_READ | PLAT_FS_WRITE, PLAT_FS_CREATE_NEW, 0);
    ASSERT_NE(f, nullptr);
    uint64_t done = 0, pos = 0;
    ASSERT_EQ(plat_fs_write(f, "0123456789", 10, -1, &done), 1);
    EXPECT_EQ(done, 10u);
    char buf[16] = {};
    ASSERT_EQ(plat_fs_read(f, buf, 3, 5, &done), 1);
    EXPECT_EQ(std::string(buf, done), "567");
    ASSERT_EQ(plat_fs_tell(f, &pos), 1);
    EXPECT_EQ(pos, 8u);
    ASSERT_EQ(plat_fs_read(f, buf, 16, -1, &done), 1);  // short: the end of the file
    EXPECT_EQ(std::string(buf, done), "89");
    ASSERT_EQ(plat_fs_read(f, buf, 16, -1, &done), 1);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(plat_fs_write(f, "ab", 2, 2, &done), 1);
    ASSERT_EQ(plat_fs_tell(f, &pos), 1);
    EXPECT_EQ(pos, 4u);
    ASSERT_EQ(plat_fs_write(f, "X", 1, -1, &done), 1);
    ASSERT_EQ(plat_fs_seek(f, 0), 1);
    ASSERT_EQ(plat_fs_read(f, buf, 16, -1, &done), 1);
    EXPECT_EQ(std::string(buf, done), "01abX56789");
    // Past the end: a hole of zeros, the position after the write.
    ASSERT_EQ(plat_fs_write(f, "Z", 1, 12, &done), 1);
    ASSERT_EQ(plat_fs_tell(f, &pos), 1);
    EXPECT_EQ(pos, 13u);
    EXPECT_EQ(host_read(at("pos.bin")), std::string("01abX56789\0\0Z", 13));
    // Setting the end keeps the position.
    ASSERT_EQ(plat_fs_truncate(f, 4), 1);
    ASSERT_EQ(plat_fs_tell(f, &pos), 1);
    EXPECT_EQ(pos, 13u);
    plat_fs_info info;
    ASSERT_EQ(plat_fs_stat(f, &info), 1);
    EXPECT_EQ(info.size, 4u);
    EXPECT_EQ(plat_fs_flush(f), 1);
    EXPECT_EQ(plat_fs_close(f), 1);
}

// The access a handle was asked for decides what it may do, whatever the
// descriptor underneath allows; the descriptor never has O_DIRECT, never
// O_RDONLY with O_TRUNC, and a delete-only handle is an O_PATH one.
TEST_F(FsTest, OpenFlagsFollowTheAccess)
{
    host_write(at("data"), "0123456789");
    plat_file *f = plat_fs_open(at("data").c_str(), PLAT_FS_READ, PLAT_FS_CREATE_ALWAYS, 0);
    ASSERT_NE(f, nullptr);
    long flags = fd_flags(f->fd);
    EXPECT_NE(flags & O_ACCMODE, (long)O_RDONLY);
    EXPECT_EQ(flags & O_DIRECT, 0);
    EXPECT_EQ(host_read(at("data")), "");  // emptied as asked
    uint64_t done = 7;
    EXPECT_EQ(plat_fs_write(f, "x", 1, -1, &done), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_ACCESS_DENIED);
    EXPECT_EQ(plat_fs_truncate(f, 10), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_ACCESS_DENIED);
    plat_fs_close(f);

    host_write(at("data"), "0123456789");
    f = plat_fs_open(at("data").c_str(), PLAT_FS_READ, PLAT_FS_TRUNCATE_EXISTING, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(fd_flags(f->fd) & O_ACCMODE, (long)O_RDONLY);
    EXPECT_EQ(host_read(at("data")), "");
    plat_fs_close(f);

    host_write(at("data"), "kept");
    ASSERT_EQ(chmod(at("data").c_str(), 0), 0);
    f = plat_fs_open(at("data").c_str(), PLAT_FS_DELETE, PLAT_FS_OPEN_EXISTING, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(fd_flags(f->fd) & O_PATH, 0);
    char buf[8];
    EXPECT_EQ(plat_fs_read(f, buf, 4, 0, &done), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_ACCESS_DENIED);
    plat_fs_info info;
    ASSERT_EQ(plat_fs_stat(f, &info), 1);
    EXPECT_EQ(info.size, 4u);
    EXPECT_TRUE(info.read_only);
    // Rename by handle keeps the handle's path.
    ASSERT_EQ(plat_fs_rename_file(f, at("RENAMED").c_str(), 0), 1);
    EXPECT_EQ(std::string(f->path), at("RENAMED"));
    EXPECT_EQ(host_read(at("RENAMED")), "kept");
    plat_fs_close(f);

    f = plat_fs_open(at("ro").c_str(), PLAT_FS_WRITE, PLAT_FS_CREATE_NEW, PLAT_FS_READ_ONLY_FILE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(plat_fs_write(f, "ok", 2, -1, &done), 1);
    plat_fs_close(f);
    ASSERT_EQ(plat_fs_stat_path(at("RO").c_str(), &info), 1);
    EXPECT_TRUE(info.read_only);
    EXPECT_EQ(info.size, 2u);

    ASSERT_EQ(plat_fs_mkdir(at("sub").c_str()), 1);
    f = plat_fs_open(at("SUB").c_str(), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, PLAT_FS_FOLDER);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->flags & PLAT_FILE_IS_FOLDER);
    ASSERT_EQ(plat_fs_stat(f, &info), 1);
    EXPECT_TRUE(info.is_folder);
    EXPECT_EQ(plat_fs_read(f, buf, 4, 0, &done), 0);
    plat_fs_close(f);
    EXPECT_EQ(plat_fs_open(at("sub").c_str(), PLAT_FS_READ, PLAT_FS_OPEN_ALWAYS, PLAT_FS_FOLDER), nullptr);
}

TEST_F(FsTest, RenameAndListing)
{
    for (const char *name : {"b", "A", "c", "B2", "a1"})
        host_write(at(name), name);
    plat_fs_listing l;
    ASSERT_EQ(plat_fs_list(at("").c_str(), &l), 1);
    std::string order;
    for (size_t i = 0; i < l.count; i++)
        order += std::string(l.names[i]) + " ";
    plat_fs_listing_free(&l);
    EXPECT_EQ(order, "A a1 b B2 c ");

    EXPECT_EQ(plat_fs_rename(at("b").c_str(), at("c").c_str(), 0), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_ALREADY_EXISTS);
    ASSERT_EQ(plat_fs_rename(at("b").c_str(), at("C").c_str(), 1), 1);  // replaces c
    EXPECT_EQ(host_read(at("c")), "b");
    EXPECT_FALSE(host_exists(at("b")));
    // A new spelling of the same name.
    ASSERT_EQ(plat_fs_rename(at("a1").c_str(), at("A1").c_str(), 0), 1);
    EXPECT_TRUE(host_exists(at("A1")));
    EXPECT_FALSE(host_exists(at("a1")));
    EXPECT_EQ(plat_fs_rename(at("missing").c_str(), at("x").c_str(), 0), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_FILE_NOT_FOUND);

    EXPECT_EQ(plat_fs_list(at("nothing").c_str(), &l), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_FILE_NOT_FOUND);
}

// Sparse files: the length is set, nothing is allocated.
TEST_F(FsTest, TruncateMakesSparseFiles)
{
    plat_file *f = plat_fs_open(at("big.img").c_str(), PLAT_FS_WRITE, PLAT_FS_OPEN_ALWAYS, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(plat_fs_truncate(f, 786432000ull), 1);
    plat_fs_info info;
    ASSERT_EQ(plat_fs_stat(f, &info), 1);
    EXPECT_EQ(info.size, 786432000ull);
    EXPECT_LT(info.allocated, 1u << 20);
    plat_fs_close(f);
}

// Times set through a handle (one kept as it is), space reserved without
// changing the length, and the free space of the file system, each checked
// against stat(1) and df(1).
TEST_F(FsTest, TimesReservationAndFreeSpace)
{
    const std::string path = at("times.bin");
    plat_file *f = plat_fs_open(path.c_str(), PLAT_FS_READ | PLAT_FS_WRITE, PLAT_FS_CREATE_NEW, 0);
    ASSERT_NE(f, nullptr);
    const int64_t access_ns = 1500000000LL * 1000000000LL + 123456700;
    const int64_t write_ns = 1600000000LL * 1000000000LL + 987654300;
    ASSERT_EQ(plat_fs_set_times(f, access_ns, write_ns), 1);
    auto stat_out = [&](const char *format) {
        std::string out, err;
        EXPECT_EQ(program_run_all({"/usr/bin/stat", "-c", format, path}, {}, &out, &err), 0) << err;
        return out;
    };
    EXPECT_EQ(stat_out("%X.%Y"), "1500000000.1600000000\n");
    ASSERT_EQ(plat_fs_set_times(f, PLAT_FS_TIME_KEEP, write_ns + 2000000000LL), 1);
    EXPECT_EQ(stat_out("%X.%Y"), "1500000000.1600000002\n") << "the kept time stayed";
    plat_fs_info info;
    ASSERT_EQ(plat_fs_stat(f, &info), 1);
    EXPECT_EQ(info.access_ns, access_ns);

    // A reservation keeps the length and allocates (where the file system can).
    if (plat_fs_allocate(f, 65536)) {
        EXPECT_EQ(stat_out("%s"), "0\n");
        EXPECT_GE(std::stoull(stat_out("%b")) * std::stoull(stat_out("%B")), 65536ull);
    } else {
        EXPECT_NE(plat_fs_last_error(), 0u);
    }
    plat_fs_close(f);
    plat_file *r = plat_fs_open(path.c_str(), PLAT_FS_READ, PLAT_FS_OPEN_EXISTING, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(plat_fs_set_times(r, 0, 0), 0) << "a read-only handle changes nothing";
    EXPECT_EQ(plat_fs_last_error(), (uint32_t)PLAT_ERR_ACCESS_DENIED);
    EXPECT_EQ(plat_fs_allocate(r, 4096), 0);
    plat_fs_close(r);

    uint64_t total = 0, available = 0;
    ASSERT_EQ(plat_fs_space(dir.c_str(), &total, &available), 1);
    std::string df, df_err;
    ASSERT_EQ(program_run_all({"/usr/bin/df", "-B1", "--output=size", dir}, {}, &df, &df_err), 0) << df_err;
    const uint64_t df_total = std::stoull(df.substr(df.find('\n') + 1));
    EXPECT_EQ(total, df_total);
    EXPECT_LE(available, total);
    EXPECT_EQ(plat_fs_space(at("missing/x").c_str(), &total, &available), 0);
}

// A tree whose root does not exist yet: paths below it fail as missing, and
// making the root makes them work.
TEST_F(FsTest, ATreeBeforeItsRootExists)
{
    const std::string root = s_base + "/later";
    ASSERT_EQ(plat_fs_tree_add((root + "/").c_str()), 1);
    ASSERT_EQ(plat_fs_tree_add(root.c_str()), 1);
    EXPECT_EQ(std::string(plat_fs_tree_of((root + "/x").c_str())), root);
    EXPECT_EQ(plat_fs_tree_of((root + "x").c_str()), nullptr);
    EXPECT_EQ(fs_read_all(root + "/x"), "<err 3>");
    ASSERT_EQ(plat_fs_mkdir(root.c_str()), 1);
    ASSERT_TRUE(fs_write_new(root + "/X", "now"));
    EXPECT_EQ(fs_read_all(root + "/x"), "now");
    EXPECT_EQ(fs_read_all(root + "/../later/X"), "<err 3>");  // root/later/X: ".." stopped at the root
}

// ---- Reads into watched guest memory -------------------------------------------------------------

struct watch_state {
    uint8_t *page;
    std::atomic<int> faults;
};
watch_state g_watch;

void rewatch(plat_fault_record *, void *ctx)
{
    watch_state *w = (watch_state *)ctx;
    plat_vmem_watch(w->page, PAGE, PLAT_PROT_READ);
}

// A write watch as the renderer keeps one: lift, step the write, watch again.
int write_watch(plat_fault_record *r, void *ctx)
{
    watch_state *w = (watch_state *)ctx;
    if (!r->is_write || r->addr < w->page || r->addr >= w->page + PAGE)
        return PLAT_FAULT_NOT_MINE;
    w->faults.fetch_add(1);
    plat_vmem_unwatch(w->page, PAGE);
    return plat_fault_step(r, rewatch, w) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

TEST_F(FsTest, ReadsIntoWatchedGuestMemory)
{
    ASSERT_EQ(plat_fault_install(), 1);
    uint8_t *base = plat_vmem_reserve(4 * GiB, 4 * GiB);
    ASSERT_NE(base, nullptr);
    uint8_t *ram = base + 0x100000;
    ASSERT_EQ(plat_vmem_commit(ram, 4 * PAGE, PLAT_PROT_RW), 1);
    memset((void *)&g_watch, 0, sizeof g_watch);
    g_watch.page = ram + PAGE;
    const int id = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH, write_watch, &g_watch);
    ASSERT_NE(id, 0);

    std::string data(3 * PAGE, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + 1);
    host_write(at("data.bin"), data);
    plat_file *f = plat_fs_open(at("data.bin").c_str(), PLAT_FS_READ | PLAT_FS_WRITE, PLAT_FS_OPEN_EXISTING, 0);
    ASSERT_NE(f, nullptr);

    // The middle page is watched: the read still lands, and the watch saw it.
    ASSERT_EQ(plat_vmem_watch(g_watch.page, PAGE, PLAT_PROT_READ), 1);
    uint64_t done = 0;
    EXPECT_EQ(plat_fs_read(f, ram + 100, data.size() - 200, 100, &done), 1) << plat_fs_last_error();
    EXPECT_EQ(done, data.size() - 200);
    EXPECT_EQ(memcmp(ram + 100, data.data() + 100, data.size() - 200), 0);
    EXPECT_GT(g_watch.faults.load(), 0);
    EXPECT_EQ(plat_vmem_query_host(g_watch.page), PLAT_PROT_READ);  // watched again afterwards
    uint64_t pos = 0;
    ASSERT_EQ(plat_fs_tell(f, &pos), 1);
    EXPECT_EQ(pos, data.size() - 100);

    // Writing from a page that is watched against every access.
    ASSERT_EQ(plat_vmem_unwatch(g_watch.page, PAGE), 1);
    memset(ram, 0x5A, 4 * PAGE);
    ASSERT_EQ(plat_vmem_watch(g_watch.page, PAGE, PLAT_PROT_NONE), 1);
    g_watch.faults = 0;
    // The handler above lifts the watch only for writes; this one lifts it for reads.
    const int reader = plat_fault_register(
        PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH,
        [](plat_fault_record *r, void *ctx) {
            watch_state *w = (watch_state *)ctx;
            if (r->is_write || r->addr < w->page || r->addr >= w->page + PAGE)
                return (int)PLAT_FAULT_NOT_MINE;
            w->faults.fetch_add(1);
            plat_vmem_unwatch(w->page, PAGE);
            return (int)PLAT_FAULT_HANDLED;
        },
        &g_watch);
    ASSERT_NE(reader, 0);
    EXPECT_EQ(plat_fs_write(f, ram, 3 * PAGE, 0, &done), 1) << plat_fs_last_error();
    EXPECT_EQ(done, 3 * PAGE);
    EXPECT_EQ(host_read(at("data.bin")), std::string(3 * PAGE, 0x5A));
    EXPECT_GT(g_watch.faults.load(), 0);

    // A page the guest itself made read-only is not written: the read fails.
    ASSERT_EQ(plat_vmem_protect(ram + 3 * PAGE, PAGE, PLAT_PROT_READ, nullptr), 1);
    EXPECT_EQ(plat_fs_read(f, ram + 3 * PAGE, 16, 0, &done), 0);
    EXPECT_EQ(plat_fs_last_error(), PLAT_ERR_NOACCESS);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(ram[3 * PAGE], 0x5A);

    plat_fs_close(f);
    plat_fault_unregister(reader);
    plat_fault_unregister(id);
    plat_vmem_release(base);
}

// ---- The per-user folder -------------------------------------------------------------------------

TEST(FsUserFolder, FollowsTheEnvironment)
{
    const char *saved[3];
    const char *names[3] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
    std::string keep[3];
    for (int i = 0; i < 3; i++) {
        saved[i] = getenv(names[i]);
        if (saved[i])
            keep[i] = saved[i];
    }
    const struct {
        const char *local, *xdg, *home, *expect;
    } k_cases[] = {
        {"/l", "/x", "/h", "/l/PRE"},
        {"", "/x", "/h", "/x/PRE"},
        {nullptr, "/x", "/h", "/x/PRE"},
        {nullptr, "", "/h", "/h/.local/share/PRE"},
        {nullptr, nullptr, nullptr, "./.local/share/PRE"},
    };
    for (const auto &c : k_cases) {
        const char *values[3] = {c.local, c.xdg, c.home};
        for (int i = 0; i < 3; i++) {
            if (values[i])
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        char out[64];
        ASSERT_EQ(plat_fs_user_folder("PRE", out, sizeof out), 1);
        EXPECT_EQ(std::string(out), c.expect);
    }
    setenv("LOCALAPPDATA", std::string(100, 'l').c_str(), 1);
    char small[64] = "x";
    EXPECT_EQ(plat_fs_user_folder("PRE", small, sizeof small), 0);
    EXPECT_EQ(small[0], 0);
    for (int i = 0; i < 3; i++) {
        if (saved[i])
            setenv(names[i], keep[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

} // namespace
