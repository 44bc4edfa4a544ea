/*
 * Executes GPU push-buffer methods word by word: a subchannel 0 word is latched in a register
 * shadow and folded into the shared s_gpu draw state, then every word is offered to the sync
 * module, and one that neither takes is counted in an inventory. Vertices and indices gather
 * between a nonzero and a zero begin/end word, and the latter starts the draw. The run entry
 * points are shortcuts that must leave the same state as the single-word path. State is
 * file-static, unlocked, and set up lazily by the first method after a reset. Address, surface and
 * swizzle helpers and an environment-driven memory peek complete it.
 */
#include "nv2a/nv2a_pb_exec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_vmem.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_pb_sync.h"
#include "nv2a/nv2a_vsh.h"
#include "platform/plat_vmem.h"


namespace {

enum : uint32_t {
    LIST_MAX = 0x10000,     // index list and inline buffer entries
    VERTEX_WORDS = 64,      // one immediate vertex: 16 attributes of 4 words
    UNHANDLED_SLOTS = 2048, // one per method index
    VERBOSE_WORDS = 4,      // words printed per verbose method
    SUBCH_LOG_MAX = 128,    // distinct pairs printed on other subchannels
    DISPATCH_DIFF_LOG = 8,
    PEEK_CHARS = 255,
};

nv2a_gpu_state s_gpu;
// Last word written to each subchannel 0 method, indexed by method / 4, so 2048 entries span
// 0x0000 to 0x1FFC.
uint32_t s_reg[2048];
// Set once a subchannel 0 method has gone through nv2a_pb_exec_method and nobody took it. Register
// runs then skip dispatch for it until a reset, so whether a method is taken must depend on the
// method and not on its data.
uint8_t s_mirror_only[2048];

// Raw offsets as the title wrote them; the resolved addresses are recomputed
// whenever a word that changes their extent arrives.
uint32_t s_va_raw[16];
struct tex_raw {
    uint32_t offset, palette;
};
tex_raw s_tex_raw[4];
uint32_t s_tex0_words[16];
// Bit n is set once word n of stage 0 has been written, which tells a written zero from a word
// that never arrived.
uint32_t s_tex0_seen;

// ---- Switches and first-method set-up ----------------------------------------------------------

int s_ready;
int s_datarun_check, s_regrun, s_regrun_said, s_verbose, s_subch_log, s_ftrace_methods;
int s_swizzled_rt = -1; // RECOMP_SWIZZLED_RT, read at the first surface question after a reset
enum dispatch_mode { DISPATCH_TABLE, DISPATCH_CHAIN, DISPATCH_CHECKED };
dispatch_mode s_dispatch;
int s_ftrace; // a frame trace is recording

int env_set(const char *name) { return getenv(name) != nullptr; }
// On by default: unset and empty both give 1, and any value starting with '0' gives 0.
int env_not_zero(const char *name)
{
    const char *v = getenv(name);
    return !(v && v[0] == '0');
}

uint8_t s_kind_tab[2048], s_idx_tab[2048];

// The range-check chain: every subchannel-0 method's kind and index.
int chain_kind(uint32_t m, uint32_t *index)
{
    struct range {
        uint32_t lo, hi;
        int kind;
        uint32_t step; // 0: no index
    };
    // Bounds are inclusive and the ranges do not overlap, so their order affects search time
    // alone. For example 0x1728 falls in 0x1720..0x175C and yields kind 14, index (0x1728 -
    // 0x1720) / 4 = 2.
    static const range k_ranges[] = {
        {0x260, 0x27C, 1, 4},   {0xAC0, 0xADC, 2, 4},   {0x1E40, 0x1E5C, 3, 4},  {0xAA0, 0xABC, 4, 4},
        {0xA60, 0xA7C, 5, 4},   {0xA80, 0xA9C, 6, 4},   {0xA20, 0xA2C, 7, 4},    {0xAF0, 0xAFC, 8, 4},
        {0x9D0, 0x9DC, 9, 4},   {0xA50, 0xA5C, 10, 4},  {0xB00, 0xB7C, 11, 0},   {0xB80, 0xBFC, 12, 0},
        {0x1B00, 0x1BFC, 13, 0}, {0x1720, 0x175C, 14, 4}, {0x1760, 0x179C, 15, 4},
    };
    // Drops the same bits as the (m >> 2) & 0x7FF table index, so both lookups treat an
    // out-of-range or unaligned method alike.
    m &= 0x1FFC;
    for (const range &r : k_ranges) {
        if (m >= r.lo && m <= r.hi) {
            *index = r.step ? (m - r.lo) / r.step : 0;
            return r.kind;
        }
    }
    *index = 0;
    // Kind 0 means no array range matched; array_method then tries the immediate vertex methods.
    return 0;
}

// Fills the tables from the chain itself, so a new range is added in k_ranges alone. The largest
// index is 15, which fits the byte entries.
void build_tables(void)
{
    for (uint32_t i = 0; i < 2048; ++i) {
        uint32_t idx;
        s_kind_tab[i] = (uint8_t)chain_kind(i << 2, &idx);
        s_idx_tab[i] = (uint8_t)idx;
    }
}

nv2a_exec_totals s_tot;

// Kind and index by the selected dispatch mode. Checked mode computes both, counts disagreements,
// prints the first few, and returns the table's answer.
int lookup_kind(uint32_t m, uint32_t *index)
{
    const uint32_t i = (m >> 2) & 0x7FF;
    if (s_dispatch == DISPATCH_TABLE) {
        *index = s_idx_tab[i];
        return s_kind_tab[i];
    }
    uint32_t ci;
    const int ck = chain_kind(m, &ci);
    if (s_dispatch == DISPATCH_CHAIN) {
        *index = ci;
        return ck;
    }
    const int tk = s_kind_tab[i];
    const uint32_t ti = s_idx_tab[i];
    ++s_tot.dispatch_checked;
    if (tk != ck || ti != ci) {
        if (++s_tot.dispatch_differing <= DISPATCH_DIFF_LOG)
            fprintf(stderr, "[PB] dispatch differs at 0x%04X: chain %d/%u, table %d/%u\n", m, ck, ci, tk, ti);
    }
    // True once per 2^20 checked words, which keeps the progress line rare.
    if ((s_tot.dispatch_checked & ((1ull << 20) - 1)) == 0)
        fprintf(stderr, "[PB] dispatch checked %llu words, differing %llu\n", (unsigned long long)s_tot.dispatch_checked,
                (unsigned long long)s_tot.dispatch_differing);
    *index = ti;
    return tk;
}

// Sets just the nonzero defaults and relies on static zero initialisation or nv2a_pb_exec_reset
// for the rest.
void first_method(void)
{
    s_datarun_check = env_set("RECOMP_PB_DATARUN_CHECK");
    s_regrun = env_not_zero("RECOMP_PB_REGRUN");
    s_verbose = env_set("RECOMP_PB_EXEC_VERBOSE");
    s_subch_log = env_set("RECOMP_PB_SUBCH_LOG");
    s_ftrace_methods = env_set("RECOMP_FRAME_TRACE_METHODS");
    // The chain wins when both dispatch variables are set.
    s_dispatch = env_set("RECOMP_PB_DISPATCH_OLD")     ? DISPATCH_CHAIN
                 : env_set("RECOMP_PB_DISPATCH_CHECK") ? DISPATCH_CHECKED
                                                       : DISPATCH_TABLE;
    build_tables();
    if (s_dispatch == DISPATCH_CHAIN)
        fprintf(stderr, "[PB] state-method dispatch: %s\n", "the range-check chain (RECOMP_PB_DISPATCH_OLD)");
    else if (s_dispatch == DISPATCH_CHECKED)
        fprintf(stderr, "[PB] state-method dispatch: %s\n", "table, checked against the chain");

    s_gpu.aa_x = s_gpu.aa_y = 1.0f;
    s_gpu.color_mask = 0x01010101;
    // These defaults go to the shadow alone, because no handler here folds their methods into
    // s_gpu.
    s_reg[0x360 / 4] = 0xFF;
    s_reg[0x364 / 4] = 0x207;
    s_reg[0x36C / 4] = 0xFF;
    s_reg[0x370 / 4] = 0x1E00;
    s_reg[0x374 / 4] = 0x1E00;
    s_reg[0x378 / 4] = 0x1E00;
    // The fourth component starts at 1 and the others stay 0, so an attribute that is never sent
    // reads as (0, 0, 0, 1).
    for (auto &a : s_gpu.current_attr)
        a[3] = 1.0f;
    // Inverted bounds stand for an empty box: the first point folded in with min and max replaces
    // both ends.
    s_gpu.x_min = s_gpu.y_min = 1e30f;
    s_gpu.x_max = s_gpu.y_max = -1e30f;
    s_ready = 1;
}

inline void ready(void)
{
    if (!s_ready)
        first_method();
}

// Reinterprets the bits instead of converting the number; memcpy avoids breaking the aliasing
// rules.
float as_f32(uint32_t v)
{
    float f;
    memcpy(&f, &v, 4);
    return f;
}

// ---- Unhandled inventory -----------------------------------------------------------------------

nv2a_unhandled_entry s_unhandled[UNHANDLED_SLOTS];
// Position in s_unhandled plus one, so that 0 can mean the method has no entry yet.
uint16_t s_unhandled_slot[UNHANDLED_SLOTS];

// Appends an entry on the first sight of a method and updates it afterwards. There are as many
// slots as method indices, so the list cannot overflow. The subchannel is not part of the key.
void note_unhandled(uint32_t m, uint32_t v)
{
    ++s_tot.unhandled_words;
    uint16_t &slot = s_unhandled_slot[(m >> 2) & 0x7FF];
    if (!slot) {
        s_unhandled[s_tot.unhandled_distinct] = {m, 0, 0};
        slot = (uint16_t)++s_tot.unhandled_distinct;
    }
    nv2a_unhandled_entry &e = s_unhandled[slot - 1];
    ++e.count;
    e.last = v;
}

// ---- Debug output ------------------------------------------------------------------------------

uint32_t s_verbose_n[7];
// One bit per subchannel and method. Method 0x304 is word 193, hence byte 24, bit 1.
uint8_t s_subch_seen[8][2048 / 8];
uint32_t s_subch_logged;

void trace(uint32_t subch, uint32_t m, uint32_t v)
{
    if (s_verbose) {
        // Each of these methods has its own counter in s_verbose_n, so a frequent one cannot use
        // up the output of the others.
        static const uint32_t k_methods[7] = {0x200, 0x204, 0x208, 0x20C, 0x210, 0x1D90, 0x1D94};
        for (int i = 0; i < 7; ++i)
            if (m == k_methods[i] && s_verbose_n[i] < VERBOSE_WORDS) {
                ++s_verbose_n[i];
                fprintf(stderr, "  [GPU] subch %u method 0x%04X param 0x%08X\n", subch, m, v);
            }
    }
    if (s_subch_log && subch != 0 && s_subch_logged < SUBCH_LOG_MAX) {
        uint8_t &bits = s_subch_seen[subch & 7][(m >> 2) >> 3];
        const uint8_t bit = (uint8_t)(1u << ((m >> 2) & 7));
        if (!(bits & bit)) {
            bits |= bit;
            ++s_subch_logged;
            fprintf(stderr, "[SUBCH] %u:%04X = %08X\n", subch, m, v);
        }
    }
    // Skips 0x1800..0x19FF and 0xB00..0xBFF, the index, inline, attribute and vertex-program words
    // that come in long streams.
    if (s_ftrace && s_ftrace_methods && !(m >= 0x1800 && m <= 0x19FF) && !(m >= 0xB00 && m <= 0xBFF))
        fprintf(stderr, "[FTRACE]   m %u:%04X = %08X%c", subch, m, v, '\n');
}

// ---- Surface -----------------------------------------------------------------------------------

void clip_update(void)
{
    // Recomputes everything from the raw words, so 0x200, 0x204 and 0x208 may arrive in any order.
    // With mode 1 in bits 12..15, sx is 2 and sy is 1, and a horizontal word of 0x02800000 gives
    // clip_x 0 and clip_w 640 * 2 = 1280. Mode 2 doubles both axes.
    const uint32_t aa = (s_gpu.surface_format >> 12) & 0xF;
    const uint32_t sx = aa == 0 ? 1 : 2;
    const uint32_t sy = aa == 2 ? 2 : 1;
    s_gpu.aa_x = (float)sx;
    s_gpu.aa_y = (float)sy;
    const uint32_t h = s_gpu.clip_h_raw, v = s_gpu.clip_v_raw;
    s_gpu.clip_x = (h & 0xFFFF) * sx;
    s_gpu.clip_w = (h >> 16) * sx;
    s_gpu.clip_y = (v & 0xFFFF) * sy;
    s_gpu.clip_h = (v >> 16) * sy;
}

// Backs the pointer returned by nv2a_surface_swizzle_update, so each call overwrites the previous
// answer.
nv2a_surface_swizzle s_swizzle;

// ---- Textures and vertex arrays ----------------------------------------------------------------

// Bits per texel of level 0, for the extent an address is judged on. Formats
// whose size is not known here count as 8 bits, the smallest whole texel.
uint32_t texel_bits(uint32_t f)
{
    switch (f) {
    case 0x0C:
        return 4;
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x10: case 0x11: case 0x1C: case 0x1D: case 0x24: case 0x25:
        return 16;
    case 0x06: case 0x07: case 0x12: case 0x1E: case 0x3F: case 0x40: case 0x41:
        return 32;
    default:
        return 8;
    }
}

// Derives the stage's addresses and validity from whatever has arrived so far. A half-programmed
// stage gets interim values that the next word corrects.
void tex_update(uint32_t stage)
{
    nv2a_tex_stage &t = s_gpu.tex[stage];
    const int swizzled = nv2a_tex_size_from_format(t.format);
    // Sums in 64-bit and rounds bits up to bytes, since a texel can be half a byte: 256 x 256 at 4
    // bits is 262144 bits, or 32768 bytes. Formats sized by the 0x1C word use pitch times height
    // instead.
    const uint64_t bytes = swizzled ? ((uint64_t)t.width * t.height * texel_bits(t.format) + 7) / 8
                                    : (uint64_t)t.pitch * t.height;
    // An offset never written stays 0 (no texture), as the zeta offset does.
    t.texel_addr = s_tex_raw[stage].offset ? nv2a_resolve_span(s_tex_raw[stage].offset, bytes) : 0;
    // The palette extent is taken as 256 entries of 4 bytes, whatever number the texture uses.
    t.palette_addr = s_tex_raw[stage].palette ? nv2a_resolve_span(s_tex_raw[stage].palette, 256 * 4) : 0;
    // Pitch is required just for formats that do not carry their size in the format word, because
    // the others never use it for their extent.
    t.valid = t.texel_addr && t.width && t.height && (swizzled || t.pitch);
}

void tex_write(uint32_t m, uint32_t v)
{
    // Stages are 0x40 bytes apart. Method 0x1B5C gives off 0x5C, hence stage 1 and register 0x1C,
    // the size word.
    const uint32_t off = m - 0x1B00, stage = off / 0x40, r = off & 0x3F;
    if (stage == 0) {
        s_tex0_words[r / 4] = v;
        s_tex0_seen |= 1u << (r / 4);
    }
    nv2a_tex_stage &t = s_gpu.tex[stage];
    switch (r) {
    case 0x00:
        s_tex_raw[stage].offset = v;
        break;
    case 0x04:
        t.format = (v >> 8) & 0xFF;
        t.levels = (v >> 16) & 0xF;
        t.border_source = (v >> 3) & 1;
        t.cube = (v >> 2) & 1;
        // The nibbles are base-2 logarithms, so 8 means 256 texels. For other formats width and
        // height stay as they were until a 0x1C word sets them.
        if (nv2a_tex_size_from_format(t.format)) {
            t.width = 1u << ((v >> 20) & 0xF);
            t.height = 1u << ((v >> 24) & 0xF);
        }
        break;
    case 0x08:
        t.wrap_u = v & 0xF;
        t.wrap_v = (v >> 8) & 0xF;
        break;
    case 0x10:
        t.pitch = v >> 16;
        break;
    case 0x14:
        t.filter = v;
        break;
    case 0x1C:
        t.width = v >> 16;
        t.height = v & 0xFFFF;
        break;
    case 0x20:
        // The low six bits are not part of the palette address and must go before it is resolved.
        s_tex_raw[stage].palette = v & ~0x3Fu;
        break;
    case 0x24:
        t.border = v;
        break;
    default:
        break;
    }
    // Runs after any register, since format, size, pitch and both offsets all feed the derived
    // fields and can come in any order.
    tex_update(stage);
}

// Called for both the offset and the format word, because the element size decides how the address
// is judged. The extent is a single element: how many vertices a draw will read is not known at
// this point.
void vertex_array_update(uint32_t i)
{
    nv2a_vertex_attr &a = s_gpu.arrays[i];
    a.offset = nv2a_resolve_span(s_va_raw[i], nv2a_attr_element_size(a.type, a.size));
}

// ---- Vertex collection ---------------------------------------------------------------------------

void emit_vertex(void)
{
    // Outside a begin/end pair the attribute values are still remembered, but no vertex is
    // produced.
    if (!s_gpu.primitive)
        return;
    // The buffer holds 65536 / 64 = 1024 immediate vertices; further ones are dropped until the
    // next begin.
    if ((uint64_t)(s_gpu.immediate_count + 1) * VERTEX_WORDS > LIST_MAX)
        return;
    // Copies all 16 attributes by bit pattern, so one that was not sent for this vertex repeats
    // its latest value. The buffer is the same one inline_word fills.
    memcpy(&s_gpu.inline_buf[VERTEX_WORDS * s_gpu.immediate_count], s_gpu.current_attr, VERTEX_WORDS * 4);
    ++s_gpu.immediate_count;
}

void set_attr(uint32_t a, float x, float y, float z, float w)
{
    float *c = s_gpu.current_attr[a];
    c[0] = x;
    c[1] = y;
    c[2] = z;
    c[3] = w;
    s_gpu.attr_mask |= (uint16_t)(1u << a);
}

// Immediate vertex data; 0 when the method is none of these.
int immediate(uint32_t m, uint32_t v)
{
    // Attribute 0 is the trigger: writing its last component emits a vertex from the current
    // values, so the other attributes of that vertex must be sent first.
    const float f = as_f32(v);
    if (m >= 0x1500 && m <= 0x1508) {
        const uint32_t c = (m - 0x1500) / 4;
        s_gpu.current_attr[0][c] = f;
        s_gpu.attr_mask |= 1;
        // The three-component form ends here and implies a fourth component of 1. The
        // four-component form at 0x1518 waits for the explicit one.
        if (c == 2) {
            s_gpu.current_attr[0][3] = 1.0f;
            emit_vertex();
        }
        return 1;
    }
    if (m >= 0x1518 && m <= 0x1524) {
        const uint32_t c = (m - 0x1518) / 4;
        s_gpu.current_attr[0][c] = f;
        s_gpu.attr_mask |= 1;
        if (c == 3)
            emit_vertex();
        return 1;
    }
    // Two floats per attribute, 8 bytes apart: 0x188C is attribute 1, component 1. The second word
    // also resets the remaining components to 0 and 1, clearing what a wider form may have left.
    if (m >= 0x1880 && m <= 0x18FC) {
        const uint32_t a = (m - 0x1880) / 8, c = ((m - 0x1880) / 4) & 1;
        s_gpu.current_attr[a][c] = f;
        s_gpu.attr_mask |= (uint16_t)(1u << a);
        if (c == 1) {
            s_gpu.current_attr[a][2] = 0.0f;
            s_gpu.current_attr[a][3] = 1.0f;
            if (a == 0)
                emit_vertex();
        }
        return 1;
    }
    // Two signed 16-bit values in one word, converted without scaling: 0xFFFF becomes -1.0.
    if (m >= 0x1900 && m <= 0x193C) {
        const uint32_t a = (m - 0x1900) / 4;
        set_attr(a, (float)(int16_t)(v & 0xFFFF), (float)(int16_t)(v >> 16), 0.0f, 1.0f);
        if (a == 0)
            emit_vertex();
        return 1;
    }
    // Four unsigned bytes, lowest first, scaled so that 255 becomes 1.0.
    if (m >= 0x1940 && m <= 0x197C) {
        const uint32_t a = (m - 0x1940) / 4;
        set_attr(a, (v & 0xFF) / 255.0f, ((v >> 8) & 0xFF) / 255.0f, ((v >> 16) & 0xFF) / 255.0f, (v >> 24) / 255.0f);
        if (a == 0)
            emit_vertex();
        return 1;
    }
    // Four unscaled signed 16-bit values over two words: the first word sets components 0 and 1,
    // the second sets 2 and 3.
    if (m >= 0x1980 && m <= 0x19FC) {
        const uint32_t a = (m - 0x1980) / 8, c = ((m - 0x1980) / 4) & 1;
        s_gpu.current_attr[a][2 * c] = (float)(int16_t)(v & 0xFFFF);
        s_gpu.current_attr[a][2 * c + 1] = (float)(int16_t)(v >> 16);
        s_gpu.attr_mask |= (uint16_t)(1u << a);
        if (c == 1 && a == 0)
            emit_vertex();
        return 1;
    }
    if (m >= 0x1A00 && m <= 0x1AFC) {
        // The base is a multiple of 16, so the component can be taken from m directly: 0x1A1C is
        // attribute 1, component 3.
        const uint32_t a = (m - 0x1A00) / 16, c = (m >> 2) & 3;
        s_gpu.current_attr[a][c] = f;
        s_gpu.attr_mask |= (uint16_t)(1u << a);
        if (c == 3 && a == 0)
            emit_vertex();
        return 1;
    }
    return 0;
}

// A nonzero word opens a primitive and a zero word closes it. Opening again without closing throws
// away what was collected.
void begin_end(uint32_t v)
{
    if (v) {
        s_gpu.primitive = v;
        s_gpu.index_count = s_gpu.inline_count = s_gpu.immediate_count = 0;
        return;
    }
    // An empty pair draws nothing. The draw must come before the clears below, which wipe the
    // primitive and the counts.
    if (s_gpu.immediate_count || s_gpu.inline_count || (s_gpu.primitive && s_gpu.index_count))
        nv2a_draw_end();
    s_gpu.primitive = 0;
    s_gpu.index_count = s_gpu.inline_count = s_gpu.immediate_count = 0;
}

void index16(uint32_t v)
{
    // Both halves go in or neither does; data_run_bulk stops by the same rule, which keeps the two
    // paths equal.
    if (s_gpu.index_count + 2 > LIST_MAX)
        return;
    s_gpu.index_list[s_gpu.index_count++] = v & 0xFFFF;
    s_gpu.index_list[s_gpu.index_count++] = v >> 16;
}

void index32(uint32_t v)
{
    if (s_gpu.index_count < LIST_MAX)
        s_gpu.index_list[s_gpu.index_count++] = v;
}

void draw_arrays(uint32_t v)
{
    // The top byte is the count less one. 0x03000010 appends 4 indices, 16 to 19. Ranges become
    // plain indices, so several such words in one primitive join into a single list.
    const uint32_t start = v & 0xFFFFFF, count = (v >> 24) + 1;
    for (uint32_t i = 0; i < count && s_gpu.index_count < LIST_MAX; ++i)
        s_gpu.index_list[s_gpu.index_count++] = start + i;
}

void inline_word(uint32_t v)
{
    if (s_gpu.inline_count < LIST_MAX)
        s_gpu.inline_buf[s_gpu.inline_count++] = v;
}

// ---- Dispatch ------------------------------------------------------------------------------------

int array_method(uint32_t m, uint32_t v)
{
    uint32_t i;
    switch (lookup_kind(m, &i)) {
    // Kinds 1 to 6 fill combiners.w in blocks of eight: kind 2 at 0, kind 1 at 8, then kinds 3 to
    // 6 at 16, 24, 32 and 40. The single words 48 to 53 are set in dispatch0.
    case 1: s_gpu.combiners.w[8 + i] = v; return 1;
    case 2: s_gpu.combiners.w[i] = v; return 1;
    case 3: s_gpu.combiners.w[16 + i] = v; return 1;
    case 4: s_gpu.combiners.w[24 + i] = v; return 1;
    case 5: s_gpu.combiners.w[32 + i] = v; return 1;
    case 6: s_gpu.combiners.w[40 + i] = v; return 1;
    // Kinds 7 to 10 write one component each of constants 59 down to 56, with the index choosing
    // the component.
    case 7: nv2a_vsh_constant_component(59, i, v); return 1;
    case 8: nv2a_vsh_constant_component(58, i, v); return 1;
    case 9: nv2a_vsh_constant_component(57, i, v); return 1;
    case 10: nv2a_vsh_constant_component(56, i, v); return 1;
    case 11: nv2a_vsh_program_word(v); return 1;
    case 12: nv2a_vsh_constant_word(v); return 1;
    case 13: tex_write(m, v); return 1;
    case 14:
        s_va_raw[i] = v;
        vertex_array_update(i);
        return 1;
    case 15: {
        nv2a_vertex_attr &a = s_gpu.arrays[i];
        a.type = v & 0xF;
        a.size = (v >> 4) & 0xF;
        // Code 7 is stored as three components, and this must precede vertex_array_update: with
        // type 2 the element is then 12 bytes, not 28.
        if (a.size == 7)
            a.size = 3;
        a.stride = (v >> 8) & 0xFF;
        vertex_array_update(i);
        return 1;
    }
    default:
        return immediate(m, v);
    }
}

// Subchannel 0. 1 when the method has a handler here or in the sync module.
int dispatch0(uint32_t m, uint32_t v)
{
    if (m >= 0x680 && m <= 0x6BC) {
        // Each element is kept in s_gpu and also written to vertex constants 0 to 3. Method 0x6A4
        // is element 9, so it lands in constant 2, component 1.
        const uint32_t e = (m - 0x680) / 4;
        s_gpu.composite[e] = as_f32(v);
        s_gpu.composite_dirty = 1;
        nv2a_vsh_constant_component(e / 4, e & 3, v);
        return 1;
    }
    if (m >= 0x1B00 && m <= 0x1BFC) {
        tex_write(m, v);
        return 1;
    }
    switch (m) {
    // Claimed without any state change, so these methods stay out of the unhandled inventory
    // whatever the sync module returns.
    case 0x120: case 0x124: case 0x128: case 0x12C: case 0x130: // flip methods: the sync module's
    case 0x17C8:                                                // report methods: the sync module's
    case 0x17D0:
    case 0x1D94: // CLEAR_SURFACE: the sync module's
        return 1;
    // The raw word is kept because a later surface format word changes the scale applied to it.
    case 0x200: s_gpu.clip_h_raw = v; clip_update(); return 1;
    case 0x204: s_gpu.clip_v_raw = v; clip_update(); return 1;
    case 0x208: s_gpu.surface_format = v; clip_update(); return 1;
    case 0x20C: s_gpu.color_pitch = v & 0xFFFF; return 1;
    case 0x210: s_gpu.color_offset = v; return 1;
    case 0x214: s_gpu.zeta_offset = v; return 1;
    case 0x288: s_gpu.combiners.w[48] = v; return 1;
    case 0x28C: s_gpu.combiners.w[49] = v; return 1;
    case 0x29C: s_gpu.fog_mode = v; return 1;
    case 0x2A4: s_gpu.fog_enable = v; return 1;
    case 0x2A8: s_gpu.fog_color = v; return 1;
    case 0x300: s_gpu.alpha_test_enable = v; return 1;
    case 0x304: s_gpu.blend_enable = v; return 1;
    case 0x30C: s_gpu.depth_test_enable = v; return 1;
    case 0x33C: s_gpu.alpha_func = v; return 1;
    case 0x340: s_gpu.alpha_ref = v; return 1;
    case 0x344: s_gpu.blend_src = v; return 1;
    case 0x348: s_gpu.blend_dst = v; return 1;
    case 0x34C: s_gpu.blend_color = v; return 1;
    case 0x350: s_gpu.blend_equation = v; return 1;
    case 0x354: s_gpu.depth_func = v; return 1;
    case 0x358: s_gpu.color_mask = v; return 1;
    case 0x35C: s_gpu.depth_mask = v; return 1;
    case 0x9C0: s_gpu.fog_bias = as_f32(v); return 1;
    case 0x9C4: s_gpu.fog_scale = as_f32(v); return 1;
    case 0x17CC: s_gpu.pass_count_enable = v; return 1;
    case 0x17F8: s_gpu.tex_kill = v; return 1;
    case 0x17FC: begin_end(v); return 1;
    // Outside a primitive the word is dropped but still reported as handled, so it is not counted
    // as unhandled. The same holds for the next three methods.
    case 0x1800: if (s_gpu.primitive) index16(v); return 1;
    case 0x1808: if (s_gpu.primitive) index32(v); return 1;
    case 0x1810: if (s_gpu.primitive) draw_arrays(v); return 1;
    case 0x1818: if (s_gpu.primitive) inline_word(v); return 1;
    case 0x1D8C: s_gpu.zeta_clear = v; return 1;
    case 0x1D90: s_gpu.color_clear = v; return 1;
    // The two flag bits record which halves of the clear rectangle have been written, so a zero
    // word can be told from none.
    case 0x1D98: s_gpu.clear_rect_h = v; s_gpu.clear_rect_flags |= 1; return 1;
    case 0x1D9C: s_gpu.clear_rect_v = v; s_gpu.clear_rect_flags |= 2; return 1;
    case 0x1E20: s_gpu.combiners.w[50] = v; return 1;
    case 0x1E24: s_gpu.combiners.w[51] = v; return 1;
    // The flag separates a control word of zero from one that was never sent.
    case 0x1E60: s_gpu.combiners.w[52] = v; s_gpu.combiner_control_seen = 1; return 1;
    case 0x1E70: s_gpu.combiners.w[53] = v; return 1;
    case 0x1E94: s_gpu.xf_mode = v; return 1;
    case 0x1E98: nv2a_vsh_set_cxt_write(v); return 1;
    case 0x1E9C: nv2a_vsh_set_load_slot(v); return 1;
    case 0x1EA0: nv2a_vsh_set_start_slot(v); return 1;
    case 0x1EA4: nv2a_vsh_set_constant_load(v); return 1;
    default:
        return array_method(m, v);
    }
}

// Data runs: the bulk forms of 0x1800, 0x1808 and 0x1818 (inside a primitive).
void data_run_bulk(uint32_t m, const uint32_t *words, uint32_t n)
{
    // Stops when fewer than two entries are free, as index16 does. An odd last entry stays unused.
    if (m == 0x1800) {
        uint32_t c = s_gpu.index_count;
        for (uint32_t i = 0; i < n && c + 2 <= LIST_MAX; ++i) {
            s_gpu.index_list[c] = words[i] & 0xFFFF;
            s_gpu.index_list[c + 1] = words[i] >> 16;
            c += 2;
        }
        s_gpu.index_count = c;
        return;
    }
    uint32_t *list = m == 0x1808 ? s_gpu.index_list : s_gpu.inline_buf;
    uint32_t &count = m == 0x1808 ? s_gpu.index_count : s_gpu.inline_count;
    // Cuts the run to the free space: with 65530 entries used, a run of 10 words stores 6. Words
    // past the end are dropped, as they are one at a time.
    const uint32_t room = count < LIST_MAX ? LIST_MAX - count : 0;
    const uint32_t k = n < room ? n : room;
    memcpy(list + count, words, 4ull * k);
    count += k;
}

// Holds the bulk result while the replay overwrites the live list.
uint32_t s_check_list[LIST_MAX];

// Replays a run word by word after its bulk form and compares the two results;
// the word-by-word result is the one kept.
void data_run_check(uint32_t m, const uint32_t *words, uint32_t n, uint32_t count0, uint32_t reg0)
{
    uint32_t *list = m == 0x1818 ? s_gpu.inline_buf : s_gpu.index_list;
    uint32_t &count = m == 0x1818 ? s_gpu.inline_count : s_gpu.index_count;
    const uint32_t count1 = count, reg1 = s_reg[m >> 2];
    memcpy(s_check_list, list + count0, 4ull * (count1 - count0));
    // Rewinding the count makes the replay write over the same entries, and restoring the shadow
    // word lets its final value be compared too.
    count = count0;
    s_reg[m >> 2] = reg0;
    for (uint32_t i = 0; i < n; ++i)
        nv2a_pb_exec_method(0, m, words[i]);
    // The counts are compared first, so the memory comparison runs just when both results have the
    // same length.
    const int differs = count != count1 || s_reg[m >> 2] != reg1 ||
                        memcmp(s_check_list, list + count0, 4ull * (count1 - count0)) != 0;
    ++s_tot.data_runs_checked;
    s_tot.data_runs_differing += differs;
    if ((s_tot.data_runs_checked & 0xFFFF) == 0)
        fprintf(stderr, "[PB] data runs checked %u, differing %u\n", s_tot.data_runs_checked, s_tot.data_runs_differing);
}

} // namespace

