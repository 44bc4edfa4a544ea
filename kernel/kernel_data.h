// The kernel data block: the objects of the kernel's data exports, built in
// guest memory at g_xbox_region_base + XBOX_KERNEL_DATA_OFFSET before the
// import table is bound, and the launch-data page that tells the title how it
// was started.
#pragma once
#include <cstdint>

// Offsets in the block. The data exports' objects come first; the objects
// that address-answering adapters hand out lie past the channel object.
enum : uint32_t {
    KDATA_HARDWARE_INFO = 0x000,
    KDATA_KERNEL_VERSION = 0x010,
    KDATA_TICK_COUNT = 0x020,
    KDATA_LAUNCH_DATA_PAGE = 0x030,
    KDATA_THREAD_OBJECT_TYPE = 0x040,
    KDATA_EVENT_OBJECT_TYPE = 0x050,
    KDATA_IMAGE_FILE_NAME = 0x060,
    KDATA_COMPLETION_OBJECT_TYPE = 0x070,
    KDATA_DEVICE_OBJECT_TYPE = 0x080,
    KDATA_OBJECT_TYPE_22 = 0x090,
    KDATA_OBJECT_TYPE_30 = 0x0A0,
    KDATA_OBJECT_TYPE_31 = 0x0B0,
    KDATA_FILE_OBJECT_TYPE = 0x0C0,
    KDATA_TIME_INCREMENT = 0x0D0,
    KDATA_BOOT_SMC_VIDEO_MODE = 0x0E0,
    KDATA_HD_KEY = 0x100,
    KDATA_SIGNATURE_KEY = 0x110,
    KDATA_LAN_KEY = 0x120,
    KDATA_ALTERNATE_SIGNATURE_KEYS = 0x130,
    KDATA_PUBLIC_KEY_DATA = 0x300,
    KDATA_DISK_MODEL_NUMBER = 0x420,
    KDATA_DISK_MODEL_TEXT = 0x430,
    KDATA_DISK_SERIAL_NUMBER = 0x460,
    KDATA_DISK_SERIAL_TEXT = 0x470,
    KDATA_DISK_CACHE_PARTITION_COUNT = 0x4A0,
    KDATA_IMAGE_FILE_TEXT = 0x4B0,
    KDATA_IDE_CHANNEL_OBJECT = 0x500,   // 512 bytes, list head at +0x28
    KDATA_IDE_CHANNEL_SIZE = 0x200,
    // Objects of the adapters that answer an address: after the channel object.
    KDATA_BUG_CHECK_DATA = 0x700,       // 32 bytes
    KDATA_GLOBAL_DATA = 0x720,
    KDATA_INTERRUPT_TIME = 0x730,
    KDATA_SYSTEM_TIME = 0x740,
    KDATA_DIRECTORY_OBJECT_TYPE = 0x750,
    KDATA_OBJECT_HANDLE_TABLE = 0x758,
    KDATA_SYMBOLIC_LINK_OBJECT_TYPE = 0x760,
    KDATA_BLOCK_END = 0x770,
};

// Launch-data page layout (the console's).
enum : uint32_t {
    LAUNCH_PAGE_SIZE = 4096,
    LAUNCH_TYPE = 0,
    LAUNCH_TITLE_ID = 4,
    LAUNCH_PATH = 8,          // NUL-terminated, up to 520 bytes
    LAUNCH_DATA = 1024,       // 3072 bytes
    LAUNCH_CMDLINE_PAGE_BYTES = 7168,
    LAUNCH_CMDLINE_MAX = 3071,
    LAUNCH_TYPE_CMDLINE = 3,
    LAUNCH_CMDLINE_TITLE_ID = 0x4D520027,
};

// Guest address of the block (0 before the address space exists).
uint32_t kernel_data_block(void);
// Offset of a data export's object in the block; -1 for other ordinals.
int32_t kernel_data_offset(uint32_t ordinal);
// Builds the block and the launch-data page (RECOMP_LAUNCH_PAGE, RECOMP_CMDLINE).
void kernel_data_init(void);
// The host millisecond tick count (monotonic, as the console's tick count).
uint32_t kernel_tick_count_ms(void);
