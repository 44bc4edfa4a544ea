// Open files through the import road on the real file layer: every
// disposition on an existing and a missing file (checked with stat), the
// deferred truncation, reads at and past the end, positioned reads and the
// file position, writes compared with cmp, guest buffers that are refused,
// reads into watched guest memory, completion by event and APC, the
// asynchronous-read mode, the DVD device handle, file handles that are
// waited on, duplicated and closed; and the missing-file report.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/memory_observer.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_file.h"
#include "kernel/kernel_missing.h"
#include "kernel/kernel_path.h"
#include "kernel/kernel_sync.h"
#include "platform/plat_fault.h"
#include "platform/plat_fs.h"
#include "platform/plat_vmem.h"
#include "standin/standin_guest.h"
#include "support/isolated_run.h"
#include "support/kernel_call.h"
#include "support/program_run.h"

namespace {

// The ORD_ values pick the kernel import that kernel_call makes; the others are argument values
// for those calls. The access rights are separate bits and are joined with |. SYNC_OPTS is what
// create passes unless told otherwise, and the asynchronous-mode case passes 0 instead.
enum : uint32_t {
    ORD_IO_CREATE_FILE = 66,
    ORD_NT_CLOSE = 187,
    ORD_NT_CREATE_EVENT = 189,
    ORD_NT_CREATE_FILE = 190,
    ORD_NT_DELETE_FILE = 195,
    ORD_NT_DUPLICATE_OBJECT = 197,
    ORD_NT_FLUSH_BUFFERS_FILE = 198,
    ORD_NT_OPEN_FILE = 202,
    ORD_NT_READ_FILE = 219,
    ORD_NT_WAIT_FOR_SINGLE_OBJECT = 233,
    ORD_NT_WRITE_FILE = 236,

    GENERIC_READ = 0x80000000u,
    GENERIC_WRITE = 0x40000000u,
    DELETE_ACCESS = 0x10000u,
    SYNC_OPTS = 0x20,
    NO_IOSB = 0xFFFFFFFFu,
};

std::string s_dir, s_game, s_save;

// The size stat reports, or "missing".
std::string stat_size(const std::string &path)
{
    // Tested first so that a missing file gives one fixed word instead of stat's error text. The
    // path goes to a shell in single quotes, so it must not hold a single quote itself.
    if (access(path.c_str(), F_OK) != 0)
        return "missing";
    return command_output("stat -c %s '" + path + "'");
}

// Makes or replaces a host file directly, with no kernel call. It returns void because ASSERT_NE
// needs that, and a failed assertion leaves just this function: the caller carries on.
void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Guest scratch: a block of heap memory for the records of one call.
struct guest_block {
    // A guest address. Host code reaches the same bytes at g_xbox_mem_offset + va, while sg_rd32
    // and sg_wr32 take va as it is.
    uint32_t va;
    // Zeroed, so a field that a call leaves unwritten reads as 0. The default size leaves room for
    // guest_oa, which puts the name at +0x100; the 16- and 64-byte blocks used for handles and
    // events are too small for that.
    explicit guest_block(uint32_t size = 0x1000) : va(xbox_HeapAlloc(size, 16)) { memset(g_xbox_mem_offset + va, 0, size); }
    // The block owns its heap memory, so it must not be copied: both copies would free the same
    // address. Values needed later have to be read out before the block leaves scope.
    ~guest_block() { xbox_HeapFree(va); }
};

// OBJECT_ATTRIBUTES for name (in the block at +0x100, string at +0x80).
uint32_t guest_oa(uint32_t block, const std::string &name, uint32_t root = 0)
{
    // Bytes 0 to 0x7F stay free for the caller, which keeps the returned handle at +0 and the I/O
    // status block at +8. Text starting at +0x100 in a 0x1000-byte block leaves 0xF00 bytes for
    // the name and its terminator.
    const uint32_t text = block + 0x100, str = block + 0x80, oa = block + 0x90;
    memcpy(g_xbox_mem_offset + text, name.data(), name.size());
    sg_wr8(text + (uint32_t)name.size(), 0);
    sg_wr16(str, (uint16_t)name.size());
    // The second length counts the terminator and the first does not: D:\a.bin gives 8 and 9.
    sg_wr16(str + 2, (uint16_t)(name.size() + 1));
    sg_wr32(str + 4, text);
    // Zero means that the name stands by itself. With a folder's handle here the name is looked up
    // below that folder, as FoldersAndNamesBelowARoot does.
    sg_wr32(oa, root);
    sg_wr32(oa + 4, str);
    sg_wr32(oa + 8, 0x40);
    return oa;
}

// status is what the call returned; the last two are the words of the I/O status block as the
// kernel left them. They are kept apart so that a case can check that both tell the same result.
struct opened {
    uint32_t status, handle, iosb_status, information;
};

// NtCreateFile through the import road.
opened create(const std::string &name, uint32_t access, uint32_t disposition, uint32_t options = SYNC_OPTS,
              uint32_t ordinal = ORD_NT_CREATE_FILE, uint32_t attributes = 0)
{
    // One block serves the whole call: the handle at +0, the I/O status block at +8, and the name
    // records from +0x80 on.
    guest_block b;
    const uint32_t oa = guest_oa(b.va, name), handle = b.va, iosb = b.va + 8;
    // A filler that no case expects as a result. If the kernel failed to write the status block,
    // the filler would come back and the comparison would fail, where a zero could pass for
    // success.
    sg_wr32(iosb, 0xEEEEEEEEu);
    sg_wr32(iosb + 4, 0xEEEEEEEEu);
    uint32_t status;
    // The open call has no place for a disposition or attributes, so both parameters are ignored
    // for this ordinal. IoCreateFile takes the nine arguments of NtCreateFile and one more at the
    // end.
    if (ordinal == ORD_NT_OPEN_FILE)
        status = kernel_call(ORD_NT_OPEN_FILE, {handle, access, oa, iosb, 7, options});
    else if (ordinal == ORD_IO_CREATE_FILE)
        status = kernel_call(ORD_IO_CREATE_FILE, {handle, access, oa, iosb, 0, attributes, 7, disposition, options, 0});
    else
        status = kernel_call(ORD_NT_CREATE_FILE, {handle, access, oa, iosb, 0, attributes, 7, disposition, options});
    // The results are copied out here because the destructor of b frees the guest memory they sit
    // in as the function returns.
    return opened{status, sg_rd32(handle), sg_rd32(iosb), sg_rd32(iosb + 4)};
}

uint32_t close_handle(uint32_t h) { return kernel_call(ORD_NT_CLOSE, {h}); }

// The return value and the status block are checked separately since they can differ: in the
// asynchronous mode a read returns 0x103 while the block already says 0 and the byte count.
struct io {
    uint32_t status, iosb_status, information;
};

// NtReadFile / NtWriteFile with a 64-bit offset (INT64_MIN: no offset pointer).
io transfer(uint32_t ordinal, uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset = INT64_MIN,
            uint32_t event = 0, uint32_t apc = 0, uint32_t context = 0)
{
    // The status block takes the first 8 bytes and the 64-bit offset sits at +16, so the two do
    // not overlap.
    guest_block b(64);
    const uint32_t iosb = b.va, offset_va = b.va + 16;
    sg_wr32(iosb, 0xEEEEEEEEu);
    sg_wr32(iosb + 4, 0xEEEEEEEEu);
    // Written even for INT64_MIN; it does no harm there, because the call below then gets a null
    // pointer and not this address.
    memcpy(g_xbox_mem_offset + offset_va, &offset, 8);
    // INT64_MIN becomes a null offset pointer, which asks for the current file position. Another
    // negative value still goes through the pointer: -1 reaches the kernel as an offset, and the
    // position case expects it to mean the current position too.
    const uint32_t status = kernel_call(
        ordinal, {handle, event, apc, context, iosb, buffer, length, offset == INT64_MIN ? 0u : offset_va});
    return io{status, sg_rd32(iosb), sg_rd32(iosb + 4)};
}

io read_file(uint32_t h, uint32_t buffer, uint32_t length, int64_t offset = INT64_MIN, uint32_t event = 0)
{
    return transfer(ORD_NT_READ_FILE, h, buffer, length, offset, event);
}

// Writes through the guest's import from guest memory, unlike write_file, which puts a file on the
// host behind the kernel's back.
io write_file_guest(uint32_t h, uint32_t buffer, uint32_t length, int64_t offset = INT64_MIN)
{
    return transfer(ORD_NT_WRITE_FILE, h, buffer, length, offset);
}

// Asks the host file behind the handle, so it shows the position that the next read without an
// offset starts from, not a value remembered by the test.
uint64_t position_of(uint32_t handle)
{
    // A lookup that finds a file has to be matched by kernel_file_release, or the file stays
    // referenced after its handle is closed.
    kernel_file *f = kernel_file_from_handle(handle);
    // All ones stays in place when the handle has no file, and it matches no position that the
    // cases expect.
    uint64_t pos = ~0ull;
    if (f) {
        plat_fs_tell(f->host, &pos);
        kernel_file_release(f);
    }
    return pos;
}

// The kernel is booted once for the suite and the cases share its folders, so each case uses file
// names of its own or writes the file afresh before opening it.
class FileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kernel_call_boot());
        ASSERT_NE(kernel_call_bind_all(), 0u);
        s_dir = kernel_call_dir();
        s_game = s_dir + "/fgame";
        s_save = s_dir + "/fsave";
        // Makes the game folder along with media. The cases that place a save file on the host
        // make TitleData themselves first.
        plat_fs_mkdirs((s_game + "/media").c_str());
        // Both switches are cleared before the path layer starts, so a setting inherited from the
        // shell cannot move the save folder or change how reads answer.
        unsetenv("RECOMP_SAVE_DIR");
        unsetenv("RECOMP_ASYNC_IO");
        xbox_path_init(s_game.c_str(), s_save.c_str());
    }
    // Each case starts with the guest stack reset, whatever the case before it left there.
    void SetUp() override { kernel_call_reset_stack(); }
};

