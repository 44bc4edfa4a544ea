/*
 * Builds a self-contained raw draw whose record points into the object itself: at its positions,
 * colours, indices and fixed-function block. The object must therefore outlive every use of the
 * raw draw and stay where it was built.
 */
#include "support/raw_quad.h"

#include <cstring>

raw_quad::raw_quad(float x, float y, float size, uint32_t argb, std::vector<uint16_t> idx)
{
    memset(&ffp, 0, sizeof ffp);
    memset(&raw, 0, sizeof raw);
    const float corners[4][2] = {{x, y}, {x + size, y}, {x, y + size}, {x + size, y + size}};
    for (int i = 0; i < 4; i++) {
        pos[i][0] = corners[i][0];
        pos[i][1] = corners[i][1];
        pos[i][2] = 0.5f;
        color[i] = argb;
    }
    // The identity matrix lets the positions through unchanged.
    for (int r = 0; r < 4; r++)
        ffp.composite[r][r] = 1.0f;
    ffp.composite_only = 1;
    ffp.diffuse_slot = 3;
    ffp.tex0_slot = 9;
    ffp.has_color = 1;
    raw.topology = 5;
    raw.index_base = 0;
    raw.index_max = 3;
    raw.kind = 2;
    raw.ffp = &ffp;
    raw.aa_scale[0] = raw.aa_scale[1] = 1.0f;
    for (auto &s : raw.streams)
        s.constant[3] = 1.0f;
    raw.streams[0] = {pos, 0, 2, 3, 12, sizeof pos, {0, 0, 0, 1}};
    raw.streams[3] = {color, 0, 0, 4, 4, sizeof color, {0, 0, 0, 1}};
    set_indices(std::move(idx));
}

// Replacing the vector can move its storage, so the pointer and the count are refreshed together.
// Assigning to the indices member directly would leave the raw draw with the old ones.
void raw_quad::set_indices(std::vector<uint16_t> idx)
{
    indices = std::move(idx);
    raw.indices = indices.data();
    raw.index_count = (uint32_t)indices.size();
}
