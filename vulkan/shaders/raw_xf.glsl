// The transform of one vertex of a raw draw, as the front end's CPU transform
// computes it: the fixed-function transform (composite or skinned matrices,
// lighting, texture-coordinate generation and texture matrices) or the
// vertex-program interpreter over the 136-slot store. The includer declares
// `params` (uniform, vec4 words[]) and `vertices` (storage, uint data[]).
//
// Defines: PROGRAM (vertex programs, else fixed function), PROGRAM_STEPS (the
// most instructions a module runs), PROGRAM_LOOP (instruction words read from
// the parameter block instead of the specialisation constants).
//
// Arithmetic follows the CPU's order of operations and is marked precise so
// that no multiply-add is fused; every index taken from a program word or a
// parameter is masked into its array.

struct raw_vertex {
    vec4 pos;      // screen x, y (anti-aliasing scale included), screen z, clip w
    vec4 diffuse;
    vec4 specular;
    vec4 fog;
    vec4 tex[4];
    bool ok;       // false: the CPU would give no vertex (the draw is dropped there)
};

// Loops that run a varying number of times stay loops: unrolled, the light,
// stage and input loops multiply the module's size and its compile time (the
// includer enables GL_EXT_control_flow_attributes).
#define LOOP [[dont_unroll]]

// ---- The parameter block, by byte offset ----------------------------------------------------

float pf(uint at) { return params.words[(at >> 4) % uint(RAW_PARAM_VEC4S)][(at >> 2) & 3u]; }
uint pu(uint at) { return floatBitsToUint(pf(at)); }
vec4 pv(uint at) { return vec4(pf(at), pf(at + 4u), pf(at + 8u), pf(at + 12u)); }

const uint P_FORMATS = 1740u, P_SNAPSHOT = 1804u, P_OFFSETS = 1808u, P_STRIDES = 1872u;
const uint P_AA = 1508u;

// ---- Vertex data -----------------------------------------------------------------------------

uint vbyte(uint at)
{
    return (vertices.data[(at >> 2) % uint(vertices.data.length())] >> ((at & 3u) * 8u)) & 0xFFu;
}
uint vword(uint at)
{
    if ((at & 3u) == 0u)
        return vertices.data[(at >> 2) % uint(vertices.data.length())];
    return vbyte(at) | vbyte(at + 1u) << 8 | vbyte(at + 2u) << 16 | vbyte(at + 3u) << 24;
}
int vshort(uint at)
{
    const uint u = vbyte(at) | vbyte(at + 1u) << 8;
    return int(u << 16) >> 16;
}

// The merged draw whose vertices are read: draws merged into one instanced
// draw have their snapshots one after another (set by the includer).
uint raw_merged_draw = 0u;

// Where input i of vertex v starts.
uint input_at(uint i, uint v, uint vertex_bytes)
{
    if (pu(P_SNAPSHOT) != 0u)
        return raw_merged_draw * pu(P_SNAPSHOT) + pu(P_OFFSETS + 4u * i) + v * pu(P_STRIDES + 4u * i);
    return v * vertex_bytes + 16u * i;
}

// Decodes an element in the guest's encoding (format = size << 8 | type + 1);
// format 0 reads four floats (a constant or a filled lane).
vec4 decode_input(uint at, uint format)
{
    precise vec4 r = vec4(0.0, 0.0, 0.0, 1.0);
    if (format == 0u)
        return vec4(uintBitsToFloat(vword(at)), uintBitsToFloat(vword(at + 4u)), uintBitsToFloat(vword(at + 8u)),
                    uintBitsToFloat(vword(at + 12u)));
    const uint type = (format & 0xFFu) - 1u;
    const uint n = min((format >> 8) & 0xFFu, 4u);
    if (type == 0u) {
        return vec4(float(vbyte(at + 2u)) / 255.0, float(vbyte(at + 1u)) / 255.0, float(vbyte(at)) / 255.0,
                    float(vbyte(at + 3u)) / 255.0);
    }
    if (type == 6u) {
        const uint w = vword(at);
        const int x = int(w << 21) >> 21, y = int(w << 10) >> 21, z = int(w) >> 22;
        return vec4(float(x) / 1023.0, float(y) / 1023.0, float(z) / 511.0, 1.0);
    }
    LOOP for (uint c = 0u; c < 4u; ++c) {
        if (c >= n)
            break;
        if (type == 1u)
            r[c] = float(vshort(at + 2u * c)) / 32767.0;
        else if (type == 2u)
            r[c] = uintBitsToFloat(vword(at + 4u * c));
        else if (type == 4u)
            r[c] = float(vbyte(at + c)) / 255.0;
        else if (type == 5u)
            r[c] = float(vshort(at + 2u * c));
    }
    return r;
}