// Each character is the digit of its own offset, so the bytes read show where the read began:
// "4567" can come from offset 4 alone.
const std::string k_ten = "0123456789";

// ---- The asynchronous-read mode (its switch is read once: a child per run) ----------------------

void async_mode_child(void)
{
    // Runs in a child and checks with ISOLATED_CHECK; the parent case then looks at the failures
    // in the result.
    kernel_call_reset_stack();
    write_file(s_game + "/media/async.bin", k_ten);
    guest_block buf;
    // Options 0 leave out SYNC_OPTS, which is what makes this handle asynchronous in this mode.
    const opened a = create("D:\\media\\async.bin", GENERIC_READ, 1, 0);
    const io ra = read_file(a.handle, buf.va, 4);
    // 0x103 is the pending status. The data is nevertheless in place already, as the next check
    // shows: the block says success and 4 bytes when the call returns.
    ISOLATED_CHECK(ra.status == 0x103u);
    ISOLATED_CHECK(ra.iosb_status == 0 && ra.information == 4);
    // The same options 0 by way of NtOpenFile give an ordinary read, so the mode follows the
    // create call and not the options alone.
    const opened s = create("D:\\media\\async.bin", GENERIC_READ, 1, 0, ORD_NT_OPEN_FILE);
    const io rs = read_file(s.handle, buf.va, 4);
    ISOLATED_CHECK(rs.status == 0);
    const opened c = create("D:\\media\\async.bin", GENERIC_READ, 1, SYNC_OPTS);
    ISOLATED_CHECK(read_file(c.handle, buf.va, 4).status == 0);
    // Closing forgets the handle: its value given again is not asynchronous.
    close_handle(a.handle);
    // The host may hand out the value just closed. If the mode still remembered it, this
    // synchronous open would answer pending; if another value comes back, the check holds as well.
    const opened again = create("D:\\media\\async.bin", GENERIC_READ, 1, SYNC_OPTS);
    ISOLATED_CHECK(read_file(again.handle, buf.va, 4).status == 0);
}

