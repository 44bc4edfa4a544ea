// Raw draw preparation: a draw that the GPU transforms becomes a
// self-contained prepared draw before the back end records it. The prepared
// draw holds the parameter block the raw vertex modules read (fixed-function
// parameters or the vertex program with its constants, the stream formats and
// where each input lies), a private copy of exactly the vertex bytes the
// modules fetch (the byte ranges of the used streams, merged, or fixed-size
// expanded vertices), and a 16-bit triangle list. Preparation answers 0, or
// -8 when the draw is not expressible this way (the caller then lets the
// front end transform it on the CPU), -1 when memory runs out, -3 for no
// output record. Nothing guest-derived is trusted: counts, spans, strides and
// the program's start and length are checked in 64 bits against each other
// and against the 136-slot store before a byte is read.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/nv2a_backend.h"

// The parameter block, laid out as the raw vertex modules read it (a uniform
// block of vec4). Fields the preparation does not list stay zero; the draw
// translation fills the surface, clip range, texture size, stage scales and
// view fields before the draw.
struct ml_vk_raw_params {
    uint8_t ffp[1484];          // 0: the draw's nv2a_ffp_block (fixed function), else zero
    float surface_size[2];      // 1484: surface width, height (pixels)
    float clip_range[2];        // 1492: depth range near, far
    float texture_size[2];      // 1500: stage-0 texture width, height (1, 1 without one)
    float aa_scale[2];          // 1508
    float tex0_size[2];         // 1516: texel scale of texture coordinate 0
    float stage_scale[4][2];    // 1524: per-stage coordinate scale (s, t), 1.0 unless texel-unit
    uint32_t clip_near_z;       // 1556
    uint32_t fog_enable;        // 1560
    uint32_t fog_mode;          // 1564
    float viewport_z;           // 1568
    float fog_bias, fog_scale;  // 1572
    uint32_t view_kind;         // 1580: 0 guest, 1 world, 2 flat, 3 horizontally scaled copy
    uint32_t view_flags;        // 1584
    float render_scale;         // 1588: 1.0 for values not above 0
    float projection[5];        // 1592: focal x, y, centre x, y, depth factor (kind 3: x offset)
    float eye[2][16];           // 1612: eye view-projections, column-major
    uint32_t formats[16];       // 1740: size << 8 | (type + 1); 0 = constant or nothing
    uint32_t snapshot_bytes;    // 1804: 0 = expanded layout
    uint32_t offsets[16];       // 1808
    uint32_t strides[16];       // 1872
    float constants[192][4];    // 1936: vertex program constants
    uint32_t program_length;    // 5008: 0 for fixed function
    uint32_t program[136][4];   // 5012: instruction words from the start slot
    uint32_t pad[3];            // to a whole vec4 (450 of them)
};
static_assert(offsetof(ml_vk_raw_params, surface_size) == 1484, "raw params surface");
static_assert(offsetof(ml_vk_raw_params, clip_range) == 1492, "raw params clip range");
static_assert(offsetof(ml_vk_raw_params, texture_size) == 1500, "raw params texture size");
static_assert(offsetof(ml_vk_raw_params, aa_scale) == 1508, "raw params aa scale");
static_assert(offsetof(ml_vk_raw_params, tex0_size) == 1516, "raw params tex0 size");
static_assert(offsetof(ml_vk_raw_params, stage_scale) == 1524, "raw params stage scale");
static_assert(offsetof(ml_vk_raw_params, clip_near_z) == 1556, "raw params near clip");
static_assert(offsetof(ml_vk_raw_params, fog_enable) == 1560, "raw params fog");
static_assert(offsetof(ml_vk_raw_params, viewport_z) == 1568, "raw params viewport z");
static_assert(offsetof(ml_vk_raw_params, fog_bias) == 1572, "raw params fog bias");
static_assert(offsetof(ml_vk_raw_params, view_kind) == 1580, "raw params view");
static_assert(offsetof(ml_vk_raw_params, eye) == 1612, "raw params eyes");
static_assert(offsetof(ml_vk_raw_params, formats) == 1740, "raw params formats");
static_assert(offsetof(ml_vk_raw_params, snapshot_bytes) == 1804, "raw params snapshot size");
static_assert(offsetof(ml_vk_raw_params, offsets) == 1808, "raw params offsets");
static_assert(offsetof(ml_vk_raw_params, strides) == 1872, "raw params strides");
static_assert(offsetof(ml_vk_raw_params, constants) == 1936, "raw params constants");
static_assert(offsetof(ml_vk_raw_params, program_length) == 5008, "raw params program length");
static_assert(offsetof(ml_vk_raw_params, program) == 5012, "raw params program");
static_assert(sizeof(ml_vk_raw_params) == 7200, "raw params: 450 vec4");

// Buffers the back end keeps across draws; capacities grow to the next power
// of two of at least 4,096 bytes and never shrink.
struct ml_vk_raw_scratch {
    void *vertices;
    void *indices;
    uint64_t vertex_capacity;
    uint64_t index_capacity;
};

enum : uint32_t {
    ML_VK_RAW_SCRATCH_VERTICES = 1u, // vertex data is the scratch's buffer
    ML_VK_RAW_SCRATCH_INDICES = 2u,  // indices are the scratch's buffer
};

struct ml_vk_raw_prepared {
    ml_vk_raw_params params;
    void *vertex_data;
    uint16_t *indices;     // triangle list, every entry below vertex_count
    uint32_t vertex_count; // index_max - index_base + 1
    uint32_t index_count;  // a multiple of 3
    uint32_t flags;        // ML_VK_RAW_SCRATCH_*
};

// Bytes of one expanded vertex: 16 lanes of 16 bytes with a program, 8 without.
enum : uint32_t { ML_VK_RAW_FIXED_VERTEX = 128, ML_VK_RAW_PROGRAM_VERTEX = 256 };

// Every reason of the preparation to answer -8, asked without reading a
// vertex or building anything (the preparation asks it first): 0 with the
// draw's vertex count (index_max - index_base + 1), or -8. Reads only the
// draw's record, indices and program words, so it may run on any thread
// while those are unchanged.
int ml_vk_raw_prepare_check(const nv2a_raw_draw *raw, uint32_t *vertex_count);
int ml_vk_raw_prepare_reuse(const nv2a_raw_draw *raw, ml_vk_raw_prepared *out, ml_vk_raw_scratch *scratch);
// The same without scratch: always the expanded layout, every buffer owned.
int ml_vk_fixed_prepare(const nv2a_raw_draw *raw, ml_vk_raw_prepared *out);
int ml_vk_program_prepare(const nv2a_raw_draw *raw, ml_vk_raw_prepared *out);
// Frees what the prepared draw owns and clears its pointers, counts and flags.
ml_vk_raw_prepared *ml_vk_fixed_release(ml_vk_raw_prepared *prepared);
void ml_vk_fixed_scratch_release(ml_vk_raw_scratch *scratch);

// Bytes of the block to upload: 1,936 without a program; 16 x length + 5,012
// for a program above 64 instructions with the loop switch on; else 5,008.
uint32_t ml_vk_raw_params_size(const ml_vk_raw_params *params);
// 256 with a program, 128 without.
uint32_t ml_vk_raw_vertex_stride(const ml_vk_raw_params *params);
// Bytes the raw vertex modules read for one input of format word format (16
// for format 0: a constant or a filled lane; 0 for a type they cannot decode).
uint32_t ml_vk_raw_input_bytes(uint32_t format);
