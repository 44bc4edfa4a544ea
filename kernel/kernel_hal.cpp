// HAL, Ke, Xe, Dbg and Phy services: clocks and counters, the processor
// stall, port I/O and CPUID for translated code, bug checks, the return to
// firmware, shutdown, the PCI, SMBus and system-controller queries, image
// sections, the debugger exports and the network PHY. The AV exports and the
// non-volatile settings are in kernel_av.cpp.
#include "kernel/kernel_hal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/recomp_diag.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_data.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_timer.h"
#include "platform/plat_fault.h"
#include "platform/plat_proc.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"

namespace {

// Local limits and statuses. LAUNCH_PATH_MAX and DBG_PRINT_MAX count characters without the
// terminator, so each buffer is declared one byte larger. EXIT_STACK_HI is the last valid byte
// address, not one past it.
enum : uint32_t {
    STATUS_INVALID_PARAMETER = 0xC000000Du,
    PORT_KEYS = 32,
    PORT_VBLANK_STATUS = 0x80C0,
    DBG_PRINT_MAX = 512,
    LAUNCH_PATH_MAX = 519,
    EXIT_STACK_WORDS = 200,
    EXIT_STACK_LO = 0x10000,
    EXIT_STACK_HI = 0x3FFFFFF,
};

// Null until a handler is set; bridge_HalReturnToFirmware tests it before each call.
xbox_launch_handler s_launch_handler;

// Order is major, minor, build, qfe, and the getter copies it out whole.
uint16_t s_version[4] = {1, 0, 5849, 1};

// Ports seen, each key (port | direction << 16) stored with bit 31 set.
std::atomic<uint32_t> s_port_keys[PORT_KEYS];
// Slots handed out so far. Threads racing for the last slot can push it above PORT_KEYS, so every
// user checks the bound as well as the count.
std::atomic<uint32_t> s_port_count{0};
// Counts reads of the vertical-blank port made while no blank has happened yet; its low bit drives
// the alternation in xbox_PortIn.
std::atomic<uint32_t> s_vblank_port_reads{0};

// 0 means that no value has been kept yet, which is why a configured 0 is worked out again on each
// call.
std::atomic<uint32_t> s_av_pack{0};
std::atomic<int> s_av_pack_zero_told{0};

// Whether the kernel call in progress is still within the log budget.
int within_budget(void) { return g_kernel_call_count.load(std::memory_order_relaxed) <= (int64_t)kernel_log_budget(); }

// Stores a u32 through a guest out-pointer that is not 0 and passes the buffer test.
void out32(uint32_t va, uint32_t value, const char *name)
{
    // A refused pointer drops only this store: the adapter calling it still finishes and sets its
    // own status.
    if (va && bridge_buf_ok(va, 4, name))
        kernel_wr32(va, value);
}

// Copies a NUL-terminated guest text of at most max characters into out
// (max + 1 bytes); it stops early at memory that cannot be read.
void guest_text(uint32_t va, char *out, uint32_t max)
{
    uint32_t n = 0;
    // The test va + n >= va stops the walk when the address wraps past 4 GiB. Readability is asked
    // for one byte at a time, so a text that ends just before an unreadable page is still copied
    // whole.
    while (n < max && va + n >= va && recomp_guest_readable(va + n, 1)) {
        const char c = (char)*kernel_host(va + n);
        if (!c)
            break;
        out[n++] = c;
    }
    // n is at most max here, which is why out needs max + 1 bytes. A va that cannot be read gives
    // an empty text.
    out[n] = 0;
}

char size_letter(int size) { return size == 1 ? 'b' : size == 2 ? 'w' : size == 4 ? 'd' : '?'; }

// 1 the first time a port is seen in a direction (while fewer than 32 keys are known).
int port_first_seen(uint32_t port, uint32_t direction)
{
    // Bit 31 keeps a real key from ever being 0, so a slot that is counted but not yet stored
    // matches nothing. An OUT to port 0x61 has the key 0x80010061.
    const uint32_t key = 0x80000000u | direction << 16 | port;
    const uint32_t known = s_port_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < known && i < PORT_KEYS; i++)
        if (s_port_keys[i].load(std::memory_order_relaxed) == key)
            return 0;
    // A full table reports every further port as already seen, which bounds the log at 32 lines.
    if (known >= PORT_KEYS)
        return 0;
    // The fetch_add gives each thread its own slot. Two threads meeting the same new port together
    // may both get 1, which costs only a repeated log line.
    const uint32_t index = s_port_count.fetch_add(1, std::memory_order_acq_rel);
    if (index >= PORT_KEYS)
        return 0;
    s_port_keys[index].store(key, std::memory_order_relaxed);
    return 1;
}