TEST_F(FileTest, AsynchronousReadModeAnswersPending)
{
    // Set before the child starts, because the switch is read once in a process, and cleared
    // afterwards so that later cases see the ordinary mode.
    setenv("RECOMP_ASYNC_IO", "1", 1);
    const isolated_result r = isolated_run(async_mode_child);
    unsetenv("RECOMP_ASYNC_IO");
    EXPECT_EQ(r.failures, 0) << r.err;
    // Checked along with the failures, since a child that died early could have ended before it
    // counted one.
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(FileTest, EveryDispositionOnExistingAndMissingFiles)
{
    // Write access matters here: with it the emptying of an existing file waits, while a read-only
    // overwrite empties the file at the open (see the truncation case).
    const uint32_t RW = GENERIC_READ | GENERIC_WRITE;
    // Information is 2 for disposition 2 alone; 0, 3 and 5 also make a missing file but report 1.
    // On an existing file 0, 4 and 5 leave 10 bytes visible until the close and 0 after it, which
    // is why the size is taken twice.
    const struct {
        uint32_t disposition;
        bool exists;
        uint32_t status;
        uint32_t information;
        const char *size_open;   // stat while open
        const char *size_closed; // stat after the close
    } k_cases[] = {
        {0, true, 0, 1, "10", "0"},                      // supersede: truncation owed until the close
        {0, false, 0, 1, "0", "0"},
        {1, true, 0, 1, "10", "10"},                     // open
        {1, false, 0xC0000034u, 0, "missing", "missing"},
        {2, true, 0xC0000035u, 0, "10", "10"},           // create: collision
        {2, false, 0, 2, "0", "0"},
        {3, true, 0, 1, "10", "10"},                     // open-if
        {3, false, 0, 1, "0", "0"},
        {4, true, 0, 1, "10", "0"},                      // overwrite: deferred
        {4, false, 0xC0000034u, 0, "missing", "missing"},
        {5, true, 0, 1, "10", "0"},                      // overwrite-if: deferred
        {5, false, 0, 1, "0", "0"},
        {6, true, 0, 1, "10", "10"},                     // above 5: open
        {6, false, 0xC0000034u, 0, "missing", "missing"},
    };
    // Gives each row a file of its own, disp0.bin to disp13.bin, so what one row leaves behind
    // cannot decide the next. The "missing" rows need a save folder that does not hold these names
    // yet.
    int n = 0;
    for (const auto &c : k_cases) {
        SCOPED_TRACE("disposition " + std::to_string(c.disposition) + (c.exists ? " existing" : " missing"));
        const std::string leaf = "disp" + std::to_string(n++) + ".bin";
        const std::string host = s_save + "/TitleData/" + leaf;
        plat_fs_mkdirs((s_save + "/TitleData").c_str());
        if (c.exists)
            write_file(host, k_ten);
        const opened o = create("T:\\" + leaf, RW, c.disposition);
        EXPECT_EQ(o.status, c.status);
        // The status block has to be written on failure too: a collision must show 0xC0000035
        // there, not create's filler.
        EXPECT_EQ(o.iosb_status, c.status == 0 ? 0u : c.status);
        EXPECT_EQ(o.information, c.information);
        // Taken before the close, to see the file while a truncation is still owed.
        EXPECT_EQ(stat_size(host), c.size_open);
        if (o.status == 0) {
            EXPECT_NE(o.handle, 0u);
            EXPECT_EQ(close_handle(o.handle), 0u);
        }
        // Checked for the refused opens as well: they must neither make the file nor change its
        // size.
        EXPECT_EQ(stat_size(host), c.size_closed);
    }
}

TEST_F(FileTest, DeferredTruncationSettlesAtTheFirstTouch)
{
    plat_fs_mkdirs((s_save + "/TitleData").c_str());
    const std::string host = s_save + "/TitleData/trunc.sav";
    guest_block buf;
    // A read first reads 0 bytes and answers end of file.
    write_file(host, k_ten);
    // Disposition 5 with write access on a file that has content is the combination that leaves a
    // truncation owed.
    opened o = create("T:\\trunc.sav", GENERIC_READ | GENERIC_WRITE, 5);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(stat_size(host), "10");
    // The read has to carry out the owed truncation before it looks for data. Otherwise it would
    // return the ten old bytes, which the guest believes are gone.
    io r = read_file(o.handle, buf.va, 16);
    EXPECT_EQ(r.status, 0xC0000011u);
    EXPECT_EQ(r.information, 0u);
    // The handle is still open at this point, so it was the read and not the close that emptied
    // the file.
    EXPECT_EQ(stat_size(host), "0");
    close_handle(o.handle);
    // Setting the end of file forgets the truncation: the first 4 bytes stay.
    write_file(host, k_ten);
    o = create("T:\\trunc.sav", GENERIC_READ | GENERIC_WRITE, 5);
    ASSERT_EQ(o.status, 0u);
    kernel_file *f = kernel_file_from_handle(o.handle);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->truncate_owed.load(), 1u);
    // Must come before the new size is set. With the truncation still owed, the close would cut
    // the file to 0 bytes and lose the four that are meant to stay.
    kernel_file_forget_truncation(f);
    EXPECT_EQ(plat_fs_truncate(f->host, 4), 1);
    kernel_file_release(f);
    close_handle(o.handle);
    write_file(s_dir + "/expected_trunc.sav", "0123");
    // cmp prints nothing when the files are equal. Its error output is joined in, so a file that
    // is missing also makes the text non-empty and fails the check.
    EXPECT_EQ(command_output("cmp '" + s_dir + "/expected_trunc.sav' '" + host + "' 2>&1"), "");
    EXPECT_EQ(stat_size(host), "4");
    // An empty file is emptied by the mapped mode at once: nothing owed.
    write_file(host, "");
    o = create("T:\\trunc.sav", GENERIC_READ | GENERIC_WRITE, 5);
    ASSERT_EQ(o.status, 0u);
    f = kernel_file_from_handle(o.handle);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->truncate_owed.load(), 0u);
    kernel_file_release(f);
    close_handle(o.handle);
    // A read-only overwrite owes nothing and is emptied by the host open.
    write_file(host, k_ten);
    o = create("T:\\trunc.sav", GENERIC_READ, 4);
    ASSERT_EQ(o.status, 0u);
    // Already 0 while the handle is open, unlike the row for disposition 4 with write access,
    // which still shows 10 bytes at this point.
    EXPECT_EQ(stat_size(host), "0");
    close_handle(o.handle);
}

