// The kernel data block byte for byte, the data-export slots, the adapters
// that answer an address, and the launch-data page from a file or a command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_data.h"
#include "data_exports.h"
#include "standin/standin_guest.h"
#include "support/kernel_call.h"
#include "support/xbe_tool.h"

namespace {

bool ready(void) { return kernel_call_boot() && kernel_call_bind_all() != 0; }

uint32_t block(void) { return g_xbox_region_base + 0x40000; }

struct expected_block {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x700, 0);
    void u8(uint32_t off, uint8_t v) { bytes[off] = v; }
    void u16(uint32_t off, uint16_t v) { memcpy(&bytes[off], &v, 2); }
    void u32(uint32_t off, uint32_t v) { memcpy(&bytes[off], &v, 4); }
    void text(uint32_t off, const char *t) { memcpy(&bytes[off], t, strlen(t) + 1); }
};

// The block as the data exports' table describes it (the tick count and the
// launch-data pointer are checked apart).
std::vector<uint8_t> expected_bytes(void)
{
    const uint32_t b = block();
    expected_block e;
    e.u32(0x000, 0);
    e.u8(0x004, 0xA1);
    e.u8(0x005, 0xB1);
    e.u16(0x010, 1);
    e.u16(0x012, 0);
    e.u16(0x014, 5849);
    e.u16(0x016, 0);
    for (uint32_t off : {0x040u, 0x050u, 0x090u, 0x0A0u, 0x0B0u, 0x0C0u})
        e.u32(off, b + off);
    e.u16(0x060, 26);
    e.u16(0x062, 27);
    e.u32(0x064, b + 0x4B0);
    e.u32(0x070, 0);
    e.u32(0x080, 0);
    e.u32(0x0D0, 10000);
    e.u32(0x0E0, 0);
    e.u16(0x420, 22);
    e.u16(0x422, 23);
    e.u32(0x424, b + 0x430);
    e.text(0x430, "DRAVENHOLT VIRTUAL HDD");
    e.u16(0x460, 12);
    e.u16(0x462, 13);
    e.u32(0x464, b + 0x470);
    e.text(0x470, "DH0000000000");
    e.u32(0x4A0, 3);
    e.text(0x4B0, "\\Device\\CdRom0\\default.xbe");
    e.u32(0x528, b + 0x528);
    e.u32(0x52C, b + 0x528);
    return e.bytes;
}

uint32_t tick_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

std::string rebuild(void)
{
    stderr_capture_begin();
    kernel_data_init();
    return stderr_capture_end();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

} // namespace

TEST(KernelData, BlockMatchesTheTableByteForByte)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    unsetenv("RECOMP_LAUNCH_PAGE");
    unsetenv("RECOMP_CMDLINE");
    // Fresh guest memory under the block, as the boot finds it.
    memset(g_xbox_mem_offset + block(), 0, KDATA_BLOCK_END);
    const uint32_t before = tick_ms();
    const std::string err = rebuild();
    // The device thread keeps the tick count current on the same clock.
    const uint32_t tick = sg_rd32(block() + 0x20);
    const uint32_t after = tick_ms();
    char line[96];
    snprintf(line, sizeof line, "  Kernel data exports: initialized at Xbox VA 0x%08X\n", block());
    EXPECT_EQ(err, line);

    const std::vector<uint8_t> want = expected_bytes();
    const uint8_t *got = g_xbox_mem_offset + block();
    for (uint32_t off = 0; off < want.size(); off++) {
        if ((off >= 0x20 && off < 0x24) || (off >= 0x30 && off < 0x34))
            continue;
        ASSERT_EQ(got[off], want[off]) << "offset 0x" << std::hex << off;
    }
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, after);
    EXPECT_EQ(sg_rd32(block() + 0x30), 0u);  // no launch data
    for (uint32_t off = 0x700; off < KDATA_BLOCK_END; off++)
        ASSERT_EQ(got[off], 0) << "offset 0x" << std::hex << off;
}

