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

// Light `light` switched on with the values the GPU's light registers hold:
// ambient and diffuse colours, no specular, the position (w 0: the direction
// towards a directional light; w 1: a point light; in the current model-view's
// space) and the constant, linear and quadratic attenuation.
inline void gl_offscreen_light(GLenum light, const float ambient[3], const float diffuse[3], const float position[4],
                               const float attenuation[3])
{
    const float zero[4] = {0, 0, 0, 0};
    const float amb[4] = {ambient[0], ambient[1], ambient[2], 1}, dif[4] = {diffuse[0], diffuse[1], diffuse[2], 1};
    glEnable(light);
    glLightfv(light, GL_AMBIENT, amb);
    glLightfv(light, GL_DIFFUSE, dif);
    glLightfv(light, GL_SPECULAR, zero);
    glLightfv(light, GL_POSITION, position);
    glLightf(light, GL_CONSTANT_ATTENUATION, attenuation[0]);
    glLightf(light, GL_LINEAR_ATTENUATION, attenuation[1]);
    glLightf(light, GL_QUADRATIC_ATTENUATION, attenuation[2]);
}
