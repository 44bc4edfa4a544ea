// The audio processor's register file, reached as the title reaches it: host
// loads and stores to the trapped window at guest 0xFE800000 fault, the
// register-access decoder performs them against the processor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/apu_core.h"
#include "audio/apu_mmio_hook.h"
#include "guest/guest_vmem.h"
#include "guest/xbox_memory_layout.h"
#include "platform/plat_fault.h"
#include "support/guest_world.h"
#include "support/xbe_tool.h"

namespace {

constexpr uint32_t WINDOW_VA = 0xFE800000u;

int device_fault(plat_fault_record *r, void *)
{
    return xbox_VehMmioFault(r) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

int s_handler;
MCPXAPUState *s_apu;

volatile uint32_t *reg32(uint32_t off) { return (volatile uint32_t *)guest_world_host(WINDOW_VA + off); }
volatile uint8_t *reg8(uint32_t off) { return (volatile uint8_t *)guest_world_host(WINDOW_VA + off); }
volatile uint16_t *reg16(uint32_t off) { return (volatile uint16_t *)guest_world_host(WINDOW_VA + off); }

class ApuRegs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("RECOMP_AC97_READY", "1", 1);
        unsetenv("RECOMP_APU_TRACE");
        setenv("SDL_AUDIODRIVER", "dummy", 1);  // never a real device
        ASSERT_EQ(1, plat_fault_install());
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
        ASSERT_NE(std::string::npos, log.find("  APU: 0xFE800000..0xFE82FFFF trapped for MMIO")) << log;
        s_handler = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_DEVICE, device_fault, nullptr);
        ASSERT_NE(0, s_handler);
        stderr_capture_begin();
        s_apu = mcpx_apu_init_standalone(guest_world_host(0));
        const std::string init = stderr_capture_end();
        ASSERT_NE(nullptr, s_apu) << init;
        EXPECT_NE(std::string::npos, init.find("[APU] MCPX APU initialized (standalone)\n")) << init;
        EXPECT_NE(std::string::npos, init.find("[APU]   MMIO base: 0xFE800000 (512KB)\n")) << init;
        EXPECT_NE(std::string::npos, init.find("[APU]   VP: 256 max voices, 32 samples/frame\n")) << init;
    }
    static void TearDownTestSuite()
    {
        mcpx_apu_shutdown(s_apu);
        plat_fault_unregister(s_handler);
        guest_world_stop();
    }
    void SetUp() override
    {
        *reg32(APU_IEN) = 0;
        *reg32(APU_ISTS) = 0xFFFFFFFFu;
    }
};

TEST_F(ApuRegs, EveryByteOffsetIsItsOwnSlot)
{
    *reg32(0x0800) = 0xA1B2C3D4u;
    *reg8(0x0801) = 0x5A;
    EXPECT_EQ(0xA1B2C3D4u, *reg32(0x0800));  // not the second byte of 0x800
    EXPECT_EQ(0x5Au, *reg32(0x0801));
    *reg16(0x0802) = 0xBEEF;
    EXPECT_EQ(0xBEEFu, *reg32(0x0802));
    EXPECT_EQ(0xEFu, *reg8(0x0802));           // a narrow read narrows the slot
    *reg8(0x1001) = 0x77;                      // beside ISTS, not its second byte
    EXPECT_EQ(0x77u, *reg32(0x1001));
    EXPECT_EQ(0u, *reg32(APU_ISTS));
    // A plain register keeps what was written; a narrow store replaces the whole slot.
    *reg32(0x0900) = 0xFFFFFFFFu;
    *reg8(0x0900) = 0x12;
    EXPECT_EQ(0x12u, *reg32(0x0900));
}

