// The board's backup memory and EEPROM, its clock, DIP switches and firmware
// load, through the title's override rows: requests clamped at both ends of
// each store, the save files replaced whole (intact after the program is
// killed in the middle of a write), save paths that do not fit refused, the
// clock's BCD record, the DIP value's number bases, and the stack pointer and
// eax after every service.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "title/brakk_overrides.h"
#include "input/baseboard.h"
#include "input/marlune.h"
#include "input/storage.h"
#include "support/guest_window.h"
#include "support/isolated_run.h"
#include "support/program_run.h"

namespace {

// The guest addresses keep clear of each other inside the 8 MiB window: the buffer starts at
// 0x00100000 and the longest fill, 70000 bytes, ends at 0x00111170, far below the stack pointer at
// 0x00600000. Enlarging a fill or shrinking RAM must keep that gap.
constexpr uint32_t ESP = 0x00600000u;
constexpr uint32_t RETURN = 0x000B1234u;
constexpr uint32_t BUF_VA = 0x00100000u;
constexpr uint64_t RAM = 8u << 20;

// Host address of guest address 0, so s_mem[BUF_VA + i] is guest byte BUF_VA + i. It is null until
// open_guest has run in the process that uses it.
uint8_t *s_mem;
std::string s_dir;

// A guest stdcall through a replacement; checks that esp is back above the arguments.
uint32_t guest_call(recomp_func f, std::initializer_list<uint32_t> args)
{
    // The services are stdcall, so the callee pops its own arguments. A replacement that pops too
    // few or too many leaves esp off ESP, and the check catches that for every service called
    // through here.
    guest_window_call(f, ESP, RETURN, args);
    ISOLATED_CHECK(g_regs.esp == ESP);
    return g_regs.eax;
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
    // A file that cannot be opened yields an empty vector, so comparing the result with a store
    // image fails for a missing file as well as for a wrong one.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void open_guest(void)
{
    s_mem = guest_window_open(RAM, false);
    if (!s_mem) {
        // The body cannot go on without guest memory. _exit ends the child at once, without
        // running exit handlers taken over from the test program.
        fprintf(stderr, "ISOLATED FAIL no guest window\n");
        _exit(1);
    }
    // Every body starts from the same register template, so nothing depends on registers left by
    // earlier code.
    g_regs = k_guest_regs_template;
}

struct store_case {
    const char *what;
    recomp_func read, write;
    // Also tells the stores apart: clamp_body takes 512 to mean the EEPROM and any other size the
    // backup memory.
    uint32_t size;        // the store's size
    uint32_t offset, length;
    // Worked out by hand as the part of the request inside the store: offset 500 with length 100
    // in 512 bytes covers 512 - 500 = 12. An offset at or past the end covers 0, and a length with
    // the top bit set runs to the end.
    uint32_t copied;      // bytes the request covers
};

// Writes a pattern through each request, reads it back into a buffer filled
// with 0xEE, and keeps a model of the store to compare the file with.
void clamp_body(void)
{
    open_guest();
    marlune_init(s_dir.c_str());
    // The order matters, because the cases share the stores and the models. The first write to
    // each store creates its file, so the later requests that copy nothing have an inode to
    // compare.
    const store_case cases[] = {
        {"backup, whole", sub_0016B2F0, sub_0016B440, 65536, 0, 65536, 65536},
        {"backup, last 16 bytes of 32", sub_0016B2F0, sub_0016B440, 65536, 0xFFF0, 0x20, 16},
        {"backup, offset at the end", sub_0016B2F0, sub_0016B440, 65536, 65536, 4, 0},
        {"backup, offset past the end", sub_0016B2F0, sub_0016B440, 65536, 0x7FFFFFFF, 4, 0},
        {"backup, negative size copies to the end", sub_0016B2F0, sub_0016B440, 65536, 0xFF00, 0xFFFFFFFFu, 0x100},
        {"backup, size 0", sub_0016B2F0, sub_0016B440, 65536, 16, 0, 0},
        {"eeprom, first byte", sub_0016AF70, sub_0016B130, 512, 0, 1, 1},
        {"eeprom, across the end", sub_0016AF70, sub_0016B130, 512, 500, 100, 12},
        {"eeprom, offset at the end", sub_0016AF70, sub_0016B130, 512, 512, 1, 0},
        {"eeprom, negative size", sub_0016AF70, sub_0016B130, 512, 256, 0x80000000u, 256},
    };
    // The models start as zeros because a store without a file starts blank. They carry over from
    // case to case, so each file comparison also proves that bytes outside the current request
    // kept their earlier values.
    std::vector<uint8_t> model_backup(65536, 0), model_eeprom(512, 0);
    // Seed of the pattern, byte i being k + 7 * i modulo 256. It grows by 40 per case (1, 41, 81
    // and so on), so that a write that was dropped does not pass by finding the previous case's
    // bytes.
    uint8_t k = 1;
    for (const store_case &c : cases) {
        fprintf(stderr, "case: %s\n", c.what);
        std::vector<uint8_t> &model = c.size == 512 ? model_eeprom : model_backup;
        const std::string path = s_dir + (c.size == 512 ? "/eeprom.bin" : "/backup.bin");
        struct stat before = {};
        const bool had = stat(path.c_str(), &before) == 0;
        // 70000 bytes are more than the larger store holds, so even the whole-store request has
        // pattern bytes behind it and, on the way back, a guard byte at index 65536.
        for (uint32_t i = 0; i < 70000; i++)
            s_mem[BUF_VA + i] = (uint8_t)(k + i * 7);
        // Clamped and empty requests return 0 like full ones; the guest is not told that its
        // request was cut.
        ISOLATED_CHECK(guest_call(c.write, {c.offset, c.length, BUF_VA, 3}) == 0);
        for (uint32_t i = 0; i < c.copied; i++)
            model[c.offset + i] = (uint8_t)(k + i * 7);
        struct stat after = {};
        const bool has = stat(path.c_str(), &after) == 0;
        // Saves replace the file rather than rewrite it, so an unchanged inode shows that no save
        // took place. Comparing contents alone would miss a needless save of the same image.
        if (c.copied == 0)  // nothing written: the file is not replaced
            ISOLATED_CHECK(has == had && (!had || after.st_ino == before.st_ino));
        else
            ISOLATED_CHECK(has && file_bytes(path) == model);
        memset(s_mem + BUF_VA, 0xEE, 70000);
        ISOLATED_CHECK(guest_call(c.read, {c.offset, c.length, BUF_VA, 0}) == 0);
        for (uint32_t i = 0; i < c.copied; i++)
            ISOLATED_CHECK(s_mem[BUF_VA + i] == model[c.offset + i]);
        // The first byte past the covered part must keep its filling. When copied is 0 this is the
        // first byte of the buffer, so an empty read must leave it alone.
        ISOLATED_CHECK(s_mem[BUF_VA + c.copied] == 0xEE);
        k = (uint8_t)(k + 40);
    }
    // A null buffer copies nothing.
    ISOLATED_CHECK(guest_call(sub_0016B440, {0, 16, 0, 0}) == 0);
    ISOLATED_CHECK(file_bytes(s_dir + "/backup.bin") == model_backup);
    // A buffer outside guest memory is neither read nor written.
    ISOLATED_CHECK(guest_call(sub_0016B440, {0, 64, (uint32_t)RAM - 16, 0}) == 0);
    // The buffer starts at 0x007FFFF0, so 64 bytes would run 48 past the end of RAM. The request
    // is dropped as a whole: the 16 bytes that do fit are not saved either, as the comparison with
    // the model shows.
    ISOLATED_CHECK(guest_call(sub_0016B2F0, {0, 64, (uint32_t)RAM - 16, 0}) == 0);
    ISOLATED_CHECK(file_bytes(s_dir + "/backup.bin") == model_backup);
}

class board_storage : public ::testing::Test {
protected:
    // Runs in the test process before a body starts, which is how the child gets to know s_dir.
    // TearDown removes whatever s_dir names at that moment, so a test that changes it has to put
    // it back.
    void SetUp() override
    {
        s_dir = temp_dir_make("board_storage");
        ASSERT_FALSE(s_dir.empty());
    }
    void TearDown() override { temp_dir_remove(s_dir); }
};

TEST_F(board_storage, requests_are_clamped_at_both_ends_and_files_hold_the_image)
{
    const isolated_result r = isolated_run(clamp_body);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_NE(r.err.find("[MARLUNE] backup.bin: none yet, starting blank\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[MARLUNE] eeprom.bin: none yet, starting blank\n"), std::string::npos) << r.err;
    // The log gives the offset and size as the guest asked for them, not as clamped: 0x20 here,
    // although only 16 bytes were copied.
    EXPECT_NE(r.err.find("[MARLUNE] BACKUP_Read off=0xFFF0 size=0x20 buf=0x00100000 flags=0 (clamped)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[MARLUNE] BACKUP_Write off=0x0000 size=0x10000 buf=0x00100000 flags=3\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[MARLUNE] EEPROM_Write off=0x0200 size=0x1 buf=0x00100000 flags=3 (clamped)\n"),
              std::string::npos)
        << r.err;
    // The files hold nothing but the raw images.
    struct stat st;
    ASSERT_EQ(stat((s_dir + "/backup.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65536);
    ASSERT_EQ(stat((s_dir + "/eeprom.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 512);
}

// Loads an existing file, shorter than the store: the rest reads as zeros.
void short_file_body(void)
{
    open_guest();
    marlune_init(s_dir.c_str());
    // The 0xEE filling makes the zeros after the third byte meaningful: they must have come from
    // the store.
    memset(s_mem + BUF_VA, 0xEE, 600);
    ISOLATED_CHECK(guest_call(sub_0016AF70, {0, 512, BUF_VA, 0}) == 0);
    for (uint32_t i = 0; i < 512; i++)
        ISOLATED_CHECK(s_mem[BUF_VA + i] == (i < 3 ? "abc"[i] : 0));
}

TEST_F(board_storage, a_shorter_file_fills_the_start)
{
    {
        // The inner block closes the stream, and so flushes the three bytes, before the child
        // loads the file.
        std::ofstream f(s_dir + "/eeprom.bin", std::ios::binary);
        f << "abc";
    }
    const isolated_result r = isolated_run(short_file_body);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_NE(r.err.find("[MARLUNE] eeprom.bin: loaded 3 bytes\n"), std::string::npos) << r.err;
}

// Writes the whole backup memory over and over, alternating two fillings.
void writer_body(void)
{
    open_guest();
    const int null_fd = open("/dev/null", O_WRONLY);
    // Silences the log of the endless loop. It comes after open_guest so that a missing guest
    // window is still reported.
    dup2(null_fd, 2);
    marlune_init(s_dir.c_str());
    // Never ends by itself; kill_a_writer stops it. Even rounds write 0xAA and odd ones 0x55, so a
    // file that mixes two saves holds two different bytes.
    for (uint32_t k = 0;; k++) {
        memset(s_mem + BUF_VA, (k & 1) ? 0x55 : 0xAA, 65536);
        guest_call(sub_0016B440, {0, 65536, BUF_VA, 0});
    }
}

// A backup file of 0xAA bytes, as a run before left it.
void backup_file_of_0xaa(void)
{
    // With a full image in place beforehand, a writer killed before its first save still leaves
    // 65536 bytes to check.
    std::ofstream f(s_dir + "/backup.bin", std::ios::binary);
    const std::vector<char> v(65536, (char)0xAA);
    f.write(v.data(), (std::streamsize)v.size());
}

// Starts a writer and kills it after the given time; its wait status.
int kill_a_writer(useconds_t after)
{
    const pid_t pid = fork();
    if (pid == 0) {
        writer_body();
        _exit(0);
    }
    // Must come before the kill: with a pid of -1, kill would signal every process this one is
    // allowed to signal.
    if (pid < 0)
        return -1;
    // The delay also covers the child's start-up, so a short one may end before the first save
    // begins.
    usleep(after);
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting reaps the child and makes sure it is gone before the caller looks at the files.
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST_F(board_storage, saves_stay_whole_when_the_program_is_killed_while_writing)
{
    const std::string path = s_dir + "/backup.bin";
    backup_file_of_0xaa();
    srand(12345);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        // Delays run from 2000 to 21999 microseconds, to spread the kills over different points of
        // a save. Each round starts from the file the previous one left.
        const int status = kill_a_writer(2000 + (useconds_t)(rand() % 20000));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const std::vector<uint8_t> b = file_bytes(path);
        ASSERT_EQ(b.size(), 65536u);
        EXPECT_TRUE(b[0] == 0xAA || b[0] == 0x55) << (int)b[0];
        // One byte decides the whole image: all 65536 bytes must equal the first, which the line
        // above limits to the two fillings.
        EXPECT_EQ(std::vector<uint8_t>(b.size(), b[0]), b) << "a mixed or cut image";
    }
}

std::vector<std::string> save_temporaries(void)
{
    // Matches on the 15 characters of the prefix alone, whatever the suffix or file type. That is
    // wider than what the store removes, so the look-alikes show up in the list too.
    std::vector<std::string> names;
    if (DIR *d = opendir(s_dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (!strncmp(e->d_name, "backup.bin.tmp-", 15))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The first read of a new run: it opens the backup memory.
void first_read_body(void)
{
    open_guest();
    marlune_init(s_dir.c_str());
    // The clean-up is tied to opening the store, so a read is enough to trigger it and no save is
    // needed.
    ISOLATED_CHECK(guest_call(sub_0016B2F0, {0, 16, BUF_VA, 0}) == 0);
}

TEST_F(board_storage, temporaries_of_killed_saves_are_removed_at_the_next_start)
{
    backup_file_of_0xaa();
    // Kill writers until one dies between making its temporary and renaming it.
    srand(4321);
    // Stops at the first leftover. A kill outside a save leaves none, hence up to 400 tries with
    // delays of 1000 to 8999 microseconds.
    for (int round = 0; round < 400 && save_temporaries().empty(); round++)
        ASSERT_NE(kill_a_writer(1000 + (useconds_t)(rand() % 8000)), -1);
    const std::vector<std::string> left = save_temporaries();
    ASSERT_FALSE(left.empty()) << "no kill landed inside a save";
    // Neighbours that only look alike are not ours and stay.
    const char *keep[] = {"backup.bin.tmp-ABC", "backup.bin.tmp-ABCDEFG", "backup.bin.tmp-AB.DEF",
                          "eeprom.bin.tmp-ABCDEF", "xbackup.bin.tmp-ABCDEF"};
    for (const char *k : keep)
        std::ofstream(s_dir + "/" + k) << "x";
    // These two have a fitting six-letter suffix, so only their type, a folder and a symbolic
    // link, keeps them from being removed.
    ASSERT_EQ(mkdir((s_dir + "/backup.bin.tmp-FOLDER").c_str(), 0755), 0);
    ASSERT_EQ(symlink("backup.bin", (s_dir + "/backup.bin.tmp-LINKED").c_str()), 0);

    const isolated_result r = isolated_run(first_read_body);
    EXPECT_EQ(r.failures, 0) << r.err;
    // The count was taken before the look-alikes were made, so the log must report the real
    // temporaries only.
    const std::string line = "[MARLUNE] backup.bin: removed " + std::to_string(left.size()) + " temporary file" +
                             (left.size() == 1 ? "" : "s") + " left by an interrupted save\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    std::vector<std::string> now = save_temporaries();
    std::vector<std::string> want = {"backup.bin.tmp-ABC", "backup.bin.tmp-ABCDEFG", "backup.bin.tmp-AB.DEF",
                                     "backup.bin.tmp-FOLDER", "backup.bin.tmp-LINKED"};
    // readdir returns names in no particular order, so both lists are sorted before they are
    // compared.
    std::sort(now.begin(), now.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(now, want);
    // save_temporaries does not list these two, since their names start differently, so they are
    // checked one by one.
    EXPECT_TRUE(exists(s_dir + "/eeprom.bin.tmp-ABCDEF"));
    EXPECT_TRUE(exists(s_dir + "/xbackup.bin.tmp-ABCDEF"));
    EXPECT_EQ(file_bytes(s_dir + "/backup.bin").size(), 65536u);
}

// A save folder too long for its buffer: a cut path would name an existing
// folder, but nothing is written there.
std::string s_cut_dir;

void long_dir_body(void)
{
    open_guest();
    marlune_init(s_dir.c_str());
    ISOLATED_CHECK(marlune_save_dir_cut() == 1);
    memset(s_mem + BUF_VA, 0x11, 16);
    // The guest still gets 0 when the save cannot be written; the failure appears only in the log.
    ISOLATED_CHECK(guest_call(sub_0016B440, {0, 16, BUF_VA, 0}) == 0);
    ISOLATED_CHECK(!exists(s_cut_dir + "/backup.bin"));
}

std::string nested_dir(const std::string &root, size_t length)
{
    std::string d = root;
    while (d.size() < length) {
        // Adds parts of at most 200 characters, below the usual 255 limit for one name, each with
        // its slash. From a root of 30 characters to 1023: four steps of 201 reach 834, then a
        // slash and 188 characters make 1023. If exactly one character is left, the part is still
        // one letter long and the result is one over.
        const size_t part = std::min<size_t>(200, length - d.size() - 1);
        d += "/" + std::string(part ? part : 1, 'd');
        mkdir(d.c_str(), 0755);
    }
    return d;
}

TEST_F(board_storage, a_save_path_that_does_not_fit_is_not_written)
{
    const std::string root = s_dir;
    s_cut_dir = nested_dir(root, 1023);
    // Catches that overshoot by one, which would move the cut away from the end of the folder
    // name.
    ASSERT_EQ(s_cut_dir.size(), 1023u);
    // The full path has 1028 characters. Cut to 1023 it would be exactly s_cut_dir, which is why
    // the body looks for a stray backup.bin there.
    s_dir = s_cut_dir + "/more";
    isolated_result r = isolated_run(long_dir_body);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_NE(r.err.find("backup.bin: cannot write"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(s_cut_dir + "/backup.bin"));

    // A folder that fits, but whose file path with the temporary suffix does not.
    s_cut_dir = nested_dir(root + "/b", 1012);
    s_dir = s_cut_dir;
    r = isolated_run([] {
        open_guest();
        marlune_init(s_dir.c_str());
        memset(s_mem + BUF_VA, 0x11, 16);
        ISOLATED_CHECK(guest_call(sub_0016B440, {0, 16, BUF_VA, 0}) == 0);
        ISOLATED_CHECK(!exists(s_dir + "/backup.bin"));
    });
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_NE(r.err.find("[MARLUNE] backup.bin: cannot write " + s_dir + "/backup.bin (error 206)\n"),
              std::string::npos)
        << r.err;
    // Back to the root, so that TearDown removes the whole tree. The checks after s_dir was
    // changed are EXPECTs, which do not leave the test early, so this line is reached.
    s_dir = root;
}

TEST_F(board_storage, without_a_save_folder_nothing_is_written)
{
    const isolated_result r = isolated_run([] {
        // marlune_init is left out on purpose here: that call is what hands over the save folder.
        open_guest();
        memset(s_mem + BUF_VA, 0x11, 16);
        ISOLATED_CHECK(guest_call(sub_0016B130, {0, 16, BUF_VA, 0}) == 0);
        // A file name joined to no folder would land in the root directory, so that is where a
        // stray file would be.
        ISOLATED_CHECK(!exists("/eeprom.bin"));
    });
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_NE(r.err.find("[MARLUNE] eeprom.bin: cannot write"), std::string::npos) << r.err;
}

// The calibration block the title keeps in the EEPROM at 0x90.
void calibration_body(void)
{
    open_guest();
    marlune_init(s_dir.c_str());
    // Six 32-bit values, 24 bytes: three horizontal ones, then three vertical ones.
    const uint32_t good[6] = {30, 128, 220, 20, 120, 240};
    memcpy(s_mem + BUF_VA, good, sizeof good);
    guest_call(sub_0016B130, {0x90, 24, BUF_VA, 0});
    gun_calibration c;
    // Filled with 0x7F so that the zeros in the expected result must have been written by the
    // call.
    memset(&c, 0x7F, sizeof c);
    ISOLATED_CHECK(marlune_gun_calibration(&c) == 1);
    // Five pairs of horizontal and vertical offsets. The horizontal ones are 30 - 128 = -98 and
    // 220 - 128 = 92; the vertical ones are turned round, 128 - 20 = 108, 128 - 120 = 8 and 128 -
    // 240 = -112. The other entries are 0.
    const int16_t want[10] = {0, 108, -98, 0, 0, 8, 92, 0, 0, -112};
    ISOLATED_CHECK(memcmp(c.c, want, sizeof want) == 0);
    // The centre must differ from the left edge; with both at 30 the block is refused and the call
    // returns 0.
    const uint32_t centre_is_left[6] = {30, 30, 220, 20, 120, 240};
    memcpy(s_mem + BUF_VA, centre_is_left, sizeof centre_is_left);
    guest_call(sub_0016B130, {0x90, 24, BUF_VA, 0});
    ISOLATED_CHECK(marlune_gun_calibration(&c) == 0);
    // Only the third value changes from the good block, to 256, one more than a byte can hold.
    const uint32_t above_255[6] = {30, 128, 256, 20, 120, 240};
    memcpy(s_mem + BUF_VA, above_255, sizeof above_255);
    guest_call(sub_0016B130, {0x90, 24, BUF_VA, 0});
    ISOLATED_CHECK(marlune_gun_calibration(&c) == 0);
}

TEST_F(board_storage, gun_calibration_from_the_eeprom_block)
{
    const isolated_result r = isolated_run(calibration_body);
    EXPECT_EQ(r.failures, 0) << r.err;
}

TEST(board_clock, bcd_record_of_a_local_time)
{
    struct case_t {
        int year, month, day, hour, minute, second;
        uint8_t want[7];
    };
    // Record order is year, month, day, weekday, hour, minute, second, two decimal digits to a
    // byte: 30 becomes 0x30. The year keeps its last two digits, so 1999 gives 0x99 and 2000 gives
    // 0x00. Sunday is weekday 0.
    const case_t cases[] = {
        {2026, 3, 7, 9, 5, 30, {0x26, 0x03, 0x07, 0x06, 0x09, 0x05, 0x30}},  // a Saturday
        {1999, 12, 31, 23, 59, 59, {0x99, 0x12, 0x31, 0x05, 0x23, 0x59, 0x59}},
        {2000, 1, 2, 0, 0, 0, {0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00}},   // a Sunday
    };
    for (const case_t &c : cases) {
        struct tm t = {};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        t.tm_isdst = -1;
        // Without this call tm_wday would stay 0 and only the Sunday case could pass. timegm works
        // in UTC, so the machine's time zone does not shift the fields.
        ASSERT_NE(timegm(&t), (time_t)-1);  // fills the weekday
        uint8_t rec[16];
        memset(rec, 0xEE, sizeof rec);
        marlune_rtc_record(&t, rec);
        EXPECT_EQ(0, memcmp(rec, c.want, 7)) << c.year;
        for (int i = 7; i < 16; i++)
            EXPECT_EQ(rec[i], 0) << i;
    }
}

TEST(board_clock, read_writes_at_most_16_bytes_and_pops_its_arguments)
{
    const isolated_result r = isolated_run([] {
        open_guest();
        // The sizes lie below, at and above the 16-byte record. 0xFFFFFFFF would be -1 if taken as
        // signed, and must still give 16 bytes.
        for (uint32_t size : {0u, 4u, 16u, 100u, 0xFFFFFFFFu}) {
            memset(s_mem + BUF_VA, 0xEE, 64);
            ISOLATED_CHECK(guest_call(sub_0016BB40, {0, size, BUF_VA, 0}) == 0);
            const uint32_t n = size < 16 ? size : 16;
            // Checks both directions at once: every byte below n was written, and every byte from
            // n to 63 was left alone.
            for (uint32_t i = 0; i < 64; i++)
                ISOLATED_CHECK((s_mem[BUF_VA + i] == 0xEE) == (i >= n));  // BCD bytes are never 0xEE
            if (n >= 16)
                for (uint32_t i = 7; i < 16; i++)
                    ISOLATED_CHECK(s_mem[BUF_VA + i] == 0);
        }
        ISOLATED_CHECK(guest_call(sub_0016BB40, {0, 16, 0, 0}) == 0);   // no buffer
        ISOLATED_CHECK(guest_call(sub_0016BB40, {0, 16, 8, 0}) == 0);   // a buffer in the first page
    });
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_NE(r.err.find("[MARLUNE] RTC_Read size=0x4 -> "), std::string::npos) << r.err;
}

// DIP values in every base the setting allows, the default from the display
// option, and the one log line.
void dip_body(void)
{
    open_guest();
    // Clears every variable listed here, so that the default checked next does not depend on the
    // environment the tests were started from.
    unsetenv("MARLUNE_DIP");
    unsetenv("BRAKK_DIP");
    unsetenv("STANDIN_DIP");
    unsetenv("MARLUNE_RES");
    unsetenv("STANDIN_RES");
    // Has to be the first call: the switches are logged once per process, and the test expects
    // that line to show the default, 2.
    ISOLATED_CHECK(guest_call(sub_0011CD10, {}) == 2);
    const struct {
        const char *value;
        uint32_t want;
    } cases[] = {{"0x10", 16}, {"010", 8}, {"16", 16}, {"0", 0}, {"0xFFFFFFFF", 0xFFFFFFFFu}};
    // Prefix 0x means hexadecimal, a leading 0 octal (010 is 8), anything else decimal; the last
    // value needs all 32 bits. The new value takes effect within the same process, so the setting
    // is read again on each call.
    for (const auto &c : cases) {
        setenv("MARLUNE_DIP", c.value, 1);
        ISOLATED_CHECK(guest_call(sub_0011CD10, {}) == c.want);
    }
    unsetenv("MARLUNE_DIP");
    ISOLATED_CHECK(guest_call(sub_0016A680, {7}) == 1);
}

TEST(board_switches, dip_values_and_firmware_load)
{
    const isolated_result r = isolated_run(dip_body);
    EXPECT_EQ(r.failures, 0) << r.err;
    // dip_body asks for the switches six times, yet a single line may appear.
    EXPECT_EQ(text_count(r.err, "[MARLUNE] DIP switches "), 1) << r.err;
    EXPECT_NE(r.err.find("[MARLUNE] DIP switches 0x00000002 (display index 10)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[MARLUNE] JammaFirmwareLoad(7): no board, reporting loaded\n"), std::string::npos) << r.err;
}

} // namespace
