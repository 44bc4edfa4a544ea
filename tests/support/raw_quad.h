// A fixed-function raw draw of one quad for tests and benchmarks of the raw
// road: positions in surface pixels through an identity composite, one
// colour, a list of two triangles (or the indices given), its two streams in
// the executor's inline buffer (this record).
#pragma once
#include <cstdint>
#include <vector>

#include "nv2a/nv2a_backend.h"

struct raw_quad {
    float pos[4][3];
    uint32_t color[4];
    std::vector<uint16_t> indices;
    nv2a_ffp_block ffp;
    nv2a_raw_draw raw;

    raw_quad(float x, float y, float size, uint32_t argb, std::vector<uint16_t> idx = {0, 1, 2, 2, 1, 3});
    raw_quad(const raw_quad &) = delete;
    raw_quad &operator=(const raw_quad &) = delete;
    // Sets the indices (and the raw draw's pointer to them).
    void set_indices(std::vector<uint16_t> idx);
};
