// The method executor and its flip hold, as the walker and the device threads
// see them, and the executor's decoded state that the back-end records are
// filled from.
#pragma once
#include <cstdint>

// Runs the flip-hold poll on the "nv2a exec" thread; 1 when a held flip was let go.
int nv2a_pb_exec_flip_poll(void);
// 1 while a flip is held (the exec thread then walks nothing).
int nv2a_pb_exec_flip_is_held(void);
// 1 while flips are paced to the vertical blank.
int nv2a_pb_exec_flip_pacing(void);

// ---- Entry points the walker calls -----------------------------------------------------------

void nv2a_pb_exec_method(uint32_t subchannel, uint32_t method, uint32_t data);
// 1 when the run was taken whole, else 0 (the walker then goes word by word).
int nv2a_pb_exec_data_run(uint32_t subchannel, uint32_t method, const uint32_t *words, uint32_t n);
int nv2a_pb_exec_vsh_run(uint32_t subchannel, uint32_t method, int increasing, const uint32_t *words, uint32_t n);
// Number of leading words taken (0..n).
uint32_t nv2a_pb_exec_reg_run(uint32_t subchannel, uint32_t method, const uint32_t *words, uint32_t n);
// Start of one walk (vertical-blank count and host time, for the flip stall).
void nv2a_pb_exec_walk_begin(void);
// The executor's statistics report.
void nv2a_pb_exec_report(void);
// The last semaphore value released.
uint32_t nv2a_pb_exec_release_decoded(void);

// ---- Decoded state -----------------------------------------------------------------------------

struct nv2a_vertex_attr {
    uint32_t offset; // guest address
    uint32_t type;
    uint32_t size;
    uint32_t stride;
};

struct nv2a_tex_stage {
    uint32_t texel_addr;
    uint32_t width, height;
    uint32_t pitch;
    uint32_t format;
    uint32_t wrap_u, wrap_v;
    uint32_t palette_addr;
    uint32_t levels;
    uint32_t filter;
    uint32_t border;
    uint32_t border_source;
    uint32_t cube;
    uint32_t valid;
};

// Combiner words: 0-7 colour inputs, 8-15 alpha inputs, 16-23 colour outputs,
// 24-31 alpha outputs, 32-39 factor 0, 40-47 factor 1, 48-49 final combiner,
// 50-51 0x1E20/0x1E24, 52 control, 53 shader-stage program.
struct nv2a_combiner_regs {
    uint32_t w[54];
};
static_assert(sizeof(nv2a_combiner_regs) == 54 * 4, "54 combiner words");

struct nv2a_gpu_state {
    nv2a_vertex_attr arrays[16];
    uint32_t primitive;
    uint32_t index_list[0x10000];
    uint32_t index_count;
    uint32_t inline_buf[0x10000];
    uint32_t inline_count;
    float current_attr[16][4];
    uint16_t attr_mask;
    uint32_t immediate_count;
    uint32_t draw_count, tri_count;
    float x_min, x_max, y_min, y_max;
    uint32_t color_offset;
    uint32_t color_addr;
    uint32_t color_pitch;
    uint32_t surface_format;
    struct {
        uint32_t color_offset, pitch, clip_x, clip_y, clip_w, clip_h, bytes_per_pixel, pending;
    } draw_latch;
    uint32_t clip_x, clip_w, clip_y, clip_h;
    uint32_t clip_h_raw, clip_v_raw;
    float aa_x, aa_y;
    uint32_t color_clear;
    uint32_t flip_read, flip_write, flip_modulo, flip_count;
    uint32_t blend_enable, blend_src, blend_dst, blend_equation, blend_color;
    uint32_t color_mask;
    uint32_t pass_count_enable;
    uint32_t report_counter, report_serial;
    uint32_t blend_pairs[16];
    nv2a_tex_stage tex[4];
    nv2a_combiner_regs combiners;
    uint32_t combiner_control_seen;
    uint32_t tex_kill;
    uint32_t alpha_test_enable, alpha_func, alpha_ref;
    uint32_t fog_enable, fog_mode;
    uint32_t fog_color;
    float fog_bias, fog_scale;
    uint32_t xf_mode;
    uint32_t depth_test_enable, depth_func, depth_mask;
    uint32_t zeta_offset;
    uint32_t zeta_clear;
    uint32_t clear_rect_h, clear_rect_v;
    uint32_t clear_rect_flags;
    float composite[16];
    uint32_t composite_dirty;
};

// The executor's decoded state and its 2048-word method shadow.
nv2a_gpu_state *nv2a_pb_exec_state(void);
uint32_t *nv2a_pb_exec_shadow(void);

