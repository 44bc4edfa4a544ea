// Texel formats and texture sampling for the CPU paths: one texel at a time for
// the rasteriser and the combiner evaluator, a whole first level for the
// renderer's fallback decoder, the texture-use inventory and the BMP dumps of
// textures. Every guest read is bounded by guest RAM or the contiguous window:
// a texel outside them does not decode.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_vsh.h"

// 1 when [va, va + length) lies in guest RAM or in the contiguous window.
int nv2a_guest_span_ok(uint32_t va, uint64_t length);

// An R5G6B5 word as ARGB (channels widened, alpha 0xFF).
uint32_t nv2a_rgb565_to_argb(uint32_t c);

// Wrap (1), mirror (2), anything else clamps; size 0 gives 0.
uint32_t wrap_coord(int c, uint32_t size, uint32_t mode);
// The linear format a swizzled format is decoded as.
uint32_t linear_twin(uint32_t format);
// 1 for the block-compressed formats 0x0C, 0x0E, 0x0F.
int tex_block_format(uint32_t format);
// Bytes of one texel (block formats: bytes of one 4x4 block); 0 when unknown.
uint32_t tex_texel_bytes(uint32_t format);
// One texel of a linear (or twin-mapped) format at texel index `index` of the
// row starting at guest address texel_base. 1 decoded, 0 unsupported or out of
// guest memory.
int decode_texel(const uint8_t *guest_base, uint32_t texel_base, uint32_t index, uint32_t format,
                 uint32_t palette_addr, uint32_t *out);


// Decodes one 4x4 block (8 or 16 raw bytes) into 16 ARGB texels, row by row.
void tex_decode_block(const uint8_t *raw, uint32_t format, uint32_t texels[16]);

// Point sample of texel (x, y) of the level or face byte_offset bytes after the
// stage's texel address. 1 decoded, 0 not.
int sample_tex(const nv2a_tex_stage *stage, uint32_t byte_offset, int x, int y, uint32_t *argb);
// The filtered texel as floats (R, G, B, A); a failed sample gives (1, 1, 1, 1).
void rc_texel(const nv2a_tex_stage *stage, uint32_t byte_offset, float s, float t, nv2a_vec4 *out);
// A temporary stage for one descriptor (clamp in both directions, one level).
void tex_stage_from_desc(const nv2a_texture_desc *desc, nv2a_tex_stage *out);
// Bytes of one cube face: every mip level, rounded up to 128.
uint32_t tex_face_size(const nv2a_tex_stage *stage);
// 1 when the stage's whole first level (and, for cube maps, all six faces) lies
// in guest memory; otherwise 0 with one "[TEX]" line (the first few times).
int tex_extent_ok(const nv2a_tex_stage *stage);

// The whole first level, width x height words row by row, decoded a block or a
// row at a time. 1 decoded, 0 when a texel is unsupported or the texture does
// not fit in guest memory.
int nv2a_backend_decode_texture(const nv2a_texture_desc *desc, uint32_t *argb);
// The same, texel by texel through the sampler and the texel decoder: the
// reference that the block and row road matches bit for bit.
int nv2a_decode_level_by_texel(const nv2a_texture_desc *desc, uint32_t *argb);

// Records stage 0 of the current batch in the texture-use inventory.
void note_texture_use(void);
// Dumps stage 0 as a BMP file when RECOMP_TEX_DUMP names a prefix.
void dump_texture_bmp(uint32_t number);
// The inventory's report lines ("  [TEXUSE] ...").
void nv2a_texture_report(void);
// Forgets the inventory, the block cache and the switches read once (tests).
void nv2a_texture_reset(void);

// Writes a 24-bit bottom-up BMP of w x h pixels given as 0xRRGGBB, row 0 at the
// top. 1 written; 0 with nothing left behind.
int nv2a_write_bmp(const char *path, uint32_t w, uint32_t h, const uint32_t *rgb);
