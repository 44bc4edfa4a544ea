#version 450
// Draws transformed on the GPU: the raw parameter block and the vertex data.
// These modules carry the interface (bindings and constants) of the fixed-
// function and vertex-program paths; the transform itself is not written yet,
// so every vertex lands outside the clip volume.
#include "common.glsl"

layout(set = 0, binding = 3) uniform RawParams {
    vec4 words[RAW_PARAM_VEC4S];
} params;
layout(set = 0, binding = 4) readonly buffer Vertices {
    uint data[];
} vertices;

#ifdef PROGRAM
#include "program_constants.glsl"
#else
#include "fixed_constants.glsl"
#endif

void main()
{
    clear_varyings();
    const uint first = vertices.data[gl_VertexIndex];
#ifdef PROGRAM
    const uint length = min(program_constant(0u), PROGRAM_STEPS);
    const uint word = program_constant(1u + (first % max(length, 1u)) * 4u);
#else
    const uint word = fixed_constant(first % 28u);
#endif
    gl_Position = vec4(params.words[0].xy, float(word & 1u) + 2.0, 1.0);
}
