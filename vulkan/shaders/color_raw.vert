#version 450
#extension GL_EXT_control_flow_attributes : require
// Draws transformed on the GPU: each vertex of a raw draw goes through the
// transform of raw_xf.glsl (fixed function, or the vertex program), then from
// the guest's screen space into clip space the way the CPU-vertex path maps
// screen-space vertices: x and y over the surface size, z normalised by the
// clip range. Clip distance 0 is the plane w = 0.001 and clip distance 1 the
// near plane (when the draw clips against it), which is where the CPU road
// clips its triangles. A vertex the CPU transform refuses lies outside both.
//
// Draws merged into one instanced draw: instance / views selects the draw,
// whose vertex snapshot follows the previous draw's.
//
// View kinds of the parameter block: 0 as drawn; 3 x scaled by the render
// scale and moved by the first projection value (in normalised units); 1 and 2
// draw one instance per eye into that eye's half of the target, 1 with the
// guest projection replaced by the eye's (the screen position taken back to
// eye space with focal lengths, centres and depth factor).
#include "common.glsl"

layout(set = 0, binding = 3) uniform RawParams {
    vec4 words[RAW_PARAM_VEC4S];
} params;
layout(set = 0, binding = 4) readonly buffer Vertices {
    uint data[];
} vertices;

#ifdef PROGRAM
#include "program_constants.glsl"
#include "program_steps.glsl"
#else
#include "fixed_constants.glsl"
#endif
#include "raw_xf.glsl"

out gl_PerVertex {
    vec4 gl_Position;
    float gl_ClipDistance[2];
};

void main()
{
    // Instances: views (two for the eye views) of each merged draw.
    const uint views = pu(1580u) == 1u || pu(1580u) == 2u ? 2u : 1u;
    raw_merged_draw = uint(gl_InstanceIndex) / views;
    const raw_vertex x = raw_transform(uint(gl_VertexIndex));
    const vec2 surface = vec2(pf(1484u), pf(1488u));
    const float near = pf(1492u), far = pf(1496u);
    const float w = x.pos.w;
    vec4 clip = vec4((x.pos.x / surface.x * 2.0 - 1.0) * w, (x.pos.y / surface.y * 2.0 - 1.0) * w,
                     clamp((x.pos.z - near) / (far - near), 0.0, 1.0) * w, w);
    const uint kind = pu(1580u);
    const float scale = pf(1588u) > 0.0 ? pf(1588u) : 1.0;
    if (kind == 3u) {
        clip.x = scale * clip.x + pf(1592u) * clip.w;
    } else if (kind == 1u || kind == 2u) {
        const uint eye = uint(gl_InstanceIndex) & 1u;
        if (kind == 1u) {
            const float focal_x = pf(1592u), focal_y = pf(1596u), centre_x = pf(1600u), centre_y = pf(1604u);
            const float depth = pf(1608u);
            const float d = depth * w;
            const vec4 e = vec4((x.pos.x / pf(1508u) - centre_x) / focal_x * d,
                                (x.pos.y / pf(1512u) - centre_y) / focal_y * d, -w * abs(depth), 1.0);
            const uint m = 1612u + 64u * eye;
            const mat4 vp = mat4(pv(m), pv(m + 16u), pv(m + 32u), pv(m + 48u));
            const vec4 c = vp * e;
            clip = vec4(c.x, -c.y, (c.z + c.w) * 0.5, c.w);
        }
        clip.x = (clip.x + (eye == 0u ? -clip.w : clip.w)) * 0.5;
    }
    gl_Position = clip;
    const vec2 planes = raw_clip_distances(x);
    gl_ClipDistance[0] = planes.x;
    gl_ClipDistance[1] = planes.y;

    // Texture coordinate 0 in texels of stage 0 (tex0_size), normalised by the
    // bound texture's size; the stage coordinates take their per-stage scale.
    const vec2 texel = x.tex[0].xy * vec2(pf(1516u), pf(1520u));
    v_color = x.diffuse;
    v_texcoord = texel / vec2(pf(1500u), pf(1504u));
    v_specular = x.specular;
    v_fog = raw_fog_factor(x.fog.x);
    v_tc0 = x.tex[0] * vec4(pf(1524u), pf(1528u), 1.0, 1.0);
    v_tc1 = x.tex[1] * vec4(pf(1532u), pf(1536u), 1.0, 1.0);
    v_tc2 = x.tex[2] * vec4(pf(1540u), pf(1544u), 1.0, 1.0);
    v_tc3 = x.tex[3] * vec4(pf(1548u), pf(1552u), 1.0, 1.0);
}