// Eases the busy wait on x86 processors; elsewhere it is empty and the loop simply spins.
void spin_pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// One instant seen on both clocks: system_time, in 100 ns units since 1601, is the wall clock when
// the performance counter stood at counter.
struct time_anchor {
    uint64_t frequency;
    uint64_t system_time;
    uint64_t counter;
};

const time_anchor &system_time_anchor(void)
{
    // The first caller fixes the anchor for the rest of the run, and other threads wait for it.
    // Later changes to the host's wall clock therefore never make the guest's system time jump.
    static const time_anchor anchor = [] {
        time_anchor a;
        a.frequency = kernel_perf_frequency();
        // The two clocks are read back to back, because any delay between them stays as a constant
        // offset in every later answer.
        a.system_time = kernel_host_system_time();
        a.counter = kernel_perf_counter();
        return a;
    }();
    return anchor;
}

} // namespace

// ---- Launch handler and version ------------------------------------------------------------------

void xbox_SetLaunchHandler(xbox_launch_handler handler) { s_launch_handler = handler; }

xbox_launch_handler xbox_GetLaunchHandler(void) { return s_launch_handler; }

// Changes only this record. The four words are plain stores without a lock, so set them before
// other threads read them.
void xbox_kernel_set_version(uint16_t major, uint16_t minor, uint16_t build, uint16_t qfe)
{
    s_version[0] = major;
    s_version[1] = minor;
    s_version[2] = build;
    s_version[3] = qfe;
}

void xbox_kernel_get_version(uint16_t out[4]) { memcpy(out, s_version, sizeof s_version); }

// ---- Clocks ----------------------------------------------------------------------------------------

uint64_t kernel_perf_counter(void) { return plat_time_now_ns() / 100u; }

// Must agree with the divisor in kernel_perf_counter: nanoseconds over 100 give 10,000,000 ticks a
// second.
uint64_t kernel_perf_frequency(void) { return PERF_COUNTER_HZ; }

uint64_t kernel_ticks_convert(uint64_t ticks, uint64_t freq, uint64_t rate)
{
    if (!freq)
        freq = 1;
    // 15,000,000 ticks at 10 MHz are 1 second and 5,000,000 left over. At 733,333,333 Hz that is
    // 733,333,333 + 366,666,666 = 1,099,999,999, the fraction being cut off. The 128-bit product
    // keeps the remainder's part exact for any frequency.
    const uint64_t seconds = ticks / freq, rest = ticks % freq;
    return seconds * rate + (uint64_t)((unsigned __int128)rest * rate / freq);
}

uint64_t kernel_host_system_time(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // One second and 500 ns after the Unix epoch gives k_filetime_unix_epoch + 10,000,000 + 5.
    return k_filetime_unix_epoch + (uint64_t)ts.tv_sec * 10000000ull + (uint64_t)ts.tv_nsec / 100u;
}

uint64_t xbox_ReadTimeStampCounter(void)
{
    static const uint64_t frequency = kernel_perf_frequency() ? kernel_perf_frequency() : 1;
    // Set on the first call, before the counter is read again below, so the difference starts near
    // 0 and cannot be negative.
    static const uint64_t origin = kernel_perf_counter();
    return kernel_ticks_convert(kernel_perf_counter() - origin, frequency, TSC_HZ);
}