// ---- Entry points ------------------------------------------------------------------------------

void nv2a_pb_exec_method(uint32_t subchannel, uint32_t method, uint32_t data)
{
    ready();
    const uint32_t m = method & 0x1FFC;
    // The shadow is updated before any handler runs, so code called from here already sees the new
    // word.
    if (subchannel == 0)
        s_reg[m >> 2] = data;
    trace(subchannel, m, data);
    const int handled = subchannel == 0 && dispatch0(m, data);
    // Called for every subchannel and even after dispatch0 has handled the word. It runs second so
    // that it sees the updated state.
    const int taken = nv2a_pb_sync_method(subchannel, m, data);
    if (handled || taken)
        return;
    note_unhandled(m, data);
    // The semaphore release and the flip-hold marker may be taken later by
    // their owner; they are never treated as shadow-only.
    if (subchannel == 0 && m != 0x1D70 && m != 0x100)
        s_mirror_only[m >> 2] = 1;
}

// Takes a run of words aimed at one non-advancing method. A result of 1 means the whole run is
// consumed; 0 means nothing was changed and the caller must send the words singly.
int nv2a_pb_exec_data_run(uint32_t subchannel, uint32_t method, const uint32_t *words, uint32_t n)
{
    const uint32_t m = method & 0x1FFC;
    // Bulk words bypass trace, so runs are refused while a frame trace records. They bypass the
    // sync module as well, which limits this path to these three methods.
    if (subchannel != 0 || s_ftrace || n == 0 || (m != 0x1800 && m != 0x1808 && m != 0x1818))
        return 0;
    ready();
    if (!s_gpu.primitive)
        return 0;
    // Both values must be read before the bulk copy, since the check rewinds to them.
    const uint32_t count0 = m == 0x1818 ? s_gpu.inline_count : s_gpu.index_count;
    const uint32_t reg0 = s_reg[m >> 2];
    data_run_bulk(m, words, n);
    // The shadow ends with the last word of the run even when the list was full, as the
    // single-word path leaves it.
    s_reg[m >> 2] = words[n - 1];
    if (s_datarun_check)
        data_run_check(m, words, n, count0, reg0);
    return 1;
}