TEST_F(FileTest, ReadsWritesAndThePosition)
{
    // The step 13 is odd, so the byte values do not repeat within 256 bytes, and a read from a
    // slightly wrong offset cannot match the expected data.
    std::string data;
    for (int i = 0; i < 300; i++)
        data += (char)(i * 13 + 7);
    write_file(s_game + "/media/data.bin", data);
    // The name differs in case from the file on the host, so this open also depends on a lookup
    // that ignores case.
    const opened o = create("D:\\MEDIA\\Data.BIN", GENERIC_READ, 1);
    ASSERT_EQ(o.status, 0u);
    guest_block buf;
    // The rows share one handle and must keep their order, since each starts where the last one
    // ended. After 50 bytes at 10 the position is 60, so the row with -1 reads 10 bytes from there
    // and ends at 70. A read of 16 at 295 gets 300 - 295 = 5 bytes and still succeeds.
    const struct {
        uint32_t length;
        int64_t offset;  // INT64_MIN: at the position; negative: at the position too
        uint32_t status, got;
        uint64_t position;  // after the read
    } k_cases[] = {
        {0, INT64_MIN, 0, 0, 0},
        {100, INT64_MIN, 0, 100, 100},
        {50, 10, 0, 50, 60},           // a positioned read moves the position
        {10, -1, 0, 10, 70},           // negative: the current position
        {16, 300, 0xC0000011u, 0, 300},  // at the end
        {16, 295, 0, 5, 300},          // across the end
        {16, INT64_MIN, 0xC0000011u, 0, 300},
        {0, 300, 0, 0, 300},
    };
    for (const auto &c : k_cases) {
        SCOPED_TRACE("read " + std::to_string(c.length) + " at " + std::to_string((long long)c.offset));
        // Paints more than the longest read, 100 bytes, so that the byte after the data shows
        // whether a read went too far.
        memset(g_xbox_mem_offset + buf.va, 0xCC, 0x200);
        // Has to be taken before the read moves the position. It tells which part of data the
        // bytes are compared with.
        const uint64_t from = c.offset >= 0 ? (uint64_t)c.offset : position_of(o.handle);
        const io r = read_file(o.handle, buf.va, c.length, c.offset);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.iosb_status, c.status);
        EXPECT_EQ(r.information, c.got);
        EXPECT_EQ(position_of(o.handle), c.position);
        EXPECT_EQ(memcmp(g_xbox_mem_offset + buf.va, data.data() + from, c.got), 0);
        EXPECT_EQ(sg_rd8(buf.va + c.got), 0xCC);  // nothing past what was read
    }
    close_handle(o.handle);

    // Writes, sequential and positioned, compared with cmp.
    const opened w = create("T:\\out.sav", GENERIC_READ | GENERIC_WRITE, 2);
    // Disposition 2 refuses an existing file, so this stops the case if out.sav was already in the
    // save folder.
    ASSERT_EQ(w.status, 0u);
    memcpy(g_xbox_mem_offset + buf.va, "abcdefgh", 8);
    EXPECT_EQ(write_file_guest(w.handle, buf.va, 8).information, 8u);
    // Starts past the end of the 8-byte file and leaves a gap from 8 to 19. The position follows a
    // positioned write as it does a read: 20 + 3 = 23.
    EXPECT_EQ(write_file_guest(w.handle, buf.va, 3, 20).information, 3u);
    EXPECT_EQ(position_of(w.handle), 23u);
    // No offset, so "fgh" lands at 23, directly behind the "abc" written at 20.
    EXPECT_EQ(write_file_guest(w.handle, buf.va + 5, 3).information, 3u);
    guest_block iosb(16);
    EXPECT_EQ(kernel_call(ORD_NT_FLUSH_BUFFERS_FILE, {w.handle, iosb.va}), 0u);
    EXPECT_EQ(sg_rd32(iosb.va), 0u);
    close_handle(w.handle);
    const std::string expected = s_dir + "/expected_out.sav";
    // 8 bytes, 12 zeros for the gap, then "abc" and "fgh": 26 bytes in all. The gap has to read as
    // zeros.
    write_file(expected, std::string("abcdefgh") + std::string(12, '\0') + "abcfgh");
    EXPECT_EQ(command_output("cmp '" + expected + "' '" + s_save + "/TitleData/out.sav' 2>&1"), "");
}

TEST_F(FileTest, GuestBuffersAreCheckedBeforeTheHostTouchesThem)
{
    write_file(s_game + "/media/guard.bin", k_ten);
    // Open for both directions, so that a refusal comes from the buffer and not from missing
    // access.
    const opened o = create("D:\\media\\guard.bin", GENERIC_READ | GENERIC_WRITE, 1);
    ASSERT_EQ(o.status, 0u);
    // The handle is stored at +0. The zeroed 8 bytes at +8 later serve as a timeout of 0.
    guest_block ev(16);
    ASSERT_EQ(kernel_call(ORD_NT_CREATE_EVENT, {ev.va, 0, 0, 0}), 0u);
    const uint32_t event = sg_rd32(ev.va);
    // The first row ends at 0xFFFFF000 + 0x2000, which is 0x1000 in 32 bits: an end below its
    // start, so a plain comparison of the end with a limit would let it pass.
    const struct {
        uint32_t ordinal;
        uint32_t buffer, length;
    } k_cases[] = {
        {ORD_NT_READ_FILE, 0xFFFFF000u, 0x2000},  // wraps in 32 bits
        {ORD_NT_READ_FILE, 0x00001000u, 0xFFFFFFFFu},
        {ORD_NT_READ_FILE, 0x00000100u, 4},       // the first page
        {ORD_NT_READ_FILE, 0x90000000u, 4},       // outside guest memory
        {ORD_NT_WRITE_FILE, 0xFFFFF000u, 0x2000},
        {ORD_NT_WRITE_FILE, 0x00000100u, 4},
    };
    for (const auto &c : k_cases) {
        SCOPED_TRACE(std::to_string(c.ordinal) + " buffer " + std::to_string(c.buffer));
        const io r = transfer(c.ordinal, o.handle, c.buffer, c.length, INT64_MIN, event);
        EXPECT_EQ(r.status, 0xC0000005u);
        EXPECT_EQ(r.iosb_status, 0xC0000005u);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(position_of(o.handle), 0u);  // nothing was read or written
        // The zero timeout makes this a poll, and 0x102 is the timed-out status. The refused call
        // must leave the event unsignalled, in contrast to a read at the end of the file, which
        // does set it.
        EXPECT_EQ(kernel_call(ORD_NT_WAIT_FOR_SINGLE_OBJECT, {event, 0, ev.va + 8}), 0x102u)
            << "no completion for a refused buffer";
    }
    // The refused writes must not have grown or cut the file either.
    EXPECT_EQ(stat_size(s_game + "/media/guard.bin"), "10");
    close_handle(o.handle);
    close_handle(event);
}

