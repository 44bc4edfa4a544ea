/*
 * Works out how guest textures lie in memory and decodes them through a caller's callback. A cube
 * is split into six plain single-level textures, each found by stepping over whole faces with all
 * their levels, and written one after another to the output.
 */
#include "vulkan/vk_texture_faces.h"

#include "vulkan/vk_texture.h"

uint32_t ml_vk_guest_texel_bytes(uint32_t f)
{
    switch (f) {
    case 0x00: case 0x01: case 0x0B: case 0x13: case 0x19: case 0x1F:
        return 1;
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x10: case 0x11:
    case 0x1A: case 0x1C: case 0x1D: case 0x24: case 0x25:
        return 2;
    case 0x06: case 0x07: case 0x12: case 0x1E: case 0x3A: case 0x3B:
    case 0x3C: case 0x3F: case 0x40: case 0x41:
        return 4;
    default:
        return 0;
    }
}

uint64_t ml_vk_cube_face_bytes(const nv2a_texture_desc *d)
{
    const uint32_t levels = d->levels ? d->levels : 1;
    const uint32_t f = d->format;
    const uint64_t block = f == 0x0C ? 8 : (f == 0x0E || f == 0x0F) ? 16 : 0;
    // A format the table lacks counts as 4 bytes; block formats ignore this value.
    const uint64_t texel = ml_vk_guest_texel_bytes(f) ? ml_vk_guest_texel_bytes(f) : 4;
    uint64_t sum = 0;
    for (uint32_t l = 0; l < levels && l < 32; l++) {
        const uint64_t w = d->width >> l ? d->width >> l : 1, h = d->height >> l ? d->height >> l : 1;
        sum += block ? (w + 3) / 4 * ((h + 3) / 4) * block : w * h * texel;
    }
    // Faces start 128-byte steps apart: 8 x 8 of format 0x0C with 4 levels takes 32 + 8 + 8 + 8 =
    // 56 bytes, rounded to 128.
    return (sum + 127) & ~127ull;
}

uint32_t ml_vk_texture_sample_levels(const nv2a_texture_desc *d)
{
    const uint32_t min = (d->filter >> 16) & 0xFF;
    if (d->cube || d->width < 4 || d->height < 4 || min < 3 || min > 6 || d->levels < 2)
        return 1;
    // The count follows from the size, not from the guest's level count, which only has to be at
    // least 2.
    return ml_vk_texture_full_levels(d->width, d->height);
}

int ml_vk_decode_texture_faces(const nv2a_texture_desc *d, ml_vk_decode_texture_fn decode, uint32_t *argb)
{
    if (!d || !decode || !argb)
        return 0;
    if (!d->cube)
        return decode(d, argb) ? 1 : 0;
    if (d->width == 0 || d->width > 2048 || d->width != d->height || d->levels > 32)
        return 0;
    const uint64_t face = ml_vk_cube_face_bytes(d);
    if (d->texel_addr + face * 6 > (1ull << 32)) // a face past the address space would wrap
        return 0;
    const uint64_t texels = (uint64_t)d->width * d->height;
    for (uint32_t i = 0; i < 6; i++) {
        nv2a_texture_desc one = *d;
        one.texel_addr = (uint32_t)(d->texel_addr + face * i);
        one.cube = 0;
        one.levels = 1;
        // A refusal midway leaves the earlier faces written in argb.
        if (!decode(&one, argb + texels * i))
            return 0;
    }
    return 1;
}