// Uploads a run of vertex-program or constant words, with the method advancing by 4 or standing
// still. As with data runs, 0 means nothing was touched.
int nv2a_pb_exec_vsh_run(uint32_t subchannel, uint32_t method, int increasing, const uint32_t *words, uint32_t n)
{
    if (subchannel != 0 || s_ftrace || n == 0 || method < 0xB00 || method > 0xBFC)
        return 0;
    // Computed in 64 bits so that a huge n cannot wrap back into range. A run may not cross from
    // program to constants: from 0xB70, 4 advancing words end at 0xB7C and pass, while 5 reach
    // 0xB80 and are refused.
    const uint64_t last = increasing ? method + 4ull * (n - 1) : method;
    if (last >= 0xC00 || (method < 0xB80 && last >= 0xB80))
        return 0;
    ready();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t m = increasing ? method + 4 * i : method;
        s_reg[m >> 2] = words[i];
        if (m < 0xB80)
            nv2a_vsh_program_word(words[i]);
        else
            nv2a_vsh_constant_word(words[i]);
    }
    return 1;
}

// Consumes the leading words of an advancing run whose methods are known to affect the shadow
// alone, and returns how many. The caller must send the rest, starting with the word that stopped
// it, by another path.
uint32_t nv2a_pb_exec_reg_run(uint32_t subchannel, uint32_t method, const uint32_t *words, uint32_t n)
{
    if (subchannel != 0 || s_ftrace)
        return 0;
    ready();
    if (!s_regrun) {
        // Said once per reset, not for each run.
        if (!s_regrun_said) {
            s_regrun_said = 1;
            fprintf(stderr, "[PB] register runs: word by word (RECOMP_PB_REGRUN=0)\n");
        }
        return 0;
    }
    uint32_t k = 0;
    for (; k < n; ++k) {
        const uint64_t m = method + 4ull * k;
        // The range test comes first because it guards the array index. A method's first
        // occurrence also stops here, as it has to pass through full dispatch once to be marked.
        if (m >= 0x2000 || !s_mirror_only[m >> 2])
            break;
        s_reg[m >> 2] = words[k];
        // Keeps the inventory counts the same as if the word had gone through dispatch.
        note_unhandled((uint32_t)m, words[k]);
    }
    s_tot.reg_run_words += k;
    return k;
}