// ---- Port I/O and CPUID ----------------------------------------------------------------------------

uint32_t xbox_PortIn(uint32_t port, int size)
{
    // Port numbers are 16 bits wide, as in the DX register; the mask also keeps the port clear of
    // the direction bit in the log key.
    port &= 0xFFFF;
    if (port == PORT_VBLANK_STATUS) {
        const uint32_t count = xbox_VblankCount();
        // Before the first blank, a title polling for a change would otherwise wait for ever. The
        // counter's old value decides: the first read sees 0 and gets 0x20, the second sees 1 and
        // gets 0.
        if (count == 0)
            return (s_vblank_port_reads.fetch_add(1, std::memory_order_relaxed) & 1) ? 0 : 0x20;
        return (count & 1) ? 0x20 : 0;
    }
    if (port_first_seen(port, 0))
        fprintf(stderr, "  [PORT] in%c 0x%04X -> 0 (not modelled)\n", size_letter(size), port);
    return 0;
}

void xbox_PortOut(uint32_t port, uint32_t value, int size)
{
    port &= 0xFFFF;
    if (port_first_seen(port, 1))
        fprintf(stderr, "  [PORT] out%c 0x%04X = 0x%X (ignored)\n", size_letter(size), port, value);
}

void xbox_Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    (void)subleaf;
    // Read once, so later changes to the environment have no effect. Any value that does not begin
    // with '0' turns it on, the empty one included.
    static const int no_simd = [] {
        const char *s = getenv("RECOMP_CPUID_NO_SIMD");
        return s && s[0] != '0';
    }();
    if (leaf == 0) {
        // Leaf 2 is the highest one offered. The vendor text runs through ebx, edx, ecx, while out
        // is ordered eax, ebx, ecx, edx, so its last part comes before its middle part here.
        out[0] = 2;
        out[1] = 0x756E6547u;
        out[2] = 0x6C65746Eu;
        out[3] = 0x49656E69u;
    } else if (leaf == 1) {
        out[0] = 0x683;
        out[1] = 0;
        out[2] = 0;
        // The two feature words differ in bits 23, 24 and 25: MMX, FXSAVE and SSE.
        out[3] = no_simd ? 0x0003F9FFu : 0x0383F9FFu;
    } else {
        // Leaf 2 and every other leaf share this answer. The low byte of eax, 1, tells the caller
        // that one query returns all the cache descriptors.
        out[0] = 0x03020101u;
        out[1] = 0;
        out[2] = 0;
        out[3] = 0x0C040800u;
    }
}

uint32_t xbox_AvPack(void)
{
    // Threads that get here together before a value is kept each work it out from the same
    // environment text, so relaxed ordering is enough.
    const uint32_t kept = s_av_pack.load(std::memory_order_relaxed);
    if (kept)
        return kept;
    const char *s = getenv("RECOMP_AV_PACK");
    uint32_t v = 4;
    // Base 0 lets strtoul take 0x10 as 16 and 010 as 8; text without a leading number gives 0.
    if (s && s[0])
        v = (s[0] == 'V' || s[0] == 'v') ? 5 : (uint32_t)strtoul(s, nullptr, 0);
    // The default 4 is not logged. A zero is logged once through the exchange, since it is never
    // kept and this code runs again on each call.
    if (v && v != 4)
        fprintf(stderr, "[HAL] AV pack %lu (RECOMP_AV_PACK)\n", (unsigned long)v);
    else if (!v && !s_av_pack_zero_told.exchange(1))
        fprintf(stderr, "[HAL] AV pack %lu (RECOMP_AV_PACK)\n", 0ul);
    if (v)
        s_av_pack.store(v, std::memory_order_relaxed);
    return v;
}

// ---- Clock adapters --------------------------------------------------------------------------------

