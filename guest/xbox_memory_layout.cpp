/*
 * Turns an executable image into a guest address space. xbe_plan_image first works out on paper
 * where the sections, stack, import table and thread-local block go, and refuses bad input before
 * anything is mapped. xbox_MemoryLayoutInit then reserves one host window, maps RAM at its start,
 * loads the image and adds contiguous memory, device ranges and RAM mirrors. The results live in
 * the state s and in globals for the rest of the program, until xbox_MemoryLayoutShutdown releases
 * the window. Callbacks and RAM sizes must be set before the init call to take effect in it.
 */
#include "guest/xbox_memory_layout.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/recomp_diag.h"
#include "platform/plat_log.h"
#include "platform/plat_vmem.h"

uint64_t g_xbox_total_ram = 0x8000000;
// With 0 the init maps the size in g_xbox_total_ram instead.
uint64_t g_xbox_map_size = 0;
uint32_t g_xbox_image_lo;
uint32_t g_xbox_image_hi;
uint32_t g_xbox_code_lo;
uint32_t g_xbox_code_hi;
uint32_t g_xbox_region_base;
uint32_t g_xbox_stack_base;
uint32_t g_xbox_stack_size;
uint32_t g_xbox_tls_size;
uint32_t g_xbox_tls_block;
uint32_t g_xbox_kernel_thunk_va;
uint32_t g_xbox_kernel_thunk_count;

namespace {

// The floors above, as registered (xbox_LayoutSet...).
void (*s_devices_start)(void);
// Each of the four callbacks may stay null and is then skipped. reset_state leaves them alone, so
// they hold across a shutdown and a new init.
int (*s_devices_stop)(void);
void (*s_bind_kernel_thunks)(uint32_t table_va, uint32_t count);
void (*s_window_title)(const uint16_t *title, int max_units);

constexpr uint64_t GIB = 1ull << 30;
constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t GUARD_SIZE = 4 * GIB;
// 0x130 is the last field read, at 0x12C, plus its 4 bytes; 348 is 0x158 plus 4 in the same way.
constexpr uint32_t MIN_FILE = 0x130;         // the header fields read, up to the TLS directory
constexpr uint32_t THUNK_FIELD_FILE = 348;   // ... and with the kernel thunk table address
constexpr uint32_t SECTION_HEADER = 56;
constexpr uint32_t TLS_ZERO_BYTES = 64;
constexpr uint32_t TLS_ZERO_OFFSET = 0x200;  // the 64 zero bytes, for a TLS block that fits below
constexpr uint32_t ALIAS_PROBE_VA = 0x80001000u;
constexpr uint32_t ALIAS_PATTERN = 0xA5C30F17u;

// What is mapped now. base equals reservation while live, and a null view pointer means that the
// range was not mapped. The two initialisers of s are positional, so a field added here must keep
// both in step.
struct layout_state {
    int live;
    uint8_t *reservation;
    uint64_t window;
    uint8_t *base;
    uint64_t mapped;
    plat_section ram;
    plat_section contig;
    // mirrors[k - 1] holds mirror k; a skipped or failed one stays null.
    uint8_t *mirrors[XBOX_MIRROR_COUNT];
    uint8_t *contig_view;
    int contig_is_section;
    // Set only after a write through the tiled view was read back through the contiguous one.
    int alias_verified;
    uint8_t *tiled_view;
    uint64_t tiled_size;
    uint8_t *nv2a;
    uint8_t *mcpx;
    uint8_t *flash;
    int devices_started;
    char title[128];
};

layout_state s = {0, nullptr, 0, nullptr, 0, {-1, 0, ""}, {-1, 0, ""}, {}, nullptr, 0, 0, nullptr, 0,
                  nullptr, nullptr, nullptr, 0, ""};
std::atomic<int> s_live_stacks{0};

uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// Guest address 0 is the first byte of the reservation, so translation is one addition. There is
// no range check; the caller must know that the range is mapped.
uint8_t *host(uint64_t va) { return s.base + va; }

uint32_t rd32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, host(va), 4);
    return v;
}

void wr32(uint32_t va, uint32_t v) { memcpy(host(va), &v, 4); }

// Bytes of the image as they may be printed (every byte that is not printable escaped).
struct shown_text {
    char text[4 * sizeof(xbe_plan{}.title) + 1];
};

shown_text shown(const char *raw)
{
    shown_text t;
    plat_escape(raw, strlen(raw), t.text, sizeof t.text);
    return t;
}

// Stores the message, cut to fit p->error, and returns 0, so a planning step can fail with one
// return statement. Printing is left to xbox_MemoryLayoutInit.
__attribute__((format(printf, 2, 3))) int refuse(xbe_plan *p, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(p->error, sizeof p->error, fmt, ap);
    va_end(ap);
    return 0;
}

// File offset of an address of the headers, or -1 when [va, va + length) is not inside the file.
int64_t file_offset(const xbe_plan *p, uint32_t va, uint64_t length)
{
    if (va < p->base)
        return -1;
    // Computed in 64 bits so that a large length cannot wrap around and pass the test. With base
    // 0x10000, va 0x10104 gives offset 0x104.
    const uint64_t off = (uint64_t)va - p->base;
    return off + length <= p->file_size ? (int64_t)off : -1;
}

// qsort passes no context, so by_address finds the sections through this pointer; find_overlaps
// must set it before sorting, and two plans cannot be sorted at the same time.
const xbe_section *s_sort_sections;

int by_address(const void *a, const void *b)
{
    const uint32_t va = s_sort_sections[*(const uint32_t *)a].va;
    const uint32_t vb = s_sort_sections[*(const uint32_t *)b].va;
    if (va != vb)
        return va < vb ? -1 : 1;
    return *(const uint32_t *)a < *(const uint32_t *)b ? -1 : 1;
}

// Marks each placed section that overlaps another one: the later of the two (in file order)
// records the earlier, since its bytes replace the earlier one's.
void find_overlaps(xbe_plan *p)
{
    uint32_t *order = (uint32_t *)malloc(sizeof(uint32_t) * (p->placed ? p->placed : 1));
    // Without memory the overlaps stay unmarked at -1; load_sections uses them for warnings, so
    // planning goes on.
    if (!order)
        return;
    uint32_t n = 0;
    for (uint32_t i = 0; i < p->section_count; ++i)
        if (p->sections[i].placed && p->sections[i].vsize)
            order[n++] = i;
    s_sort_sections = p->sections;
    qsort(order, n, sizeof *order, by_address);
    uint64_t reach = 0;
    uint32_t reach_index = 0;
    for (uint32_t k = 0; k < n; ++k) {
        xbe_section &cur = p->sections[order[k]];
        // In address order, a section overlaps an earlier one exactly when it starts below the
        // furthest end seen so far. With 0x10000..0x13000 at index 0 and 0x11000..0x12000 at index
        // 1, index 1 records 0.
        if (k && cur.va < reach) {
            const uint32_t a = order[k] < reach_index ? order[k] : reach_index;
            const uint32_t b = order[k] < reach_index ? reach_index : order[k];
            if (p->sections[b].overlaps < 0)
                p->sections[b].overlaps = (int32_t)a;
        }
        const uint64_t end = (uint64_t)cur.va + cur.vsize;
        if (end > reach) {
            reach = end;
            reach_index = order[k];
        }
    }
    free(order);
}

