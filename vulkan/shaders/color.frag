#version 450
// Plain draws: the interpolated diffuse colour.
#define FRAGMENT
#include "common.glsl"

void main() { finish(v_color); }