static void answer64(uint64_t v)
{
    // The guest's convention for 64-bit results: low half in eax, high half in edx.
    g_regs.eax = (uint32_t)v;
    g_regs.edx = (uint32_t)(v >> 32);
}

void bridge_KeQueryPerformanceCounter(void) { answer64(kernel_perf_counter()); }

void bridge_KeQueryPerformanceFrequency(void) { answer64(kernel_perf_frequency()); }

void bridge_KeQuerySystemTime(void)
{
    const uint32_t out = kernel_arg(0);
    // The anchor is taken before the counter is read, so even on the first call the elapsed ticks
    // are not negative.
    const time_anchor &a = system_time_anchor();
    const uint64_t now = a.system_time + kernel_ticks_convert(kernel_perf_counter() - a.counter, a.frequency, 10000000u);
    if (out && bridge_buf_ok(out, 8, "KeQuerySystemTime"))
        kernel_wr64(out, now);
    g_regs.eax = 0;
}

// Widened before multiplying: milliseconds times 10,000 give 100 ns units, so the value moves in
// steps of 10,000.
void bridge_KeQueryInterruptTime(void) { answer64((uint64_t)kernel_tick_count_ms() * 10000ull); }

void bridge_KeStallExecutionProcessor(void)
{
    const uint32_t us = kernel_arg(0);
    g_regs.eax = 0;
    if (!us)
        return;
    // Ten ticks per microsecond: a stall of 50 waits 500 ticks. The largest 32-bit argument times
    // 10,000,000 still fits in 64 bits.
    const uint64_t ticks = (uint64_t)us * kernel_perf_frequency() / 1000000u;
    const uint64_t start = kernel_perf_counter();
    // Subtracting before comparing keeps the wait right wherever the counter stands. The host
    // thread stays busy throughout and does not sleep.
    while (kernel_perf_counter() - start < ticks)
        spin_pause();
}

void bridge_NtSetSystemTime(void)
{
    // Argument 0, the new time, is not read; the caller gets the current time as the old one, and
    // success.
    const uint32_t old_time = kernel_arg(1);
    if (old_time && bridge_buf_ok(old_time, 8, "NtSetSystemTime"))
        kernel_wr64(old_time, kernel_host_system_time());
    xbox_log(XBOX_LOG_WARN, "HAL", "NtSetSystemTime: ignored (not setting system clock)");
    g_regs.eax = 0;
}

void bridge_KeSaveFloatingPointState(void) { g_regs.eax = 0; }
void bridge_KeRestoreFloatingPointState(void) { g_regs.eax = 0; }

// ---- Bug checks, return to firmware, shutdown ------------------------------------------------------

void bridge_KeBugCheck(void)
{
    fprintf(stderr, "  [KERNEL] *** KeBugCheck: code=0x%08X ***\n", kernel_arg(0));
    // The report is all that happens: the guest resumes after the call.
    g_regs.eax = 0;
}

void bridge_KeBugCheckEx(void)
{
    fprintf(stderr, "  [KERNEL] *** KeBugCheckEx: code=0x%08X (0x%08X, 0x%08X, 0x%08X, 0x%08X) ***\n", kernel_arg(0),
            kernel_arg(1), kernel_arg(2), kernel_arg(3), kernel_arg(4));
    g_regs.eax = 0;
}

