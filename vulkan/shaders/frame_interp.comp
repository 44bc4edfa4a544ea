#version 450
// Motion-interpolated in-between frames, one program for three passes chosen
// by the push block's first word:
//   2 search: one invocation per 8 x 8 block finds the block's motion on one
//     mip level, starting from the vectors of the coarser level (or, on the
//     coarsest, from no motion with a wide radius), comparing luma;
//   3 select: one invocation per pixel picks the best of its neighbouring
//     blocks' vectors (or no motion) by the colour error over 3 x 3 pixels and
//     turns that error into a confidence;
//   4 mix: one invocation per pixel blends the two frames along the chosen
//     vector at t, falling back to the nearer frame at scene cuts, unchanged
//     pixels, low confidence and where a dark pixel would be brightened.
// A motion vector v is the whole motion from A to B in full-resolution pixels.
layout(local_size_x = 64) in;

// Row-major RGBA8 words: frame A at 0, frame B at N, the output at 2N.
layout(set = 0, binding = 0) buffer Staging { uint words[]; } staging;
layout(set = 0, binding = 1) uniform sampler2D frame_a;
layout(set = 0, binding = 2) uniform sampler2D frame_b;
// Two halves of K blocks: {motion x, motion y, block error, 0}.
layout(set = 0, binding = 3) buffer Blocks { vec4 v[]; } blocks;
// Per pixel: {motion x, motion y, confidence, 0}.
layout(set = 0, binding = 4) buffer Pixels { vec4 v[]; } pixels;
// Word 0: the finest search level's block errors x 65536, summed; word 1
// counts the carries out of word 0.
layout(set = 0, binding = 5) buffer Counters { uint c[]; } counters;

layout(push_constant) uniform Params {
    uint pass;
    uint width;
    uint height;
    uint blocks_x;
    uint blocks_y;
    uint level;       // search mip level L; the step is 2^L pixels
    uint half_size;   // r: the block is measured on a 2r x 2r grid
    uint radius;      // R: the search radius in steps
    uint first_level; // 1: no candidates from a coarser level
    uint read_half;
    uint write_half;
    float t;
    float lambda;     // weight of the motion length in the search cost
    float still_bias; // how much better than no motion a vector must be
    float edge0;      // confidence edges of the colour error
    float edge1;
    float cut_limit;  // mean block error above which the frames are a scene cut
} pc;

float luma(vec3 c)
{
    return dot(c, vec3(0.299, 0.587, 0.114));
}

uint invocation()
{
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
}

vec2 inv_size()
{
    return 1.0 / vec2(pc.width, pc.height);
}

uint block_index(ivec2 b)
{
    b = clamp(b, ivec2(0), ivec2(pc.blocks_x, pc.blocks_y) - 1);
    return uint(b.y) * pc.blocks_x + uint(b.x);
}

// Mean luma difference over the block's grid between A at p - v/2 and B at
// p + v/2, on the pass's mip level.
float block_error(vec2 centre, float step, int r, vec2 v)
{
    const vec2 inv = inv_size();
    const float lod = float(pc.level);
    float sum = 0.0;
    for (int j = -r; j < r; j++)
        for (int i = -r; i < r; i++) {
            const vec2 p = centre + (vec2(i, j) + 0.5) * step;
            sum += abs(luma(textureLod(frame_a, (p - v * 0.5) * inv, lod).rgb) -
                       luma(textureLod(frame_b, (p + v * 0.5) * inv, lod).rgb));
        }
    return sum / float(4 * r * r);
}

void add_block_error(float e)
{
    if (pc.level != 0u)
        return;
    const uint add = uint(e * 65536.0);
    const uint before = atomicAdd(counters.c[0], add);
    if (before + add < before)
        atomicAdd(counters.c[1], 1u);
}

void search(uint index)
{
    const uint k = pc.blocks_x * pc.blocks_y;
    if (index >= k)
        return;
    const ivec2 b = ivec2(index % pc.blocks_x, index / pc.blocks_x);
    const vec2 centre = (vec2(b) + 0.5) * 8.0;
    const float step = float(1u << pc.level);
    const int r = int(pc.half_size);
    const float e = block_error(centre, step, r, vec2(0.0));
    const uint out_at = pc.write_half * k + index;
    if (e - pc.still_bias <= 0.0) {
        blocks.v[out_at] = vec4(0.0, 0.0, e, 0.0);
        add_block_error(e);
        return;
    }
    vec2 candidates[5];
    int count = 1;
    candidates[0] = vec2(0.0);
    if (pc.first_level == 0u) {
        const uint base = pc.read_half * k;
        candidates[0] = blocks.v[base + index].xy;
        candidates[1] = blocks.v[base + block_index(b + ivec2(-1, 0))].xy;
        candidates[2] = blocks.v[base + block_index(b + ivec2(1, 0))].xy;
        candidates[3] = blocks.v[base + block_index(b + ivec2(0, -1))].xy;
        candidates[4] = blocks.v[base + block_index(b + ivec2(0, 1))].xy;
        count = 5;
    }
    float best_cost = e - pc.still_bias;
    float best_error = e;
    vec2 best = vec2(0.0);
    const int radius = int(pc.radius);
    for (int c = 0; c < count; c++) {
        if (c > 0 && candidates[c] == candidates[0])
            continue;
        for (int dy = -radius; dy <= radius; dy++)
            for (int dx = -radius; dx <= radius; dx++) {
                const vec2 v = clamp(candidates[c] + vec2(dx, dy) * step, vec2(-128.0), vec2(128.0));
                if (v == vec2(0.0))
                    continue;
                const float ev = block_error(centre, step, r, v);
                const float cost = ev + pc.lambda * length(v);
                if (cost < best_cost) {
                    best_cost = cost;
                    best_error = ev;
                    best = v;
                }
            }
    }
    blocks.v[out_at] = vec4(best, best_error, 0.0);
    add_block_error(best_error);
}

