// The guest address space and the executable-image (XBE) loader.
//
// The guest sees a flat 32-bit address space; the host address of guest
// address A is the window base + A. The layout reserves that window (4 GiB and
// an inaccessible guard behind it), maps guest RAM and its mirrors, the
// contiguous window and its tiled alias as views of shared sections, commits
// the device apertures, places the title's image section by section and lays
// out the main thread's stack, thread information block and TLS.
#pragma once
#include <cstddef>
#include <cstdint>

struct plat_section;

// ---- Guest address map -------------------------------------------------------------------------

inline constexpr uint32_t XBOX_MAIN_TIB_VA = 0x00004000u;       // main thread information block (fs base of every template)
inline constexpr uint32_t XBOX_XBE_HEADER_VA = 0x00010000u;     // the image's headers
inline constexpr uint32_t XBOX_SECTION_LIMIT = 0x04000000u;     // sections ending above this are not loaded
inline constexpr uint32_t XBOX_REGION_MIN = 0x00700000u;        // lowest place of the runtime's own guest data region
inline constexpr uint32_t XBOX_REGION_SIZE = 0x00080000u;       // that region's size; the main stack follows it
inline constexpr uint32_t XBOX_KERNEL_DATA_OFFSET = 0x40000u;   // kernel data block, from the region base
inline constexpr uint32_t XBOX_THREAD_OBJECT_OFFSET = 0x60000u; // fake current-thread object, from the region base
inline constexpr uint32_t XBOX_TIB_BLOCK_OFFSET = 0x61000u;     // zeroed 1 KiB block, from the region base
inline constexpr uint32_t XBOX_TLS_OFFSET = 0x70000u;           // the main thread's TLS block, from the region base
inline constexpr uint32_t XBOX_TLS_AREA_SIZE = 0x10000u;        // room for that block up to the stack base
inline constexpr uint32_t XBOX_CONTIG_VA = 0x80000000u;         // contiguous window (guest physical = VA - this)
inline constexpr uint32_t XBOX_CONTIG_SIZE = 0x08000000u;
inline constexpr uint32_t XBOX_KERNEL_HEADER_VA = 0x80010000u;  // fake kernel image header
inline constexpr uint32_t XBOX_TILED_VA = 0xF0000000u;          // tiled aperture: a second view of the contiguous section
inline constexpr uint32_t XBOX_NV2A_VA = 0xFD000000u;
inline constexpr uint32_t XBOX_NV2A_SIZE = 0x01000000u;
inline constexpr uint32_t XBOX_MCPX_VA = 0xFE800000u;           // audio processor, AC97, USB, network
inline constexpr uint32_t XBOX_MCPX_SIZE = 0x00800000u;
inline constexpr uint32_t XBOX_APU_TRAP_VA = 0xFE800000u;       // audio processor registers, trapped when it is emulated
inline constexpr uint32_t XBOX_APU_TRAP_SIZE = 0x00030000u;
inline constexpr uint32_t XBOX_AC97_VA = 0xFEC00000u;
inline constexpr uint32_t XBOX_AC97_CODEC_STATUS_VA = 0xFEC00130u;
inline constexpr uint32_t XBOX_FLASH_VA = 0xFF000000u;
inline constexpr uint32_t XBOX_FLASH_SIZE = 0x00100000u;
inline constexpr int XBOX_MIRROR_COUNT = 28;
inline constexpr uint32_t XBOX_THREAD_STACK_SIZE = 0x80000u;    // stacks of further guest threads
inline constexpr int XBOX_MAX_KERNEL_THUNKS = 378;
inline constexpr uint32_t XBOX_SECTIONS_LISTED = 100;        // sections the loader lists one by one

// Keys under which the published image format stores two header addresses.
inline constexpr uint32_t XBE_ENTRY_KEY_RETAIL = 0xA8FC57ABu;
inline constexpr uint32_t XBE_ENTRY_KEY_DEBUG = 0x94859D4Bu;
inline constexpr uint32_t XBE_THUNK_KEY_RETAIL = 0x5B6D40B6u;
inline constexpr uint32_t XBE_THUNK_KEY_DEBUG = 0xEFB1F152u;

// ---- Process-wide layout state -------------------------------------------------------------------

extern uint64_t g_xbox_total_ram;   // guest RAM bytes (guest_main sets 128 MiB)
extern uint64_t g_xbox_map_size;    // 0: map the total RAM
extern uint32_t g_xbox_image_lo;    // lowest start of the loaded sections
extern uint32_t g_xbox_image_hi;    // highest end of the loaded sections
extern uint32_t g_xbox_code_lo;     // the same over executable sections only;
extern uint32_t g_xbox_code_hi;     //   0 in g_xbox_code_hi: no bounds known
extern uint32_t g_xbox_region_base; // the runtime's own guest data region
extern uint32_t g_xbox_stack_base;  // the main thread's stack; the guest heap starts at its top
extern uint32_t g_xbox_stack_size;
extern uint32_t g_xbox_tls_size;    // the main thread's TLS block (0: the image has no TLS)
extern uint32_t g_xbox_tls_block;
extern uint32_t g_xbox_kernel_thunk_va;    // the image's kernel import table (0: not found)
extern uint32_t g_xbox_kernel_thunk_count; // its non-zero slots

// ---- Interface -----------------------------------------------------------------------------------

// Set before xbox_MemoryLayoutInit.
void xbox_SetTotalRam(uint64_t bytes);
void xbox_SetMapSize(uint64_t bytes);

// Builds the address space and loads the image. 1 on success; 0 after a report
// line on standard error (the image is refused, or the window cannot be made),
// with nothing left mapped.
int xbox_MemoryLayoutInit(const uint8_t *image, uint64_t image_size);
// Releases everything (the guest window with every view in it, the sections).
void xbox_MemoryLayoutShutdown(void);