// Reports the launch page, tells the launch handler, dumps the guest stack and ends the process.
// The handler runs first, so it sees guest memory as the title left it.
void bridge_HalReturnToFirmware(void)
{
    const uint32_t routine = kernel_arg(0);
    const uint32_t block = kernel_data_block();
    const uint32_t page = block ? kernel_rd32(block + KDATA_LAUNCH_DATA_PAGE) : 0;
    // The whole page is tested once, which covers the path and all the words read below.
    if (page && recomp_guest_readable(page, LAUNCH_PAGE_SIZE)) {
        char path[LAUNCH_PATH_MAX + 1];
        guest_text(page + LAUNCH_PATH, path, LAUNCH_PATH_MAX);
        fprintf(stderr, "  [KERNEL] launch data page 0x%08X: type=%u titleid=0x%08X path='%s'\n", page,
                kernel_rd32(page + LAUNCH_TYPE), kernel_rd32(page + LAUNCH_TITLE_ID), path);
        fprintf(stderr, "  [KERNEL]   launch data:");
        for (uint32_t i = 0; i < 8; i++)
            fprintf(stderr, " %08X", kernel_rd32(page + LAUNCH_DATA + 4 * i));
        fprintf(stderr, "\n");
        // The handler gets a path held in this block's buffer and a host pointer into guest
        // memory; it must copy what it wants to keep after returning. Other routine values do not
        // call it.
        if (routine == 2 && s_launch_handler)
            s_launch_handler(path, kernel_host(page));
    } else {
        if (page)
            fprintf(stderr, "  [KERNEL] launch data page 0x%08X is not in guest memory\n", page);
        fprintf(stderr, "  [KERNEL] no launch data page set\n");
        // Without a readable page the handler is still told of the exit, with an empty path and a
        // null page.
        if (routine == 2 && s_launch_handler)
            s_launch_handler("", nullptr);
    }

    const uint32_t esp = g_regs.esp;
    fprintf(stderr, "  [KERNEL] exit requested, guest esp=0x%08X:\n", esp);
    for (uint32_t i = 0; i < EXIT_STACK_WORDS; i++) {
        // 64-bit arithmetic keeps a high esp from wrapping to low addresses. From esp 0x03FFFFF8
        // two words are printed, and the third, at 0x04000000, ends the loop.
        const uint64_t va = (uint64_t)esp + 4ull * i;
        if (va < EXIT_STACK_LO || va + 4 > EXIT_STACK_HI + 1ull || !recomp_guest_readable((uint32_t)va, 4))
            break;
        fprintf(stderr, "    GS %08X %08X\n", (uint32_t)va, kernel_rd32((uint32_t)va));
    }
    xbox_PeekSample("exit peek");
    fprintf(stderr, "  [KERNEL] HalReturnToFirmware: routine=%u - title is exiting\n", routine);
    recomp_exit_hook_run("firmware");  // the missing-file summary, when it is registered
    xbox_log(XBOX_LOG_INFO, "HAL", "HalReturnToFirmware: routine=%u (exiting)", routine);
    fprintf(stderr, "[EXIT] HalReturnToFirmware routine=%u\n", routine);
    // The process ends here, so the hook and the last log lines must come before it, and no result
    // is set for the guest.
    plat_proc_exit(0);
}

void bridge_HalInitiateShutdown(void)
{
    xbox_log(XBOX_LOG_INFO, "HAL", "HalInitiateShutdown (exiting)");
    fprintf(stderr, "[EXIT] HalInitiateShutdown\n");
    plat_proc_exit(0);
}

void bridge_HalIsResetOrShutdownPending(void) { g_regs.eax = 0; }
void bridge_HalRegisterShutdownNotification(void) { g_regs.eax = 0; }

// ---- System controller, PCI, SMBus, interrupts -------------------------------------------------------

void bridge_HalReadSMCTrayState(void)
{
    // Either pointer may be 0; the other value is still stored.
    out32(kernel_arg(0), 16, "HalReadSMCTrayState");
    out32(kernel_arg(1), 0, "HalReadSMCTrayState");
    g_regs.eax = 0;
}