void read_sections(xbe_plan *p, const uint8_t *image)
{
    // Relies on xbe_plan_image having checked that all the section headers lie inside the file.
    const uint64_t sh_off = (uint64_t)p->section_headers_va - p->base;
    for (uint32_t i = 0; i < p->section_count; ++i) {
        const uint8_t *h = image + sh_off + (uint64_t)SECTION_HEADER * i;
        xbe_section &x = p->sections[i];
        x.flags = le32(h + 0);
        x.va = le32(h + 4);
        x.vsize = le32(h + 8);
        x.raw_offset = le32(h + 12);
        x.raw_size = le32(h + 16);
        x.overlaps = -1;
        // The name: a C string in the file, "?" when it is outside or too close to the end.
        x.name_offset = file_offset(p, le32(h + 20), 8);
    }
}

// A section's name as it may be printed: at most 63 bytes of the file, every
// byte that is not printable escaped.
shown_text section_name(const xbe_plan *p, const uint8_t *image, const xbe_section &x)
{
    if (x.name_offset < 0)
        return shown("?");
    char raw[64];
    // A valid name_offset has at least 8 bytes of file after it, so avail is never 0. The name may
    // run to the end of the file without a zero byte, hence the capped length.
    const uint64_t avail = p->file_size - (uint64_t)x.name_offset;
    const size_t cap = avail < sizeof raw - 1 ? (size_t)avail : sizeof raw - 1;
    const size_t len = strnlen((const char *)image + x.name_offset, cap);
    memcpy(raw, image + x.name_offset, len);
    raw[len] = 0;
    return shown(raw);
}

