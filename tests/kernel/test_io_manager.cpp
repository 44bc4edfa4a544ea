// The I/O manager without a driver stack, called through the import road:
// device objects and IRPs in the guest heap with their fields, the calls that
// do nothing and succeed, IofCallDriver and IofCompleteRequest with their
// arguments in ecx and edx, and status blocks written only where the guest
// may write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/kernel_log.h"
#include "support/guest_space.h"
#include "support/xbe_tool.h"
#include "sync_calls.h"

namespace {

// Calls kernel exports by ordinal and checks three things: the value that comes back in eax, the
// guest stack pointer, and the guest bytes that changed. Each case starts from the fixture, which
// boots the guest and fills a 256-byte heap block with 0xA5, so that a stray write or a missing
// one shows up against the pattern. Out pointers and status blocks are aimed into that block, or
// at very low addresses when the write has to be refused. Objects that the calls create are read
// back field by field and then freed, and the heap's own block size confirms both steps.
enum : uint32_t {
    ORD_IoAllocateIrp = 59,
    ORD_IoBuildAsynchronousFsdRequest = 60,
    ORD_IoBuildDeviceIoControlRequest = 61,
    ORD_IoBuildSynchronousFsdRequest = 62,
    ORD_IoCheckShareAccess = 63,
    ORD_IoCreateDevice = 65,
    ORD_IoDeleteDevice = 68,
    ORD_IoFreeIrp = 72,
    ORD_IoInitializeIrp = 73,
    ORD_IoInvalidDeviceRequest = 74,
    ORD_IoQueryFileInformation = 75,
    ORD_IoRemoveShareAccess = 78,
    ORD_IoSetIoCompletion = 79,
    ORD_IoSetShareAccess = 80,
    ORD_IoStartNextPacket = 81,
    ORD_IoStartNextPacketByKey = 82,
    ORD_IoStartPacket = 83,
    ORD_IoSynchronousDeviceIoControlRequest = 84,
    ORD_IoSynchronousFsdRequest = 85,
    ORD_IofCallDriver = 86,
    ORD_IofCompleteRequest = 87,
    ORD_KeInitializeDeviceQueue = 106,
    ORD_IoMarkIrpMustComplete = 359,
};

class IoManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Everything below needs guest memory and the heap, so a failed boot ends the set-up here,
        // with scratch still 0.
        if (!sync_test_boot())
            GTEST_FAIL() << standin_image_missing();
        scratch = xbox_HeapAlloc(256, 16);
        ASSERT_NE(scratch, 0u);
        memset(g_xbox_mem_offset + scratch, 0xA5, 256);
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp failed part way; the 0 that scratch starts with then keeps
        // the free from running.
        if (scratch)
            xbox_HeapFree(scratch);
    }
    // Takes a copy, so a snapshot made before a call stays as it was while the call changes guest
    // memory. The range is not checked: va + n must lie inside mapped guest memory.
    std::vector<uint8_t> bytes(uint32_t va, uint32_t n) const
    {
        return std::vector<uint8_t>(g_xbox_mem_offset + va, g_xbox_mem_offset + va + n);
    }
    // Reads the whole log file at once. A search in the result proves that a line is there, not
    // where it stands or which call came first.
    static std::string kernel_log(void)
    {
        const std::vector<uint8_t> b = xbe_read_file(kernel_call_dir() + "/xbox_kernel.log");
        return std::string(b.begin(), b.end());
    }
    uint32_t scratch = 0;
};

} // namespace