float clamp01(float v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }
vec4 clamp01(vec4 v) { return vec4(clamp01(v.x), clamp01(v.y), clamp01(v.z), clamp01(v.w)); }

#ifndef PROGRAM
// ---- Fixed function --------------------------------------------------------------------------

// The block's values, or their specialisation constants when fetch
// specialisation is on (constant 0).
bool fx_on() { return fixed_constant(0u) != 0u; }
uint fx_format(uint i) { return fx_on() ? fixed_constant(1u + (i & 7u)) : pu(P_FORMATS + 4u * (i & 7u)); }
uint fx_word(uint constant, uint at) { return fx_on() ? fixed_constant(constant) : pu(at); }
uint fx_skin_mode() { return fx_word(9u, 656u); }
uint fx_composite_only() { return fx_word(10u, 660u); }
uint fx_lighting() { return fx_word(11u, 664u); }
uint fx_flip_normals() { return fx_word(12u, 708u); }
uint fx_ambient_from_vertex() { return fx_word(15u, 700u); }
uint fx_diffuse_from_vertex() { return fx_word(16u, 704u); }
uint fx_texgen_normal(uint m) { return fx_word(17u + (m & 3u), 1436u + 4u * (m & 3u)); }
uint fx_texmat_on(uint m) { return fx_word(21u + (m & 3u), 1452u + 4u * (m & 3u)); }
uint fx_light_mode(uint k)
{
    if (fx_on())
        return fx_lighting() != 0u ? (fixed_constant(25u) >> (2u * (k & 7u))) & 3u : 0u;
    return pu(668u + 4u * (k & 7u));
}

// Row r of a matrix at byte offset m times v, summed left to right.
float row_dot(uint m, uint r, vec4 v)
{
    const vec4 row = pv(m + 16u * r);
    precise float s = row.x * v.x + row.y * v.y + row.z * v.z + row.w * v.w;
    return s;
}
vec4 mat_mul(uint m, vec4 v) { return vec4(row_dot(m, 0u, v), row_dot(m, 1u, v), row_dot(m, 2u, v), row_dot(m, 3u, v)); }
vec3 mat_mul3(uint m, vec3 v)
{
    precise vec3 r;
    for (uint k = 0u; k < 3u; ++k) {
        const vec4 row = pv(m + 16u * k);
        r[k] = row.x * v.x + row.y * v.y + row.z * v.z;
    }
    return r;
}
float dot3(vec3 a, vec3 b)
{
    precise float s = a.x * b.x + a.y * b.y + a.z * b.z;
    return s;
}
vec3 normalise(vec3 v, float floor_len)
{
    precise float len = sqrt(dot3(v, v));
    if (len > floor_len)
        return v / len;
    return v;
}

const uint F_COMPOSITE = 0u, F_MODELVIEW = 64u, F_PROJECTION = 320u, F_TEXTURE = 384u, F_VIEWPORT = 640u;

// The skin mode in effect: -1 the composite matrix, 0 model-view 0 alone, else
// the weight mode.
int skin_mode() { return fx_composite_only() != 0u ? -1 : int(min(fx_skin_mode(), 255u)); }

int skin_weights(uint s, vec4 w, out vec4 wt)
{
    wt = w;
    precise float rest;
    switch (s) {
    case 1u: rest = 1.0 - w.x; wt = vec4(w.x, rest, 0.0, 0.0); return 2;
    case 2u: wt = vec4(w.x, w.y, 0.0, 0.0); return 2;
    case 3u: rest = 1.0 - w.x - w.y; wt = vec4(w.x, w.y, rest, 0.0); return 3;
    case 4u: wt = vec4(w.xyz, 0.0); return 3;
    case 5u: rest = 1.0 - w.x - w.y - w.z; wt = vec4(w.xyz, rest); return 4;
    default: return 4;
    }
}