// ---- State access ------------------------------------------------------------------------------

nv2a_gpu_state *nv2a_pb_exec_state(void) { return &s_gpu; }
// The live array, indexed by method / 4; writes through the pointer change the shadow directly.
uint32_t *nv2a_pb_exec_shadow(void) { return s_reg; }

// Answers from the table whatever dispatch mode is active, so it can be compared with
// nv2a_pb_exec_chain_kind.
int nv2a_pb_exec_method_kind(uint32_t method, uint32_t *index)
{
    ready();
    const uint32_t i = (method >> 2) & 0x7FF;
    *index = s_idx_tab[i];
    return s_kind_tab[i];
}

int nv2a_pb_exec_chain_kind(uint32_t method, uint32_t *index) { return chain_kind(method, index); }

void nv2a_pb_exec_set_frame_trace(int recording) { s_ftrace = recording != 0; }
int nv2a_pb_exec_frame_trace(void) { return s_ftrace; }

nv2a_exec_totals nv2a_pb_exec_totals(void) { return s_tot; }

// Orders the live inventory by falling count, in place, and returns it. Later words keep changing
// the entries, and a later call can reorder them under an old pointer.
const nv2a_unhandled_entry *nv2a_pb_exec_unhandled_sorted(uint32_t *count)
{
    std::stable_sort(s_unhandled, s_unhandled + s_tot.unhandled_distinct,
                     [](const nv2a_unhandled_entry &a, const nv2a_unhandled_entry &b) { return a.count > b.count; });
    // Sorting has moved the entries, so the slot numbers must be rebuilt; stale ones would credit
    // later words to the wrong method.
    memset(s_unhandled_slot, 0, sizeof s_unhandled_slot);
    for (uint32_t i = 0; i < s_tot.unhandled_distinct; ++i)
        s_unhandled_slot[(s_unhandled[i].method >> 2) & 0x7FF] = (uint16_t)(i + 1);
    *count = s_tot.unhandled_distinct;
    return s_unhandled;
}

