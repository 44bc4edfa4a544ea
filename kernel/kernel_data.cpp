/*
 * Fills a block of guest memory with the objects behind the kernel's data exports and answers
 * guest calls that ask for the address or value of such an object. kernel_data_init() writes the
 * block once the guest address space exists, and takes the launch-data page from a file or a
 * command line named in the environment. kernel_data_offset() turns an export's ordinal into its
 * place in the block. The adapters at the end put their answer in the guest's eax, some of them
 * refreshing the object on each call.
 */
#include "kernel/kernel_data.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "guest/guest_vmem.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_guest.h"
#include "platform/plat_time.h"

namespace {

struct data_export {
    uint32_t ordinal;
    uint32_t offset;
};

const data_export k_data_exports[] = {
    {16, KDATA_EVENT_OBJECT_TYPE},
    {22, KDATA_OBJECT_TYPE_22},
    {30, KDATA_OBJECT_TYPE_30},
    {31, KDATA_OBJECT_TYPE_31},
    {40, KDATA_DISK_CACHE_PARTITION_COUNT},
    {41, KDATA_DISK_MODEL_NUMBER},
    {42, KDATA_DISK_SERIAL_NUMBER},
    {64, KDATA_COMPLETION_OBJECT_TYPE},
    {70, KDATA_DEVICE_OBJECT_TYPE},
    {71, KDATA_FILE_OBJECT_TYPE},
    {156, KDATA_TICK_COUNT},
    {157, KDATA_TIME_INCREMENT},
    {164, KDATA_LAUNCH_DATA_PAGE},
    {259, KDATA_THREAD_OBJECT_TYPE},
    {322, KDATA_HARDWARE_INFO},
    {323, KDATA_HD_KEY},
    {324, KDATA_KERNEL_VERSION},
    {325, KDATA_SIGNATURE_KEY},
    {326, KDATA_IMAGE_FILE_NAME},
    {353, KDATA_LAN_KEY},
    {354, KDATA_ALTERNATE_SIGNATURE_KEYS},
    {355, KDATA_PUBLIC_KEY_DATA},
    {356, KDATA_BOOT_SMC_VIDEO_MODE},
    {357, KDATA_IDE_CHANNEL_OBJECT},
};

// Guest address of the block made by the first bridge_XboxEEPROMKey() call that gets memory, 0
// until then. Later calls answer the same address.
std::atomic<uint32_t> s_eeprom_key{0};

// A console counted string {u16 length, u16 maximum length, u32 text address}
// and its text.
void counted_string(uint32_t block, uint32_t record, uint32_t text_offset, const char *text)
{
    // The length leaves out the terminating NUL, while the maximum length and the copy include it:
    // a 12-character text gives 12 and 13, and 13 bytes are copied.
    const uint16_t length = (uint16_t)strlen(text);
    kernel_wr16(block + record, length);
    kernel_wr16(block + record + 2, (uint16_t)(length + 1));
    kernel_wr32(block + record + 4, block + text_offset);
    memcpy(kernel_host(block + text_offset), text, length + 1u);
}

// Reads a launch-data page file: its first page, when it has one, becomes the
// launch-data page and the file is deleted. A shorter or unreadable file, or
// no guest memory for the page, gives none and the file is kept.
uint32_t launch_page_from_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return UINT32_MAX;  // not there: the command line may serve
    uint8_t page[LAUNCH_PAGE_SIZE];
    const size_t got = fread(page, 1, sizeof page, f);
    fclose(f);
    uint32_t va = 0;
    if (got == LAUNCH_PAGE_SIZE)
        va = xbox_HeapAlloc(LAUNCH_PAGE_SIZE, LAUNCH_PAGE_SIZE);
    // Answers 0 and not UINT32_MAX, so a file that exists but cannot be used ends the search and
    // launch_page() does not fall back to the command line.
    if (!va) {
        fprintf(stderr, "  Launch data: %s unreadable (%zu bytes), none\n", path, got);
        return 0;
    }
    memcpy(kernel_host(va), page, LAUNCH_PAGE_SIZE);
    // Deleted only after the page is in guest memory, so a failure above keeps the file, and a
    // used page does not serve the next start again.
    remove(path);
    fprintf(stderr, "  Launch data: type %u from title 0x%08X at 0x%08X (%s)\n", kernel_rd32(va + LAUNCH_TYPE),
            kernel_rd32(va + LAUNCH_TITLE_ID), va, path);
    return va;
}

