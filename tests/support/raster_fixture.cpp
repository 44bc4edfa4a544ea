/*
 * Points the rasteriser's shared global state at a colour surface and turns screen-space corners
 * into the triangle record that the rasteriser takes. The surface call writes the format and clip
 * which the set-up call reads back, so it must come first, and again whenever the target changes.
 * The vertex program loader is independent of both and writes slot 0.
 */
#include "support/raster_fixture.h"

#include <cmath>
#include <cstring>

#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_vsh.h"

void raster_fixture_surface(uint32_t addr, uint32_t w, uint32_t h, uint32_t pitch, uint32_t bpp, int swizzled)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    g->color_offset = addr;
    g->color_pitch = pitch;
    // The low four bits are what the set-up reads back: 8 gives 4 bytes per pixel, anything else
    // 2.
    uint32_t format = bpp == 4 ? 0x128 : 0x123;
    if (swizzled) {
        // Finds the exponents of the sizes, rounded up: 256 x 64 gives lw = 8 and lh = 6, and a
        // width of 200 also gives 8.
        uint32_t lw = 0, lh = 0;
        while ((1u << lw) < w)
            ++lw;
        while ((1u << lh) < h)
            ++lh;
        format = (format & ~0xF00u) | 0x200u | lw << 16 | lh << 24;
    }
    g->surface_format = format;
    g->clip_x = 0, g->clip_y = 0, g->clip_w = w, g->clip_h = h;
    g->aa_x = g->aa_y = 1.0f;
    g->color_mask = 0x01010101;
    g->blend_enable = 0;
    g->alpha_test_enable = 0;
    g->depth_test_enable = 0;
    g->depth_mask = 0;
    g->pass_count_enable = 0;
    g->draw_latch.color_offset = 0;
}

int raster_fixture_setup(const raster_corner c[3], float *zbuf, int textured, raster_setup *t, uint32_t *area)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    memset(t, 0, sizeof *t);
    // Twice the signed area: (0,0), (4,0), (0,4) gives 16, the opposite winding -16. The sign
    // survives in inv_area2, so both windings are accepted. On a return of 0 here *area is left
    // unwritten.
    const float a2 = (c[1].x - c[0].x) * (c[2].y - c[0].y) - (c[1].y - c[0].y) * (c[2].x - c[0].x);
    if (a2 == 0.0f || !std::isfinite(a2))
        return 0;
    float minx = c[0].x, maxx = c[0].x, miny = c[0].y, maxy = c[0].y;
    for (int i = 0; i < 3; ++i) {
        t->x[i] = c[i].x, t->y[i] = c[i].y, t->z[i] = c[i].z;
        t->rhw[i] = c[i].rhw;
        t->diffuse[i] = {c[i].rgba[0], c[i].rgba[1], c[i].rgba[2], c[i].rgba[3]};
        t->specular[i] = {0, 0, 0, 0};
        // Texture coordinates are stored multiplied by rhw, since s/w, t/w and 1/w vary linearly
        // across the screen while s and t do not.
        t->st0[i][0] = c[i].s * c[i].rhw;
        t->st0[i][1] = c[i].t * c[i].rhw;
        t->tex[i][0][0] = t->st0[i][0], t->tex[i][0][1] = t->st0[i][1], t->tex[i][0][3] = c[i].rhw;
        minx = fminf(minx, c[i].x), maxx = fmaxf(maxx, c[i].x);
        miny = fminf(miny, c[i].y), maxy = fmaxf(maxy, c[i].y);
    }
    t->inv_area2 = 1.0f / a2;
    const float cx1 = fminf((float)(g->clip_x + g->clip_w), 1280.0f), cy1 = fminf((float)(g->clip_y + g->clip_h), 1024.0f);
    // Both ends of the box are inclusive: x from 1.25 to 3.5 gives columns 1 to 3. The clip and
    // the 1280 x 1024 limit can empty it, which the test below catches.
    t->col0 = (int)fmaxf((float)g->clip_x, floorf(minx));
    t->col1 = (int)fminf(cx1, ceilf(maxx)) - 1;
    t->row0 = (int)fmaxf((float)g->clip_y, floorf(miny));
    t->row1 = (int)fminf(cy1, ceilf(maxy)) - 1;
    if (t->col0 > t->col1 || t->row0 > t->row1)
        return 0;
    t->bpp = (g->surface_format & 0xF) == 8 ? 4 : 2;
    t->zbuf = zbuf;
    t->textured = (uint32_t)textured;
    *area = (uint32_t)((t->col1 - t->col0 + 1) * (t->row1 - t->row0 + 1));
    return 1;
}

void raster_fixture_passthrough_program(void)
{
    const uint32_t w[4] = {0, 1u << 21 | 0u << 9 | 0x1B, 2u << 26 | 0x1B << 17 | 2u << 11 | 0x1B << 2,
                           2u << 28 | 0xFu << 12 | 1u << 11 | 0u << 3 | 1u};
    nv2a_vsh_set_instruction(0, w);
    nv2a_vsh_set_start_slot(0);
    nv2a_vsh_set_cxt_write(0);
}