TEST_F(IoManager, CreateDeviceFields)
{
    // The block must hold the 56-byte object with its extension directly behind it: 56 + 0 = 56
    // and 56 + 32 = 88. The last column is only a flag for a non-zero extension pointer, which is
    // worked out from the device address once that is known.
    const struct {
        uint32_t extension_size, device_type, block_at_least, extension_field;
    } cases[] = {
        {0, 0x2D, 56, 0},
        {32, 0x07, 88, 1},  // 1: the block's address + 56
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extension_size);
        const uint32_t out = scratch;
        // Cleared in each round, so that a non-zero value afterwards can only be this call's store
        // and not the fill pattern or the device of the round before.
        sg_wr32(out, 0);
        ASSERT_EQ(kernel_call(ORD_IoCreateDevice, {0x1234, c.extension_size, 0, c.device_type, 0, out}), 0u);
        const uint32_t dev = sg_rd32(out);
        ASSERT_NE(dev, 0u);
        EXPECT_EQ(dev % 16, 0u);
        EXPECT_GE(xbox_HeapBlockSize(dev), c.block_at_least);
        // The 16-bit size is the upper half of the first dword. It stays 56 in the second case
        // too, so the extension is not counted in it.
        EXPECT_EQ(sg_rd32(dev) >> 16, 56u) << "size at +2";
        EXPECT_EQ(sg_rd32(dev + 4), 1u);
        EXPECT_EQ(sg_rd32(dev + 8), 0x1234u);
        EXPECT_EQ(sg_rd32(dev + 24), c.extension_field ? dev + 56 : 0u);
        EXPECT_EQ(sg_rd8(dev + 28), c.device_type);
        EXPECT_EQ(sg_rd8(dev + 29), 1u);
        // Everything else is zero, the extension too.
        for (uint32_t i = 0; i < 56 + c.extension_size; ++i)
            if (i < 2 || (i >= 12 && i < 24) || i >= 30) {
                ASSERT_EQ(sg_rd8(dev + i), 0u) << "byte " << i;
            }
        EXPECT_EQ(kernel_call(ORD_IoDeleteDevice, {dev}), 0u);
        // The heap reports size 0 for an address that no longer starts a live block. Ask before
        // anything else allocates, since the address could be handed out again.
        EXPECT_EQ(xbox_HeapBlockSize(dev), 0u) << "given back to the heap";
    }
}

TEST_F(IoManager, CreateDeviceRefusals)
{
    // Still the fill pattern from SetUp, so even a stored 0 would be noticed.
    const uint32_t before = sg_rd32(scratch);
    // No out pointer.
    EXPECT_EQ(kernel_call(ORD_IoCreateDevice, {0, 0, 0, 7, 0, 0}), 0xC000000Du);
    // An extension size that would wrap 56 + size in 32 bits: refused, nothing stored.
    EXPECT_EQ(kernel_call(ORD_IoCreateDevice, {0, 0xFFFFFFF0u, 0, 7, 0, scratch}), 0xC000009Au);
    EXPECT_EQ(sg_rd32(scratch), before);
    // An out pointer the guest may not write.
    EXPECT_EQ(kernel_call(ORD_IoCreateDevice, {0, 0, 0, 7, 0, 0x10}), 0xC0000005u);
}

TEST_F(IoManager, Irps)
{
    // The sizes follow 40 + 32 * n for n stack locations: 2 gives 104, 0 gives 40, and 0x101 cut
    // to 1 gives 72.
    const struct {
        uint32_t stack_size_arg, bytes;
    } cases[] = {
        {2, 104},
        {0, 40},
        {0x101, 72},  // the stack size is a byte: 0x101 is 1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stack_size_arg);
        const uint32_t irp = kernel_call(ORD_IoAllocateIrp, {c.stack_size_arg, 0});
        ASSERT_NE(irp, 0u);
        EXPECT_GE(xbox_HeapBlockSize(irp), c.bytes);
        // 0x101 * 32 is 8224. An allocation that used the uncut argument would need 40 + 8224
        // bytes and fail this bound.
        EXPECT_LT(xbox_HeapBlockSize(irp), 0x101u * 32) << "not a block for the whole argument";
        for (uint32_t i = 0; i < c.bytes; ++i)
            ASSERT_EQ(sg_rd8(irp + i), 0u);
        // IoInitializeIrp zeroes the low 16 bits of PacketSize worth of bytes.
        memset(g_xbox_mem_offset + irp, 0x77, c.bytes);
        // Bit 16 is set to prove that it is dropped: for 104 bytes the argument is 0x10060, and
        // 0x60 = 96 bytes are cleared. The last 8 bytes keep 0x77 and show that the clearing stops
        // there.
        EXPECT_EQ(kernel_call(ORD_IoInitializeIrp, {irp, 0x10000u | (c.bytes - 8), 0}), 0u);
        for (uint32_t i = 0; i < c.bytes; ++i)
            ASSERT_EQ(sg_rd8(irp + i), i < c.bytes - 8 ? 0u : 0x77u) << "byte " << i;
        EXPECT_EQ(kernel_call(ORD_IoFreeIrp, {irp}), 0u);
        EXPECT_EQ(xbox_HeapBlockSize(irp), 0u);
    }
    EXPECT_EQ(kernel_call(ORD_IoInitializeIrp, {0, 64, 1}), 0u) << "a null IRP is left alone";
}