// ---- Reads into watched guest memory -------------------------------------------------------------

struct watch_state {
    // Host address of the one 4096-byte page under watch. The whole struct is handed as context to
    // the fault handler and to the memory observer, which add to the counters below.
    uint8_t *page;
    std::atomic<int> faults;
    std::atomic<int> begins, ends;
};
watch_state g_watch;

// Makes the page read-only again after the single write was let through, so that the next write to
// it faults and is seen too.
void rewatch(plat_fault_record *, void *ctx)
{
    plat_vmem_watch(((watch_state *)ctx)->page, 4096, PLAT_PROT_READ);
}

int write_watch(plat_fault_record *r, void *ctx)
{
    watch_state *w = (watch_state *)ctx;
    // Takes only writes that fall inside the watched page, its first byte included and the one
    // after its last left out. Other faults are passed on, so that real errors are not hidden.
    if (!r->is_write || r->addr < w->page || r->addr >= w->page + 4096)
        return PLAT_FAULT_NOT_MINE;
    w->faults.fetch_add(1);
    // The protection must be lifted before the step, or the repeated instruction would fault again
    // at the same place.
    plat_vmem_unwatch(w->page, 4096);
    // Lets the faulting instruction run once and has rewatch close the page behind it. If the step
    // cannot be set up, the fault is passed on instead of being reported as handled.
    return plat_fault_step(r, rewatch, w) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

// Count the announcements around a host write to guest memory; the case expects one begin and one
// end for its single read.
void observe_begin(void *ctx, void *, uint64_t) { ((watch_state *)ctx)->begins.fetch_add(1); }
void observe_end(void *ctx, void *, uint64_t) { ((watch_state *)ctx)->ends.fetch_add(1); }

TEST_F(FileTest, ReadIntoAWatchedPageLandsAndTheWatchSeesIt)
{
    ASSERT_EQ(plat_fault_install(), 1);
    std::string data(3 * 4096, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 5 + 3);
    write_file(s_game + "/media/watched.bin", data);
    // Four pages, aligned to a page, so that block + 4096 is a page boundary and the watched page
    // has unwatched ones on both sides.
    const uint32_t block = xbox_HeapAlloc(4 * 4096, 4096);
    ASSERT_NE(block, 0u);
    g_watch.page = g_xbox_mem_offset + block + 4096;
    g_watch.faults = 0;
    // Registered before the page is protected, so that a first write already finds its handler.
    const int id = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH, write_watch, &g_watch);
    ASSERT_NE(id, 0);
    // Static because the observer is installed by address and is used until it is set back to
    // null.
    static const w32_memory_observer k_observer = {&g_watch, observe_begin, observe_end, nullptr};
    w32_set_memory_observer(&k_observer);
    ASSERT_EQ(plat_vmem_watch(g_watch.page, 4096, PLAT_PROT_READ), 1);

    const opened o = create("D:\\media\\watched.bin", GENERIC_READ, 1);
    ASSERT_EQ(o.status, 0u);
    // Covers block + 100 to block + 12188: 3 * 4096 - 200 = 12088 bytes. The watched page, 4096 to
    // 8191, lies wholly inside, so the read must cross into it and out again.
    const io r = read_file(o.handle, block + 100, (uint32_t)data.size() - 200, 100);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.information, data.size() - 200);
    EXPECT_EQ(memcmp(g_xbox_mem_offset + block + 100, data.data() + 100, data.size() - 200), 0);
    // Shows that the page was written by ordinary stores that can fault. A host read call aimed
    // straight at a read-only page would come back with an error and raise no fault.
    EXPECT_GT(g_watch.faults.load(), 0);
    EXPECT_EQ(g_watch.begins.load(), 1);
    EXPECT_EQ(g_watch.ends.load(), 1);
    // The page must be watched again once the read is done, or later guest writes would go unseen.
    EXPECT_EQ(plat_vmem_query_host(g_watch.page), PLAT_PROT_READ);
    close_handle(o.handle);
    w32_set_memory_observer(nullptr);
    // The watch goes before the handler that serves it, and both go before the block is freed. A
    // page left read-only would fault when the heap hands it out again.
    plat_vmem_unwatch(g_watch.page, 4096);
    plat_fault_unregister(id);
    xbox_HeapFree(block);
}

// ---- Handles ---------------------------------------------------------------------------------------

TEST_F(FileTest, FileHandlesAreWaitedOnDuplicatedAndClosed)
{
    write_file(s_game + "/media/dup.bin", k_ten);
    // Compared as a difference, so files that are already open do not matter.
    const uint32_t before = kernel_file_open_count();
    const opened o = create("D:\\media\\dup.bin", GENERIC_READ, 1);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(kernel_file_open_count(), before + 1);
    guest_block b(64);
    // The null timeout means waiting without limit, so this returns because an open file counts as
    // signalled.
    EXPECT_EQ(kernel_call(ORD_NT_WAIT_FOR_SINGLE_OBJECT, {o.handle, 0, 0}), 0u);
    ASSERT_EQ(kernel_call(ORD_NT_DUPLICATE_OBJECT, {o.handle, b.va, 0}), 0u);
    const uint32_t dup = sg_rd32(b.va);
    EXPECT_NE(dup, o.handle);
    EXPECT_EQ(close_handle(o.handle), 0u);
    EXPECT_EQ(kernel_file_open_count(), before + 1);  // the duplicate keeps the file open
    io r = read_file(dup, b.va + 16, 4);
    EXPECT_EQ(r.status, 0u);
    // The four bytes read here move a position that belongs to the open file and not to the
    // handle. The read through the next handle therefore goes on with "4567".
    EXPECT_EQ(memcmp(g_xbox_mem_offset + b.va + 16, "0123", 4), 0);
    // Duplicate with close-source: the new handle takes over.
    ASSERT_EQ(kernel_call(ORD_NT_DUPLICATE_OBJECT, {dup, b.va, 1}), 0u);
    const uint32_t moved = sg_rd32(b.va);
    // The source is closed by the duplication itself. No release is needed, since the lookup has
    // to find nothing.
    EXPECT_EQ(kernel_file_from_handle(dup), nullptr);
    r = read_file(moved, b.va + 16, 4);
    EXPECT_EQ(memcmp(g_xbox_mem_offset + b.va + 16, "4567", 4), 0);
    EXPECT_EQ(kernel_call(ORD_NT_WAIT_FOR_SINGLE_OBJECT, {moved, 0, 0}), 0u);
    EXPECT_EQ(close_handle(moved), 0u);
    // Back to the starting count: three handles referred to one open file, and the last close
    // ended it.
    EXPECT_EQ(kernel_file_open_count(), before);
    // Neither zero nor all ones stands for an open object; both are refused with 0xC0000008, the
    // invalid-handle status.
    EXPECT_EQ(xbox_NtClose(0), 0xC0000008u);
    EXPECT_EQ(xbox_NtClose(~(plat_handle)0), 0xC0000008u);
}

