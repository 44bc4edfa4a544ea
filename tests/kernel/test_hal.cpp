// HAL, Ke, Av, Ex and Xe services, called the way translated code calls them
// (kernel_call: arguments and a return address on the guest stack, a call
// through the import slot): clocks against the host's own clocks, the time
// stamp counter's rate, port I/O, CPUID, the SMBus and TV-encoder tables,
// the display mode's hand-off with its framebuffer check, bug checks, the
// non-volatile settings, sections, the PCI and port-buffer writes checked
// against guest memory, and the return to firmware ending the process with 0.
// State that lives once per process (caches, the port table, the exit) is
// tested in forked children.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "nv2a/xbox_devices.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_data.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_hal.h"
#include "kernel/kernel_timer.h"
#include "platform/plat_time.h"
#include "platform/plat_vmem.h"
#include "standin/standin_guest.h"
#include "support/isolated_run.h"
#include "support/kernel_call.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

// DbgPrint and the section lines print only within the kernel log budget.
[[maybe_unused]] const int s_budget_env = setenv("RECOMP_KERNEL_LOG_BUDGET", "100000000", 1);

// Drives the kernel services through guest-style calls, naming each by one of these ordinals, and
// checks three places where a result can land: the returned eax, the guest registers in g_regs,
// and guest memory reached by adding g_xbox_mem_offset to a guest address. Tests that run in the
// main process boot first where they make kernel calls, take zeroed buffers from scratch(), and
// share the one guest heap, so a page or setting changed by one test is still changed for the
// next. Behaviour that depends on the first use in a process, or that ends the process, runs in a
// child started by isolated_run. The parent then judges that child by its exit status, its failure
// count and the text it wrote to stderr.
enum : uint32_t {
    O_AvGetSavedDataAddress = 1,
    O_AvSendTVEncoderOption = 2,
    O_AvSetDisplayMode = 3,
    O_AvSetSavedDataAddress = 4,
    O_DbgPrint = 8,
    O_HalReadSMCTrayState = 9,
    O_ExQueryNonVolatileSetting = 24,
    O_HalGetInterruptVector = 44,
    O_HalReadSMBusValue = 45,
    O_HalReadWritePCISpace = 46,
    O_HalReturnToFirmware = 49,
    O_KeBugCheck = 95,
    O_KeBugCheckEx = 96,
    O_KeInitializeTimerEx = 113,
    O_KeQueryInterruptTime = 125,
    O_KeQueryPerformanceCounter = 126,
    O_KeQueryPerformanceFrequency = 127,
    O_KeQuerySystemTime = 128,
    O_KeSetTimer = 149,
    O_KeStallExecutionProcessor = 151,
    O_NtSetSystemTime = 228,
    O_PhyGetLinkState = 252,
    O_XeLoadSection = 327,
    O_XeUnloadSection = 328,
    O_READ_PORT_BUFFER_UCHAR = 329,
    O_READ_PORT_BUFFER_ULONG = 331,
    O_HalInitiateShutdown = 360,
};

// The NT status codes for an invalid parameter and for a buffer too small. The tests tell the two
// apart: the first answers bad pointers and ranges, the second a length shorter than the value.
const uint32_t k_invalid = 0xC000000Du, k_too_small = 0xC0000023u;

// The imports are bound only after the boot has succeeded, because && stops at a failed boot.
bool boot(void) { return kernel_call_boot() && kernel_call_bind_all(); }

// Joins a 64-bit result returned in the edx:eax pair. Read it directly after the call it belongs
// to, since the next kernel_call replaces the registers.
uint64_t edx_eax(void) { return (uint64_t)g_regs.edx << 32 | g_regs.eax; }

// Reads 8 bytes of guest memory through memcpy, so va needs no 8-byte alignment. There is no range
// check: va must be a mapped guest address.
uint64_t rd64(uint32_t va)
{
    uint64_t v;
    memcpy(&v, g_xbox_mem_offset + va, 8);
    return v;
}

// Zeroed guest heap memory.
uint32_t scratch(uint32_t bytes, uint32_t align = 16)
{
    // Returns 0 when the heap has no room, and then skips the clearing, which would otherwise
    // write at guest address 0. Nothing in these tests frees the block.
    const uint32_t va = xbox_HeapAlloc(bytes, align);
    if (va)
        memset(g_xbox_mem_offset + va, 0, bytes);
    return va;
}

// The host's wall clock as a Windows file time. The constant is the distance from 1601 to 1970 in
// 100 ns units (11644473600 seconds times 10000000), so one second after the Unix epoch gives
// 116444736010000000. Nanoseconds are divided by 100, which drops the part below one unit.
uint64_t host_filetime_now(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return 116444736000000000ull + (uint64_t)ts.tv_sec * 10000000ull + (uint64_t)ts.tv_nsec / 100;
}

// Both conditions are needed: a child killed by a signal fails the WIFEXITED test, while a child
// that exits with 0 can still have recorded failed checks. The child's stderr is attached because
// it is the parent's view of what happened inside.
void expect_child_ok(const isolated_result &r)
{
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
}

} // namespace

// A macro and not a function, because GTEST_FAIL returns from the function it stands in and so has
// to be expanded inside the test body. A failed boot is reported as a failure and the rest of the
// test does not run. The do/while makes the whole a single statement.
#define BOOT_OR_SKIP()                                   \
    do {                                                 \
        if (!boot())                                     \
            GTEST_FAIL() << standin_image_missing(); \
        kernel_call_reset_stack();                       \
    } while (0)

// ---- The one guest-buffer test -------------------------------------------------------------------