TEST_F(IoManager, CallsThatDoNothing)
{
    const uint32_t esp = g_regs.esp;
    // The stub lines searched for at the end are wanted in the log, so the level goes up before
    // the first call and comes down only after the last one.
    g_log_level = XBOX_LOG_TRACE;
    EXPECT_EQ(fastcall(ORD_IofCallDriver, 0x00ABC000u, 0x00DEF000u, 0x55u), 0u);
    EXPECT_EQ(g_regs.esp, esp) << "a fastcall export pops nothing";
    EXPECT_EQ(fastcall(ORD_IofCompleteRequest, 0x00DEF000u, 2, 0x55u), 0u);
    EXPECT_EQ(g_regs.esp, esp);

    // The two output areas lie 16 bytes apart in the same block, so the byte check below can tell
    // which of them a call wrote.
    const uint32_t iosb = scratch, returned = scratch + 16;
    const struct {
        const char *what;
        uint32_t ordinal;
        std::vector<uint32_t> args;
        uint32_t result;
    } cases[] = {
        {"IoSynchronousFsdRequest", ORD_IoSynchronousFsdRequest, {3, 0x1000, 0, 0, 0}, 0},
        {"IoSynchronousDeviceIoControlRequest", ORD_IoSynchronousDeviceIoControlRequest,
         {0x2D4808u, 0x1000, 0, 0, 0, 0, returned, 0}, 0},
        {"IoBuildSynchronousFsdRequest", ORD_IoBuildSynchronousFsdRequest, {4, 0x1000, 0, 512, 0, 0, iosb}, 0},
        {"IoBuildDeviceIoControlRequest", ORD_IoBuildDeviceIoControlRequest, {1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"IoBuildAsynchronousFsdRequest", ORD_IoBuildAsynchronousFsdRequest, {1, 0, 0, 0, 0, 0, 0}, 0},
        {"IoSetIoCompletion", ORD_IoSetIoCompletion, {scratch + 64, 0, 0, 0x103, 0}, 0},
        {"IoStartPacket", ORD_IoStartPacket, {1, 2, 0, 0}, 0},
        {"IoStartNextPacket", ORD_IoStartNextPacket, {1, 0}, 0},
        {"IoStartNextPacketByKey", ORD_IoStartNextPacketByKey, {1, 0, 5}, 0},
        {"IoMarkIrpMustComplete", ORD_IoMarkIrpMustComplete, {1}, 0},
        {"IoInvalidDeviceRequest", ORD_IoInvalidDeviceRequest, {1, 2}, 0xC0000010u},
        {"IoQueryFileInformation", ORD_IoQueryFileInformation, {0, 0, 0, 0, 0}, 0xC000000Du},
        {"IoCheckShareAccess", ORD_IoCheckShareAccess, {0, 0, 0, 0, 0}, 0},
        {"IoSetShareAccess leaves eax", ORD_IoSetShareAccess, {0, 0, 0, 0, 0}, 0x1234567u},
        {"IoRemoveShareAccess leaves eax", ORD_IoRemoveShareAccess, {0, 0}, 0x1234567u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> before = bytes(scratch, 256);
        // A recognisable value in eax separates a call that answers 0 from one that never sets
        // eax: the two share access calls must hand exactly this value back.
        g_regs.eax = 0x1234567u;
        uint32_t r;
        // A braced argument list has its length fixed at compile time, so each argument count
        // needs its own case. The default reads nine elements; a new row with a count not listed
        // here needs a case of its own first.
        switch (c.args.size()) {
        case 1: r = kernel_call(c.ordinal, {c.args[0]}); break;
        case 2: r = kernel_call(c.ordinal, {c.args[0], c.args[1]}); break;
        case 3: r = kernel_call(c.ordinal, {c.args[0], c.args[1], c.args[2]}); break;
        case 4: r = kernel_call(c.ordinal, {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
        case 5: r = kernel_call(c.ordinal, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]}); break;
        case 7:
            r = kernel_call(c.ordinal, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5], c.args[6]});
            break;
        case 8:
            r = kernel_call(c.ordinal,
                            {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5], c.args[6], c.args[7]});
            break;
        default:
            r = kernel_call(c.ordinal, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5], c.args[6],
                                        c.args[7], c.args[8]});
            break;
        }
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(g_regs.esp, esp) << "the arguments are popped";
        // Only the status block (8 bytes) and the returned length (4 bytes) are written.
        const std::vector<uint8_t> after = bytes(scratch, 256);
        for (uint32_t i = 0; i < 256; ++i) {
            // The offsets match iosb at scratch + 0 and returned at scratch + 16. Both areas must
            // become zero, and in every other row all 256 bytes must stay as they were.
            const bool status_block = c.ordinal == ORD_IoBuildSynchronousFsdRequest && i < 8;
            const bool length = c.ordinal == ORD_IoSynchronousDeviceIoControlRequest && i >= 16 && i < 20;
            ASSERT_EQ(after[i], status_block || length ? 0 : before[i]) << "byte " << i;
        }
        // Restores the pattern for the next row. Otherwise the zeros left by one call would hide a
        // later call that wrongly writes zeros to the same place.
        memset(g_xbox_mem_offset + scratch, 0xA5, 256);
    }
    g_log_level = XBOX_LOG_INFO;
    const std::string log = kernel_log();
    EXPECT_NE(log.find("IofCallDriver: device=0xabc000 irp=0xdef000 (stubbed)"), std::string::npos) << log;
    EXPECT_NE(log.find("IoSynchronousFsdRequest: major=3 device=0x1000 (stubbed)"), std::string::npos);
    EXPECT_NE(log.find("IoSynchronousDeviceIoControlRequest: ioctl=0x002D4808 device=0x1000 (stubbed)"),
              std::string::npos);
    EXPECT_NE(log.find("WARN  [IO    ] IoBuildSynchronousFsdRequest: major=4 len=512 - no driver stack, returning NULL"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("IoSetIoCompletion: completion="), std::string::npos);
}