int nv2a_pb_exec_mirror_only(uint32_t method) { return s_mirror_only[(method >> 2) & 0x7FF]; }

const uint32_t *nv2a_pb_exec_tex0_words(uint32_t *seen_mask)
{
    *seen_mask = s_tex0_seen;
    return s_tex0_words;
}

// Clears this module's state without touching the vertex-program or sync modules. Until the next
// method arrives s_gpu is entirely zero, including defaults such as the colour mask.
void nv2a_pb_exec_reset(void)
{
    memset(&s_gpu, 0, sizeof s_gpu);
    memset(s_reg, 0, sizeof s_reg);
    memset(s_mirror_only, 0, sizeof s_mirror_only);
    memset(s_va_raw, 0, sizeof s_va_raw);
    memset(s_tex_raw, 0, sizeof s_tex_raw);
    memset(s_tex0_words, 0, sizeof s_tex0_words);
    s_tex0_seen = 0;
    memset(s_unhandled, 0, sizeof s_unhandled);
    memset(s_unhandled_slot, 0, sizeof s_unhandled_slot);
    memset(&s_tot, 0, sizeof s_tot);
    memset(s_verbose_n, 0, sizeof s_verbose_n);
    memset(s_subch_seen, 0, sizeof s_subch_seen);
    s_subch_logged = 0;
    s_regrun_said = 0;
    s_ftrace = 0;
    memset(&s_swizzle, 0, sizeof s_swizzle);
    s_swizzled_rt = -1;
    // Makes the next method run first_method again, which rereads the environment and restores the
    // nonzero defaults.
    s_ready = 0;
}