void bridge_HalReadWritePCISpace(void)
{
    const uint32_t bus = kernel_arg(0), slot = kernel_arg(1), reg = kernel_arg(2);
    const uint32_t buffer = kernel_arg(3), length = kernel_arg(4), write = kernel_arg(5);
    // A read yields zeros over the tested length, so the caller never sees stale buffer contents
    // as device data. A write is only logged.
    if (!write && buffer && bridge_buf_ok(buffer, length, "HalReadWritePCISpace"))
        memset(kernel_host(buffer), 0, length);
    xbox_log(XBOX_LOG_TRACE, "HAL", "HalReadWritePCISpace: bus=%u slot=%u reg=0x%X len=%u %s (stubbed)", bus, slot, reg,
             length, write ? "WRITE" : "READ");
    g_regs.eax = 0;
}

// The SMBus answers of the devices that are modelled.
static uint32_t smbus_value(uint8_t address, uint8_t command)
{
    // Commands are matched per device address. An unknown pair answers 0 with a debug line, and
    // the caller still sees success.
    switch (address) {
    case 0x98:  // temperature monitor
        return command == 0 ? 35 : command == 1 ? 40 : 30;
    case 0xD4:  // video encoder
        return 0;
    case 0x20:  // system controller
        switch (command) {
        case 1:
            return 0x50;
        case 3:
            return 0x60;
        case 4:
            return xbox_AvPack();
        case 9:
            return 40;
        case 10:
            return 35;
        case 14:
        case 17:
            return 0;
        case 16:
            return 50;
        default:
            xbox_log(XBOX_LOG_DEBUG, "HAL", "HalReadSMBusValue: SMC unknown cmd=0x%02X", command);
            return 0;
        }
    default:
        xbox_log(XBOX_LOG_DEBUG, "HAL", "HalReadSMBusValue: unknown slave=0x%02X cmd=0x%02X", address, command);
        return 0;
    }
}

void bridge_HalReadSMBusValue(void)
{
    const uint8_t address = (uint8_t)kernel_arg(0), command = (uint8_t)kernel_arg(1);
    const uint32_t word = kernel_arg(2), out = kernel_arg(3);
    // The only failure this export reports; it is settled before any device is asked.
    if (!out || !bridge_buf_ok(out, 4, "HalReadSMBusValue")) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    // The whole 32-bit word is written whatever the word argument says, so the caller's variable
    // must have room for four bytes.
    kernel_wr32(out, 0);
    const uint32_t value = smbus_value(address, command);
    kernel_wr32(out, value);
    xbox_log(XBOX_LOG_TRACE, "HAL", "HalReadSMBusValue: slave=0x%02X cmd=0x%02X word=%d -> 0x%X", address, command,
             (int)word, value);
    g_regs.eax = 0;
}

void bridge_HalWriteSMBusValue(void)
{
    xbox_log(XBOX_LOG_TRACE, "HAL", "HalWriteSMBusValue: slave=0x%02X cmd=0x%02X word=%d val=0x%X (ignored)",
             kernel_arg(0) & 0xFF, kernel_arg(1) & 0xFF, (int)kernel_arg(2), kernel_arg(3));
    g_regs.eax = 0;
}

void bridge_HalGetInterruptVector(void)
{
    const uint32_t level = kernel_arg(0), irql = kernel_arg(1);
    // The guest's IRQL variable is a single byte, so only one byte is tested and stored, while eax
    // returns the full level.
    if (irql && bridge_buf_ok(irql, 1, "HalGetInterruptVector"))
        kernel_wr8(irql, (uint8_t)level);
    g_regs.eax = level;
}

void bridge_HalEnableSystemInterrupt(void) { g_regs.eax = 0; }
void bridge_HalDisableSystemInterrupt(void) { g_regs.eax = 0; }
void bridge_HalRequestSoftwareInterrupt(void) { g_regs.eax = 0; }
void bridge_HalClearSoftwareInterrupt(void) { g_regs.eax = 0; }

// ---- Image sections ----------------------------------------------------------------------------------