uint32_t launch_page_from_cmdline(const char *cmdline)
{
    const uint32_t va = xbox_HeapAlloc(LAUNCH_CMDLINE_PAGE_BYTES, LAUNCH_PAGE_SIZE);
    if (!va)
        return 0;
    kernel_wr32(va + LAUNCH_TYPE, LAUNCH_TYPE_CMDLINE);
    kernel_wr32(va + LAUNCH_TITLE_ID, LAUNCH_CMDLINE_TITLE_ID);
    size_t n = strlen(cmdline);
    // The longest text is 3071 bytes, so its NUL lands at 1024 + 3071 = 4095, the last byte of the
    // first 4096-byte page. Longer text is cut.
    if (n > LAUNCH_CMDLINE_MAX)
        n = LAUNCH_CMDLINE_MAX;
    memcpy(kernel_host(va + LAUNCH_DATA), cmdline, n);
    kernel_wr8(va + LAUNCH_DATA + (uint32_t)n, 0);
    fprintf(stderr, "  Launch data: type 3 at 0x%08X, command line %s\n", va, cmdline);
    return va;
}

// The file goes before the command line. An unset or empty variable counts as absent, and with
// neither the export holds 0, no launch data.
uint32_t launch_page(void)
{
    const char *path = getenv("RECOMP_LAUNCH_PAGE");
    if (path && *path) {
        const uint32_t va = launch_page_from_file(path);
        if (va != UINT32_MAX)
            return va;
    }
    const char *cmdline = getenv("RECOMP_CMDLINE");
    if (cmdline && *cmdline)
        return launch_page_from_cmdline(cmdline);
    return 0;
}

// Host system time in 100 ns units since 1601.
uint64_t system_time_100ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The last term is the time from 1601 to the host clock's epoch of 1970 in 100 ns units; each
    // second adds 10,000,000.
    return (uint64_t)ts.tv_sec * 10000000ull + (uint64_t)ts.tv_nsec / 100ull + 116444736000000000ull;
}

// An adapter's object that holds its own guest address; eax = that address.
void answer_self_word(uint32_t offset)
{
    const uint32_t va = kernel_data_block() + offset;
    kernel_wr32(va, va);
    g_regs.eax = va;
}

} // namespace

// The 0 without an address space is tested by kernel_data_init(); the adapters add their offset to
// the result directly, so they need the space to exist.
uint32_t kernel_data_block(void) { return g_xbox_mem_offset ? g_xbox_region_base + XBOX_KERNEL_DATA_OFFSET : 0; }

int32_t kernel_data_offset(uint32_t ordinal)
{
    for (const data_export &d : k_data_exports)
        if (d.ordinal == ordinal)
            return (int32_t)d.offset;
    return -1;
}

// Cut to 32 bits, so it wraps to 0 after 4,294,967,296 ms, about 49.7 days of the host clock.
uint32_t kernel_tick_count_ms(void) { return (uint32_t)(plat_time_now_ns() / 1000000ull); }