TEST_F(FileTest, AccessMappingAndTheDvdDevice)
{
    write_file(s_game + "/media/acc.bin", k_ten);
    // A request that names no read, write or delete right, such as 0 or synchronize alone, falls
    // back to reading. Delete alone is kept as it is and does not gain read access.
    const struct {
        uint32_t desired;
        uint32_t plat_flags;
    } k_access[] = {
        {0, PLAT_FS_READ},
        {DELETE_ACCESS, PLAT_FS_DELETE},
        {GENERIC_READ, PLAT_FS_READ},
        {GENERIC_READ | GENERIC_WRITE | DELETE_ACCESS, PLAT_FS_READ | PLAT_FS_WRITE | PLAT_FS_DELETE},
        {0x00100000u, PLAT_FS_READ},  // synchronize alone
    };
    for (const auto &c : k_access) {
        SCOPED_TRACE(c.desired);
        const opened o = create("D:\\media\\acc.bin", c.desired, 1);
        ASSERT_EQ(o.status, 0u);
        kernel_file *f = kernel_file_from_handle(o.handle);
        ASSERT_NE(f, nullptr);
        // The mask keeps the read, write and delete bits, so other flags on the host file do not
        // disturb the comparison.
        EXPECT_EQ(f->host->flags & 7u, c.plat_flags);
        kernel_file_release(f);
        close_handle(o.handle);
    }
    EXPECT_EQ(xbox_access_to_win32(0), 0x80000000u);
    EXPECT_EQ(xbox_access_to_win32(DELETE_ACCESS), DELETE_ACCESS);
    // Bits 24 to 27 are dropped and the specific right 0x2 is kept. As a right remains, the
    // fallback to reading does not apply.
    EXPECT_EQ(xbox_access_to_win32(0x0F000000u | 0x2u), 0x2u);

    const struct {
        const char *name;
        bool dvd;
    } k_names[] = {
        {"\\Device\\CdRom0", true},
        {"\\DEVICE\\cdrom0", true},
        {"\\??\\\\device\\CDROM0", true},  // "\??\" then "\device\CDROM0"
        {"\\??\\Device\\CdRom0", false},
        {"\\??\\CDROM0", false},
    };
    for (const auto &c : k_names) {
        SCOPED_TRACE(c.name);
        const opened o = create(c.name, GENERIC_READ, 1);
        if (c.dvd) {
            EXPECT_EQ(o.status, 0u);
            EXPECT_EQ(o.handle, KERNEL_FILE_DVD_HANDLE);
            EXPECT_EQ(o.information, 1u);
        } else {
            // Such a name may fail or open something else; the one thing ruled out is a success
            // that hands back the DVD handle.
            EXPECT_EQ(o.handle == KERNEL_FILE_DVD_HANDLE && o.status == 0, false);
        }
    }
    // A read on the DVD handle finds no file, and still sets its event.
    guest_block ev(64);
    ASSERT_EQ(kernel_call(ORD_NT_CREATE_EVENT, {ev.va, 0, 0, 0}), 0u);
    const uint32_t event = sg_rd32(ev.va);
    const io r = read_file(KERNEL_FILE_DVD_HANDLE, ev.va + 16, 16, INT64_MIN, event);
    EXPECT_EQ(r.status, 0xC0000001u);
    EXPECT_EQ(r.information, 0u);
    // Waits with no limit, so an event that was not set would show as a case that hangs and not as
    // a failed comparison.
    EXPECT_EQ(kernel_call(ORD_NT_WAIT_FOR_SINGLE_OBJECT, {event, 0, 0}), 0u);
    close_handle(event);
}

TEST_F(FileTest, EventCompletionAtTheEndOfTheFileAndDelete)
{
    write_file(s_game + "/media/end.bin", k_ten);
    const opened o = create("D:\\media\\end.bin", GENERIC_READ, 1);
    ASSERT_EQ(o.status, 0u);
    guest_block b(64);
    ASSERT_EQ(kernel_call(ORD_NT_CREATE_EVENT, {b.va, 0, 0, 0}), 0u);
    const uint32_t event = sg_rd32(b.va);
    // Offset 10 is exactly the end of the ten-byte file. The read gets nothing, yet it counts as
    // completed and has to set the event.
    const io r = read_file(o.handle, b.va + 16, 16, 10, event);
    EXPECT_EQ(r.status, 0xC0000011u);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(kernel_call(ORD_NT_WAIT_FOR_SINGLE_OBJECT, {event, 0, 0}), 0u);
    close_handle(event);
    close_handle(o.handle);

    guest_block d;
    // One block is enough for the calls below, since guest_oa writes the name and its records anew
    // each time.
    EXPECT_EQ(kernel_call(ORD_NT_DELETE_FILE, {guest_oa(d.va, "D:\\media\\end.bin")}), 0u);
    EXPECT_EQ(stat_size(s_game + "/media/end.bin"), "missing");
    // The file's folder is still there, so the second delete answers 0xC0000034, name not found.
    // An unknown drive and a null record further down answer 0xC000003A, path not found.
    EXPECT_EQ(kernel_call(ORD_NT_DELETE_FILE, {guest_oa(d.va, "D:\\media\\end.bin")}), 0xC0000034u);
    plat_fs_mkdirs((s_game + "/emptydir").c_str());
    // The same call removes an empty folder as well as a file.
    EXPECT_EQ(kernel_call(ORD_NT_DELETE_FILE, {guest_oa(d.va, "D:\\emptydir")}), 0u);
    EXPECT_EQ(stat_size(s_game + "/emptydir"), "missing");
    EXPECT_EQ(kernel_call(ORD_NT_DELETE_FILE, {guest_oa(d.va, "Q:\\nowhere")}), 0xC000003Au);
    EXPECT_EQ(kernel_call(ORD_NT_DELETE_FILE, {0u}), 0xC000003Au);
}