TEST(HalGuestBuffer, RangesAndPages)
{
    BOOT_OR_SKIP();
    // Three whole pages on a page boundary, so that the middle one can be made read-only further
    // down without touching its neighbours.
    const uint32_t heap = scratch(3 * 4096, 4096);
    ASSERT_NE(heap, 0u);
    // Falls back to the RAM size when no separate map size is set; the cases around the end of RAM
    // are built from this value.
    const uint32_t ram_end = (uint32_t)(g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram);
    const uint32_t contiguous = xbox_ContiguousAlloc(4096, 4096);
    ASSERT_NE(contiguous, 0u);
    // Most cases sit in pairs on either side of a limit: 0x87FFFFF0 plus 16 ends exactly at
    // 0x88000000 and is accepted, plus 32 is not. The lengths are 64 bits wide for a reason:
    // 0x100000000 cut to 32 bits would be 0, which the first case accepts, and 0xFFFFFFF0 plus
    // 0x20 would wrap to 0x10 in 32-bit arithmetic.
    const struct {
        uint32_t va;
        uint64_t length;
        int ok;
        const char *what;
    } cases[] = {
        {0, 0, 1, "length 0"},
        {0x10, 4, 0, "the first page"},
        {4095, 1, 0, "just below 4096"},
        {heap, 3 * 4096, 1, "heap block"},
        {ram_end - 16, 16, 1, "ends at the end of RAM"},
        {ram_end - 16, 17, 0, "runs past the end of RAM"},
        {contiguous, 4096, 1, "contiguous block"},
        {0x87FFFFF0u, 16, 1, "ends at the contiguous window's end"},
        {0x87FFFFF0u, 32, 0, "runs past the contiguous window"},
        {0xF0000000u, 4, 0, "tiled alias: not a buffer an adapter writes"},
        {0xFD000000u, 4, 0, "device registers"},
        {0xFFFFFFF0u, 0x20, 0, "wraps past 4 GiB"},
        {heap, 0x100000000ull, 0, "4 GiB long"},
        {heap, 0xFFFFFFFFull * 3, 0, "a product of guest sizes"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bridge_buf_ok(c.va, c.length, "test"), c.ok) << c.what;

    // A page the guest made read-only is not written.
    plat_prot old;
    // From here the second page, heap + 4096 up to heap + 8192, can only be read.
    ASSERT_TRUE(plat_vmem_protect(g_xbox_mem_offset + heap + 4096, 4096, PLAT_PROT_READ, &old));
    EXPECT_EQ(bridge_buf_ok(heap, 4096, "test"), 1);
    // Starts in the writable first page but reaches into the second: 96 bytes fit before the
    // boundary and 104 lie behind it. The whole range has to be refused, so checking the first
    // byte alone would not do. The ranges before and after this one touch the boundary without
    // crossing it.
    EXPECT_EQ(bridge_buf_ok(heap + 4000, 200, "test"), 0);
    EXPECT_EQ(bridge_buf_ok(heap + 8192, 4096, "test"), 1);
    // Gives the page its former protection back, since the heap outlives this test.
    plat_vmem_protect(g_xbox_mem_offset + heap + 4096, 4096, old, nullptr);
}

// ---- Clocks ---------------------------------------------------------------------------------------

TEST(HalClocks, PerformanceCounterSystemAndInterruptTime)
{
    BOOT_OR_SKIP();
    kernel_call(O_KeQueryPerformanceFrequency);
    const uint64_t freq = edx_eax();
    // At 10 MHz one tick is 100 ns, the figure that the upper bound below relies on.
    EXPECT_EQ(freq, 10000000u);

    // The host clock is read before the first counter read and after the second, so the guest
    // interval lies inside the host's and cannot be the longer one. The sleep gives the lower
    // bound: 60 ms at 10 MHz is 600000 ticks.
    const uint64_t host0 = plat_time_now_ns();
    kernel_call(O_KeQueryPerformanceCounter);
    const uint64_t c0 = edx_eax();
    plat_time_sleep_ms(60);
    kernel_call(O_KeQueryPerformanceCounter);
    const uint64_t c1 = edx_eax();
    const uint64_t host1 = plat_time_now_ns();
    EXPECT_GE(c1 - c0, 60u * freq / 1000u);
    EXPECT_LE((c1 - c0) * (1000000000u / freq), host1 - host0);

    // System time: the host's wall clock in 100 ns units since 1601.
    const uint32_t out = scratch(16);
    // A marker directly behind the 8-byte result. It must survive the call, which shows that no
    // more than 8 bytes are written.
    sg_wr32(out + 8, 0xA5A5A5A5u);
    const uint64_t before = host_filetime_now();
    EXPECT_EQ(kernel_call(O_KeQuerySystemTime, {out}), 0u);
    const uint64_t after = host_filetime_now();
    EXPECT_GE(rd64(out) + 20000000u, before);  // 2 s either side
    EXPECT_LE(rd64(out), after + 20000000u);
    EXPECT_EQ(sg_rd32(out + 8), 0xA5A5A5A5u);
    EXPECT_EQ(kernel_call(O_KeQuerySystemTime, {0}), 0u);
    EXPECT_EQ(kernel_call(O_KeQuerySystemTime, {0x10}), 0u);  // refused quietly

    // NtSetSystemTime leaves the clock alone and reports the current time.
    sg_wr32(out, 0);
    sg_wr32(out + 4, 0);
    // The time offered at out + 8 is the marker from above with zeros in its upper half, about 278
    // seconds after the start of 1601. Had the clock accepted it, the time reported in out would
    // fall centuries short of the lower bound. The result was cleared first so that the earlier
    // answer cannot pass for a new one.
    EXPECT_EQ(kernel_call(O_NtSetSystemTime, {out + 8, out}), 0u);
    EXPECT_GE(rd64(out) + 20000000u, before);
    EXPECT_LE(rd64(out), host_filetime_now() + 20000000u);

    // Interrupt time: the millisecond tick count in 100 ns units.
    const uint64_t ms = kernel_tick_count_ms();
    kernel_call(O_KeQueryInterruptTime);
    EXPECT_EQ(edx_eax() % 10000u, 0u);
    EXPECT_GE(edx_eax() / 10000u, ms);
    EXPECT_LE(edx_eax() / 10000u, ms + 1000u);
}

TEST(HalClocks, StallSpinsForItsMicroseconds)
{
    BOOT_OR_SKIP();
    const uint64_t t0 = plat_time_now_ns();
    // The argument is in microseconds: 20000 of them are 20000000 ns, which is the least that may
    // pass. The upper limit of 5 seconds is loose so that a busy host does not fail the test.
    EXPECT_EQ(kernel_call(O_KeStallExecutionProcessor, {20000}), 0u);
    const uint64_t t1 = plat_time_now_ns();
    EXPECT_GE(t1 - t0, 20000000u);
    EXPECT_LT(t1 - t0, 5000000000u);
    // A stall of 0 must return promptly and not be taken for a very long wait.
    kernel_call(O_KeStallExecutionProcessor, {0});
    EXPECT_LT(plat_time_now_ns() - t1, 1000000000u);
}

// Whole seconds and the remainder are scaled separately, then added. For 9999999 ticks at 10 MHz
// the quotient is 0 and the remainder gives 733333259, a value that dividing first and dropping
// the remainder would lose.
TEST(HalClocks, ConversionKeepsSecondsAndRemainderApart)
{
    const struct {
        uint64_t ticks, freq, rate;
    } cases[] = {
        {0, 10000000, 733333333},
        {9999999, 10000000, 733333333},
        {1ull << 62, 10000000, 733333333},
        {~0ull, 3, 733333333},
        {123456789, 1, 10000000},
        {5, 0, 10},  // a frequency of 0 counts as 1
    };
    for (const auto &c : cases) {
        const uint64_t f = c.freq ? c.freq : 1;
        // Computed in 128 bits so that the reference itself cannot overflow. The comparison then
        // keeps the low 64 bits: for 1 << 62 ticks at 10 MHz, and for the largest tick count at a
        // frequency of 3, the true result is larger than 64 bits and is expected to wrap.
        const unsigned __int128 exact = (unsigned __int128)(c.ticks / f) * c.rate + (unsigned __int128)(c.ticks % f) * c.rate / f;
        EXPECT_EQ(kernel_ticks_convert(c.ticks, c.freq, c.rate), (uint64_t)exact) << c.ticks << " at " << c.freq;
    }
}

static void tsc_first_read_child(void)
{
    plat_time_sleep_ms(200);  // the process is older than the counter
    const uint64_t first = xbox_ReadTimeStampCounter();
    // The limit is a tenth of a second, 73333333 ticks. A counter that had been running since
    // before the 200 ms sleep would show at least 146 million, so the counter must begin with its
    // first read.
    ISOLATED_CHECK(first < 733333333ull / 10);  // starts near 0, not at the host's uptime
}

// (Before any read in this process: a child inherits the counter's origin.)
TEST(HalClocks, TimeStampCounterStartsNearZero) { expect_child_ok(isolated_run(tsc_first_read_child)); }

TEST(HalClocks, TimeStampCounterAdvancesAt733MHz)
{
    // Bounds from host clock readings taken on either side of each counter read.
    const uint64_t a0 = plat_time_now_ns();
    const uint64_t tsc0 = xbox_ReadTimeStampCounter();
    const uint64_t a1 = plat_time_now_ns();
    plat_time_sleep_ms(300);
    const uint64_t b0 = plat_time_now_ns();
    const uint64_t tsc1 = xbox_ReadTimeStampCounter();
    const uint64_t b1 = plat_time_now_ns();
    const double ticks = (double)(tsc1 - tsc0);
    // A tick of the host counter (100 ns) either way is the only slack.
    EXPECT_GE(ticks, (double)(b0 - a1 - 200) * 0.733333333);
    EXPECT_LE(ticks, (double)(b1 - a0 + 200) * 0.733333333);
    EXPECT_GT(xbox_ReadTimeStampCounter(), tsc1);
}

// ---- Port I/O and CPUID ---------------------------------------------------------------------------

static void port_log_child(void)
{
    // Needs a process in which nobody has read this port yet, because the answer depends on how
    // many reads came before.
    ISOLATED_CHECK(xbox_PortIn(0x80C0, 1) == 0x20);  // no vertical blank yet: 0x20, 0, 0x20 ...
    ISOLATED_CHECK(xbox_PortIn(0x80C0, 1) == 0);
    ISOLATED_CHECK(xbox_PortIn(0x80C0, 1) == 0x20);
    for (uint32_t p = 0x100; p < 0x120; p++)  // 32 keys: each logged once
        ISOLATED_CHECK(xbox_PortIn(p, 1) == 0);
    // A repeated key: the parent expects a single line for port 0x0100 even though it is read
    // twice.
    ISOLATED_CHECK(xbox_PortIn(0x100, 1) == 0);
    xbox_PortIn(0x120, 2);        // a 33rd key is not logged
    xbox_PortOut(0x100, 0x55, 4); // nor the other direction now
}

TEST(HalPorts, FirstUseOfEachPortIsLoggedUpTo32Keys)
{
    const isolated_result r = isolated_run(port_log_child);
    expect_child_ok(r);
    // The total is exactly 32 although port 0x80C0 was read three times before the others, so a
    // port with an answer of its own takes no place in the log table.
    EXPECT_EQ(text_count(r.err, "  [PORT] inb 0x"), 32) << r.err;
    EXPECT_EQ(text_count(r.err, "  [PORT] inb 0x0100 -> 0 (not modelled)\n"), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "  [PORT] inb 0x011F -> 0 (not modelled)\n"), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "0x0120"), 0) << r.err;
    EXPECT_EQ(text_count(r.err, "[PORT] out"), 0) << r.err;
    EXPECT_EQ(text_count(r.err, "0x80C0"), 0) << r.err;
}