// ---- Addresses ---------------------------------------------------------------------------------

namespace {
// Ranges are half-open, so two that merely touch do not overlap.
int overlaps(uint64_t lo, uint64_t hi, uint64_t a_lo, uint64_t a_hi) { return lo < a_hi && a_lo < hi; }
} // namespace

// Turns an offset from the command stream into a guest address: physical offsets move into the
// contiguous window and guest addresses pass through. The extent matters because only some values
// can be told apart by their start.
uint32_t nv2a_resolve_span(uint32_t value, uint64_t bytes)
{
    // Anything below the contiguous allocation's size is taken as physical without looking at its
    // extent.
    if (value < xbox_ContiguousAllocatedBytes())
        return value + XBOX_CONTIG_VA;
    // Values from 0x8000000 up are returned unchanged. Below that, an extent counts as at least 4
    // bytes, so a size of 0 is still tested: 0x7FFFFFE then ends at 0x8000002, outside guest
    // memory, and is moved to the window.
    if (value < 0x8000000u) {
        // Read as a guest address, does the extent touch the stack, the image
        // or run outside guest memory? Then it is physical too.
        const uint64_t lo = value, hi = lo + (bytes < 4 ? 4 : bytes);
        // A zero stack size or image end means that region is not known, and its test is skipped.
        const int stack = g_xbox_stack_size &&
                          overlaps(lo, hi, g_xbox_stack_base, (uint64_t)g_xbox_stack_base + g_xbox_stack_size);
        const int image = g_xbox_image_hi && overlaps(lo, hi, g_xbox_image_lo, g_xbox_image_hi);
        const int outside = hi > 0x8000000u;
        if (stack || image || outside)
            return value + XBOX_CONTIG_VA;
    }
    return value;
}

