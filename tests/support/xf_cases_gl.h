// GL's side of the shared push-buffer scene (support/xf_cases.h), header-only
// so that only the tests that include it link OSMesa: the scene rendered into
// the bound offscreen buffer with the same matrices, smooth colours and no
// depth test, lighting, culling or texture generation, on black.
#pragma once
#include <GL/gl.h>

#include <cstdint>

#include "support/xf_cases.h"

inline void xf_scene_gl(void)
{
    float mv[16], proj[16];
    xf_scene_matrices(mv, proj);
    glMatrixMode(GL_PROJECTION);
    glLoadTransposeMatrixf(proj);
    glMatrixMode(GL_MODELVIEW);
    glLoadTransposeMatrixf(mv);
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_TEXTURE_GEN_S);
    glDisable(GL_TEXTURE_GEN_T);
    glDisable(GL_TEXTURE_GEN_R);
    glDisable(GL_TEXTURE_2D);
    glShadeModel(GL_SMOOTH);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    auto emit = [](int i) {
        const xf_scene_vertex &v = k_xf_scene[i];
        glColor4ub(v.argb >> 16 & 0xFF, v.argb >> 8 & 0xFF, v.argb & 0xFF, v.argb >> 24);
        glVertex3fv(v.p);
    };
    glBegin(GL_TRIANGLE_STRIP);
    for (int i = 0; i < 6; ++i)
        emit(i);
    glEnd();
    glBegin(GL_TRIANGLES);
    for (int i = 6; i < 9; ++i)
        emit(i);
    glEnd();
    glFinish();
}