static void port_out_child(void)
{
    // The same write twice must give one line, and the read of the same port must still give its
    // own, as the direction is part of what counts as already logged. The widths 2 and 4 appear in
    // the log as outw and ind.
    xbox_PortOut(0x8049, 0x1234, 2);
    xbox_PortOut(0x8049, 0x1234, 2);
    xbox_PortIn(0x8049, 4);
}

TEST(HalPorts, OutIsIgnoredAndLoggedOncePerDirection)
{
    const isolated_result r = isolated_run(port_out_child);
    expect_child_ok(r);
    EXPECT_EQ(text_count(r.err, "  [PORT] outw 0x8049 = 0x1234 (ignored)\n"), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "  [PORT] ind 0x8049 -> 0 (not modelled)\n"), 1) << r.err;
}

// The vertical-blank bit of port 0x80C0 follows the count once the kernel's
// timer thread makes vertical blanks.
static void port_vblank_child(void)
{
    // Has to be set before the boot, ahead of anything that starts making vertical blanks.
    setenv("RECOMP_VBLANK", "paced", 1);
    ISOLATED_CHECK(boot());
    kernel_call_reset_stack();
    const uint32_t timer = scratch(64);
    kernel_call(O_KeInitializeTimerEx, {timer, 0});
    // The due time is passed as two 32-bit halves that together make -10000. A negative time is
    // relative, in 100 ns units, so the timer is due 1 ms from now.
    kernel_call(O_KeSetTimer, {timer, (uint32_t)-10000, 0xFFFFFFFFu, 0});
    int compared = 0, odd = 0, even = 0;
    // Runs until there have been 12 blanks and 40 usable comparisons. The 5000 rounds of at least
    // 3 ms each keep a count that never moves from looping forever; the checks after the loop then
    // report it.
    for (int waited = 0; waited < 5000 && (xbox_VblankCount() < 12 || compared < 40); waited++) {
        const uint32_t c0 = xbox_VblankCount();
        const uint32_t v = xbox_PortIn(0x80C0, 1);
        const uint32_t c1 = xbox_VblankCount();
        // The count is read on both sides of the port read, and the sample is used only if both
        // agree; otherwise a blank fell in between and either bit value could be right. The first
        // counts are left out because the port alternates by itself before there are blanks. With
        // a steady count of 5 the port must give 0x20, with 6 it must give 0.
        if (c0 >= 3 && c0 == c1) {
            compared++;
            ISOLATED_CHECK(v == ((c0 & 1) ? 0x20u : 0u));
            (c0 & 1 ? odd : even)++;
        }
        plat_time_sleep_ms(3);
    }
    ISOLATED_CHECK(xbox_VblankCount() >= 12);
    // Both parities must have been seen, or a port stuck at one value could pass.
    ISOLATED_CHECK(odd > 0 && even > 0);
}