// Eye position and eye normal blended over the model-views.
void eye_space(int mode, vec4 weights, vec4 p, vec3 n, out vec4 eye, out vec3 en)
{
    vec4 wt = vec4(1.0, 0.0, 0.0, 0.0);
    const int count = mode > 0 ? skin_weights(uint(mode), weights, wt) : 1;
    precise vec4 e = vec4(0.0);
    precise vec3 t = vec3(0.0);
    LOOP for (int k = 0; k < 4; ++k) {
        if (k >= count)
            break;
        const uint mv = F_MODELVIEW + 64u * uint(k);
        e += wt[k] * mat_mul(mv, p);
        t += wt[k] * mat_mul3(mv, n);
    }
    eye = e;
    en = t;
}

vec4 light_colour(vec4 p, vec3 n_in, bool have_vc, vec4 vc)
{
    vec3 N = normalise(mat_mul3(F_MODELVIEW, n_in), 1e-8);
    const vec4 E = mat_mul(F_MODELVIEW, p);
    if (fx_flip_normals() != 0u && dot3(E.xyz, N) > 0.0)
        N = -N;
    const bool amb_vc = have_vc && fx_ambient_from_vertex() != 0u;
    const bool dif_vc = have_vc && fx_diffuse_from_vertex() != 0u;
    precise vec4 out_c = vec4(pf(712u), pf(716u), pf(720u), 0.0);
    LOOP for (uint k = 0u; k < 8u; ++k) {
        const uint mode = fx_light_mode(k);
        if (mode == 0u)
            continue;
        const uint l = 732u + 80u * k;
        precise vec3 L;
        precise float att = 1.0;
        if (mode == 1u) {
            L = pv(l + 32u).xyz;
        } else {
            L = pv(l + 48u).xyz - E.xyz;
            precise float d = sqrt(dot3(L, L));
            if (d > 1e-8)
                L = L / d;
            const float range = pf(l + 12u);
            if (range > 0.0 && range < d)
                continue;
            const vec4 a = pv(l + 64u);
            precise float sum = a.x + a.y * d + a.z * d * d;
            att = sum > 1e-8 ? 1.0 / sum : 1.0;
        }
        const float nl = dot3(L, N);
        const float ndl = nl > 0.0 ? nl : 0.0;
        for (uint c = 0u; c < 3u; ++c) {
            precise float amb = pf(l + 4u * c), dif = pf(l + 16u + 4u * c);
            if (amb_vc)
                amb *= vc[c];
            if (dif_vc)
                dif *= vc[c];
            out_c[c] += (dif * ndl + amb) * att;
        }
    }
    out_c.w = dif_vc ? vc.w : pf(728u);
    return out_c;
}

raw_vertex raw_transform(uint v)
{
    raw_vertex o;
    o.ok = true;
    o.specular = vec4(0.0);
    o.fog = vec4(0.0);
    vec4 in_value[8];
    bool fetched[8];
    LOOP for (uint i = 0u; i < 8u; ++i) {
        const uint f = fx_format(i);
        fetched[i] = f != 0u;
        in_value[i] = fetched[i] ? decode_input(input_at(i, v, 128u), f) : vec4(0.0, 0.0, 0.0, 1.0);
    }
    const vec4 p = in_value[0];
    const int mode = skin_mode();
    vec4 clip;
    vec4 eye;
    vec3 en;
    if (mode >= 0) {
        eye_space(mode, in_value[1], p, vec3(0.0), eye, en);
        clip = mat_mul(F_PROJECTION, eye);
    } else {
        clip = mat_mul(F_COMPOSITE, p);
    }
    const float w = clip.w;
    o.ok = fetched[0] && abs(w) > 1e-6;
    const vec4 c59 = pv(F_VIEWPORT);
    const vec2 aa = vec2(pf(P_AA), pf(P_AA + 4u));
    precise vec4 pos;
    pos.x = (clip.x / w + c59.x) * aa.x;
    pos.y = (clip.y / w + c59.y) * aa.y;
    pos.z = clip.z / w + c59.z;
    pos.w = w;
    o.pos = pos;

    vec4 colour = vec4(1.0);
    const bool have_normal = fetched[2];
    if (fx_lighting() != 0u && have_normal)
        colour = light_colour(p, in_value[2].xyz, fetched[3], in_value[3]);
    else if (fetched[3])
        colour = in_value[3];
    o.diffuse = clamp01(colour);

    const bool uses_known = fx_on() && (fixed_constant(27u) & 16u) != 0u;
    LOOP for (uint m = 0u; m < 4u; ++m) {
        if (uses_known && (fixed_constant(27u) & (1u << m)) == 0u) {
            o.tex[m] = vec4(0.0);
            continue;
        }
        vec4 t = in_value[4u + m];
        const uvec4 gen = uvec4(pu(1372u + 16u * m), pu(1376u + 16u * m), pu(1380u + 16u * m), pu(1384u + 16u * m));
        if (fx_texgen_normal(m) != 0u && have_normal) {
            eye_space(mode > 0 ? mode : 0, in_value[1], p, in_value[2].xyz, eye, en);
            const vec3 N = normalise(en, 1e-8);
            const vec3 u = normalise(eye.xyz, 0.0);
            precise float nu = dot3(N, u);
            precise vec3 f = u - 2.0 * nu * N;
            precise float mm = sqrt(f.x * f.x + f.y * f.y + (f.z + 1.0) * (f.z + 1.0));
            for (uint c = 0u; c < 3u; ++c) {
                if (gen[c] == 0x8511u)
                    t[c] = N[c];
                else if (gen[c] == 0x8512u)
                    t[c] = f[c];
                else if (gen[c] == 0x2402u && c < 2u && 2.0 * mm > 1e-8) {
                    precise float s = f[c] / (2.0 * mm) + 0.5;
                    t[c] = s;
                }
            }
        }
        if (gen[3] == 0u)
            t.w = 1.0;
        if (fx_texmat_on(m) != 0u)
            t = mat_mul(F_TEXTURE + 64u * m, t);
        o.tex[m] = t;
    }
    return o;
}