uint8_t *xbox_GetMemoryOffset(void); // host address of guest address 0, null before the layout
uint8_t *xbox_GetMemoryBase(void);   // the RAM view: the same address
uint64_t xbox_GetMappedSize(void);   // 0 before the layout
const plat_section *xbox_GetMappingHandle(void); // the RAM section, null before the layout

// Host views of contiguous memory for the GPU back end: the contiguous window
// and, when it is a verified alias of it, the tiled view. Returns how many it wrote.
int xbox_GetContiguousViews(void **bases, uint64_t *sizes, size_t max);

// 1 for 0x10000 <= address < mapped size + 0x10000.
int xbox_IsXboxAddress(uint64_t address);
void xbox_ProtectMirrorsForDebug(void);

// Host pointers of the device apertures (null when missing).
uint8_t *xbox_Nv2aAperture(void);
uint8_t *xbox_McpxAperture(void);
uint8_t *xbox_FlashAperture(void);

// Stacks and thread information blocks of further guest threads, from the guest heap.
uint32_t xbox_AllocThreadStack(void);  // initial esp (block + 0x7FFF0), 0 when the heap is full
void xbox_FreeThreadStack(uint32_t initial_esp);
uint32_t xbox_AllocThreadTib(void);    // 0 without TLS in the image or when the heap is full
int xbox_LiveThreadStacks(void);

// The image's certificate title as UTF-8 ("" when the image has none).
const char *xbox_ImageTitle(void);

// What the layout hands to the floors above it, each registered at start by
// the subsystem that serves it (null, the default, does nothing):
// - the device behaviour behind the apertures (the GPU front end's register
//   threads), started once the apertures are committed, stopped before they go;
// - the image's kernel import table, for the kernel layer to bind;
// - the image's certificate title (UTF-16, at most 40 units), for the window.
// The stop answers 0 when the device threads did not end in time.
void xbox_LayoutSetDevices(void (*start)(void), int (*stop)(void));
void xbox_LayoutSetKernelThunks(void (*bind)(uint32_t table_va, uint32_t count));
void xbox_LayoutSetWindowTitle(void (*set_title)(const uint16_t *title, int max_units));

// ---- The image, read and checked before anything is mapped ----------------------------------

struct xbe_section {
    uint32_t flags;      // bit 2: executable
    uint32_t va;
    uint32_t vsize;
    uint32_t raw_offset;
    uint32_t raw_size;
    uint32_t copy;       // bytes copied: min(raw size, virtual size)
    int64_t name_offset; // file offset of its name (a C string of at most 63 bytes), -1: outside the file ("?")
    uint8_t placed;      // inside guest RAM: zeroed and filled
    uint8_t missing;     // its raw data runs past the file: left zeroed
    uint8_t dropped;     // outside the loadable range 0x10000..XBOX_SECTION_LIMIT: not loaded
    int32_t overlaps;    // index of an earlier placed section it overlaps, or -1
};

struct xbe_plan {
    uint64_t file_size;
    uint32_t base;
    uint32_t header_copy;       // bytes of the file copied to guest 0x10000
    uint32_t cert_va;
    uint32_t section_count;
    uint32_t section_headers_va;
    xbe_section *sections;      // section_count entries (xbe_plan_free)
    uint32_t placed, loaded, missing, dropped;
    // Which section's bytes guest memory holds, as runs sorted by address:
    // run i is [run_start[i], run_start[i + 1]) and holds section run_owner[i]
    // (-1: none); run_count + 1 starts.
    uint32_t run_count;
    uint64_t *run_start;
    int32_t *run_owner;
    uint64_t bytes_copied;
    uint32_t image_lo, image_hi, code_lo, code_hi;
    int has_title;
    uint16_t title16[40];
    char title[128];            // UTF-8, at most 127 bytes
    // Region and main stack.
    uint32_t region_base, stack_base, stack_size;
    int stack_shrunk;
    // Kernel imports: thunk_state 0 found, 1 out of range, 2 outside the image, 3 not looked up
    // (the file is too short to hold the field).
    int thunk_state;
    uint32_t thunk_raw, thunk_va, thunk_count;
    int thunk_debug_key;
    // TLS (tls_dir 0: none).
    uint32_t tls_dir, tls_start, tls_end, tls_zero_fill;
    uint32_t tls_template;      // template bytes
    uint32_t tls_size;          // block size
    uint32_t tls_zero_offset;   // offset of the 64 zero bytes after the block
    int32_t tls_index;
    // Refusal: one line, ready to print.
    char error[256];
};

// Reads and checks the image against the file and a guest RAM of map_size
// bytes. 1 when it can be loaded; 0 when it is refused (plan->error holds the
// line). Free the plan with xbe_plan_free in both cases.
int xbe_plan_image(const uint8_t *image, uint64_t image_size, uint64_t map_size, xbe_plan *plan);
void xbe_plan_free(xbe_plan *plan);
// The bytes that guest memory will hold at [va, va + length) once the image is
// loaded (0 outside the headers and the loaded sections).
void xbe_plan_read(const xbe_plan *plan, const uint8_t *image, uint32_t va, void *out, uint32_t length);
// Region and stack for an image ending at image_hi in a RAM of map_size bytes;
// 0 (with plan->error) when stack and heap do not fit.
int xbe_plan_stack(uint32_t image_hi, uint64_t map_size, xbe_plan *plan);
// Converts a UTF-16 title (up to max units or a 0 unit) to UTF-8 in out (cap bytes).
void xbe_title_utf8(const uint16_t *units, int max, char *out, size_t cap);