TEST(HalPorts, VerticalBlankBitFollowsTheCount) { expect_child_ok(isolated_run(port_vblank_child, 60)); }

static void cpuid_child(void)
{
    setenv("RECOMP_CPUID_NO_SIMD", "", 1);  // set and empty: no SIMD
    uint32_t r[4];
    xbox_Cpuid(1, 0, r);
    // Compared with the usual answer, 0x0383F9FF, bits 23 to 25 are gone: the MMX, FXSR and SSE
    // feature flags. The other features stay.
    ISOLATED_CHECK(r[3] == 0x0003F9FFu);
}

TEST(HalCpuid, Answers)
{
    const struct {
        uint32_t leaf, r[4];
    } cases[] = {
        {0, {2, 0x756E6547u, 0x6C65746Eu, 0x49656E69u}},
        {1, {0x683, 0, 0, 0x0383F9FFu}},
        {2, {0x03020101u, 0, 0, 0x0C040800u}},
        {0x80000000u, {0x03020101u, 0, 0, 0x0C040800u}},
    };
    // A forked child starts with a copy of the parent's memory. Had the parent asked for CPUID
    // first, the child would inherit the stored setting and its own setenv would have no effect.
    expect_child_ok(isolated_run(cpuid_child));  // first: the switch is read once per process
    unsetenv("RECOMP_CPUID_NO_SIMD");
    for (const auto &c : cases) {
        // Filled with 9 so that a word the call leaves unwritten shows up. The odd subleaf 77 must
        // make no difference to the answer.
        uint32_t r[4] = {9, 9, 9, 9};
        xbox_Cpuid(c.leaf, 77, r);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(r[i], c.r[i]) << "leaf " << c.leaf << " word " << i;
    }
    // The answers are stored as eax, ebx, ecx, edx, but the vendor text reads ebx, edx, ecx, so
    // the last two words are swapped here compared with the table.
    uint32_t vendor[3] = {0x756E6547u, 0x49656E69u, 0x6C65746Eu};  // ebx, edx, ecx
    EXPECT_EQ(std::string((const char *)vendor, 12), "GenuineIntel");
}

// ---- SMBus, system controller, TV encoder ----------------------------------------------------------

static void smbus_child(void)
{
    // Set ahead of the boot, since the pack is kept for the life of the process once it has been
    // read.
    setenv("RECOMP_AV_PACK", "vga", 1);
    ISOLATED_CHECK(boot());
    kernel_call_reset_stack();
    const uint32_t out = scratch(16);
    const struct {
        uint32_t address, command, value;
    } cases[] = {
        {0x98, 0, 35}, {0x98, 1, 40}, {0x98, 7, 30}, {0xD4, 3, 0},    {0x20, 1, 0x50}, {0x20, 3, 0x60},
        {0x20, 4, 5},  {0x20, 9, 40}, {0x20, 10, 35}, {0x20, 14, 0},  {0x20, 17, 0},   {0x20, 16, 50},
        {0x20, 99, 0}, {0x42, 1, 0},  {0x198, 0x100, 35},  // address and command compared as bytes
    };
    for (const auto &c : cases) {
        // All bits set beforehand, so a result written as a single byte would leave 0xFFFFFF in
        // the upper part and fail. The last row repeats the first: 0x198 and 0x100 cut to bytes
        // are 0x98 and 0, which gives 35 again.
        sg_wr32(out, 0xFFFFFFFFu);
        const uint32_t eax = kernel_call(O_HalReadSMBusValue, {c.address, c.command, 0, out});
        ISOLATED_CHECK(eax == 0);
        if (sg_rd32(out) != c.value)
            fprintf(stderr, "ISOLATED FAIL smbus 0x%X cmd %u: 0x%X\n", c.address, c.command, sg_rd32(out));
    }
    // A null result pointer and one inside the first guest page are both refused, although the
    // address and command are valid.
    ISOLATED_CHECK(kernel_call(O_HalReadSMBusValue, {0x20, 1, 0, 0}) == k_invalid);
    ISOLATED_CHECK(kernel_call(O_HalReadSMBusValue, {0x20, 1, 0, 0x20}) == k_invalid);

    // The TV encoder: option 6 gives the pack with its flags; option 2 sets the mode option 1 reads.
    const struct {
        uint32_t option, parameter, result;
    } options[] = {{6, 0, 0x400105}, {8, 0, 4},  {9, 0, 87},     {14, 0, 87}, {10, 0, 0}, {13, 0, 0},
                   {0x33, 0, 0},     {2, 0x4488, 0}, {1, 0, 0x4488}};
    // The row order matters: option 2 stores 0x4488 and itself answers 0, and the row after it
    // reads the mode back.
    for (const auto &o : options) {
        sg_wr32(out, 0xFFFFFFFFu);
        ISOLATED_CHECK(kernel_call(O_AvSendTVEncoderOption, {0xFD000000u, o.option, o.parameter, out}) == 0);
        if (sg_rd32(out) != o.result)
            fprintf(stderr, "ISOLATED FAIL option %u: 0x%X\n", o.option, sg_rd32(out));
    }
    ISOLATED_CHECK(xbox_AvDisplayMode() == 0x4488);
    // Unlike the SMBus read, this call accepts a null result pointer and still returns 0.
    ISOLATED_CHECK(kernel_call(O_AvSendTVEncoderOption, {0, 1, 0, 0}) == 0);
    // The same 5 shows up in the tables above, as the answer to command 4 at address 0x20 and as
    // the low byte of 0x400105 for option 6.
    ISOLATED_CHECK(xbox_AvPack() == 5);
}

