// OSMesa (legacy GL, rendered on the CPU) as the reference renderer of tests
// that compare the GPU front end's CPU road with GL given the same input:
// one context drawing into a caller's buffer of BGRA words (0xAARRGGBB),
// row 0 at the bottom, with a 24-bit depth buffer. Header-only, so that only
// the tests that include it link OSMesa (tests.cmake beside them).
#pragma once
#include <GL/gl.h>
#include <GL/osmesa.h>

#include <cstdint>
#include <vector>

// A context for gl_offscreen_bind; null when OSMesa cannot make one.
inline OSMesaContext gl_offscreen_context(void) { return OSMesaCreateContextExt(OSMESA_BGRA, 24, 0, 0, nullptr); }

// Makes ctx draw into px (resized to w x h words) with the comparisons'
// defaults: the viewport over the whole buffer, depth range 0..1, no dithering.
inline bool gl_offscreen_bind(OSMesaContext ctx, std::vector<uint32_t> &px, uint32_t w, uint32_t h)
{
    px.resize((size_t)w * h);
    if (!ctx || !OSMesaMakeCurrent(ctx, px.data(), GL_UNSIGNED_BYTE, (GLsizei)w, (GLsizei)h))
        return false;
    glViewport(0, 0, (GLsizei)w, (GLsizei)h);
    glDepthRange(0, 1);
    glDisable(GL_DITHER);
    return true;
}