TEST_F(IoManager, GuestWritesAreChecked)
{
    // Status blocks and lengths the guest may not write are left alone; the calls still answer.
    EXPECT_EQ(kernel_call(ORD_IoBuildSynchronousFsdRequest, {4, 0, 0, 16, 0, 0, 0x20}), 0u);
    EXPECT_EQ(kernel_call(ORD_IoBuildDeviceIoControlRequest, {1, 0, 0, 0, 0, 0, 0, 0, 0x20}), 0u);
    EXPECT_EQ(kernel_call(ORD_IoSynchronousDeviceIoControlRequest, {1, 0, 0, 0, 0, 0, 0x30, 0}), 0u);
    EXPECT_EQ(kernel_call(ORD_IoInitializeIrp, {0x40, 0x100, 1}), 0u);

    // KeInitializeDeviceQueue zeroes exactly 16 bytes.
    EXPECT_EQ(kernel_call(ORD_KeInitializeDeviceQueue, {scratch + 8}), 0u);
    // With the queue at scratch + 8, bytes 8 to 23 are cleared, while the 8 bytes on either side
    // keep 0xA5 and catch a write that starts early or runs long.
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(sg_rd8(scratch + i), i >= 8 && i < 24 ? 0u : 0xA5u) << "byte " << i;
    // A null queue pointer is accepted and still answers 0.
    EXPECT_EQ(kernel_call(ORD_KeInitializeDeviceQueue, {0}), 0u);
}