TEST(HalSmbus, TablesWithTheVgaPack)
{
    const isolated_result r = isolated_run(smbus_child);
    expect_child_ok(r);
    EXPECT_EQ(text_count(r.err, "[HAL] AV pack 5 (RECOMP_AV_PACK)\n"), 1) << r.err;
}

static void av_pack_default_child(void)
{
    // Without the setting the pack is 4, and the parent expects no log line for it.
    unsetenv("RECOMP_AV_PACK");
    ISOLATED_CHECK(xbox_AvPack() == 4);
    setenv("RECOMP_AV_PACK", "0x7", 1);  // kept once read
    ISOLATED_CHECK(xbox_AvPack() == 4);
}

static void av_pack_number_child(void)
{
    // Shows that a number is accepted as well as a name, here in hexadecimal.
    setenv("RECOMP_AV_PACK", "0x7", 1);
    ISOLATED_CHECK(xbox_AvPack() == 7);
}

TEST(HalSmbus, AvPackSetting)
{
    // Each setting gets a child of its own, because a process that has read the pack once ignores
    // later changes.
    isolated_result r = isolated_run(av_pack_default_child);
    expect_child_ok(r);
    EXPECT_EQ(text_count(r.err, "AV pack"), 0) << r.err;
    r = isolated_run(av_pack_number_child);
    expect_child_ok(r);
    EXPECT_EQ(text_count(r.err, "[HAL] AV pack 7 (RECOMP_AV_PACK)\n"), 1) << r.err;
}

TEST(HalSmbus, TrayPciAndInterruptVector)
{
    BOOT_OR_SKIP();
    const uint32_t out = scratch(64);
    // A fill other than 0 is needed, as the values to be written include zeros that fresh scratch
    // memory would already hold.
    memset(g_xbox_mem_offset + out, 0xEE, 64);
    EXPECT_EQ(kernel_call(O_HalReadSMCTrayState, {out, out + 4}), 0u);
    EXPECT_EQ(sg_rd32(out), 16u);
    EXPECT_EQ(sg_rd32(out + 4), 0u);
    EXPECT_EQ(kernel_call(O_HalReadSMCTrayState, {0, 0}), 0u);

    // A PCI read zero-fills its length; a write changes nothing.
    memset(g_xbox_mem_offset + out, 0xEE, 64);
    EXPECT_EQ(kernel_call(O_HalReadWritePCISpace, {0, 1, 8, out, 12, 0}), 0u);
    // Checks both sides of the limit: bytes 0 to 11 cleared, byte 12 and onwards untouched.
    for (uint32_t i = 0; i < 64; i++)
        ASSERT_EQ(g_xbox_mem_offset[out + i], i < 12 ? 0 : 0xEE) << i;
    memset(g_xbox_mem_offset + out, 0xEE, 64);
    kernel_call(O_HalReadWritePCISpace, {0, 1, 8, out, 12, 1});
    EXPECT_EQ(g_xbox_mem_offset[out], 0xEE);
    // A guest length past the end of guest memory is refused, not written.
    const uint32_t ram_end = (uint32_t)(g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram);
    // Only 8 bytes remain before the end of memory. Those 8 would be valid to write, yet they must
    // stay as they are: the range is taken whole or not at all.
    const uint32_t tail = ram_end - 8;
    memset(g_xbox_mem_offset + tail, 0xEE, 8);
    EXPECT_EQ(kernel_call(O_HalReadWritePCISpace, {0, 1, 8, tail, 0x10000, 0}), 0u);
    EXPECT_EQ(g_xbox_mem_offset[tail], 0xEE);
    // In 32 bits, out plus this length wraps round to out - 1, which looks like an address inside
    // memory. The end has to be worked out in more than 32 bits to refuse it.
    EXPECT_EQ(kernel_call(O_HalReadWritePCISpace, {0, 1, 8, out, 0xFFFFFFFFu, 0}), 0u);
    EXPECT_EQ(g_xbox_mem_offset[out], 0xEE);

    memset(g_xbox_mem_offset + out, 0xEE, 4);
    // The vector equals the level passed in, and the level is also stored through the pointer as
    // one byte; the byte after it must keep its fill. A null pointer still gets the vector.
    EXPECT_EQ(kernel_call(O_HalGetInterruptVector, {3, out}), 3u);
    EXPECT_EQ(g_xbox_mem_offset[out], 3);
    EXPECT_EQ(g_xbox_mem_offset[out + 1], 0xEE);
    EXPECT_EQ(kernel_call(O_HalGetInterruptVector, {9, 0}), 9u);
    EXPECT_EQ(kernel_call(O_PhyGetLinkState, {0}), 1u);
}

