#version 450
// Writes the rounded depth of the depth attachment, read as input attachment 0,
// back as the fragment's depth.
#include "depth_code.glsl"

layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput depth;

void main() { gl_FragDepth = ml_depth_round(subpassLoad(depth).r); }