#else
// ---- Vertex programs -------------------------------------------------------------------------

uint program_length()
{
#if PROGRAM_LOOP
    return min(pu(5008u), PROGRAM_STEPS);
#else
    return min(program_constant(0u), PROGRAM_STEPS);
#endif
}

uvec4 instruction(uint s)
{
#if PROGRAM_LOOP
    const uint at = 5012u + 16u * s;
    return uvec4(pu(at), pu(at + 4u), pu(at + 8u), pu(at + 12u));
#else
    return program_instruction(s);
#endif
}

uint vp_format(uint i)
{
#if PROGRAM_LOOP
    return pu(P_FORMATS + 4u * (i & 15u));
#else
    return program_constant(545u) != 0u ? program_constant(546u + (i & 15u)) : pu(P_FORMATS + 4u * (i & 15u));
#endif
}

// The inputs the program may read: all of them in the loop module.
uint vp_reads()
{
#if PROGRAM_LOOP
    return 0xFFFFu;
#else
    return program_constant(562u);
#endif
}

vec4 operand(vec4 reg, uint swz, uint neg)
{
    vec4 o = vec4(reg[(swz >> 6) & 3u], reg[(swz >> 4) & 3u], reg[(swz >> 2) & 3u], reg[swz & 3u]);
    return neg != 0u ? -o : o;
}

vec4 masked(vec4 dst, vec4 src, uint mask)
{
    return vec4((mask & 8u) != 0u ? src.x : dst.x, (mask & 4u) != 0u ? src.y : dst.y,
                (mask & 2u) != 0u ? src.z : dst.z, (mask & 1u) != 0u ? src.w : dst.w);
}

// arl's floor(x + 0.001) as an address: NaN gives 0, and the value is held
// within -256..256 (beyond that every relative read lands on constant 0).
int address_from(float x)
{
    precise float f = floor(x + 0.001);
    if (isnan(f))
        return 0;
    return int(clamp(f, -256.0, 256.0));
}

// 2^n for an integer n, exact (denormal results aside).
float exp2_int(float n)
{
    if (isnan(n))
        return n;
    if (n > 127.0)
        return uintBitsToFloat(0x7F800000u);
    if (n < -149.0)
        return 0.0;
    if (n >= -126.0)
        return uintBitsToFloat(uint(int(n) + 127) << 23);
    return uintBitsToFloat(1u << uint(int(n) + 149));
}

#define INF uintBitsToFloat(0x7F800000u)