// Raises (load) or lowers (unload, not below 0) the reference count at +24 of a section header.
static void section_reference(int load)
{
    const uint32_t header = kernel_arg(0);
    const char *name = load ? "XeLoadSection" : "XeUnloadSection";
    if (!header || !bridge_buf_ok(header + 24, 4, name)) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    // Only the count changes; the section's contents are not touched. Unloading at 0 leaves 0 and
    // still succeeds, so an extra unload cannot wrap the count to 0xFFFFFFFF.
    uint32_t count = kernel_rd32(header + 24);
    if (load)
        count++;
    else if (count > 0)
        count--;
    kernel_wr32(header + 24, count);
    if (within_budget())
        fprintf(stderr, "  [XBE] Xe%sSection(0x%08X) refcount=%u\n", load ? "Load" : "Unload", header, count);
    g_regs.eax = 0;
}

void bridge_XeLoadSection(void) { section_reference(1); }
void bridge_XeUnloadSection(void) { section_reference(0); }

// ---- Debugger exports --------------------------------------------------------------------------------

void bridge_DbgPrint(void)
{
    if (within_budget()) {
        char text[DBG_PRINT_MAX + 1];
        guest_text(kernel_arg(0), text, DBG_PRINT_MAX);
        // The guest's format string is printed as it stands, with its further arguments unread.
        // Passing it through "%s" keeps a guest "%d" from being taken as a host conversion.
        fprintf(stderr, "%s\n", text);
    }
    g_regs.eax = 0;
}

void bridge_DbgPrompt(void) { g_regs.eax = 0; }
void bridge_DbgLoadImageSymbols(void) { g_regs.eax = 0; }

void bridge_DbgBreakPoint(void)
{
    xbox_log(XBOX_LOG_WARN, "HAL", "DbgBreakPoint called by title");
    // SIGTRAP ends a process that does not handle it, so it is raised only when a debugger is
    // there to catch it.
    if (plat_fault_debugger_present())
        raise(SIGTRAP);
    g_regs.eax = 0;
}

void bridge_DbgBreakPointWithStatus(void)
{
    if (plat_fault_debugger_present())
        raise(SIGTRAP);
    g_regs.eax = 0;
}

// ---- Network PHY -------------------------------------------------------------------------------------

void bridge_PhyInitialize(void) { g_regs.eax = 0; }
// Always 1, whatever the arguments and the host's own network state.
void bridge_PhyGetLinkState(void) { g_regs.eax = 1; }

// ---- Port buffers ------------------------------------------------------------------------------------

// READ_PORT_BUFFER_*(port, buffer, count): count reads of the port, each as
// an IN of the unit's size would answer it, into the guest buffer.
static void read_port_buffer(int unit, const char *name)
{
    const uint32_t port = kernel_arg(0), buffer = kernel_arg(1), count = kernel_arg(2);
    g_regs.eax = 0;
    // The 64-bit product matters: 0x40000000 units of 4 bytes would wrap to 0 in 32 bits, and a
    // length of 0 passes the test.
    if (!buffer || !count || !bridge_buf_ok(buffer, (uint64_t)count * (uint64_t)unit, name))
        return;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t v = xbox_PortIn(port, unit);
        // The low unit bytes of v are copied, which relies on a little-endian host. Each turn is a
        // separate port read, so the vertical-blank port can change within one buffer.
        memcpy(kernel_host(buffer + (uint32_t)unit * i), &v, (size_t)unit);
    }
}

void bridge_READ_PORT_BUFFER_UCHAR(void) { read_port_buffer(1, "READ_PORT_BUFFER_UCHAR"); }
void bridge_READ_PORT_BUFFER_USHORT(void) { read_port_buffer(2, "READ_PORT_BUFFER_USHORT"); }
void bridge_READ_PORT_BUFFER_ULONG(void) { read_port_buffer(4, "READ_PORT_BUFFER_ULONG"); }
// Unlike xbox_PortOut, the buffer writes leave no log line and do not take a slot in the port
// table.
void bridge_WRITE_PORT_BUFFER_USHORT(void) { g_regs.eax = 0; }
void bridge_WRITE_PORT_BUFFER_ULONG(void) { g_regs.eax = 0; }