// Every data export's import slot holds its object's address in the block.
TEST(KernelData, DataSlotsPointAtTheirObjects)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    for (const data_export_row &o : k_data_export_rows) {
        EXPECT_EQ(sg_rd32(kernel_call_slot_va(o.ordinal)), block() + o.offset) << o.ordinal;
        EXPECT_EQ(kernel_data_offset(o.ordinal), (int32_t)o.offset) << o.ordinal;
    }
    EXPECT_EQ(kernel_data_offset(1), -1);
    // The title reads its disk serial number through the slot.
    const uint32_t serial = sg_rd32(kernel_call_slot_va(42));
    EXPECT_EQ(sg_rd32(serial) & 0xFFFF, 12u);
    EXPECT_EQ(sg_rd32(serial) >> 16, 13u);
    EXPECT_EQ(std::string((const char *)g_xbox_mem_offset + sg_rd32(serial + 4)), "DH0000000000");
}

// The adapters that answer an address keep their objects past the IDE channel
// object (0x500..0x6FF, which the title imports), so calling them never
// changes it.
TEST(KernelData, AddressAdaptersLeaveTheChannelObjectAlone)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    rebuild();
    const uint32_t b = block();
    std::vector<uint8_t> channel(g_xbox_mem_offset + b + 0x500, g_xbox_mem_offset + b + 0x700);

    EXPECT_EQ(kernel_call(88), 0u);  // KdDebuggerEnabled
    EXPECT_EQ(kernel_call(89), 1u);  // KdDebuggerNotPresent
    const uint32_t bug = kernel_call(162);
    EXPECT_GE(bug, b + 0x700);
    const struct {
        uint32_t ordinal;
    } self_words[] = {{102}, {240}, {245}, {249}};  // MmGlobalData and the three Ob object types
    std::vector<uint32_t> seen = {bug};
    for (const auto &s : self_words) {
        const uint32_t va = kernel_call(s.ordinal);
        EXPECT_GE(va, b + 0x700) << s.ordinal;
        EXPECT_LT(va, b + KDATA_BLOCK_END) << s.ordinal;
        EXPECT_EQ(sg_rd32(va), va) << s.ordinal;
        seen.push_back(va);
    }
    const uint64_t tick_before = tick_ms();
    const uint32_t interrupt_time = kernel_call(120);
    const uint64_t it = (uint64_t)sg_rd32(interrupt_time) | (uint64_t)sg_rd32(interrupt_time + 4) << 32;
    EXPECT_GE(it, (uint64_t)(uint32_t)tick_before * 10000ull);
    EXPECT_LE(it, (uint64_t)(uint32_t)(tick_ms() + 1) * 10000ull);
    const uint32_t system_time = kernel_call(154);
    const uint64_t st = (uint64_t)sg_rd32(system_time) | (uint64_t)sg_rd32(system_time + 4) << 32;
    const uint64_t now_100ns = (uint64_t)time(nullptr) * 10000000ull + 116444736000000000ull;
    EXPECT_LT(st > now_100ns ? st - now_100ns : now_100ns - st, 50000000ull);  // within 5 s
    seen.push_back(interrupt_time);
    seen.push_back(system_time);
    for (size_t i = 0; i < seen.size(); i++)
        for (size_t j = i + 1; j < seen.size(); j++)
            EXPECT_NE(seen[i], seen[j]);
    EXPECT_TRUE(std::equal(channel.begin(), channel.end(), g_xbox_mem_offset + b + 0x500));

    // XboxEEPROMKey: a zeroed 16-byte block on the guest heap, the same every time.
    const uint32_t key = kernel_call(321);
    ASSERT_NE(key, 0u);
    EXPECT_EQ(key % 16, 0u);
    for (uint32_t i = 0; i < 16; i += 4)
        EXPECT_EQ(sg_rd32(key + i), 0u);
    EXPECT_EQ(kernel_call(321), key);
}