TEST(HalPorts, ReadPortBufferAnswersAsInWould)
{
    BOOT_OR_SKIP();
    const uint32_t out = scratch(64);
    memset(g_xbox_mem_offset + out, 0xEE, 64);
    // The count is in elements, not bytes: 4 elements of 4 bytes clear 16 bytes, and the 17th
    // stays.
    EXPECT_EQ(kernel_call(O_READ_PORT_BUFFER_ULONG, {0x0CF8, out, 4}), 0u);
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(g_xbox_mem_offset[out + i], 0) << i;
    EXPECT_EQ(g_xbox_mem_offset[out + 16], 0xEE);
    // The port number is not a guest address: nothing is copied from there.
    sg_wr32(0x00023E00, 0x11223344u);
    memset(g_xbox_mem_offset + out, 0xEE, 64);
    kernel_call(O_READ_PORT_BUFFER_UCHAR, {0x00023E00, out, 4});
    EXPECT_EQ(sg_rd32(out), 0u);
    // A count past guest memory writes nothing.
    memset(g_xbox_mem_offset + out, 0xEE, 64);
    // 0x40000000 elements of 4 bytes are exactly 4 GiB, a product that becomes 0 in 32 bits and
    // would then pass as an empty request.
    kernel_call(O_READ_PORT_BUFFER_ULONG, {0x0CF8, out, 0x40000000u});
    EXPECT_EQ(g_xbox_mem_offset[out], 0xEE);
}

// ---- Display mode -----------------------------------------------------------------------------------