int compare_u64(const void *a, const void *b)
{
    const uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

// Index of the last start at or below a (starts sorted, n > 0, starts[0] <= a).
uint32_t last_at_or_below(const uint64_t *starts, uint32_t n, uint64_t a)
{
    // Keeps starts[lo] <= a, while hi is n or the index of a start above a. In {0x10000, 0x11000,
    // 0x13000}, 0x12000 gives index 1.
    uint32_t lo = 0, hi = n;
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (starts[mid] <= a)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// next[i] == i marks a piece without an owner, and a claimed piece points to a later one. The
// first loop follows the links to the next free piece; the second points the whole chain straight
// at it, which keeps later jumps short.
uint32_t next_unowned(uint32_t *next, uint32_t i)
{
    uint32_t root = i;
    while (next[root] != root)
        root = next[root];
    while (next[i] != root) {
        const uint32_t up = next[i];
        next[i] = root;
        i = up;
    }
    return root;
}

// Splits the address space at every placed section's start and end and gives
// each piece to the last section (in file order) that covers it, whose bytes
// win. The later sections claim their pieces first; a piece already claimed
// is skipped by a union-find jump, so the work grows with the sections, not
// with their overlaps.
int find_runs(xbe_plan *p)
{
    uint64_t *starts = (uint64_t *)malloc(sizeof(uint64_t) * (2 * (size_t)p->placed + 1));
    if (!starts)
        return refuse(p, "  ERROR: no memory to plan the XBE's %u sections\n", p->section_count);
    uint32_t m = 0;
    for (uint32_t i = 0; i < p->section_count; ++i) {
        const xbe_section &x = p->sections[i];
        if (x.placed && x.vsize) {
            starts[m++] = x.va;
            starts[m++] = (uint64_t)x.va + x.vsize;
        }
    }
    qsort(starts, m, sizeof *starts, compare_u64);
    // Drops repeated boundaries, which leaves no empty pieces. Piece i then runs from starts[i] to
    // starts[i + 1].
    uint32_t unique = 0;
    for (uint32_t i = 0; i < m; ++i)
        if (!unique || starts[i] != starts[unique - 1])
            starts[unique++] = starts[i];
    int32_t *owner = (int32_t *)malloc(sizeof(int32_t) * (unique + 1));
    uint32_t *next = (uint32_t *)malloc(sizeof(uint32_t) * (unique + 1));
    if (!owner || !next) {
        free(starts);
        free(owner);
        free(next);
        return refuse(p, "  ERROR: no memory to plan the XBE's %u sections\n", p->section_count);
    }
    for (uint32_t i = 0; i <= unique; ++i) {
        owner[i] = -1;
        next[i] = i;
    }
    // Example: section 0 at 0x10000..0x13000 and section 1 at 0x11000..0x12000 make pieces 0 to 2.
    // Section 1 takes piece 1; section 0 then takes piece 0, jumps over 1 and takes 2.
    for (uint32_t k = p->section_count; k-- > 0;) {
        const xbe_section &x = p->sections[k];
        if (!x.placed || !x.vsize)
            continue;
        const uint32_t first = last_at_or_below(starts, unique, x.va);
        const uint32_t end = last_at_or_below(starts, unique, (uint64_t)x.va + x.vsize);
        for (uint32_t i = next_unowned(next, first); i < end; i = next_unowned(next, i)) {
            owner[i] = (int32_t)k;
            next[i] = i + 1;
        }
    }
    free(next);
    // The plan takes over both arrays, and xbe_plan_free releases them. n boundaries make n - 1
    // pieces, so run_start has one entry more than run_count, which xbe_plan_read uses as the end
    // of the last piece.
    p->run_start = starts;
    p->run_owner = owner;
    p->run_count = unique ? unique - 1 : 0;
    return 1;
}

// Places the sections in guest RAM (on paper) and widens the image and code bounds.
int place_sections(xbe_plan *p, const uint8_t *image, uint64_t map_size)
{
    for (uint32_t i = 0; i < p->section_count; ++i) {
        xbe_section &x = p->sections[i];
        const uint64_t end = (uint64_t)x.va + x.vsize;
        if (end > 0xFFFFFFFFull)
            return refuse(p, "  ERROR: section %u (%s) at 0x%08X with size 0x%08X wraps past the end of the 32-bit "
                             "address space -- not a loadable image\n",
                          i, section_name(p, image, x).text, x.va, x.vsize);
        // Tested before the RAM size, so a section outside the loadable range is left out with a
        // warning instead of failing the whole image.
        if (x.va <= 0xFFFF || end > XBOX_SECTION_LIMIT) {
            x.dropped = 1;
            ++p->dropped;
            continue;
        }
        if (end > map_size)
            return refuse(p, "  ERROR: section %u (%s) at 0x%08X..0x%08X lies past the end of guest RAM (0x%08X)\n", i,
                          section_name(p, image, x).text, x.va, (uint32_t)end, (uint32_t)map_size);
        x.placed = 1;
        ++p->placed;
        // A raw size of 0x800 in a section of 0x2000 copies 0x800 bytes; load_sections leaves the
        // other 0x1800 zero. Raw data beyond vsize is ignored.
        x.copy = x.raw_size < x.vsize ? x.raw_size : x.vsize;
        // Not a refusal: the section still takes its place in RAM, but filled with zeros.
        if ((uint64_t)x.raw_offset + x.copy > p->file_size) {
            x.missing = 1;
            ++p->missing;
        } else {
            ++p->loaded;
            p->bytes_copied += x.copy;
        }
        // 0 stands for not set yet, which works because a placed section starts at 0x10000 or
        // higher.
        if (!p->image_lo || x.va < p->image_lo)
            p->image_lo = x.va;
        if (!p->image_hi || end > p->image_hi)
            p->image_hi = (uint32_t)end;
        if (x.flags & 4) {
            if (!p->code_lo || x.va < p->code_lo)
                p->code_lo = x.va;
            if (!p->code_hi || end > p->code_hi)
                p->code_hi = (uint32_t)end;
        }
    }
    if (!p->placed)
        return refuse(p, "  ERROR: none of the XBE's %u sections lies in guest RAM (0x00010000..0x%08X) -- nothing to "
                         "load\n",
                      p->section_count, XBOX_SECTION_LIMIT);
    find_overlaps(p);
    return find_runs(p);
}

int in_thunk_range(uint32_t va) { return va >= 0x10000 && va <= 0x3FFFFFF; }

// image_lo and image_hi are the outer bounds of the placed sections, so an address in a gap
// between two of them passes as well; xbe_plan_read supplies a byte for it.
int inside_image(const xbe_plan *p, uint32_t va, uint64_t length)
{
    return va >= p->image_lo && (uint64_t)va + length <= p->image_hi;
}

// Reads through the plan, as nothing is mapped yet, so the section runs must have been built.
uint32_t plan_u32(const xbe_plan *p, const uint8_t *image, uint32_t va)
{
    uint8_t b[4];
    xbe_plan_read(p, image, va, b, 4);
    return le32(b);
}

// The kernel import table: under the retail key, else the debug key. A key fits when the
// address lies in the import range and inside the loaded image.
void find_thunks(xbe_plan *p, const uint8_t *image)
{
    // States: 0 found, 1 neither key gives an address in range, 2 in range but outside the image,
    // 3 the file is too short for the field.
    p->thunk_state = 3;
    if (p->file_size < THUNK_FIELD_FILE)
        return;
    p->thunk_raw = le32(image + 0x158);
    const uint32_t retail = p->thunk_raw ^ XBE_THUNK_KEY_RETAIL;
    const uint32_t debug = p->thunk_raw ^ XBE_THUNK_KEY_DEBUG;
    if (in_thunk_range(retail) && inside_image(p, retail, 4)) {
        p->thunk_va = retail;
    } else if (in_thunk_range(debug) && inside_image(p, debug, 4)) {
        p->thunk_va = debug;
        p->thunk_debug_key = 1;
    } else {
        p->thunk_state = in_thunk_range(retail) || in_thunk_range(debug) ? 2 : 1;
        p->thunk_va = in_thunk_range(retail) ? retail : debug;
        return;
    }
    p->thunk_state = 0;
    // The table ends at a zero entry; the image end and XBOX_MAX_KERNEL_THUNKS stop the count when
    // there is none.
    uint32_t n = 0;
    while (n < (uint32_t)XBOX_MAX_KERNEL_THUNKS && inside_image(p, p->thunk_va + 4 * n, 4) &&
           plan_u32(p, image, p->thunk_va + 4 * n) != 0)
        ++n;
    p->thunk_count = n;
}

int plan_tls(xbe_plan *p, const uint8_t *image)
{
    // xbe_plan_image has checked that the file holds this field. 0 means no thread-local data,
    // which is no error.
    p->tls_dir = le32(image + 0x12C);
    if (!p->tls_dir)
        return 1;
    if (!inside_image(p, p->tls_dir, 20))
        return refuse(p, "  ERROR: the TLS directory at 0x%08X lies outside the image (0x%08X..0x%08X)\n", p->tls_dir,
                      p->image_lo, p->image_hi);
    p->tls_start = plan_u32(p, image, p->tls_dir + 0);
    p->tls_end = plan_u32(p, image, p->tls_dir + 4);
    p->tls_zero_fill = plan_u32(p, image, p->tls_dir + 16);
    p->tls_template = p->tls_start < p->tls_end ? p->tls_end - p->tls_start : 0;
    if (p->tls_template && !inside_image(p, p->tls_start, p->tls_template))
        return refuse(p, "  ERROR: the TLS template 0x%08X..0x%08X lies outside the image (0x%08X..0x%08X)\n",
                      p->tls_start, p->tls_end, p->image_lo, p->image_hi);
    // Example: a template of 100 bytes and 20 of zero fill give data 120, rounded up to 128, plus
    // 4: a block of 132 bytes. The zero bytes then sit at 0x200. Data of 600 gives 612 bytes, and
    // they move to 624.
    const uint64_t data = (uint64_t)p->tls_template + p->tls_zero_fill;
    const uint64_t size = ((data + 15) & ~15ull) + 4;
    // The block and the 64 zero bytes after it share the area below the main stack: the zero
    // bytes sit at their usual place when the block fits below it, else right after the block.
    const uint64_t zero_off = size <= TLS_ZERO_OFFSET ? TLS_ZERO_OFFSET : (size + 15) & ~15ull;
    if (zero_off + TLS_ZERO_BYTES > XBOX_TLS_AREA_SIZE)
        return refuse(p, "  ERROR: the TLS block of %llu bytes (template %u + zero fill %u) does not fit the %u KB "
                         "thread-local area\n",
                      (unsigned long long)size, p->tls_template, p->tls_zero_fill, XBOX_TLS_AREA_SIZE / 1024);
    p->tls_size = (uint32_t)size;
    p->tls_zero_offset = (uint32_t)zero_off;
    // Counted in words back from the end of the block, which build_main_thread puts in fs:[4]. For
    // data 120 the index is -33, and -33 times 4 is -132, the block's size, so it lands on the
    // block's first word.
    p->tls_index = (int32_t)~((uint32_t)(data + 15) >> 2 & 0x3FFFFFFCu);
    return 1;
}

} // namespace

// ---- Reading and checking the image ---------------------------------------------------------------

void xbe_title_utf8(const uint16_t *units, int max, char *out, size_t cap)
{
    if (!cap)
        return;
    size_t n = 0;
    for (int i = 0; i < max && units[i]; ++i) {
        const uint32_t u = units[i];
        char c[3];
        size_t len;
        // A surrogate is not combined with its partner; each half becomes a question mark, so one
        // character beyond U+FFFF shows as two.
        if (u >= 0xD800 && u <= 0xDFFF) {
            c[0] = '?';
            len = 1;
        } else if (u < 0x80) {
            c[0] = (char)u;
            len = 1;
        } else if (u < 0x800) {
            // U+00E9 becomes the bytes C3 A9: 0xC0 | 3 and 0x80 | 0x29.
            c[0] = (char)(0xC0 | u >> 6);
            c[1] = (char)(0x80 | (u & 0x3F));
            len = 2;
        } else {
            c[0] = (char)(0xE0 | u >> 12);
            c[1] = (char)(0x80 | (u >> 6 & 0x3F));
            c[2] = (char)(0x80 | (u & 0x3F));
            len = 3;
        }
        // Stops before a character that would not fit whole, so the output never ends in half a
        // sequence, and keeps a byte for the terminator.
        if (n + len > cap - 1)
            break;
        memcpy(out + n, c, len);
        n += len;
    }
    out[n] = 0;
}

// Gives the bytes that guest memory will hold after loading, taken from the file. In each piece
// the owning section decides; where no section lies, the copied header shows through; anything
// else reads as zero.
void xbe_plan_read(const xbe_plan *p, const uint8_t *image, uint32_t va, void *out, uint32_t length)
{
    uint8_t *o = (uint8_t *)out;
    const uint32_t runs = p->run_count;
    uint32_t r = runs && va >= p->run_start[0] ? last_at_or_below(p->run_start, runs + 1, va) : 0;
    for (uint32_t i = 0; i < length; ++i) {
        const uint64_t a = (uint64_t)va + i;
        while (r < runs && a >= p->run_start[r + 1])
            ++r;
        uint8_t b = 0;
        int found = 0;
        if (r < runs && a >= p->run_start[r] && p->run_owner[r] >= 0) {
            const xbe_section &x = p->sections[p->run_owner[r]];
            const uint64_t rel = a - x.va;
            if (!x.missing && rel < x.copy)
                b = image[x.raw_offset + rel];
            // Set even for a zero byte past the copied data, since load_sections clears the whole
            // section and so hides the header there.
            found = 1;
        }
        if (!found && a >= XBOX_XBE_HEADER_VA && a < (uint64_t)XBOX_XBE_HEADER_VA + p->header_copy)
            b = image[a - XBOX_XBE_HEADER_VA];
        o[i] = b;
    }
}

// Puts the toolkit region at the next 64 KB boundary above the image, but not below
// XBOX_REGION_MIN, and the stack right after it. An image ending at 0x345678 gives 0x350000 before
// that minimum is applied.
int xbe_plan_stack(uint32_t image_hi, uint64_t map_size, xbe_plan *p)
{
    const uint64_t end = ((uint64_t)image_hi + 0xFFFF) & ~0xFFFFull;
    const uint64_t region = end > XBOX_REGION_MIN ? end : XBOX_REGION_MIN;
    const uint64_t stack_base = region + XBOX_REGION_SIZE;
    const uint64_t room = stack_base < map_size ? map_size - stack_base : 0;
    if (room < 2 * MIB)
        return refuse(p, "  ERROR: the title image ends at 0x%08X; with the toolkit region at 0x%08X that leaves %u KB "
                         "below the end of RAM (0x%08X), less than the 1 MB stack + 1 MB heap minimum\n",
                      image_hi, (uint32_t)region, (uint32_t)(room / 1024), (uint32_t)map_size);
    p->region_base = (uint32_t)region;
    p->stack_base = (uint32_t)stack_base;
    p->stack_shrunk = room <= 24 * MIB;
    // Up to 17 MB of room the stack gets 1 MB; up to 24 MB the heap keeps 16 MB, so 20 MB of room
    // gives a 4 MB stack; above that the stack is 8 MB.
    if (room <= 17 * MIB)
        p->stack_size = (uint32_t)MIB;
    else if (room <= 24 * MIB)
        p->stack_size = (uint32_t)((room - 16 * MIB) & ~0xFFFFull);
    else
        p->stack_size = (uint32_t)(8 * MIB);
    return 1;
}

int xbe_plan_image(const uint8_t *image, uint64_t size, uint64_t map_size, xbe_plan *p)
{
    // Cleared first, so xbe_plan_free may be called whichever step refuses the image.
    memset(p, 0, sizeof *p);
    p->file_size = size;
    p->thunk_state = 3;
    if (!image || size < MIN_FILE)
        return refuse(p, "  ERROR: the XBE is %llu bytes, too short for its image header (%u bytes)\n",
                      (unsigned long long)size, MIN_FILE);
    p->base = le32(image + 0x104);
    if (size < 268) {
        p->header_copy = (uint32_t)size;
    } else {
        uint32_t h = le32(image + 0x108);
        // A header size of 0 or above 64 KB is replaced by 4096; the copy never exceeds the file.
        if (h == 0 || h > 0x10000)
            h = 4096;
        p->header_copy = h < size ? h : (uint32_t)size;
    }
    p->cert_va = le32(image + 0x118);
    // A certificate outside the file only costs the title; the image is still accepted. The 92
    // bytes are 12 before the title and 40 units of 2 bytes.
    const int64_t cert = file_offset(p, p->cert_va, 92);
    if (cert >= 0) {
        p->has_title = 1;
        for (int i = 0; i < 40; ++i)
            p->title16[i] = (uint16_t)(image[cert + 12 + 2 * i] | image[cert + 13 + 2 * i] << 8);
        xbe_title_utf8(p->title16, 40, p->title, sizeof p->title);
    }
    p->section_count = le32(image + 0x11C);
    p->section_headers_va = le32(image + 0x120);
    if (!p->section_count)
        return refuse(p, "  ERROR: the XBE has no sections -- nothing to load\n");
    // This also bounds section_count by the file size, and with it the allocation below.
    if (file_offset(p, p->section_headers_va, (uint64_t)SECTION_HEADER * p->section_count) < 0)
        return refuse(p, "  ERROR: the XBE's %u section headers at 0x%08X run past the end of the %llu-byte file\n",
                      p->section_count, p->section_headers_va, (unsigned long long)size);
    p->sections = (xbe_section *)calloc(p->section_count, sizeof(xbe_section));
    if (!p->sections)
        return refuse(p, "  ERROR: no memory for the XBE's %u section headers\n", p->section_count);
    read_sections(p, image);
    // The order matters: placing yields image_hi for the stack and the runs through which
    // find_thunks and plan_tls read the image.
    if (!place_sections(p, image, map_size))
        return 0;
    if (!xbe_plan_stack(p->image_hi, map_size, p))
        return 0;
    find_thunks(p, image);
    return plan_tls(p, image);
}

// The pointers are cleared, so a second call frees nothing; the plan's numbers and error text stay
// readable.
void xbe_plan_free(xbe_plan *p)
{
    free(p->sections);
    free(p->run_start);
    free(p->run_owner);
    p->sections = nullptr;
    p->run_start = nullptr;
    p->run_owner = nullptr;
    p->run_count = 0;
}

// ---- Building the address space -------------------------------------------------------------------

namespace {

// Commits a device aperture, zeroed; null when it cannot be had. With the two
// lines, reports the result (done: MB and address; failed: address and error).
uint8_t *commit_aperture(uint32_t va, uint32_t size, const char *done = nullptr, const char *failed = nullptr)
{
    uint8_t *p = plat_vmem_commit(host(va), size, PLAT_PROT_RW) ? host(va) : nullptr;
    if (p && done)
        fprintf(stderr, done, size >> 20, va);
    else if (!p && failed)
        fprintf(stderr, failed, va, (unsigned long)errno);
    return p;
}

void map_apertures(void)
{
    s.nv2a = commit_aperture(XBOX_NV2A_VA, XBOX_NV2A_SIZE,
                             "  NV2A register aperture: %u MB at Xbox VA 0x%08X (zeroed, no register semantics)\n",
                             "  WARNING: NV2A aperture at 0x%08X failed (error %lu); D3D register access will fault\n");

    s.mcpx = commit_aperture(XBOX_MCPX_VA, XBOX_MCPX_SIZE);
    if (s.mcpx) {
        if (getenv("RECOMP_AC97_READY")) {
            // The emulated audio processor decodes every access of its register window.
            if (plat_vmem_watch(host(XBOX_APU_TRAP_VA), XBOX_APU_TRAP_SIZE, PLAT_PROT_NONE))
                fprintf(stderr, "  APU: 0x%08X..0x%08X trapped for MMIO (GP/EP DSP memory left as RAM)\n",
                        XBOX_APU_TRAP_VA, XBOX_APU_TRAP_VA + XBOX_APU_TRAP_SIZE - 1);
            else
                fprintf(stderr, "  APU: could not trap 0x%08X..0x%08X; its registers read as plain memory\n",
                        XBOX_APU_TRAP_VA, XBOX_APU_TRAP_VA + XBOX_APU_TRAP_SIZE - 1);
            wr32(XBOX_AC97_CODEC_STATUS_VA, rd32(XBOX_AC97_CODEC_STATUS_VA) | 0x100);
            fprintf(stderr, "  AC97: codec reported ready at 0x%08X (DirectSound will initialise)\n",
                    XBOX_AC97_CODEC_STATUS_VA);
        }
        fprintf(stderr, "  MCPX device aperture: %u MB at Xbox VA 0x%08X (APU/AC97/USB/NIC, zeroed)\n",
                XBOX_MCPX_SIZE >> 20, XBOX_MCPX_VA);
    } else {
        fprintf(stderr, "  WARNING: MCPX aperture at 0x%08X failed (error %lu); USB/audio register access will fault\n",
                XBOX_MCPX_VA, (unsigned long)errno);
    }

    s.flash = commit_aperture(XBOX_FLASH_VA, XBOX_FLASH_SIZE,
                              "  Flash ROM aperture: %u MB at Xbox VA 0x%08X (zeroed, not a real BIOS image)\n",
                              "  WARNING: flash aperture at 0x%08X failed (error %lu); a title reading flash will fault\n");

    // Called after the three apertures have been tried, even when one of them failed, so the
    // callback can meet a null aperture pointer.
    if (s_devices_start)
        s_devices_start();
    s.devices_started = 1;
}

void load_sections(const xbe_plan *p, const uint8_t *image)
{
    fprintf(stderr, "  XBE sections: %u (headers at file offset 0x%08X)\n", p->section_count,
            p->section_headers_va - p->base);
    uint32_t unlisted = 0, unlisted_dropped = 0;
    for (uint32_t i = 0; i < p->section_count; ++i) {
        const xbe_section &x = p->sections[i];
        // XBOX_SECTIONS_LISTED limits the messages only; sections past it are loaded all the same.
        const int listed = i < XBOX_SECTIONS_LISTED;
        unlisted += !listed;
        unlisted_dropped += !listed && x.dropped;
        if (x.dropped && listed)
            fprintf(stderr,
                    "  WARNING: section %u (%s) at 0x%08X..0x%08llX lies outside the loadable range 0x%08X..0x%08X "
                    "-- not loaded\n",
                    i, section_name(p, image, x).text, x.va, (unsigned long long)x.va + x.vsize, XBOX_XBE_HEADER_VA,
                    XBOX_SECTION_LIMIT);
        if (!x.placed)
            continue;
        // Clears the full size before copying, which supplies the zero tail and also wipes bytes
        // of an earlier overlapping section. find_runs and xbe_plan_read assume exactly this: file
        // order, later section wins.
        memset(host(x.va), 0, x.vsize);
        if (x.missing && listed)
            fprintf(stderr,
                    "  WARNING: section %u (%s) raw data 0x%08X+%u runs past the %zu-byte image -- left zeroed\n", i,
                    section_name(p, image, x).text, x.raw_offset, x.copy, (size_t)p->file_size);
        else if (!x.missing && x.copy)
            memcpy(host(x.va), image + x.raw_offset, x.copy);
        if (x.overlaps >= 0 && listed) {
            const xbe_section &o = p->sections[x.overlaps];
            fprintf(stderr, "  WARNING: section %u (%s) 0x%08X..0x%08X overlaps section %d (%s) 0x%08X..0x%08X -- the "
                            "later one's bytes win\n",
                    i, section_name(p, image, x).text, x.va, x.va + x.vsize, x.overlaps, section_name(p, image, o).text, o.va, o.va + o.vsize);
        }
        if (listed)
            fprintf(stderr, "  [%2u] %-12s VA=0x%08X vsize=%-8u raw=0x%08X rsize=%-8u%s\n", i, section_name(p, image, x).text,
                    x.va, x.vsize, x.raw_offset, x.raw_size, x.raw_size < x.vsize ? " (BSS)" : "");
    }
    if (unlisted)
        fprintf(stderr, "  (%u more sections not listed, %u of them outside the loadable range)\n", unlisted,
                unlisted_dropped);
    fprintf(stderr, "  Loaded %d/%u sections (%zu bytes total)\n", (int)p->loaded, p->section_count,
            (size_t)p->bytes_copied);
    if (p->missing)
        fprintf(stderr,
                "  ERROR: %d section(s) had no data in the image -- the XBE is truncated or was read short; the title "
                "will not run\n",
                (int)p->missing);
}

void bind_kernel_imports(const xbe_plan *p)
{
    // The globals are filled and the callback runs in state 0 alone; in the others the globals
    // stay 0. State 3 passes without a message.
    switch (p->thunk_state) {
    case 0:
        g_xbox_kernel_thunk_va = p->thunk_va;
        g_xbox_kernel_thunk_count = p->thunk_count;
        if (s_bind_kernel_thunks)
            s_bind_kernel_thunks(p->thunk_va, p->thunk_count);
        fprintf(stderr, "  Kernel thunks: %u entries at Xbox VA 0x%08X\n", p->thunk_count, p->thunk_va);
        break;
    case 1:
        fprintf(stderr, "  WARNING: kernel thunk VA 0x%08X out of range (raw=0x%08X)\n", p->thunk_va, p->thunk_raw);
        break;
    case 2:
        fprintf(stderr,
                "  WARNING: kernel thunk VA 0x%08X (raw=0x%08X) lies outside the loaded image (0x%08X..0x%08X); "
                "kernel imports left unbound\n",
                p->thunk_va, p->thunk_raw, p->image_lo, p->image_hi);
        break;
    default:
        break;
    }
}

void build_main_thread(const xbe_plan *p)
{
    const uint32_t region = p->region_base;
    // The stack grows down, so the thread starts 16 bytes below its upper end.
    const uint32_t stack_top = p->stack_base + p->stack_size - 16;
    fprintf(stderr, "  Stack: %u KB at Xbox VA 0x%08X (ESP = 0x%08X)\n", p->stack_size / 1024, p->stack_base, stack_top);
    const uint32_t tib = XBOX_MAIN_TIB_VA;
    // Follows the Win32 thread block: -1 at offset 0 ends the chain of exception handlers, 4 and 8
    // hold the stack's upper and lower bound, 24 the block's own address.
    wr32(tib + 0, 0xFFFFFFFFu);
    wr32(tib + 4, stack_top);
    wr32(tib + 8, p->stack_base);
    wr32(tib + 24, tib);
    wr32(tib + 32, region + XBOX_TIB_BLOCK_OFFSET);
    wr32(tib + 40, region + XBOX_THREAD_OBJECT_OFFSET);
    memset(host(region + XBOX_TIB_BLOCK_OFFSET), 0, 1024);
    wr32(region + XBOX_THREAD_OBJECT_OFFSET + 0x28, region);

    if (p->tls_dir) {
        const uint32_t block = region + XBOX_TLS_OFFSET;
        memset(host(block), 0, p->tls_size);
        memset(host(block + p->tls_zero_offset), 0, TLS_ZERO_BYTES);
        // Takes the template from guest RAM, so the sections must be loaded already. The pointer
        // in the first word is written afterwards, because the copy would overwrite it.
        if (p->tls_template)
            memmove(host(block), host(p->tls_start), p->tls_template);
        wr32(block, block + p->tls_zero_offset);
        // Replaces the stack top stored above: with a TLS block, the negative index is counted
        // from this address.
        wr32(tib + 4, block + p->tls_size);
        g_xbox_tls_size = p->tls_size;
        g_xbox_tls_block = block;
        fprintf(stderr, "  TLS: %u-byte block at 0x%08X, fs:[4] = 0x%08X (index will be %d)\n", p->tls_size, block,
                block + p->tls_size, p->tls_index);
    }
    fprintf(stderr, "  TIB: fake TIB at VA 0x%X, TLS at 0x%08X, RW data at 0x%08X\n", tib,
            region + XBOX_THREAD_OBJECT_OFFSET, region);
}

void map_contiguous(void)
{
    // A section is tried first, as memory that map_tiled can map a second time. Plain committed
    // memory serves the window but cannot be aliased.
    int section = plat_section_create(&s.contig, "xbox-contiguous", XBOX_CONTIG_SIZE);
    if (section && plat_section_map(&s.contig, 0, host(XBOX_CONTIG_VA), XBOX_CONTIG_SIZE, PLAT_PROT_RW)) {
        s.contig_view = host(XBOX_CONTIG_VA);
        s.contig_is_section = 1;
    } else if (plat_vmem_commit(host(XBOX_CONTIG_VA), XBOX_CONTIG_SIZE, PLAT_PROT_RW)) {
        s.contig_view = host(XBOX_CONTIG_VA);
    }
    if (s.contig_view) {
        fprintf(stderr, "  Contiguous window: %u MB at Xbox VA 0x%08X\n", XBOX_CONTIG_SIZE >> 20, XBOX_CONTIG_VA);
        return;
    }
    // Saved before the printing, which may change errno.
    const int err = errno;
    fprintf(stderr,
            "  WARNING: contiguous window at 0x%08X (native %p) failed (error %lu); pinned physical allocations will "
            "fault\n",
            XBOX_CONTIG_VA, (void *)host(XBOX_CONTIG_VA), (unsigned long)err);
    fprintf(stderr, "    occupant: base %p alloc-base %p size 0x%zx state 0x%lx type 0x%lx\n",
            (void *)host(XBOX_CONTIG_VA), (void *)s.reservation, (size_t)XBOX_CONTIG_SIZE,
            (unsigned long)plat_vmem_query(host(XBOX_CONTIG_VA)), 0ul);
}

void map_kernel_header(void)
{
    const uint32_t va = XBOX_KERNEL_HEADER_VA;
    // With the contiguous window mapped, the address is taken to lie inside it and needs no
    // commit, so map_contiguous must run first.
    if (!s.contig_view && !plat_vmem_commit(host(va), 0x10000, PLAT_PROT_RW)) {
        fprintf(stderr, "  WARNING: could not map Xbox kernel VA 0x%08X\n", va);
        return;
    }
    memset(host(va), 0, 4096);
    // In a PE file, offset 60 holds the offset of the PE header. 128 points into the cleared
    // bytes, so a reader that follows it finds zeros.
    wr32(va + 60, 128);
    fprintf(stderr, "  Kernel: fake PE header at Xbox VA 0x%08X (native %p)\n", va, (void *)host(va));
}

void map_mirrors(uint64_t map)
{
    int mapped = 0;
    // Mirror k shows RAM again at k times its size, through another view of the same section; with
    // 64 MB, address 0x04001000 is RAM address 0x1000 in mirror 1.
    for (int k = 1; k <= XBOX_MIRROR_COUNT; ++k) {
        const uint64_t start = (uint64_t)k * map;
        const uint64_t end = start + map;
        // The | acts as an addition, as map has no bit in common with 0xF0000000 here: 64 MB gives
        // 0xF4000000. Larger sizes stop at 0xFD000000.
        const uint64_t tiled_limit = map <= 0xD000000 ? (0xF0000000ull | map) : 0xFD000000ull;
        if (start < tiled_limit && end > XBOX_TILED_VA) {
            fprintf(stderr, "  Mirror %d: skipped, overlaps the tiled aperture at 0x%08X\n", k, XBOX_TILED_VA);
            continue;
        }
        if (start < (uint64_t)XBOX_CONTIG_VA + XBOX_CONTIG_SIZE && end > XBOX_CONTIG_VA) {
            fprintf(stderr, "  Mirror %d: skipped, overlaps the contiguous window at 0x%08X\n", k, XBOX_CONTIG_VA);
            continue;
        }
        // The span from the start of the NV2A aperture to the end of flash is treated as one
        // range.
        if (start < (uint64_t)XBOX_FLASH_VA + XBOX_FLASH_SIZE && end > XBOX_NV2A_VA) {
            fprintf(stderr, "  Mirror %d: skipped, overlaps the device apertures at 0x%08X\n", k, XBOX_NV2A_VA);
            continue;
        }
        if (end > s.window || !plat_section_map(&s.ram, 0, host(start), map, PLAT_PROT_RW)) {
            fprintf(stderr, "  Mirror %d: FAILED at %p (error %lu)\n", k, (void *)host(start), (unsigned long)errno);
            continue;
        }
        s.mirrors[k - 1] = host(start);
        ++mapped;
    }
    fprintf(stderr, "  RAM mirror: %d/%d views mapped (covers %d MB)\n", mapped, (int)XBOX_MIRROR_COUNT,
            (int)((uint64_t)(mapped + 1) * map / MIB));
}

void map_tiled(uint64_t map)
{
    // The smaller of RAM and the contiguous window, since the section is no larger than the
    // latter.
    const uint64_t size = map < XBOX_CONTIG_SIZE ? map : XBOX_CONTIG_SIZE;
    if (s.contig.fd < 0 || !plat_section_map(&s.contig, 0, host(XBOX_TILED_VA), size, PLAT_PROT_RW)) {
        fprintf(stderr, "  WARNING: tiled aperture at 0x%08X failed (error %lu); rendering writes will fault\n",
                XBOX_TILED_VA, (unsigned long)errno);
        return;
    }
    s.tiled_view = host(XBOX_TILED_VA);
    s.tiled_size = size;
    if (s.contig_view) {
        // Volatile: the compiler would otherwise take the two addresses for distinct memory.
        volatile uint32_t *contig = (volatile uint32_t *)host(ALIAS_PROBE_VA);
        // Both views start at offset 0 of the section, so the same distance from each start is the
        // same byte. One word is written through one view, looked for through the other and then
        // put back.
        volatile uint32_t *tiled = (volatile uint32_t *)host(XBOX_TILED_VA + (ALIAS_PROBE_VA - XBOX_CONTIG_VA));
        const uint32_t kept = *contig;
        *tiled = ALIAS_PATTERN;
        const uint32_t seen = *contig;
        *contig = kept;
        if (seen == ALIAS_PATTERN) {
            s.alias_verified = 1;
            fprintf(stderr, "  Tiled aperture alias verified (tiled 0x%08X == contiguous 0x%08X)\n",
                    XBOX_TILED_VA + (ALIAS_PROBE_VA - XBOX_CONTIG_VA), ALIAS_PROBE_VA);
        } else {
            fprintf(stderr,
                    "  WARNING: tiled aperture does NOT alias the contiguous window (wrote A5C30F17, read %08X) -- the "
                    "GPU will sample empty textures\n",
                    seen);
        }
    } else {
        fprintf(stderr, "  WARNING: tiled aperture alias not checked: contiguous window is not mapped\n");
    }
    fprintf(stderr, "  Tiled aperture: %u MB at Xbox VA 0x%08X (aliases the contiguous window)\n",
            (unsigned)(size >> 20), XBOX_TILED_VA);
}

// Only forgets; the reservation and the sections must be released by the caller first. An fd of -1
// marks a section that does not exist. Callbacks and RAM sizes are kept for the next init.
void reset_state(void)
{
    s = layout_state{0, nullptr, 0, nullptr, 0, {-1, 0, ""}, {-1, 0, ""}, {}, nullptr, 0, 0, nullptr, 0,
                     nullptr, nullptr, nullptr, 0, ""};
    g_xbox_image_lo = g_xbox_image_hi = 0;
    g_xbox_code_lo = g_xbox_code_hi = 0;
    g_xbox_region_base = g_xbox_stack_base = g_xbox_stack_size = 0;
    g_xbox_tls_size = g_xbox_tls_block = 0;
    g_xbox_kernel_thunk_va = g_xbox_kernel_thunk_count = 0;
}

} // namespace

void xbox_SetTotalRam(uint64_t bytes) { g_xbox_total_ram = bytes; }
void xbox_SetMapSize(uint64_t bytes) { g_xbox_map_size = bytes; }

int xbox_MemoryLayoutInit(const uint8_t *image, uint64_t image_size)
{
    if (s.live) {
        fprintf(stderr, "xbox_MemoryLayoutInit: already initialized\n");
        return 0;
    }
    const uint64_t map = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
    // RAM may reach up to the contiguous window but not into it.
    if (!map || (map & 0xFFFF) || map > XBOX_CONTIG_VA) {
        fprintf(stderr, "xbox_MemoryLayoutInit: guest RAM of %llu bytes cannot be mapped (a multiple of 64 KB up to "
                        "2048 MB)\n",
                (unsigned long long)map);
        return 0;
    }

    // The image is read and checked whole before anything is mapped.
    xbe_plan plan;
    if (!xbe_plan_image(image, image_size, map, &plan)) {
        fputs(plan.error, stderr);
        xbe_plan_free(&plan);
        return 0;
    }

    if (!plat_section_create(&s.ram, "xbox-ram", map)) {
        fprintf(stderr, "xbox_MemoryLayoutInit: CreateFileMapping failed (error %lu)\n", (unsigned long)errno);
        xbe_plan_free(&plan);
        reset_state();
        return 0;
    }
    // One reservation holds every guest range, with an inaccessible guard behind it so that
    // the window base plus any 32-bit offset stays in memory that faults.
    uint64_t window = (29 * map + 0xFFFF) & ~0xFFFFull;
    // At 128 MB, 29 times the RAM is 3712 MB, so the window is raised to 4 GB and spans every
    // 32-bit address.
    if (window < 4 * GIB)
        window = 4 * GIB;
    s.reservation = plat_vmem_reserve(window, GUARD_SIZE);
    if (!s.reservation || !plat_section_map(&s.ram, 0, s.reservation, map, PLAT_PROT_RW)) {
        fprintf(stderr, "xbox_MemoryLayoutInit: failed to map base view (%zu KB)\n", (size_t)(map / 1024));
        plat_vmem_release(s.reservation);
        plat_section_close(&s.ram);
        xbe_plan_free(&plan);
        reset_state();
        return 0;
    }
    s.window = window;
    s.base = s.reservation;
    s.mapped = map;
    // From here the init no longer fails; a range that cannot be mapped is reported and the set-up
    // goes on.
    s.live = 1;
    fprintf(stderr, "xbox_MemoryLayoutInit: guest window reservation: %s, base %p, %zu MB held\n",
            "guarded reservation (window + inaccessible guard)", (void *)s.base, (size_t)((window + GUARD_SIZE) / MIB));

    if (getenv("RECOMP_TRAP_NULL")) {
        const long page = (long)plat_page_size();
        if (page > (long)XBOX_MAIN_TIB_VA)
            fprintf(stderr,
                    "  RECOMP_TRAP_NULL: not available -- the host page is %ld bytes, so trapping guest page zero "
                    "would also trap the TIB at 0x%08X\n",
                    page, XBOX_MAIN_TIB_VA);
        else if (plat_vmem_protect(s.base, 4096, PLAT_PROT_NONE, nullptr))
            fprintf(stderr, "  guest page 0 is PAGE_NOACCESS (null dereferences fault)\n");
    }
    fprintf(stderr, "xbox_MemoryLayoutInit: mapped %zu KB at 0x%016" PRIXPTR " (offset %+td from Xbox base)\n",
            (size_t)(map / 1024), (uintptr_t)s.base, (ptrdiff_t)(uintptr_t)s.base);

    // Copied before the sections, so that a section placed over the header wins, as xbe_plan_read
    // assumes.
    memcpy(host(XBOX_XBE_HEADER_VA), image, plan.header_copy);
    fprintf(stderr, "  XBE header: %u bytes at %p (Xbox VA 0x%08X)\n", plan.header_copy,
            (void *)host(XBOX_XBE_HEADER_VA), XBOX_XBE_HEADER_VA);
    if (plan.has_title) {
        memcpy(s.title, plan.title, sizeof s.title);
        fprintf(stderr, "  XBE title: %s\n", shown(s.title).text);
        if (s_window_title)
            s_window_title(plan.title16, 40);
    }

    load_sections(&plan, image);
    g_xbox_image_lo = plan.image_lo;
    g_xbox_image_hi = plan.image_hi;
    g_xbox_code_lo = plan.code_lo;
    g_xbox_code_hi = plan.code_hi;

    g_xbox_region_base = plan.region_base;
    g_xbox_stack_base = plan.stack_base;
    g_xbox_stack_size = plan.stack_size;
    if (plan.stack_shrunk)
        fprintf(stderr, "  Stack shrunk to %u KB so the heap keeps %u MB\n", plan.stack_size / 1024,
                (unsigned)((map - plan.stack_base - plan.stack_size) / MIB));
    fprintf(stderr, "  Toolkit region: 0x%08X (image ends 0x%08X)%s\n", plan.region_base, plan.image_hi,
            plan.region_base > XBOX_REGION_MIN ? " -- moved above the image" : "");

    bind_kernel_imports(&plan);

    g_xbox_mem_offset = s.base;
    build_main_thread(&plan);

    // map_contiguous comes first: the kernel header uses its window and the tiled aperture its
    // section.
    map_contiguous();
    map_apertures();
    map_kernel_header();
    const uint32_t heap = plan.stack_base + plan.stack_size;
    fprintf(stderr, "  Heap: %u MB at Xbox VA 0x%08X-0x%08X\n", (unsigned)((map - heap) / MIB), heap, (uint32_t)map);
    map_mirrors(map);
    guest_vmem_init(s.base, map, 29 * map);
    map_tiled(map);

    xbe_plan_free(&plan);
    xbox_WatchInit();
    fprintf(stderr, "xbox_MemoryLayoutInit: complete\n");
    return 1;
}

void xbox_LayoutSetDevices(void (*start)(void), int (*stop)(void))
{
    s_devices_start = start;
    s_devices_stop = stop;
}

void xbox_LayoutSetKernelThunks(void (*bind)(uint32_t table_va, uint32_t count)) { s_bind_kernel_thunks = bind; }

void xbox_LayoutSetWindowTitle(void (*set_title)(const uint16_t *title, int max_units)) { s_window_title = set_title; }

void xbox_MemoryLayoutShutdown(void)
{
    if (!s.live)
        return;
    // Devices stop while their apertures are still mapped.
    if (s.devices_started && s_devices_stop)
        s_devices_stop();
    // Every view and committed range lives in the one reservation.
    plat_vmem_release(s.reservation);
    plat_section_close(&s.contig);
    plat_section_close(&s.ram);
    guest_vmem_shutdown();
    g_xbox_mem_offset = nullptr;
    reset_state();
    fprintf(stderr, "xbox_MemoryLayoutShutdown: released\n");
}

uint8_t *xbox_GetMemoryOffset(void) { return s.base; }
uint8_t *xbox_GetMemoryBase(void) { return s.base; }
uint64_t xbox_GetMappedSize(void) { return s.mapped; }
const plat_section *xbox_GetMappingHandle(void) { return s.live ? &s.ram : nullptr; }
uint8_t *xbox_Nv2aAperture(void) { return s.nv2a; }
uint8_t *xbox_McpxAperture(void) { return s.mcpx; }
uint8_t *xbox_FlashAperture(void) { return s.flash; }
const char *xbox_ImageTitle(void) { return s.title; }

int xbox_GetContiguousViews(void **bases, uint64_t *sizes, size_t max)
{
    if (!bases || !sizes || !max || !s.contig_view)
        return 0;
    // Without a tiled view, one address range covers the memory. With one, both are returned or
    // nothing: if the alias is unproven or max is below 2, a lone entry would not tell the caller
    // about the second range.
    if (!s.tiled_view) {
        bases[0] = s.contig_view;
        sizes[0] = XBOX_CONTIG_SIZE;
        return 1;
    }
    if (!s.contig_is_section || !s.alias_verified || max < 2)
        return 0;
    bases[0] = s.contig_view;
    sizes[0] = XBOX_CONTIG_SIZE;
    bases[1] = s.tiled_view;
    sizes[1] = s.tiled_size;
    return 2;
}

int xbox_IsXboxAddress(uint64_t address) { return address >= 0x10000 && address < s.mapped + 0x10000; }

void xbox_ProtectMirrorsForDebug(void)
{
    int total = 0;
    for (uint8_t *m : s.mirrors)
        total += m != nullptr;
    // Views of one section share their protection here, so a mirror cannot be made read-only
    // without RAM itself: none is changed.
    fprintf(stderr, "  Mirrors: %d/%d made read-only (debug)\n", 0, total);
}

uint32_t xbox_AllocThreadStack(void)
{
    if (!s.live)
        return 0;
    // The result is the first stack pointer, not the block: 16 bytes below the upper end, as for
    // the main thread. xbox_FreeThreadStack reverses exactly this sum.
    const uint32_t block = xbox_HeapAlloc(XBOX_THREAD_STACK_SIZE, 0x1000);
    if (!block)
        return 0;
    s_live_stacks.fetch_add(1);
    return block + XBOX_THREAD_STACK_SIZE - 16;
}

void xbox_FreeThreadStack(uint32_t initial_esp)
{
    // A smaller value cannot have come from xbox_AllocThreadStack, and the subtraction below would
    // wrap.
    if (!initial_esp || !s.live || initial_esp < XBOX_THREAD_STACK_SIZE - 16)
        return;
    xbox_HeapFree(initial_esp - (XBOX_THREAD_STACK_SIZE - 16));
    // Stops at 0, so the count does not go negative; a failed exchange reloads live and tests it
    // again.
    int live = s_live_stacks.load();
    while (live > 0 && !s_live_stacks.compare_exchange_weak(live, live - 1)) {
    }
}

int xbox_LiveThreadStacks(void) { return s_live_stacks.load(); }

// Builds the block for another guest thread: a 64-byte TIB, its TLS block and 64 zero bytes, in
// one allocation. With a TLS size of 132 that is 260 bytes, TLS at 64 and the zeros at 196.
// Returns 0 when the image has no TLS, as well as on failure.
uint32_t xbox_AllocThreadTib(void)
{
    if (!s.live || !g_xbox_tls_size)
        return 0;
    const uint32_t size = g_xbox_tls_size;
    const uint32_t block = xbox_HeapAlloc(size + 128, 16);
    if (!block)
        return 0;
    memcpy(host(block), host(XBOX_MAIN_TIB_VA), 64);
    // Copies the main thread's block as it is now, not the image's template, so values changed
    // since the start carry over.
    memcpy(host(block + 64), host(g_xbox_tls_block), size);
    memset(host(block + 64 + size), 0, 64);
    // The TLS block's end is also where the zero bytes begin, so one address serves as fs:[4] and
    // as the pointer in the first word. Both copied values still refer to the main thread and must
    // be replaced.
    const uint32_t past = block + 64 + size;
    wr32(block + 0, 0xFFFFFFFFu);
    wr32(block + 4, past);
    wr32(block + 64, past);
    return block;
}