void kernel_data_init(void)
{
    const uint32_t b = kernel_data_block();
    if (!b) {
        fprintf(stderr, "  Kernel data exports: no guest address space, not built\n");
        return;
    }
    kernel_wr32(b + KDATA_HARDWARE_INFO, 0);
    kernel_wr8(b + KDATA_HARDWARE_INFO + 4, 0xA1);
    kernel_wr8(b + KDATA_HARDWARE_INFO + 5, 0xB1);
    const uint16_t version[4] = {1, 0, 5849, 0};
    for (uint32_t i = 0; i < 4; i++)
        kernel_wr16(b + KDATA_KERNEL_VERSION + 2 * i, version[i]);
    kernel_wr32(b + KDATA_TICK_COUNT, kernel_tick_count_ms());
    kernel_wr32(b + KDATA_LAUNCH_DATA_PAGE, launch_page());
    // Each of these objects holds its own guest address, which makes its value nonzero and
    // different from the others.
    for (uint32_t off : {KDATA_THREAD_OBJECT_TYPE, KDATA_EVENT_OBJECT_TYPE, KDATA_OBJECT_TYPE_22, KDATA_OBJECT_TYPE_30,
                         KDATA_OBJECT_TYPE_31, KDATA_FILE_OBJECT_TYPE})
        kernel_wr32(b + off, b + off);
    kernel_wr32(b + KDATA_TIME_INCREMENT, 10000);
    kernel_wr32(b + KDATA_BOOT_SMC_VIDEO_MODE, 0);
    memset(kernel_host(b + KDATA_IDE_CHANNEL_OBJECT), 0, KDATA_IDE_CHANNEL_SIZE);
    const uint32_t list_head = b + KDATA_IDE_CHANNEL_OBJECT + 0x28;
    // Both links point back at the head, which is how an empty doubly linked list looks. This must
    // follow the memset above, which would wipe them.
    kernel_wr32(list_head, list_head);
    kernel_wr32(list_head + 4, list_head);
    kernel_wr32(b + KDATA_DISK_CACHE_PARTITION_COUNT, 3);
    kernel_wr32(b + KDATA_COMPLETION_OBJECT_TYPE, 0);
    kernel_wr32(b + KDATA_DEVICE_OBJECT_TYPE, 0);
    memset(kernel_host(b + KDATA_HD_KEY), 0, 16);
    memset(kernel_host(b + KDATA_SIGNATURE_KEY), 0, 16);
    memset(kernel_host(b + KDATA_LAN_KEY), 0, 16);
    memset(kernel_host(b + KDATA_ALTERNATE_SIGNATURE_KEYS), 0, 256);
    // Ends at 0x300 + 284 = 0x41C, just below the disk model record at 0x420; a larger size would
    // run into it.
    memset(kernel_host(b + KDATA_PUBLIC_KEY_DATA), 0, 284);
    counted_string(b, KDATA_DISK_MODEL_NUMBER, KDATA_DISK_MODEL_TEXT, "DRAVENHOLT VIRTUAL HDD");
    counted_string(b, KDATA_DISK_SERIAL_NUMBER, KDATA_DISK_SERIAL_TEXT, "DH0000000000");
    // The text is 26 characters, so with its NUL it fills 0x4B0 to 0x4CA. A longer name must end
    // before the channel object at 0x500.
    counted_string(b, KDATA_IMAGE_FILE_NAME, KDATA_IMAGE_FILE_TEXT, "\\Device\\CdRom0\\default.xbe");
    fprintf(stderr, "  Kernel data exports: initialized at Xbox VA 0x%08X\n", b);
}

// ---- Adapters that answer an address or a value ------------------------------------------------

void bridge_KdDebuggerEnabled(void) { g_regs.eax = 0; }

void bridge_KdDebuggerNotPresent(void) { g_regs.eax = 1; }

void bridge_KiBugCheckData(void) { g_regs.eax = kernel_data_block() + KDATA_BUG_CHECK_DATA; }

void bridge_MmGlobalData(void) { answer_self_word(KDATA_GLOBAL_DATA); }

void bridge_KeInterruptTime(void)
{
    const uint32_t va = kernel_data_block() + KDATA_INTERRUPT_TIME;
    // Widened before the multiplication, as a 32-bit product would overflow after 429,496 ms, some
    // seven minutes. The guest gets an address, so what it reads there is the time of the latest
    // call.
    kernel_wr64(va, (uint64_t)kernel_tick_count_ms() * 10000ull);
    g_regs.eax = va;
}

void bridge_KeSystemTime(void)
{
    const uint32_t va = kernel_data_block() + KDATA_SYSTEM_TIME;
    kernel_wr64(va, system_time_100ns());
    g_regs.eax = va;
}

void bridge_ObDirectoryObjectType(void) { answer_self_word(KDATA_DIRECTORY_OBJECT_TYPE); }

void bridge_ObpObjectHandleTable(void) { answer_self_word(KDATA_OBJECT_HANDLE_TABLE); }

void bridge_ObSymbolicLinkObjectType(void) { answer_self_word(KDATA_SYMBOLIC_LINK_OBJECT_TYPE); }

void bridge_XboxEEPROMKey(void)
{
    uint32_t key = s_eeprom_key.load(std::memory_order_acquire);
    if (!key) {
        const uint32_t fresh = xbox_HeapAlloc(16, 16);
        // When another thread stored its block first, the failed exchange loads that address into
        // key and this thread's block is freed. When the allocation failed, key stays 0, the guest
        // gets 0 and the next call tries again.
        if (fresh && !s_eeprom_key.compare_exchange_strong(key, fresh, std::memory_order_acq_rel))
            xbox_HeapFree(fresh);  // another thread was first: keep its block
        else
            key = fresh;
    }
    g_regs.eax = key;
}