TEST_F(FileTest, FoldersAndNamesBelowARoot)
{
    write_file(s_game + "/media/rel.bin", "relative");
    // Option 1 asks for a folder. Its handle then serves as the root of the next name.
    const opened dir = create("D:\\media", GENERIC_READ, 1, SYNC_OPTS | 1);
    ASSERT_EQ(dir.status, 0u);
    guest_block b;
    const uint32_t oa = guest_oa(b.va, "..\\..\\REL.BIN", dir.handle);
    // Called directly because create has no parameter for a root. The layout is the same: handle
    // at +0, status block at +8.
    const uint32_t status =
        kernel_call(ORD_NT_CREATE_FILE, {b.va, GENERIC_READ, oa, b.va + 8, 0, 0, 7, 1, SYNC_OPTS});
    EXPECT_EQ(status, 0u);
    kernel_file *f = kernel_file_from_handle(sg_rd32(b.va));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->host->path), s_game + "/media/rel.bin");  // ".." stays in the root's folder
    kernel_file_release(f);
    close_handle(sg_rd32(b.va));
    // A folder created by a directory open.
    const opened made = create("D:\\newdir", GENERIC_READ, 2, SYNC_OPTS | 1);
    EXPECT_EQ(made.status, 0u);
    EXPECT_EQ(made.information, 2u);
    EXPECT_EQ(command_output("stat -c %F '" + s_game + "/newdir'"), "directory");
    close_handle(made.handle);
    close_handle(dir.handle);
}

// ---- The missing-file report -----------------------------------------------------------------------

void scripted_missing_child(void)
{
    // Drops misses noted before this run, so that the counts below come from this script alone.
    xbox_missing_reset();
    kernel_call_reset_stack();
    // Three misses of one name: one line is printed, the other two count as repeats, and the
    // summary still shows 3 failed opens.
    for (int i = 0; i < 3; i++)
        ISOLATED_CHECK(create("D:\\a.bin", GENERIC_READ, 1).status == 0xC0000034u);
    // Never noted: a create, a write open, a folder, a missing folder's file in files-only mode.
    create("D:\\b.bin", GENERIC_READ, 2, SYNC_OPTS);
    // The create succeeded, so the file is removed again. This script runs a second time in a
    // later case, where disposition 2 would otherwise collide and become a failed open.
    plat_fs_unlink((s_game + "/b.bin").c_str());
    create("D:\\c.bin", GENERIC_WRITE, 1);
    create("D:\\d.bin", GENERIC_READ, 1, 1);
    // Starting at 9 makes a count that was not written stand out, since 0 is one of the expected
    // values.
    uint32_t high = 9, low = 9, attempts = 9;
    xbox_missing_counts(&high, &low, &attempts);
    // The script also runs with the report switched off by RECOMP_MISSING_FILES, and the counts
    // are not checked in that run.
    if (xbox_missing_is_reported("D:\\nothing") == 0 && getenv("RECOMP_MISSING_FILES") == nullptr)
        ISOLATED_CHECK(high == 1 && low == 0 && attempts == 3);
    xbox_missing_summary("exit");
    xbox_missing_summary("firmware");  // once per run
}

TEST_F(FileTest, MissingFileSummaryOfAScriptedRun)
{
    unsetenv("RECOMP_MISSING_FILES");
    const isolated_result r = isolated_run(scripted_missing_child);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] D:\\a.bin (disp 1) -> 0xC0000034 FAILED (win32 err=2 ERROR_FILE_NOT_FOUND)\n"), 1)
        << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] missing D:\\a.bin -> " + s_game + "/a.bin\n"), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] summary: 1 game file missing, 0 not found under absent directories, "
                                "3 failed opens, 2 repeats not printed\n"),
              1)
        << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] missing D:\\"), 1) << r.err;
}

// A name that cannot be translated, opened right after a file that exists:
// the report must not borrow the host path of that earlier open.
std::string s_untranslatable_game, s_untranslatable_name;

// Takes its game folder and name from the two strings above, because the function given to
// isolated_run has no parameters. The parent has to set them before it starts the child.
void untranslatable_child(void)
{
    xbox_missing_reset();
    kernel_call_reset_stack();
    xbox_path_init(s_untranslatable_game.c_str(), s_save.c_str());
    // This open must succeed: it leaves a valid host path behind, the one that a careless report
    // of the next failure would print.
    const opened a = create("D:\\media\\a.bin", GENERIC_READ, 1);
    ISOLATED_CHECK(a.status == 0);
    close_handle(a.handle);
    ISOLATED_CHECK(create(s_untranslatable_name, GENERIC_READ, 1).status != 0);
    xbox_missing_summary("exit");
}

TEST_F(FileTest, MissingFileReportOfANameThatCannotBeTranslated)
{
    // A game folder long enough that a short name in the euro sign (three
    // bytes each in UTF-8) gives a host path past its limit.
    std::string long_game = s_dir;
    // Each round adds 100 characters in a part of 99, short enough for a single folder name, until
    // there are at least 400. The 200 euro signs add 600 bytes more, so the host path passes 1000
    // bytes though the guest name has just 209 characters.
    while (long_game.size() < 400)
        long_game += "/" + std::string(99, 'g');
    const struct {
        const char *what;
        std::string game, name;
    } cases[] = {
        {"a name over 260 characters", s_game, "D:\\media\\" + std::string(270, 'q')},
        {"a host path too long", long_game, "D:\\media\\" + std::string(200, '\x80')},
    };
    const std::string list = s_dir + "/untranslatable-list.txt";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_fs_mkdirs((c.game + "/media").c_str());
        write_file(c.game + "/media/a.bin", k_ten);
        s_untranslatable_game = c.game;
        s_untranslatable_name = c.name;
        // Removed before each run, so the text read below was written by this child.
        unlink(list.c_str());
        unsetenv("RECOMP_MISSING_FILES");
        setenv("RECOMP_MISSING_FILES_LIST", list.c_str(), 1);
        const isolated_result r = isolated_run(untranslatable_child);
        unsetenv("RECOMP_MISSING_FILES_LIST");
        EXPECT_EQ(r.failures, 0) << r.err;
        EXPECT_EQ(text_count(r.err, "  [FILE] missing "), 0) << r.err;
        EXPECT_EQ(text_count(r.err, "a.bin -> "), 0) << r.err;
        // The list names the guest name (its first 159 characters, printable) and no host path.
        char shown[1024];
        // The same cut and the same printable form as in the list, so the expected line also fits
        // bytes such as 0x80 that are not plain ASCII.
        xbox_path_printable(c.name.substr(0, 159).c_str(), shown, sizeof shown);
        std::ifstream in(list);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Compared as a whole: exactly one line, with "?" where the host path would stand.
        EXPECT_EQ(text, "low 1 " + std::string(shown) + " ?\n");
    }
    xbox_path_init(s_game.c_str(), s_save.c_str());
}

