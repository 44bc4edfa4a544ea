// The guest-texture shape rules that the draw's CPU decode and the texture
// cache share: bytes per texel of the guest formats, the guest bytes of one
// cube face, the level count a sampled texture gets, and the CPU decode of a
// texture's first level, face by face for a cube.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_records.h"

// Bytes of one texel: 1 for 0x00, 0x01, 0x0B, 0x13, 0x19, 0x1F; 2 for
// 0x02-0x05, 0x10, 0x11, 0x1A, 0x1C, 0x1D, 0x24, 0x25; 4 for 0x06, 0x07,
// 0x12, 0x1E, 0x3A-0x3C, 0x3F-0x41; 0 for every other format.
uint32_t ml_vk_guest_texel_bytes(uint32_t format);

// Guest bytes of one cube face: over its levels (at least one; each side
// halved, not below 1) 8 (0x0C) or 16 (0x0E, 0x0F) bytes per 4 x 4 block of
// the rounded-up size, else texels x ml_vk_guest_texel_bytes (4 where that
// gives 0), the sum rounded up to 128. The caller bounds the size (at most
// 2048) and the levels (at most 32).
uint64_t ml_vk_cube_face_bytes(const nv2a_texture_desc *desc);

// The levels a sampled texture of the descriptor gets: the full chain when
// it is not a cube, both sides are at least 4, the minification filter
// ((filter >> 16) & 0xFF) is 3-6 and the guest gives at least 2 levels;
// otherwise 1.
uint32_t ml_vk_texture_sample_levels(const nv2a_texture_desc *desc);

// The first level as width x height ARGB words (x 6 faces one after the
// other for a cube) through the decode callback: one call for a texture that
// is not a cube; for a cube (width nonzero, at most 2048, equal to the height,
// at most 32 levels) one call per face, with the face's guest offset. 1
// decoded, 0 failed (also when the six faces would end past the 32-bit
// address space, or without a callback or destination).
int ml_vk_decode_texture_faces(const nv2a_texture_desc *desc, ml_vk_decode_texture_fn decode, uint32_t *argb);