// Loads of every width and extension, as fixed instructions (the compiler
// may not pick the form): a narrow read takes the low bytes of the slot and
// extends them as the instruction says, the rest of the register as the CPU
// leaves it.
TEST_F(ApuRegs, NarrowLoadsTakeTheirBytesAndExtendThem)
{
    typedef uint64_t (*load_fn)(volatile void *p, uint64_t before);
    struct form {
        const char *name;
        int size;       // bytes read
        int dest;       // bytes of the register written
        int sign;       // MOVSX
        load_fn load;
    };
#define LOAD_FORM(text, size, dest, sign)                                                                      \
    {text, size, dest, sign, [](volatile void *p, uint64_t r) {                                               \
         asm volatile(text : "+r"(r) : "m"(*(volatile uint32_t *)p));                                         \
         return r;                                                                                            \
     }}
    const form forms[] = {
        LOAD_FORM("movb %1, %b0", 1, 1, 0),    LOAD_FORM("movw %1, %w0", 2, 2, 0),
        LOAD_FORM("movl %1, %k0", 4, 4, 0),    LOAD_FORM("movzbw %1, %w0", 1, 2, 0),
        LOAD_FORM("movzbl %1, %k0", 1, 4, 0),  LOAD_FORM("movzbq %1, %q0", 1, 8, 0),
        LOAD_FORM("movzwl %1, %k0", 2, 4, 0),  LOAD_FORM("movzwq %1, %q0", 2, 8, 0),
        LOAD_FORM("movsbw %1, %w0", 1, 2, 1),  LOAD_FORM("movsbl %1, %k0", 1, 4, 1),
        LOAD_FORM("movsbq %1, %q0", 1, 8, 1),  LOAD_FORM("movswl %1, %k0", 2, 4, 1),
        LOAD_FORM("movswq %1, %q0", 2, 8, 1),
    };
#undef LOAD_FORM
    const uint64_t before = 0x1111111111111111ull;
    for (const uint32_t value : {0xA1B2C3D4u, 0x12345678u, 0x00008080u}) {
        *reg32(0x0804) = value;
        for (const form &f : forms) {
            SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(value));
            const uint64_t mask = f.size == 4 ? 0xFFFFFFFFull : (1ull << (8 * f.size)) - 1;
            uint64_t v = value & mask;
            if (f.sign)
                v = f.size == 1 ? (uint64_t)(int64_t)(int8_t)v : (uint64_t)(int64_t)(int16_t)v;
            const uint64_t dest_mask = f.dest == 8 ? ~0ull : (1ull << (8 * f.dest)) - 1;
            const uint64_t want = f.dest >= 4 ? (v & dest_mask) : (before & ~dest_mask) | (v & dest_mask);
            EXPECT_EQ(want, f.load(reg32(0x0804), before)) << std::hex;
        }
        EXPECT_EQ(value, *reg32(0x0804)) << "a read changed the slot";
    }
    // Compares and tests see the same narrowed bytes.
    *reg32(0x0804) = 0xA1B2C3D4u;
    uint8_t equal = 0;
    asm volatile("cmpb $0xD4, %1\n\tsete %0" : "=r"(equal) : "m"(*reg32(0x0804)));
    EXPECT_EQ(1, equal) << "cmp byte";
    asm volatile("cmpw $0xC3D4, %1\n\tsete %0" : "=r"(equal) : "m"(*reg32(0x0804)));
    EXPECT_EQ(1, equal) << "cmp word";
}