void table_full_child(void)
{
    xbox_missing_reset();
    char path[64];
    // One name more than the 1024 slots, all different, so the last one finds the table full.
    for (int i = 0; i < 1025; i++) {
        snprintf(path, sizeof path, "D:\\media\\m%04d.bin", i);
        char host[XBOX_HOST_PATH_CAP];
        // xbox_missing_note has no parameter for a host path, so the same name is translated just
        // before it, in the order a real open follows.
        xbox_translate_path(path, host, sizeof host);
        xbox_missing_note(path, 0xC0000034u, 0x80000000u, 1, 0, 0);
    }
    // A second miss past the full table: the attempts come to 1025 + 1 = 1026 and the named paths
    // stay at 1024. The notice about the full table must still be printed once.
    xbox_missing_note("D:\\media\\m9999.bin", 0xC0000034u, 0x80000000u, 1, 0, 0);
    uint32_t high = 0, attempts = 0;
    xbox_missing_counts(&high, nullptr, &attempts);
    ISOLATED_CHECK(high == 1024);
    ISOLATED_CHECK(attempts == 1026);
    xbox_missing_summary("exit");
}

TEST_F(FileTest, MissingFileTableFullCountsWithoutASlot)
{
    unsetenv("RECOMP_MISSING_FILES");
    const isolated_result r = isolated_run(table_full_child);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] missing-file table full (1024 paths): further misses are counted, not named\n"), 1)
        << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] missing D:\\media\\m"), 1024) << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] summary: 1024 game files missing, 0 not found under absent directories, "
                                "1026 failed opens, 2 past the 1024-path table\n"),
              1)
        << r.err;
}

void modes_child(void)
{
    xbox_missing_reset();
    // "all": relative paths are "other" with tree "unknown" and host "?", misses under absent folders print.
    xbox_missing_note("rel\\x.bin", 0xC0000034u, 0, 1, 0, 0);
    char host[XBOX_HOST_PATH_CAP];
    xbox_translate_path("D:\\nodir\\x.bin", host, sizeof host);
    xbox_missing_note("D:\\nodir\\x.bin", 0xC000003Au, 0, 1, 0, 0);
    xbox_translate_path("D:\\media\\probe.bin", host, sizeof host);
    // The last argument marks a probe. It is counted apart, so the summary says 0 game files
    // missing although this name lies in the game folder.
    xbox_missing_note("D:\\media\\probe.bin", 0xC0000034u, 0, 1, 0, 1);
    ISOLATED_CHECK(xbox_missing_verbose() == 1);
    xbox_missing_summary("firmware");
}

void list_busy_child(void)
{
    xbox_missing_reset();
    char host[XBOX_HOST_PATH_CAP];
    xbox_translate_path("D:\\media\\busy.bin", host, sizeof host);
    xbox_missing_note("D:\\media\\busy.bin", 0xC0000034u, 0, 1, 0, 0);
    xbox_missing_lock_hold(1);  // a guest thread stopped inside a note
    // Has to return although the lock is held. It gives up the list but not the summary, so a
    // stopped thread cannot keep the program from ending.
    xbox_missing_summary("exit");
    xbox_missing_lock_hold(0);
}

TEST_F(FileTest, MissingFileModesAndTheBoundedExitReport)
{
    // These are the 32-bit FNV-1a results: the start value for no input, and one xor and multiply
    // for "a". A hash that multiplied first would fail the second check.
    EXPECT_EQ(xbox_missing_hash(""), 0x811C9DC5u);
    EXPECT_EQ(xbox_missing_hash("a"), 0xE40C292Cu);

    setenv("RECOMP_MISSING_FILES", "all", 1);
    isolated_result r = isolated_run(modes_child);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] not found (unknown) rel\\x.bin -> ?\n"), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] not found (no such directory) D:\\nodir\\x.bin -> " + s_game + "/nodir/x.bin\n"), 1)
        << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] not found (game, probe) D:\\media\\probe.bin -> "), 1) << r.err;
    // The three notes fall into three groups: the relative name under other, the one in the absent
    // folder under absent directories, the last under probe. The tail names the reason passed to
    // the summary.
    EXPECT_EQ(text_count(r.err, "  [FILE] summary: 0 game files missing, 1 not found under absent directories, 1 "
                                "failed open, 1 other, 1 probe [at firmware]\n"),
              1)
        << r.err;

    // The list file is skipped with one line when the table stays busy; the summary still prints.
    const std::string list = s_dir + "/missing-list.txt";
    unlink(list.c_str());
    unsetenv("RECOMP_MISSING_FILES");
    setenv("RECOMP_MISSING_FILES_LIST", list.c_str(), 1);
    r = isolated_run(list_busy_child, 20);
    unsetenv("RECOMP_MISSING_FILES_LIST");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] missing-file list skipped: the table stays busy\n"), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "  [FILE] summary: 1 game file missing"), 1) << r.err;
    // The file was removed before the run, so its absence shows that the child did not write even
    // part of a list.
    EXPECT_NE(access(list.c_str(), F_OK), 0);

    // The value 0 silences both the lines for single files and the summary, though the same opens
    // fail as before.
    setenv("RECOMP_MISSING_FILES", "0", 1);
    r = isolated_run(scripted_missing_child);
    unsetenv("RECOMP_MISSING_FILES");
    EXPECT_EQ(text_count(r.err, "  [FILE] missing "), 0) << r.err;
    EXPECT_EQ(text_count(r.err, "summary"), 0) << r.err;
}

} // namespace
