// The fixed-function cases the CPU transform is checked with, shared by the
// comparison with OSMesa's legacy GL (tests/nv2a/test_draw_gl.cpp) and the
// pixel comparison of the GPU's raw road with the CPU road
// (tests/vulkan/test_vk_raw_cases.cpp): the matrices and geometry, the three
// lights, the texture-generation modes with their texture matrix and the
// triangles that cross the near plane, and the executor state that sets
// each of them up for the front end (composite constants, shadow words,
// vertex arrays). The GL side of a case stays with the GL test.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A vertex of the cases: position (x, y, z, w) and normal, 28 bytes in the array.
struct xf_vtx {
    float p[4], n[3];
};

// Row-major matrices on column vectors: a rotation about x then y, GL's
// frustum with its side planes at +-n, and the window mapping of GL's
// viewport (0, 0, w, h) with depth range 0..1.
void xf_rotation(float ax, float ay, float m[16]);
void xf_frustum(float n, float f, float m[16]);
void xf_window(uint32_t w, uint32_t h, float m[16]);

// A sphere of radius 0.8 at eye (0, 0, -3), in object space of the rotation
// mv (its transpose takes eye space back); normals of length 2. The scattered
// 24 points of the vertex comparisons, and the same sphere as a grid of
// rings x segments quads drawn as a triangle list (xf_sphere_grid_indices).
std::vector<xf_vtx> xf_sphere_vertices(const float mv[16]);
std::vector<xf_vtx> xf_sphere_grid(const float mv[16], uint32_t rings, uint32_t segments);
std::vector<uint32_t> xf_sphere_grid_indices(uint32_t rings, uint32_t segments);

// The lighting case: light 0 directional, light 1 a point light with
// attenuation, light 2 a point light within its range (in eye space); scene
// ambient 0, material diffuse alpha 0.75, no colour from the vertex.
struct xf_light {
    float amb[3], dif[3], dir[3], pos[3], att[3], range;
};
extern const xf_light k_xf_lights[3];
const float k_xf_material_alpha = 0.75f;

// The texture-generation cases of stage 0 (modes of s, t and r; q off) with
// or without the texture matrix k_xf_texture_matrix.
struct xf_texgen_case {
    uint32_t s, t, r;
    bool matrix;
};
extern const xf_texgen_case k_xf_texgen_cases[4];
extern const float k_xf_texture_matrix[16];

// Triangles crossing the near plane at z = -1 (eye space), inside the side
// planes of xf_frustum(1, 10).
extern const xf_vtx k_xf_near_triangles[2][3];

// ---- A push-buffer scene -------------------------------------------------------------------------
// Model-view and projection in the composite constants, a vertex array with
// positions and colours, an indexed strip and a list. Far away through a
// narrow frustum: w varies by under 2 % over the strip, so a rasteriser's
// screen-linear colours stay near GL's perspective-correct ones; the third
// triangle crosses the near plane and has one colour.
struct xf_scene_vertex {
    float p[3];
    uint32_t argb;
};
extern const xf_scene_vertex k_xf_scene[9];
void xf_scene_matrices(float mv[16], float proj[16]);
// Writes the scene's vertices at guest address va and answers the push
// buffer's words drawing them on a w x h surface.
std::vector<uint32_t> xf_scene_push_buffer(uint32_t w, uint32_t h, uint32_t va);
// A picture of the scene (ours: rows from the top, GL's: the composite keeps
// GL's y, so our row y is GL's row y) against GL's: 6 of 255 per channel on
// all but 1 % of the covered pixels, coverage within 2 %, and differences of
// coverage along edges (sample rules) on at most 4 %.
struct xf_scene_difference {
    bool ok;
    std::string report;
};
xf_scene_difference xf_scene_compare(const uint32_t *ours, const uint32_t *gl, uint32_t w, uint32_t h);

// ---- The front end's side ------------------------------------------------------------------------

// A fresh executor, draw assembly and CPU transform with no back end, the
// linear A8R8G8B8 surface of w x h at guest address surface, no vertex
// arrays and every constant 0.
void xf_reset(uint32_t surface, uint32_t w, uint32_t h);
void xf_shadow_f(uint32_t method, float f);
void xf_shadow_u(uint32_t method, uint32_t v);
void xf_shadow_mat(uint32_t method, const float m[16]);
// Constants 0-3 hold window x proj x mv (a w x h surface), the model-view
// shadow words mv; the composite counts as loaded.
void xf_set_matrices(const float mv[16], const float proj[16], uint32_t w, uint32_t h);
// The vertices at guest address va: position array (slot 0) and normal (slot 2).
void xf_put_vertices(const std::vector<xf_vtx> &v, uint32_t va);
// Lighting on with the first count lights of k_xf_lights.
void xf_set_lights(uint32_t count);
// Stage 0's texture generation and matrix of the case.
void xf_set_texgen(const xf_texgen_case &c);