vec4 run_ilu(uint op, vec4 c)
{
    const float x = c.x;
    precise float t;
    switch (op) {
    case 2u:
        t = x == 0.0 ? INF : 1.0 / x;
        return vec4(t);
    case 3u: {
        t = x == 0.0 ? INF : 1.0 / x;
        float m = abs(t);
        if (m < 5.42101e-20)
            m = 5.42101e-20;
        else if (m > 1.884467e19)
            m = 1.884467e19;
        return vec4((floatBitsToUint(t) & 0x80000000u) != 0u ? -m : m);
    }
    case 4u:
        t = 1.0 / sqrt(abs(x));
        return vec4(t);
    case 5u: {
        const float f = floor(x);
        precise float frac = x - f;
        return vec4(exp2_int(f), frac, exp2(x), 1.0);
    }
    case 6u: {
        const float ax = abs(x);
        if (ax == 0.0)
            return vec4(-INF, 1.0, -INF, 1.0);
        if (!isinf(ax) && !isnan(ax)) {
            int e;
            const float m = frexp(ax, e);
            return vec4(float(e - 1), m * 2.0, log2(ax), 1.0);
        }
        const float l = log2(ax);
        return vec4(floor(l), ax / exp2(floor(l)), l, 1.0);
    }
    case 7u: {
        float e = c.w;
        if (e < -127.9961)
            e = -127.9961;
        else if (e > 127.9961)
            e = 127.9961;
        const float base = c.y > 0.0 ? c.y : 0.0;
        float pw;
        if (base == 1.0)
            pw = 1.0;
        else if (isnan(e) || isnan(base))
            pw = uintBitsToFloat(0x7FC00000u);
        else if (base == 0.0)
            pw = e > 0.0 ? 0.0 : (e == 0.0 ? 1.0 : INF);
        else if (e == 0.0)
            pw = 1.0;
        else
            pw = pow(base, e);
        return vec4(1.0, x > 0.0 ? x : 0.0, x > 0.0 ? pw : 0.0, 1.0);
    }
    default: // nop and mov keep C
        return c;
    }
}

vec4 run_mac(uint op, vec4 a, vec4 b, vec4 c, inout int a0)
{
    precise vec4 r = a;
    precise float s;
    switch (op) {
    case 2u: r = a * b; break;
    case 3u: r = a + c; break;
    case 4u: r = a * b + c; break;
    case 5u: s = a.x * b.x + a.y * b.y + a.z * b.z; r = vec4(s); break;
    case 6u: s = a.x * b.x + a.y * b.y + a.z * b.z + b.w; r = vec4(s); break;
    case 7u: s = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; r = vec4(s); break;
    case 8u: s = a.y * b.y; r = vec4(1.0, s, a.z, b.w); break;
    case 9u: r = mix(b, a, lessThan(a, b)); break;
    case 10u: r = mix(b, a, greaterThan(a, b)); break;
    case 11u: r = mix(vec4(0.0), vec4(1.0), lessThan(a, b)); break;
    case 12u: r = mix(vec4(0.0), vec4(1.0), greaterThanEqual(a, b)); break;
    case 13u: a0 = address_from(a.x); break;
    default: break; // nop, mov, 14 and 15 keep A
    }
    return r;
}

vec4 vp_constant(uint index)
{
    return pv(1936u + 16u * (index < 192u ? index : 0u));
}

