#version 450
// One triangle that covers the whole viewport: vertices (-1, -1), (3, -1) and
// (-1, 3) at depth 0. No vertex input.

void main()
{
    const int k = gl_VertexIndex;
    gl_Position = vec4(vec2(float((k << 1) & 2), float(k & 2)) * 2.0 - 1.0, 0.0, 1.0);
}