TEST(KernelData, LaunchDataPage)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    const std::string path = kernel_call_dir() + "/launch.bin";
    const uint32_t slot = block() + 0x30;
    unsetenv("RECOMP_LAUNCH_PAGE");
    unsetenv("RECOMP_CMDLINE");

    // A command line becomes a page of type 3.
    setenv("RECOMP_CMDLINE", "-level 3 -fast", 1);
    std::string err = rebuild();
    uint32_t page = sg_rd32(slot);
    ASSERT_NE(page, 0u);
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_EQ(sg_rd32(page), 3u);
    EXPECT_EQ(sg_rd32(page + 4), 0x4D520027u);
    EXPECT_EQ(std::string((const char *)g_xbox_mem_offset + page + 1024), "-level 3 -fast");
    char line[256];
    snprintf(line, sizeof line, "  Launch data: type 3 at 0x%08X, command line -level 3 -fast\n", page);
    EXPECT_NE(err.find(line), std::string::npos) << err;

    // A long one is cut to 3071 characters.
    const std::string longer(5000, 'x');
    setenv("RECOMP_CMDLINE", longer.c_str(), 1);
    rebuild();
    page = sg_rd32(slot);
    ASSERT_NE(page, 0u);
    EXPECT_EQ(std::string((const char *)g_xbox_mem_offset + page + 1024), longer.substr(0, 3071));

    // A whole page file wins over the command line and is deleted once taken.
    std::vector<uint8_t> file(4096, 0);
    const uint32_t type = 2, title = 0x12345678;
    memcpy(&file[0], &type, 4);
    memcpy(&file[4], &title, 4);
    memcpy(&file[8], "D:\\next.xbe", 12);
    file[1024] = 0x5A;
    file[4095] = 0xA5;
    write_file(path, file);
    setenv("RECOMP_LAUNCH_PAGE", path.c_str(), 1);
    err = rebuild();
    page = sg_rd32(slot);
    ASSERT_NE(page, 0u);
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), g_xbox_mem_offset + page));
    EXPECT_FALSE(file_exists(path));
    snprintf(line, sizeof line, "  Launch data: type 2 from title 0x12345678 at 0x%08X (%s)\n", page, path.c_str());
    EXPECT_NE(err.find(line), std::string::npos) << err;

    // A longer file gives its first page and is deleted; a shorter one, or
    // one that cannot be read (a folder), gives no launch data and is kept.
    struct page_file {
        size_t size;   // bytes written; SIZE_MAX: a folder in its place
        bool taken;
        size_t read;   // bytes the "unreadable" line reports
    };
    const page_file k_files[] = {{100, false, 100}, {4095, false, 4095}, {5000, true, 0},
                                 {12288, true, 0}, {SIZE_MAX, false, 0}};
    for (const page_file &c : k_files) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> bytes;
        if (c.size == SIZE_MAX) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else {
            for (size_t i = 0; i < c.size; i++)
                bytes.push_back((uint8_t)(i * 7 + i / 4096));
            write_file(path, bytes);
        }
        err = rebuild();
        page = sg_rd32(slot);
        if (c.taken) {
            ASSERT_NE(page, 0u);
            EXPECT_EQ(page % 4096, 0u);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4096, g_xbox_mem_offset + page));
            EXPECT_FALSE(file_exists(path));
            snprintf(line, sizeof line, "  Launch data: type %u from title 0x%08X at 0x%08X (%s)\n", sg_rd32(page),
                     sg_rd32(page + 4), page, path.c_str());
        } else {
            EXPECT_EQ(page, 0u);
            EXPECT_TRUE(file_exists(path));
            snprintf(line, sizeof line, "  Launch data: %s unreadable (%zu bytes), none\n", path.c_str(), c.read);
        }
        EXPECT_NE(err.find(line), std::string::npos) << err;
        remove(path.c_str());
    }

    // A page file that is not there leaves the command line to serve.
    setenv("RECOMP_CMDLINE", "fallback", 1);
    rebuild();
    page = sg_rd32(slot);
    ASSERT_NE(page, 0u);
    EXPECT_EQ(std::string((const char *)g_xbox_mem_offset + page + 1024), "fallback");

    // Empty values count as unset.
    setenv("RECOMP_LAUNCH_PAGE", "", 1);
    setenv("RECOMP_CMDLINE", "", 1);
    rebuild();
    EXPECT_EQ(sg_rd32(slot), 0u);
    unsetenv("RECOMP_LAUNCH_PAGE");
    unsetenv("RECOMP_CMDLINE");
}