uint32_t nv2a_resolve_addr(uint32_t value) { return nv2a_resolve_span(value, 4); }

// Tells whether width and height come as logarithms in the format word. Codes not listed answer 0
// and depend on the size and pitch words.
int nv2a_tex_size_from_format(uint32_t f)
{
    if (f < 0x10)
        return 1;
    if (f == 0x19 || f == 0x1A || (f >= 0x21 && f <= 0x23) || (f >= 0x26 && f <= 0x29) || (f >= 0x32 && f <= 0x34) ||
        (f >= 0x38 && f <= 0x3C) || (f >= 0x42 && f <= 0x53) || f == 0x64 || f >= 0x7B)
        return 1;
    return 0;
}

// ---- Surface helpers -----------------------------------------------------------------------------

uint32_t nv2a_surface_bpp(void)
{
    const uint32_t f = s_gpu.surface_format & 0xF;
    if ((f >= 1 && f <= 3) || f == 0xA)
        return 2;
    if (f >= 4 && f <= 8)
        return 4;
    if (f == 9)
        return 1;
    // Other formats are estimated from the layout: a pitch of 2560 over a clip width of 640 gives
    // 4 bytes. A result of 0 means the size is unknown.
    return s_gpu.clip_w ? s_gpu.color_pitch / s_gpu.clip_w : 0;
}

uint64_t nv2a_surface_span(uint32_t clip_y, uint32_t clip_h, uint32_t pitch)
{
    // Counts from the surface start, so rows above the clip are included: y 16, height 464 and
    // pitch 2560 give 480 * 2560 = 1228800 bytes.
    return ((uint64_t)clip_y + clip_h) * pitch;
}

// Deals address bits to x and y in turn, x first; once the smaller side has enough, the larger
// takes the rest. For 8 x 4, x gets bits 0, 2 and 4 (0x15) and y gets bits 1 and 3 (0x0A).
void nv2a_swizzle_masks(uint32_t width, uint32_t height, uint32_t *mask_x, uint32_t *mask_y)
{
    uint32_t mx = 0, my = 0, bit = 0;
    const uint64_t side = width > height ? width : height;
    for (uint64_t p = 1; p < side && bit < 32; p <<= 1) {
        if (p < width)
            mx |= 1u << bit++;
        if (p < height && bit < 32)
            my |= 1u << bit++;
    }
    *mask_x = mx;
    *mask_y = my;
}