TEST_F(ApuRegs, VoiceWindowResetRegisterAndTheRest)
{
    struct {
        uint32_t off;
        uint32_t want;
    } const cases[] = {
        {0x20010, 128}, {0x20014, 0}, {0x20000, 0}, {0x2FFFC, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, *reg32(c.off)) << std::hex << c.off;
    // The reset register and the space beyond the method window lie outside the trap.
    EXPECT_EQ(0u, mcpx_apu_mmio_read(s_apu, APU_GPRST, 4));
    EXPECT_EQ(0u, mcpx_apu_mmio_read(s_apu, 0x30000, 4));
    mcpx_apu_mmio_write(s_apu, 0x30000, 5, 4);
    EXPECT_EQ(0u, mcpx_apu_mmio_read(s_apu, 0x30000, 4));
    // A method write leaves its number and parameter behind.
    *reg32(0x20000 + 0x2F8) = 0x1234;
    EXPECT_EQ(0x2F8u, *reg32(APU_FEDECMETH));
    EXPECT_EQ(0x1234u, *reg32(APU_FEDECPARAM));
    // A null state reads 0 and ignores writes.
    EXPECT_EQ(0u, mcpx_apu_mmio_read(nullptr, 0x20010, 4));
    mcpx_apu_mmio_write(nullptr, 0x800, 1, 4);
}

TEST_F(ApuRegs, InterruptStatusClearsOnOneAndSummarises)
{
    struct {
        uint32_t ien;
        uint32_t pending;
        uint32_t write;
        uint32_t want_ists;
        int want_line;
    } const cases[] = {
        {0x11, 0x10, 0x00, 0x11, 1},        // bit 4 stays pending: summary and line up
        {0x11, 0x10, 0x08, 0x11, 1},        // clearing another bit leaves it pending
        {0x10, 0x10, 0x00, 0x10, 0},        // no global enable: line stays low
        {0x11, 0x10, 0x10, 0x00, 0},        // the pending bit cleared: all low
        {0x11, 0x18, 0xFFFFFFFF, 0x00, 0},  // everything cleared
        {0x01, 0x10, 0x00, 0x10, 0},        // enabled globally but not the source
    };
    for (const auto &c : cases) {
        *reg32(APU_ISTS) = 0xFFFFFFFFu;
        *reg32(APU_IEN) = c.ien;
        mcpx_apu_raise(s_apu, c.pending);
        *reg32(APU_ISTS) = c.write;
        EXPECT_EQ(c.want_ists, *reg32(APU_ISTS)) << std::hex << c.ien << " " << c.pending << " " << c.write;
        EXPECT_EQ(c.want_line, mcpx_apu_irq_level()) << std::hex << c.ien << " " << c.pending << " " << c.write;
    }
}

TEST_F(ApuRegs, MemoryWriteAndSampleCounter)
{
    // 0x14000 is the image's data: the processor writes it where the title reads it.
    *reg32(APU_MEMWRITE_ADDR) = 0x14010;
    *reg32(APU_MEMWRITE_DATA) = 0xCAFEF00Du;
    EXPECT_EQ(0xCAFEF00Du, guest_world_rd32(0x14010));
    EXPECT_EQ(0xCAFEF00Du, *reg32(APU_MEMWRITE_DATA));
    EXPECT_EQ(0x14010u, *reg32(APU_MEMWRITE_ADDR));  // not advanced
    *reg32(APU_SAMPLE_COUNTER) = 3200;
    EXPECT_EQ(3200u, *reg32(APU_SAMPLE_COUNTER));
    EXPECT_EQ(3200u, mcpx_apu_read(s_apu, APU_SAMPLE_COUNTER, 4));
}

TEST_F(ApuRegs, PhysicalAddressRules)
{
    const uint32_t block = xbox_ContiguousAlloc(0x2000, 0x1000);
    ASSERT_NE(0u, block);
    const uint32_t block_phys = block - XBOX_CONTIG_VA;
    const uint64_t limit = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
    struct {
        uint32_t phys;
        const char *cls;
        uint32_t guest;
    } const cases[] = {
        {0x00014000u, "img", 0x00014000u},
        {0x04014000u, "ram", 0x04014000u},
        {0x0C000100u, "wrap", 0x00000100u},
        {0xF4014000u, "ram", 0x04014000u},          // top four bits ignored
        {block_phys, "win", block},
        {block_phys + 0x1004, "win", block + 0x1004},
        {0x03F00000u, "ram", 0x03F00000u},          // nothing knows it, above the high-water mark
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.cls, mcpx_apu_phys_class(c.phys)) << std::hex << c.phys;
        EXPECT_EQ((void *)guest_world_host(c.guest), mcpx_apu_phys(c.phys)) << std::hex << c.phys;
    }
    // A heap page whose physical address the title took is named RAM.
    const uint32_t heap = xbox_HeapAlloc(0x1000, 0x1000);
    ASSERT_NE(0u, heap);
    EXPECT_STREQ("ram", mcpx_apu_phys_class(heap + 0x10));
    xbox_PhysNoteRamName(heap);
    EXPECT_STREQ("named", mcpx_apu_phys_class(heap + 0x10));
    EXPECT_EQ((void *)guest_world_host(heap + 0x10), mcpx_apu_phys(heap + 0x10));
    xbox_HeapFree(heap);
    // Runs of bytes stop at the end of the mapping: zeros past it.
    const uint32_t last = (uint32_t)limit - 2;
    guest_world_host(last)[0] = 0xAB;
    guest_world_host(last)[1] = 0xCD;
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof buf);
    mcpx_apu_phys_read(0x04000000u | last, buf, sizeof buf);
    const uint8_t want[8] = {0xAB, 0xCD, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(want, buf, 8));
    xbox_ContiguousFree(block);
}

// Last: once started, the frame thread runs and advances the counter.
TEST_F(ApuRegs, StartNeedsTheEngineRunningAndTheFrontEndNotHalted)
{
    // Only this test starts the processor; it begins idle.
    ASSERT_EQ(1, mcpx_apu_idle(s_apu));
    stderr_capture_begin();
    *reg32(APU_FECTL) = APU_FECTL_HALTED;
    *reg32(APU_SECTL) = 0x18;
    const int idle_after_sectl = mcpx_apu_idle(s_apu);
    *reg32(APU_FECTL) = 0x00;
    *reg32(APU_FECTL) = 0x00;
    *reg32(APU_SECTL) = 0x08;
    const std::string log = stderr_capture_end();
    EXPECT_EQ(1, idle_after_sectl);
    EXPECT_EQ(0, mcpx_apu_idle(s_apu));
    const std::string line = "[APU] started by the title (SECTL=00000018 FECTL=00000000)\n";
    ASSERT_NE(std::string::npos, log.find(line)) << log;
    EXPECT_EQ(std::string::npos, log.find("started", log.find(line) + line.size())) << log;
    EXPECT_EQ(0x08u, *reg32(APU_SECTL));
}

} // namespace
