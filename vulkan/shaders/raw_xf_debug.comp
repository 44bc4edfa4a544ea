#version 450
#extension GL_EXT_control_flow_attributes : require
// The raw vertex transform of color_raw.vert run as a compute pass, for
// tests: invocation v transforms vertex v and writes its nine vec4 (position,
// diffuse, specular, fog, four texture coordinates, then (1.0 when the vertex
// is valid, the fog factor, the two clip distances)) to the output buffer.
layout(local_size_x = 64) in;

layout(set = 0, binding = 3) uniform RawParams {
    vec4 words[RAW_PARAM_VEC4S];
} params;
layout(set = 0, binding = 4) readonly buffer Vertices {
    uint data[];
} vertices;
layout(set = 0, binding = 5) writeonly buffer Transformed {
    vec4 data[];
} transformed;

#ifdef PROGRAM
#include "program_constants.glsl"
#include "program_steps.glsl"
#else
#include "fixed_constants.glsl"
#endif
#include "raw_xf.glsl"

void main()
{
    const uint v = gl_GlobalInvocationID.x;
    if (v >= uint(transformed.data.length()) / 9u)
        return;
    const raw_vertex x = raw_transform(v);
    const uint at = 9u * v;
    transformed.data[at] = x.pos;
    transformed.data[at + 1u] = x.diffuse;
    transformed.data[at + 2u] = x.specular;
    transformed.data[at + 3u] = x.fog;
    for (uint t = 0u; t < 4u; ++t)
        transformed.data[at + 4u + t] = x.tex[t];
    transformed.data[at + 8u] = vec4(x.ok ? 1.0 : 0.0, raw_fog_factor(x.fog.x), raw_clip_distances(x));
}
