// The CPU rasteriser's inputs for tests and benchmarks: a colour surface in
// the contiguous window described in the executor's state, and triangle
// set-ups built from screen-space corners the way the CPU transform builds them.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_raster.h"

struct raster_corner {
    float x, y, z;
    float rhw;          // 1 / w
    float rgba[4];      // diffuse
    float s, t;         // stage 0 in texels
};

// Points the executor's state at a linear (or, with swizzled, a swizzled)
// surface of w x h pixels at guest address addr, clip = the whole surface,
// colour mask all on, blending, alpha and depth tests off.
void raster_fixture_surface(uint32_t addr, uint32_t w, uint32_t h, uint32_t pitch, uint32_t bpp, int swizzled);
// Builds the set-up of one triangle against the current clip; 0 when its box
// is empty or its area is zero. *area: pixels of its box.
int raster_fixture_setup(const raster_corner c[3], float *zbuf, int textured, raster_setup *out, uint32_t *area);
// Loads the one-instruction vertex program MOV oPos, v0 at slot 0 (the position
// goes through unchanged) and makes it the program to run.
void raster_fixture_passthrough_program(void);