raw_vertex raw_transform(uint v)
{
    vec4 inputs[16];
    const uint reads = vp_reads();
    LOOP for (uint i = 0u; i < 16u; ++i)
        inputs[i] = (reads & (1u << i)) != 0u ? decode_input(input_at(i, v, 256u), vp_format(i)) : vec4(0.0);
    // R0-R11, the position (R12 = o0), then o1..o12 at 12 + index.
    vec4 r[25];
    for (uint k = 0u; k < 25u; ++k)
        r[k] = vec4(0.0);
    r[15].w = r[16].w = r[21].w = r[22].w = r[23].w = r[24].w = 1.0;
    int a0 = 0;
    const uint length = program_length();
#if PROGRAM_LOOP
    LOOP
#endif
    for (uint s = 0u; s < PROGRAM_STEPS; ++s) {
        if (s >= length)
            break;
        const uvec4 w = instruction(s);
        const uint ilu = (w.y >> 25) & 7u, mac = (w.y >> 21) & 15u;
        const uint vin = (w.y >> 9) & 15u;
        int ci = int((w.y >> 13) & 0xFFu) + ((w.w & 2u) != 0u ? a0 : 0);
        const vec4 cval = vp_constant(ci >= 0 && ci < 192 ? uint(ci) : 0u);
        const uint ta = (w.z >> 28) & 15u, tb = (w.z >> 13) & 15u, tc = ((w.z & 3u) << 2) | (w.w >> 30);
        const uint sa = (w.z >> 26) & 3u, sb = (w.z >> 11) & 3u, sc = (w.w >> 28) & 3u;
        const vec4 ra = sa == 1u ? r[ta <= 12u ? ta : 0u] : (sa == 2u ? inputs[vin] : cval);
        const vec4 rb = sb == 1u ? r[tb <= 12u ? tb : 0u] : (sb == 2u ? inputs[vin] : cval);
        const vec4 rc = sc == 1u ? r[tc <= 12u ? tc : 0u] : (sc == 2u ? inputs[vin] : cval);
        const vec4 A = operand(ra, w.y & 0xFFu, (w.y >> 8) & 1u);
        const vec4 B = operand(rb, (w.z >> 17) & 0xFFu, (w.z >> 25) & 1u);
        const vec4 C = operand(rc, (w.z >> 2) & 0xFFu, (w.z >> 10) & 1u);
        const vec4 mres = run_mac(mac, A, B, C, a0);
        const vec4 ires = run_ilu(ilu, C);
        const uint temp_out = (w.w >> 20) & 15u;
        if (mac == 0u) {
            if (ilu != 0u && temp_out <= 12u)
                r[temp_out] = masked(r[temp_out], ires, (w.w >> 16) & 15u);
        } else {
            if (mac != 13u && temp_out <= 12u)
                r[temp_out] = masked(r[temp_out], mres, (w.w >> 24) & 15u);
            if (ilu != 0u)
                r[1] = masked(r[1], ires, (w.w >> 16) & 15u);
        }
        const vec4 res = (w.w & 4u) != 0u ? ires : mres;
        const uint out_index = (w.w >> 3) & 0xFFu;
        if ((w.w & 0x800u) != 0u) {
            if (out_index <= 12u)
                r[12u + out_index] = masked(r[12u + out_index], res, (w.w >> 12) & 15u);
        }
        // Constant writes are dropped: a raw draw's program never writes constants.
    }
    raw_vertex x;
    x.ok = length != 0u;
    x.pos = r[12];
    x.diffuse = clamp01(r[15]);
    x.specular = clamp01(r[16]);
    x.fog = r[17];
    x.tex[0] = r[21];
    x.tex[1] = r[22];
    x.tex[2] = r[23];
    x.tex[3] = r[24];
    // w = +0.0 becomes 1.0 (-0.0 stays); x and y take the anti-aliasing scale.
    if (floatBitsToUint(x.pos.w) == 0u)
        x.pos.w = 1.0;
    precise vec2 xy = x.pos.xy * vec2(pf(P_AA), pf(P_AA + 4u));
    x.pos.xy = xy;
    return x;
}
#endif

// ---- What follows the transform ----------------------------------------------------------------

// The guest's fog factor of a fog coordinate.
float raw_fog_factor(float d)
{
    if (pu(1560u) == 0u)
        return 1.0;
    const uint mode = pu(1564u);
    const float bias = pf(1572u), scale = pf(1576u);
    precise float f;
    if (mode == 0x800u || mode == 0x802u)
        f = exp2(16.0 * scale * d) + bias - 1.5;
    else if (mode == 0x801u || mode == 0x803u)
        f = exp2(-32.0 * scale * scale * d * d) + bias - 1.5;
    else
        f = scale * d + bias - 1.0;
    if (mode == 0x802u || mode == 0x803u || mode == 0x804u)
        f = abs(f);
    if (isnan(f))
        return 1.0;
    return clamp01(f);
}

// The clip distances of the planes the CPU road clips against: w = 0.001,
// and the near plane z = z of constant 59 (when the draw clips there; else
// always inside). A vertex the CPU transform refuses is outside both.
vec2 raw_clip_distances(raw_vertex x)
{
    if (!x.ok)
        return vec2(-1.0);
    const float w = x.pos.w;
    precise float d0 = w - 0.001;
    precise float d1 = x.pos.z * w - w * pf(1568u);
    return vec2(d0, pu(1556u) != 0u ? d1 : 1.0);
}
