// A texture lease: what a texture resolver hands a draw for one guest texture,
// and the resolver's signature. The draw samples the lease's texture (or
// uploads its ARGB pixels) and gives the lease back through its release
// callback when the batch that sampled the texture retires (the target's
// retire list calls release(user, texture)).
#pragma once
#include <cstdint>

#include "vulkan/vk_records.h"

struct nv2a_texture_desc;

struct ml_vk_texture_lease {
    const uint32_t *pixels;  // ARGB words of width x height, or null
    uint32_t width, height;  // of the guest texture
    ml_vk_texture *texture;  // the leased texture, or null
    ml_vk_release_fn release; // gives the lease back, or null
    void *user;              // first argument of release
};

// A texture resolver: 0 resolved into *out, 1 not handled (the caller decodes
// the texture on the CPU), a negative renderer result on error.
typedef int (*ml_vk_texture_resolver)(void *data, const nv2a_texture_desc *desc, ml_vk_texture_lease *out);