// A surface, texture, palette, vertex-array or report address as the title
// wrote it into a method, as a guest address (judged on one word).
uint32_t nv2a_resolve_addr(uint32_t value);
// The same rule judged on the whole extent [value, value + bytes) that will be
// read or written (at least one word), in 64-bit arithmetic.
uint32_t nv2a_resolve_span(uint32_t value, uint64_t bytes);
// 1 for the swizzled and block-compressed texture formats (size from the format word).
int nv2a_tex_size_from_format(uint32_t format);

// ---- Surface helpers -----------------------------------------------------------------------------

// Bytes per pixel of the colour surface (format & 0xF; pitch / clip width for
// the formats without a fixed size, 0 when the width is 0).
uint32_t nv2a_surface_bpp(void);
// Bytes the colour surface covers: (clip y + clip height) x pitch, in 64 bits.
uint64_t nv2a_surface_span(uint32_t clip_y, uint32_t clip_h, uint32_t pitch);

// Morton (swizzle) order: two interleave masks for a width x height power-of-two
// surface or texture, and a coordinate's bits scattered into a mask.
void nv2a_swizzle_masks(uint32_t width, uint32_t height, uint32_t *mask_x, uint32_t *mask_y);
uint32_t nv2a_swizzle_scatter(uint32_t value, uint32_t mask);
struct nv2a_surface_swizzle {
    uint32_t on; // the current colour surface is swizzled
    uint32_t width, height;
    uint32_t mask_x, mask_y;
};
// Whether a colour surface of this format is swizzled, and its Morton layout
// (out is zeroed when it is linear); RECOMP_SWIZZLED_RT starting with "0"
// keeps every surface linear. The one rule for the clear and the rasteriser.
int nv2a_surface_swizzle_of(uint32_t format, nv2a_surface_swizzle *out);
// The same for the current surface format (before a CPU clear or draw).
const nv2a_surface_swizzle *nv2a_surface_swizzle_update(void);

// Element size of one vertex attribute in bytes (types 0 and 6: 4; 1 and 5: 2
// per component; 4: 1 per component; 2: 4 per component; others 0).
uint32_t nv2a_attr_element_size(uint32_t type, uint32_t size);
// Guest address one past the element of vertex index: offset + index x stride
// + element size, in 64 bits (compare it with a bound before any read).
uint64_t nv2a_attr_element_end(const nv2a_vertex_attr *attr, uint32_t index);

// ---- Executor services ---------------------------------------------------------------------------

// Array-method classification: the kind (0..15) of a subchannel-0 method and
// its index within the kind (the dispatch tables, built at first use).
int nv2a_pb_exec_method_kind(uint32_t method, uint32_t *index);
// The same from the range-check chain the tables are built from.
int nv2a_pb_exec_chain_kind(uint32_t method, uint32_t *index);

// While a frame trace records, every method is printed (RECOMP_FRAME_TRACE_METHODS)
// and the bulk runs decline; the trace owner switches it.
void nv2a_pb_exec_set_frame_trace(int recording);
// 1 while a frame trace records (the draw paths print their lines then).
int nv2a_pb_exec_frame_trace(void);
// The RECOMP_PEEK and RECOMP_PEEK_CHAIN lines of the report.
void nv2a_pb_exec_peek_report(void);

// Methods without a handler: {method, count, last value}.
struct nv2a_unhandled_entry {
    uint32_t method, count, last;
};
struct nv2a_exec_totals {
    uint32_t unhandled_words;        // every unhandled word
    uint32_t unhandled_distinct;     // entries of the inventory
    uint64_t reg_run_words;          // words taken as register runs
    uint32_t data_runs_checked, data_runs_differing;
    uint64_t dispatch_checked, dispatch_differing;
};
nv2a_exec_totals nv2a_pb_exec_totals(void);
// The inventory sorted by falling count (re-indexed after sorting); *count entries.
const nv2a_unhandled_entry *nv2a_pb_exec_unhandled_sorted(uint32_t *count);
// 1 when the method (subchannel 0) has only been mirrored so far.
int nv2a_pb_exec_mirror_only(uint32_t method);
// Stage 0's texture words (0x1B00..0x1B3C) and a mask of the ones seen.
const uint32_t *nv2a_pb_exec_tex0_words(uint32_t *seen_mask);

// Forgets the decoded state, the shadow, the inventory and the counters, and
// reads the switches (RECOMP_PB_*) again at the next method (tests).
void nv2a_pb_exec_reset(void);