TEST(HalDisplay, SetDisplayModeHandsTheFramebufferOver)
{
    BOOT_OR_SKIP();
    stderr_capture_begin();
    // A physical address becomes its contiguous-window address.
    EXPECT_EQ(kernel_call(O_AvSetDisplayMode, {0xFD000000u, 0, 0x04010101u, 0x1E, 2560, 0x03C00000u}), 0u);
    uint32_t pitch = 0;
    // 0x03C00000 plus the window base 0x80000000. The pitch is checked together with the address
    // because a reader of the framebuffer needs both from the same call.
    EXPECT_EQ(xbox_GetDisplayFramebuffer(&pitch), 0x83C00000u);
    EXPECT_EQ(pitch, 2560u);
    EXPECT_EQ(xbox_AvDisplayMode(), 0x04010101u);
    // The tiled alias is already a guest address.
    kernel_call(O_AvSetDisplayMode, {0xFD000000u, 0, 0x04010102u, 0x1E, 1280, 0xF0000000u});
    EXPECT_EQ(xbox_GetDisplayFramebuffer(&pitch), 0xF0000000u);
    EXPECT_EQ(pitch, 1280u);
    // A framebuffer whose rows run past mapped memory (here the end of the
    // tiled alias) is not shown, nor one at an address without memory; the
    // mode is still kept.
    const uint32_t edge = 0xF7FF0000u;
    ASSERT_TRUE(recomp_guest_readable(edge, 0x10000));
    ASSERT_FALSE(recomp_guest_readable(edge, 2560 * 480));
    kernel_call(O_AvSetDisplayMode, {0xFD000000u, 0, 0x04010103u, 0x1E, 2560, edge});
    // The framebuffer handed over last stays in force, together with its pitch of 1280, although
    // the call asked for 2560.
    EXPECT_EQ(xbox_GetDisplayFramebuffer(&pitch), 0xF0000000u);
    kernel_call(O_AvSetDisplayMode, {0xFD000000u, 0, 0x04010104u, 0x1E, 2560, 0xFC000000u});
    EXPECT_EQ(xbox_GetDisplayFramebuffer(&pitch), 0xF0000000u);
    EXPECT_EQ(pitch, 1280u);
    // The mode comes from the refused call, so mode and framebuffer can stem from different calls.
    EXPECT_EQ(xbox_AvDisplayMode(), 0x04010104u);
    const std::string err = stderr_capture_end();
    EXPECT_NE(err.find("  [AV] SetDisplayMode mode=0x04010101 format=0x0000001E pitch=2560 fb=0x03C00000\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  [AV] framebuffer 0xF7FF0000 (pitch 2560, 480 rows) is not in guest memory"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  [AV] framebuffer 0xFC000000"), std::string::npos) << err;

    // The saved-data address.
    EXPECT_EQ(kernel_call(O_AvSetSavedDataAddress, {0x00ABC000u}), 0u);
    EXPECT_EQ(kernel_call(O_AvGetSavedDataAddress), 0x00ABC000u);
}

// ---- Bug checks, debugger ------------------------------------------------------------------------------

TEST(HalBugCheck, ReturnsToTheTitleWithEaxZero)
{
    BOOT_OR_SKIP();
    stderr_capture_begin();
    const uint32_t esp = g_regs.esp;
    // Set to something other than 0, so the zero seen afterwards must come from the call.
    g_regs.eax = 0x1234;
    EXPECT_EQ(kernel_call(O_KeBugCheck, {0xDEADu}), 0u);
    // The called service removes its own arguments, here one and below five. If it did not, each
    // call would leave the guest stack lower than before.
    EXPECT_EQ(g_regs.esp, esp);  // its argument popped
    EXPECT_EQ(kernel_call(O_KeBugCheckEx, {0x1E, 1, 2, 3, 4}), 0u);
    EXPECT_EQ(g_regs.esp, esp);
    const std::string err = stderr_capture_end();
    EXPECT_NE(err.find("  [KERNEL] *** KeBugCheck: code=0x0000DEAD ***\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  [KERNEL] *** KeBugCheckEx: code=0x0000001E (0x00000001, 0x00000002, 0x00000003, 0x00000004) ***\n"),
              std::string::npos)
        << err;
}

TEST(HalDebug, DbgPrintWritesTheFormatTextCutTo512)
{
    BOOT_OR_SKIP();
    const uint32_t text = scratch(1024);
    // Begins with %d to show that the format text is written as it stands. With its closing zero
    // it takes 701 bytes, so it does not reach the second text at offset 800.
    std::string long_text(700, 'x');
    long_text[0] = '%';
    long_text[1] = 'd';
    memcpy(g_xbox_mem_offset + text, long_text.c_str(), long_text.size() + 1);
    stderr_capture_begin();
    sg_text(text + 800, "hello %s from the title");
    // If %s were expanded, 12345 would be read as a string address; the output must show the
    // characters %s instead.
    kernel_call(O_DbgPrint, {text + 800, 12345});
    // DbgPrint takes a variable number of arguments, so the caller removes them: 8 bytes for two,
    // 4 for one. Without this the stack pointer would drift with each call.
    g_regs.esp += 8;  // the caller pops
    kernel_call(O_DbgPrint, {text});
    g_regs.esp += 4;
    kernel_call(O_DbgPrint, {0x10});  // not readable: an empty line, no fault
    g_regs.esp += 4;
    const std::string err = stderr_capture_end();
    EXPECT_NE(err.find("\nhello %s from the title\n"), std::string::npos) << err;
    // The cut at 512 characters leaves the 2 of %d and 510 of the x characters. The check after it
    // makes sure that not one more gets through.
    EXPECT_NE(err.find("\n%d" + std::string(510, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(err.find(std::string(511, 'x')), std::string::npos);
}

// ---- Non-volatile settings -------------------------------------------------------------------------------

TEST(HalNonVolatile, SettingsBlockAndSingleValues)
{
    BOOT_OR_SKIP();
    const kernel_time_zone *tz = kernel_time_zone_cached();
    const uint32_t buf = scratch(256), type = scratch(4), len = scratch(4);

    // The whole block: type and length are written before the length check.
    memset(g_xbox_mem_offset + buf, 0xEE, 256);
    // The arguments are the index, where to store the type, the value buffer, its length, and
    // where to store the length. Even when the call fails, a caller learns from the last one that
    // 96 bytes are needed.
    EXPECT_EQ(kernel_call(O_ExQueryNonVolatileSetting, {0xFF, type, buf, 64, len}), k_too_small);
    EXPECT_EQ(sg_rd32(type), 3u);
    EXPECT_EQ(sg_rd32(len), 96u);
    EXPECT_EQ(g_xbox_mem_offset[buf], 0xEE);
    // 100 bytes are 4 more than the block, so the same call shows the block, the zeroed rest and
    // the untouched byte behind it.
    EXPECT_EQ(kernel_call(O_ExQueryNonVolatileSetting, {0xFF, type, buf, 100, len}), 0u);
    uint8_t block[NV_SETTINGS_BLOCK];
    // Built from the same cached time zone that the expected values use, so the comparison does
    // not depend on the zone the host is set to.
    kernel_nv_settings_block(tz, block);
    EXPECT_EQ(memcmp(g_xbox_mem_offset + buf, block, 96), 0);
    EXPECT_EQ(sg_rd32(buf + 96), 0u);  // beyond 96: zeroed up to the length
    EXPECT_EQ(g_xbox_mem_offset[buf + 100], 0xEE);
    EXPECT_EQ(sg_rd32(buf + 4), (uint32_t)tz->bias);
    EXPECT_EQ(sg_rd32(buf + 48), 1u);
    EXPECT_EQ(sg_rd32(buf + 52), 3u);
    EXPECT_EQ(sg_rd32(buf + 92), 1u);

    // Single values are 4 bytes wide, so for names and dates the first 4 bytes of the field are
    // expected. They are copied out with memcpy since the fields need not be stored as integers.
    uint32_t standard_date, daylight_name;
    memcpy(&standard_date, tz->standard_date, 4);
    memcpy(&daylight_name, tz->daylight_name, 4);
    const struct {
        uint32_t index, value, type;
    } singles[] = {
        {0, (uint32_t)tz->bias, 4}, {2, daylight_name, 3}, {3, standard_date, 4}, {6, (uint32_t)tz->daylight_bias, 4},
        {7, 1, 4},  {8, 3, 4},  {9, 0, 4},  {10, 0, 4}, {12, 0, 4}, {17, 0, 4}, {18, 1, 4},
    };
    for (const auto &s : singles) {
        // Value, type and length are reset for each row, so an answer left over from the row
        // before cannot pass.
        sg_wr32(buf, 0xEEEEEEEEu);
        sg_wr32(type, 0);
        sg_wr32(len, 0);
        EXPECT_EQ(kernel_call(O_ExQueryNonVolatileSetting, {s.index, type, buf, 4, len}), 0u) << s.index;
        EXPECT_EQ(sg_rd32(buf), s.value) << s.index;
        EXPECT_EQ(sg_rd32(type), s.type) << s.index;
        EXPECT_EQ(sg_rd32(len), 4u) << s.index;
    }
    EXPECT_EQ(kernel_call(O_ExQueryNonVolatileSetting, {7, 0, buf, 4, 0}), 0u);  // out-pointers may be 0

    // An index without a value: the buffer is zeroed for its length.
    memset(g_xbox_mem_offset + buf, 0xEE, 256);
    // An unknown index is no error: the call succeeds, and the length it reports is the 20 bytes
    // asked for, not the 4 of a known value.
    EXPECT_EQ(kernel_call(O_ExQueryNonVolatileSetting, {0x42, type, buf, 20, len}), 0u);
    EXPECT_EQ(g_xbox_mem_offset[buf + 19], 0);
    EXPECT_EQ(g_xbox_mem_offset[buf + 20], 0xEE);
    EXPECT_EQ(sg_rd32(type), 4u);
    EXPECT_EQ(sg_rd32(len), 20u);

    // Refusals: no value pointer, a value too small for its 4 bytes, a length
    // that runs past guest memory (nothing written).
    EXPECT_EQ(kernel_call(O_ExQueryNonVolatileSetting, {0, type, 0, 4, len}), k_invalid);
    memset(g_xbox_mem_offset + buf, 0xEE, 8);
    EXPECT_EQ(kernel_call(O_ExQueryNonVolatileSetting, {8, type, buf, 2, len}), k_too_small);
    EXPECT_EQ(g_xbox_mem_offset[buf], 0xEE);
    EXPECT_EQ(kernel_call(O_ExQueryNonVolatileSetting, {0x42, type, buf, 0x7FFFFFFFu, len}), k_invalid);
    // Far more than the 96 bytes needed, so the size check would let it through; it is the range
    // check that has to refuse it. The fill checked next shows that the block was not copied
    // first.
    EXPECT_EQ(kernel_call(O_ExQueryNonVolatileSetting, {0xFF, type, buf, 0xFFFFFFF0u, len}), k_invalid);
    EXPECT_EQ(g_xbox_mem_offset[buf], 0xEE);
}

// ---- Sections --------------------------------------------------------------------------------------------

TEST(HalSections, ReferenceCountsNeverGoBelowZero)
{
    BOOT_OR_SKIP();
    // The zeroed header starts with a reference count of 0; the count is the word at offset 24.
    const uint32_t header = scratch(64);
    EXPECT_EQ(kernel_call(O_XeLoadSection, {header}), 0u);
    EXPECT_EQ(sg_rd32(header + 24), 1u);
    kernel_call(O_XeLoadSection, {header});
    EXPECT_EQ(sg_rd32(header + 24), 2u);
    kernel_call(O_XeUnloadSection, {header});
    kernel_call(O_XeUnloadSection, {header});
    EXPECT_EQ(sg_rd32(header + 24), 0u);
    // One unload more than there were loads: it still succeeds, and the count stays at 0 and does
    // not wrap to 0xFFFFFFFF.
    EXPECT_EQ(kernel_call(O_XeUnloadSection, {header}), 0u);
    EXPECT_EQ(sg_rd32(header + 24), 0u);
    EXPECT_EQ(kernel_call(O_XeLoadSection, {0}), k_invalid);
    EXPECT_EQ(kernel_call(O_XeUnloadSection, {0}), k_invalid);
    // Adding the count's offset of 24 wraps past 4 GiB to address 8, so the header has to be
    // refused as a range and not by its start alone.
    EXPECT_EQ(kernel_call(O_XeLoadSection, {0xFFFFFFF0u}), k_invalid);
}

// ---- Return to firmware, shutdown ------------------------------------------------------------------------

static void record_launch(const char *path, void *page)
{
    // Writes to stderr because the parent can search that text after the child has gone. The page
    // may be null, and type 0 is printed then.
    fprintf(stderr, "LAUNCH path='%s' page=%s type=%u\n", path, page ? "yes" : "none",
            page ? *(const uint32_t *)page : 0u);
}

// A launch-data page naming the next image, set in the kernel data block.
static void set_launch_page(void)
{
    // One whole page on a page boundary, zeroed, so fields not set below read as 0.
    const uint32_t page = scratch(4096, 4096);
    sg_wr32(page + LAUNCH_TYPE, 1);
    sg_wr32(page + LAUNCH_TITLE_ID, 0x4D4C0001u);
    sg_text(page + LAUNCH_PATH, "D:\\next.xbe");
    // Gives the words 0x11, 0x22 and so on up to 0x88, all different, so the logged launch data
    // also shows their order.
    for (uint32_t i = 0; i < 8; i++)
        sg_wr32(page + LAUNCH_DATA + 4 * i, 0x11u * (i + 1));
    sg_wr32(kernel_data_block() + KDATA_LAUNCH_DATA_PAGE, page);
}

static void firmware_child(uint32_t routine, int with_page)
{
    ISOLATED_CHECK(boot());
    kernel_call_reset_stack();
    // Cleared first, so the run without a page does not depend on what the boot left there.
    sg_wr32(kernel_data_block() + KDATA_LAUNCH_DATA_PAGE, 0);
    if (with_page)
        set_launch_page();
    // Must be in place before the call below, which does not come back.
    xbox_SetLaunchHandler(record_launch);
    kernel_call(O_HalReturnToFirmware, {routine});
    // A negated string literal is false, so reaching this line fails the check and puts the text
    // in the message. A good run ends inside the call above.
    ISOLATED_CHECK(!"HalReturnToFirmware returned");
}

// These wrappers fix the arguments, because isolated_run is given a function that takes none.
// Routine 2 is the one that reaches the launch handler, with or without a page; routine 1 does
// not.
static void firmware_reboot_child(void) { firmware_child(2, 1); }
static void firmware_halt_child(void) { firmware_child(1, 1); }
static void firmware_no_page_child(void) { firmware_child(2, 0); }

static void shutdown_child(void)
{
    ISOLATED_CHECK(boot());
    kernel_call_reset_stack();
    // Takes no routine number and, like the firmware call, is expected to end the process with 0.
    kernel_call(O_HalInitiateShutdown);
    ISOLATED_CHECK(!"HalInitiateShutdown returned");
}

TEST(HalFirmware, ReturnToFirmwareEndsTheProcessWithZero)
{
    // Each run needs a new child because a single call ends the process. The exit status alone
    // does not tell the routines apart, so the log text is checked for each.
    isolated_result r = isolated_run(firmware_reboot_child);
    expect_child_ok(r);
    EXPECT_NE(r.err.find("launch data page 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": type=1 titleid=0x4D4C0001 path='D:\\next.xbe'\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  [KERNEL]   launch data: 00000011 00000022 00000033 00000044 00000055 00000066 00000077 00000088\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("LAUNCH path='D:\\next.xbe' page=yes type=1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  [KERNEL] exit requested, guest esp=0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("    GS "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  [KERNEL] HalReturnToFirmware: routine=2 - title is exiting\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[EXIT] HalReturnToFirmware routine=2\n"), std::string::npos) << r.err;

    // Routine 1 logs the page but launches nothing.
    r = isolated_run(firmware_halt_child);
    expect_child_ok(r);
    EXPECT_NE(r.err.find("path='D:\\next.xbe'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("LAUNCH "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[EXIT] HalReturnToFirmware routine=1\n"), std::string::npos) << r.err;

    // Without a page a reboot still reaches the handler, with an empty path.
    r = isolated_run(firmware_no_page_child);
    expect_child_ok(r);
    EXPECT_NE(r.err.find("  [KERNEL] no launch data page set\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("LAUNCH path='' page=none type=0\n"), std::string::npos) << r.err;

    r = isolated_run(shutdown_child);
    expect_child_ok(r);
    EXPECT_NE(r.err.find("[EXIT] HalInitiateShutdown\n"), std::string::npos) << r.err;
}