// Mean over 3 x 3 pixels of the summed channel differences between A around
// pa and B around pb, at full resolution.
float pixel_error(vec2 pa, vec2 pb)
{
    const vec2 inv = inv_size();
    float sum = 0.0;
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            const vec2 d = vec2(dx, dy);
            const vec3 diff = abs(textureLod(frame_a, (pa + d) * inv, 0.0).rgb - textureLod(frame_b, (pb + d) * inv, 0.0).rgb);
            sum += diff.r + diff.g + diff.b;
        }
    return sum / 9.0;
}

void select_motion(uint index)
{
    if (index >= pc.width * pc.height)
        return;
    const uint x = index % pc.width, y = index / pc.width;
    const vec2 p = vec2(x, y) + 0.5;
    const ivec2 b = ivec2(x / 8u, y / 8u);
    const float s = pixel_error(p, p);
    if (s - pc.still_bias <= 0.0) {
        pixels.v[index] = vec4(0.0, 0.0, 1.0 - smoothstep(pc.edge0, pc.edge1, s), 0.0);
        return;
    }
    float best_error = s - pc.still_bias;
    vec2 best = vec2(0.0);
    const uint base = pc.read_half * pc.blocks_x * pc.blocks_y; // the last search's output
    for (int c = 0; c < 13; c++) {
        vec2 v;
        if (c < 9) {
            v = blocks.v[base + block_index(b + ivec2(c % 3 - 1, c / 3 - 1))].xy;
            if (v == vec2(0.0))
                continue;
        } else {
            const vec2 units[4] = vec2[4](vec2(1.0, 0.0), vec2(-1.0, 0.0), vec2(0.0, 1.0), vec2(0.0, -1.0));
            v = units[c - 9];
        }
        const float err = pixel_error(p - pc.t * v, p + (1.0 - pc.t) * v);
        if (err < best_error) {
            best_error = err;
            best = v;
        }
    }
    if (best == vec2(0.0))
        best_error += pc.still_bias;
    pixels.v[index] = vec4(best, 1.0 - smoothstep(pc.edge0, pc.edge1, best_error), 0.0);
}

void mix_frames(uint index)
{
    const uint n = pc.width * pc.height;
    if (index >= n)
        return;
    const uint word_a = staging.words[index];
    const uint word_b = staging.words[n + index];
    const vec3 pa = unpackUnorm4x8(word_a).rgb;
    const vec3 pb = unpackUnorm4x8(word_b).rgb;
    const bool a_nearer = pc.t < 0.5;
    const vec3 near = a_nearer ? pa : pb;
    const float k = float(pc.blocks_x * pc.blocks_y);
    const float mean_error = (float(counters.c[1]) * 4294967296.0 + float(counters.c[0])) / 65536.0 / k;
    if (mean_error > pc.cut_limit || all(lessThan(abs(pa - pb), vec3(1.0 / 170.0)))) {
        staging.words[2u * n + index] = (a_nearer ? word_a : word_b) | 0xFF000000u;
        return;
    }
    const vec4 px = pixels.v[index];
    vec3 sa = pa, sb = pb;
    if (px.xy != vec2(0.0)) {
        const vec2 p = vec2(index % pc.width, index / pc.width) + 0.5;
        const vec2 inv = inv_size();
        sa = textureLod(frame_a, (p - pc.t * px.xy) * inv, 0.0).rgb;
        sb = textureLod(frame_b, (p + (1.0 - pc.t) * px.xy) * inv, 0.0).rgb;
    }
    vec3 result = mix(near, mix(sa, sb, pc.t), px.z);
    if (luma(near) < 0.08 && luma(result) - luma(near) > 0.15)
        result = near;
    const uvec3 o = uvec3(clamp(result, 0.0, 1.0) * 255.0 + 0.5);
    staging.words[2u * n + index] = o.r | (o.g << 8) | (o.b << 16) | 0xFF000000u;
}

void main()
{
    const uint index = invocation();
    if (pc.pass == 2u)
        search(index);
    else if (pc.pass == 3u)
        select_motion(index);
    else if (pc.pass == 4u)
        mix_frames(index);
}