// Spreads the low bits of value over the set bits of mask, lowest first: 5 over 0x15 gives 0x11.
// Value bits beyond the mask's are ignored. Combining the x and y results gives a texel's index.
uint32_t nv2a_swizzle_scatter(uint32_t value, uint32_t mask)
{
    uint32_t out = 0;
    // m & (0 - m) isolates the lowest remaining mask bit, and m & (m - 1) removes it for the next
    // round.
    for (uint32_t m = mask; m; m &= m - 1) {
        if (value & 1)
            out |= m & (0u - m);
        value >>= 1;
    }
    return out;
}

int nv2a_surface_swizzle_of(uint32_t format, nv2a_surface_swizzle *out)
{
    // Read here instead of in first_method, because a surface can be asked about before any method
    // has run.
    if (s_swizzled_rt < 0)
        s_swizzled_rt = env_not_zero("RECOMP_SWIZZLED_RT");
    memset(out, 0, sizeof *out);
    // On a 0 return the output is already zeroed, so callers can read it either way.
    if (!s_swizzled_rt || (format & 0xF00) != 0x200)
        return 0;
    out->on = 1;
    out->width = 1u << ((format >> 16) & 0xF);
    out->height = 1u << ((format >> 24) & 0xF);
    nv2a_swizzle_masks(out->width, out->height, &out->mask_x, &out->mask_y);
    return 1;
}

const nv2a_surface_swizzle *nv2a_surface_swizzle_update(void)
{
    nv2a_surface_swizzle_of(s_gpu.surface_format, &s_swizzle);
    return &s_swizzle;
}

// Bytes in one array element. Types 0 and 6 are a single 4-byte word whatever the component count;
// type 1 with 3 components is 6 bytes. Unknown types give 0.
uint32_t nv2a_attr_element_size(uint32_t type, uint32_t size)
{
    switch (type) {
    case 0:
    case 6:
        return 4;
    case 1:
    case 5:
        return 2 * size;
    case 4:
        return size;
    case 2:
        return 4 * size;
    default:
        return 0;
    }
}

uint64_t nv2a_attr_element_end(const nv2a_vertex_attr *attr, uint32_t index)
{
    // First byte past the element, in 64 bits so it cannot wrap. Offset 0x1000, index 10, stride
    // 32 and three floats give 4096 + 320 + 12 = 4428.
    return (uint64_t)attr->offset + (uint64_t)index * attr->stride + nv2a_attr_element_size(attr->type, attr->size);
}

// ---- Peek and chain ------------------------------------------------------------------------------

namespace {
// Must succeed before peek_word is called, which tests nothing itself.
int peek_readable(uint64_t va)
{
    uint8_t *base = xbox_GetMemoryOffset();
    return base && va + 4 <= 0x100000000ull && plat_vmem_readable(base + va, 4);
}

uint32_t peek_word(uint32_t va)
{
    uint32_t w;
    memcpy(&w, xbox_GetMemoryOffset() + va, 4);
    return w;
}

// Up to PEEK_CHARS characters of a variable, or 0 when it is unset.
int peek_var(const char *name, char *out)
{
    // The text is copied because strtok_r writes into its input and the environment string must
    // stay intact. Longer values are cut, possibly in the middle of the last item.
    const char *v = getenv(name);
    if (!v)
        return 0;
    snprintf(out, PEEK_CHARS + 1, "%s", v);
    return 1;
}

// A pointer the chain may follow: game RAM or the contiguous window, readable.
int chain_pointer(uint64_t va)
{
    // The first 4096 bytes are excluded, so a null pointer with a small offset ends the chain.
    return ((va >= 4096 && va < XBOX_CONTIG_VA) || (va >= XBOX_CONTIG_VA && va < (uint64_t)XBOX_CONTIG_VA + XBOX_CONTIG_SIZE)) &&
           peek_readable(va);
}
} // namespace

void nv2a_pb_exec_peek_report(void)
{
    char buf[PEEK_CHARS + 1];
    if (peek_var("RECOMP_PEEK", buf)) {
        // Each item may be decimal, 0x hex or octal. Text that is not a number parses as 0 and
        // falls to the lower bound below.
        for (char *save = nullptr, *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
            const unsigned long long va = strtoull(tok, nullptr, 0);
            if (va < 4096 || va > 0x3FFFFFF || !peek_readable(va))
                continue;
            const uint32_t w = peek_word((uint32_t)va);
            fprintf(stderr, "  [PEEK] 0x%08X = %08X  (%g)\n", (uint32_t)va, w, (double)as_f32(w));
        }
    }
    if (peek_var("RECOMP_PEEK_CHAIN", buf)) {
        char *save = nullptr;
        char *tok = strtok_r(buf, ",", &save);
        if (!tok)
            return;
        // The first item is the start address and each later one an offset to add before reading.
        // "A,8,4" reads a pointer at A + 8, then one at that pointer + 4, and finally prints the
        // word the last pointer refers to.
        uint64_t at = strtoull(tok, nullptr, 0) & 0xFFFFFFFFull;
        fprintf(stderr, "  [CHAIN] start 0x%08X\n", (uint32_t)at);
        int step = 0;
        for (tok = strtok_r(nullptr, ",", &save); tok; tok = strtok_r(nullptr, ",", &save), ++step) {
            const uint32_t off = (uint32_t)strtoull(tok, nullptr, 0);
            // The sum is 64-bit, so a large offset cannot wrap round to a low address that would
            // look valid.
            const uint64_t from = at + off;
            if (!chain_pointer(from)) {
                fprintf(stderr, "  [CHAIN] step %d: 0x%08X is not a guest pointer -- chain ends\n", step,
                        (uint32_t)from);
                return;
            }
            at = peek_word((uint32_t)from);
            fprintf(stderr, "  [CHAIN] step %d: deref +0x%X -> 0x%08X\n", step, off, (uint32_t)at);
        }
        if (!chain_pointer(at)) {
            fprintf(stderr, "  [CHAIN] step %d: 0x%08X is not a guest pointer -- chain ends\n", step, (uint32_t)at);
            return;
        }
        fprintf(stderr, "  [CHAIN] final value at 0x%08X = 0x%08X\n", (uint32_t)at, peek_word((uint32_t)at));
    }
}
