// The GPU transform of raw draws against the CPU road's: prepared draws run
// through the raw-transform debug modules on lavapipe, each vertex compared
// with what the CPU interpreter (vertex programs) or the CPU fixed-function
// transform gives for the same draw. Vertex programs: every MAC and ILU
// operation, swizzles, negation and write masks, the address register,
// constants at both ends and beyond, temporaries 12 to 15, output indexes out
// of range, w = +0.0, a long program in the loop module and the short ones
// again in the specialised 16-step module. Fixed function: composite and
// skinned matrices, lighting, texture generation and matrices, fog and the
// clip planes, over every input encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_vsh.h"
#include "support/raw_xf_gpu.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_fixed.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_records.h"

namespace {

// ---- Comparison ------------------------------------------------------------------------------

// Distance in units in the last place (equal NaNs and equal infinities are 0).
uint32_t ulps(float a, float b)
{
    if (std::isnan(a) && std::isnan(b))
        return 0;
    if (a == b)
        return 0;
    if (std::isnan(a) || std::isnan(b) || std::isinf(a) || std::isinf(b))
        return 0xFFFFFFFFu;
    int32_t ia, ib;
    memcpy(&ia, &a, 4);
    memcpy(&ib, &b, 4);
    if (ia < 0)
        ia = (int32_t)0x80000000 - ia;
    if (ib < 0)
        ib = (int32_t)0x80000000 - ib;
    const int64_t d = (int64_t)ia - ib;
    return (uint32_t)(d < 0 ? -d : d);
}

bool close(float a, float b, uint32_t max_ulps) { return ulps(a, b) <= max_ulps; }

struct tolerance {
    uint32_t max_ulps = 1;
};

void expect_vec(const char *what, const std::string &where, const float *gpu, const nv2a_vec4 &cpu, tolerance t)
{
    const float c[4] = {cpu.x, cpu.y, cpu.z, cpu.w};
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(close(gpu[i], c[i], t.max_ulps))
            << where << " " << what << "[" << i << "]: gpu " << gpu[i] << " cpu " << c[i] << " (" << ulps(gpu[i], c[i])
            << " ulps)";
}

void expect_vertex(const std::string &where, const raw_xf_gpu_vertex &g, const nv2a_xf_vertex &c, tolerance t)
{
    expect_vec("pos", where, g.pos, c.pos, t);
    expect_vec("diffuse", where, g.diffuse, c.diffuse, t);
    expect_vec("specular", where, g.specular, c.specular, t);
    expect_vec("fog", where, g.fog, c.fog, t);
    for (int k = 0; k < 4; ++k)
        expect_vec(("tex" + std::to_string(k)).c_str(), where, g.tex[k], c.tex[k], t);
}

// ---- Vertex-program encoding ---------------------------------------------------------------------

enum : uint32_t { TEMP = 1, INPUT = 2, CONST = 3 };
struct src {
    uint32_t sel = CONST, reg = 0, swz = 0x1B, neg = 0;
};
src T(uint32_t r, uint32_t swz = 0x1B, uint32_t neg = 0) { return {TEMP, r, swz, neg}; }
src V(uint32_t swz = 0x1B, uint32_t neg = 0) { return {INPUT, 0, swz, neg}; }
src C(uint32_t swz = 0x1B, uint32_t neg = 0) { return {CONST, 0, swz, neg}; }

struct insn {
    uint32_t mac = 0, ilu = 0, cidx = 0, vin = 0;
    src a, b, c;
    uint32_t temp = 15, mac_mask = 0, ilu_mask = 0;
    uint32_t out_kind = 1, out_index = 0, out_mask = 0, out_ilu = 0, relative = 0;
};

void encode(const insn &i, uint32_t final_, uint32_t w[4])
{
    w[0] = 0;
    w[1] = i.ilu << 25 | i.mac << 21 | i.cidx << 13 | i.vin << 9 | i.a.neg << 8 | i.a.swz;
    w[2] = i.a.reg << 28 | i.a.sel << 26 | i.b.neg << 25 | i.b.swz << 17 | i.b.reg << 13 | i.b.sel << 11 |
           i.c.neg << 10 | i.c.swz << 2 | i.c.reg >> 2;
    w[3] = (i.c.reg & 3) << 30 | i.c.sel << 28 | i.mac_mask << 24 | i.temp << 20 | i.ilu_mask << 16 |
           i.out_mask << 12 | i.out_kind << 11 | i.out_index << 3 | i.out_ilu << 2 | i.relative << 1 | final_;
}

// MAC op into output out (all four components) and temporary t.
insn mac_op(uint32_t op, src a, src b, src c, uint32_t out, uint32_t vin = 1, uint32_t cidx = 7)
{
    insn i;
    i.mac = op;
    i.a = a, i.b = b, i.c = c;
    i.vin = vin;
    i.cidx = cidx;
    i.temp = 3;
    i.mac_mask = 0xF;
    i.out_index = out;
    i.out_mask = 0xF;
    return i;
}

insn ilu_op(uint32_t op, src c, uint32_t out, uint32_t vin = 2)
{
    insn i;
    i.ilu = op;
    i.c = c;
    i.vin = vin;
    i.temp = 4;
    i.ilu_mask = 0xF;
    i.out_index = out;
    i.out_mask = 0xF;
    i.out_ilu = 1;
    return i;
}

// ---- Draws -----------------------------------------------------------------------------------

constexpr uint32_t VERTICES = 6;

// The vertex streams every case draws from: 16 slots in every encoding.
struct stream_data {
    float f4a[VERTICES][4] = {
        {1, 2, 3, 4}, {-1.5f, 0, 2.5f, -3}, {1e20f, -1e-20f, 7, 0.001f},
        {0.999f, -0.999f, 189.7f, -5.2f}, {3.5f, 3.5f, -0.0f, 0}, {-0.25f, 190.2f, 61.0f, 255.9f},
    };
    float f4b[VERTICES][4] = {
        {0.5f, -0.25f, 2, 3}, {0, -0.0f, 1, -1}, {-2.75f, 8, 0.3f, 5},
        {1e-30f, 3, 4, -200}, {100, 0.5f, -0.5f, 0}, {-7.5f, 0.125f, 1, 64},
    };
    float f3[VERTICES][3] = {{0, 0, -5}, {1, 2, -3}, {-2, 1, -10}, {0.5f, -0.5f, -1}, {3, 3, -20}, {-1, -4, 3}};
    float normals[VERTICES][3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0.6f, 0.8f, 0}, {-0.3f, 0.2f, 0.9f}, {0, 0, 0}};
    uint32_t colours[VERTICES] = {0xFF102030u, 0x80FF0000u, 0x00FFFFFFu, 0x7F7F7F7Fu, 0xFF000000u, 0x01020304u};
    int16_t s16[VERTICES][4] = {{32767, -32767, 0, 1}, {-32768, 100, -100, 5}, {1, 2, 3, 4},
                                {-5, 16000, -16000, 0}, {0, 0, 0, 0}, {12345, -12345, 777, -777}};
    uint8_t u8[VERTICES][4] = {{0, 255, 128, 1}, {10, 20, 30, 40}, {255, 255, 0, 0},
                               {1, 2, 3, 4}, {77, 88, 99, 111}, {200, 100, 50, 25}};
    uint32_t packed[VERTICES] = {0x00000000u, 0x7FE003FFu, 0x800FFC01u, 0xFFFFFFFFu, 0x3FF7FDFFu, 0x12345678u};
    float weights[VERTICES][4] = {{1, 0, 0, 0}, {0.25f, 0.25f, 0.3f, 0.2f}, {0.5f, 0.5f, 0, 0},
                                  {0, 1, 0, 0}, {0.1f, 0.2f, 0.3f, 0.4f}, {0.7f, 0.1f, 0.1f, 0.1f}};
    float uv[VERTICES][2] = {{0, 0}, {1, 0}, {0.5f, 0.25f}, {-1, 2}, {0.75f, 0.75f}, {3, -3}};
};

struct raw_case {
    nv2a_raw_draw raw = {};
    nv2a_ffp_block ffp = {};
    uint32_t program[136][4] = {};
    float constants[192][4] = {};
    uint16_t indices[3 * VERTICES];

    raw_case()
    {
        raw.topology = 5;
        for (uint32_t k = 0; k < 3 * VERTICES; ++k)
            indices[k] = (uint16_t)(k % VERTICES);
        raw.indices = indices;
        raw.index_count = 3 * VERTICES;
        raw.index_base = 40;
        raw.index_max = 40 + VERTICES - 1;
        raw.aa_scale[0] = 2.0f;
        raw.aa_scale[1] = 1.5f;
        raw.viewport_z = 0.0f;
        for (auto &s : raw.streams)
            s.constant[3] = 1.0f;
        for (uint32_t i = 0; i < 192; ++i) {
            constants[i][0] = (float)i;
            constants[i][1] = i + 0.5f;
            constants[i][2] = -(float)i;
            constants[i][3] = i * 0.25f;
        }
        constants[0][0] = 0.125f;
        constants[0][1] = 0.25f;
        constants[191][3] = -1e10f;
    }
    void stream(uint32_t slot, const void *host, uint32_t type, uint32_t size, uint32_t stride)
    {
        nv2a_raw_stream &s = raw.streams[slot];
        s.host = host;
        s.guest_addr = 0x1000;
        s.type = type;
        s.size = size;
        s.stride = stride;
        s.span = stride * (VERTICES - 1) + 16;
    }
    void use_program(const std::vector<insn> &code, uint32_t start)
    {
        raw.kind = 1;
        raw.ffp = nullptr;
        raw.program = program;
        raw.constants = constants;
        raw.program_start = start;
        raw.program_length = (uint32_t)code.size();
        for (size_t k = 0; k < code.size(); ++k)
            encode(code[k], k + 1 == code.size(), program[start + k]);
    }
};

// Every input slot of a program draw: formats 2 (two streams), 1, 0, 4, 5, 6
// and a slot without data (its constant).
void program_streams(raw_case &c, const stream_data &d)
{
    c.stream(0, d.f4a, 2, 4, 16);
    c.stream(1, d.f4a, 2, 4, 16);
    c.stream(2, d.f4b, 2, 4, 16);
    c.stream(3, d.s16, 1, 3, 8);
    c.stream(4, d.colours, 0, 4, 4);
    c.stream(5, d.u8, 4, 2, 4);
    c.stream(6, d.s16, 5, 4, 8);
    c.stream(7, d.packed, 6, 1, 4);
    c.stream(8, d.f3, 2, 3, 12);
    c.raw.streams[9].constant[0] = 3.25f;
    c.raw.streams[9].constant[2] = -8.0f;
    c.raw.fog_enable = 1;
    c.raw.fog_mode = 0x800;
    c.raw.fog_bias = 1.0f;
    c.raw.fog_scale = 0.01f;
}

// The fog factor and the CPU road's clip planes (homogeneous) of a vertex.
void expect_fog_and_planes(const std::string &name, const nv2a_raw_draw &raw, const raw_xf_gpu_vertex &g,
                           const nv2a_xf_vertex &cpu, uint32_t v)
{
    const float fog = fog_factor_of(raw.fog_enable, raw.fog_mode, raw.fog_bias, raw.fog_scale, cpu.fog.x);
    EXPECT_NEAR(g.fog_factor, fog, 1e-6f) << name << " vertex " << v;
    const float w = cpu.pos.w, z = cpu.pos.z * cpu.pos.w;
    const float d0 = w - 0.001f, d1 = raw.clip_near_z ? z - w * raw.viewport_z : 1.0f;
    EXPECT_EQ(g.clip[0] >= 0, d0 >= 0) << name << " vertex " << v;
    EXPECT_EQ(g.clip[1] >= 0, d1 >= 0) << name << " vertex " << v;
    EXPECT_TRUE(close(g.clip[1], d1, 1)) << name << " vertex " << v << ": " << g.clip[1] << " " << d1;
}

int fetch_fixed(void *ctx, uint32_t slot, uint32_t index, float out[4])
{
    return raw_stream_fetch((const nv2a_raw_draw *)ctx, slot, index, 0, out);
}

// The CPU road's vertex of position v (0: no vertex).
int cpu_vertex(const nv2a_raw_draw *raw, uint32_t v, nv2a_xf_vertex *out)
{
    const uint32_t index = raw->index_base + v;
    if (raw->kind == 2) {
        const xf_source src = {fetch_fixed, (void *)raw};
        return xf_ffp_vertex(raw->ffp, &src, index, raw->aa_scale, out);
    }
    float in[16][4];
    for (uint32_t i = 0; i < 16; ++i)
        raw_stream_fetch(raw, i, index, 1, in[i]);
    if (!nv2a_vsh_run_program(raw->program, raw->program_start, raw->constants, in, out))
        return 0;
    xf_vsh_finish(out, raw->aa_scale);
    return 1;
}

// The specialisation the pipeline builder gives a program (fetch on).
std::vector<uint32_t> program_specialization(const ml_vk_raw_params &p)
{
    ml_vk_pipeline_key key = {};
    key.vertex_path = ML_VK_VERTEX_RAW;
    key.program_length = p.program_length;
    memcpy(key.program, p.program, sizeof key.program);
    key.program_fetch = 1;
    memcpy(key.program_formats, p.formats, sizeof key.program_formats);
    ml_vk_specialization *s = new ml_vk_specialization;
    ml_vk_vertex_specialization(&key, s);
    std::vector<uint32_t> out(s->data, s->data + s->count);
    delete s;
    return out;
}

// The fixed-function constants the draw recorder derives from a prepared
// block: fetch on, the formats, the block's switches and light modes.
std::vector<uint32_t> fixed_specialization(const ml_vk_raw_params &p)
{
    nv2a_ffp_block b;
    memcpy(&b, p.ffp, sizeof b);
    std::vector<uint32_t> k(28, 0);
    k[0] = 1;
    for (int i = 0; i < 8; ++i)
        k[1 + i] = p.formats[i];
    const uint32_t words[] = {b.skin_mode, b.composite_only, b.lighting, b.flip_normals,
                              b.has_normal, b.has_color, b.ambient_from_vertex, b.diffuse_from_vertex};
    for (int i = 0; i < 8; ++i)
        k[9 + i] = words[i];
    for (int m = 0; m < 4; ++m) {
        k[17 + m] = b.texgen_needs_normal[m];
        k[21 + m] = b.texture_matrix_on[m];
    }
    for (int l = 0; b.lighting && l < 8; ++l)
        k[25] |= (b.light_mode[l] & 3) << (2 * l);
    return k;
}

class VkRawTransform : public VkTest {
protected:
    // Prepares the case (snapshot with scratch, or expanded), runs it on the
    // GPU and compares every vertex with the CPU's.
    void check(const std::string &name, raw_case &c, raw_xf_gpu *gpu, tolerance t, bool snapshot,
               const std::function<void(const raw_xf_gpu_vertex &, const nv2a_xf_vertex &, uint32_t)> &extra = {})
    {
        ml_vk_raw_scratch scratch = {};
        ml_vk_raw_prepared p;
        ASSERT_EQ(ml_vk_raw_prepare_reuse(&c.raw, &p, snapshot ? &scratch : nullptr), 0) << name;
        EXPECT_EQ(p.params.snapshot_bytes != 0, snapshot) << name;
        raw_xf_gpu_vertex out[VERTICES];
        ASSERT_EQ(raw_xf_gpu_transform(gpu, &p, out), VK_SUCCESS) << name;
        for (uint32_t v = 0; v < VERTICES; ++v) {
            nv2a_xf_vertex cpu;
            memset(&cpu, 0, sizeof cpu);
            const int ok = cpu_vertex(&c.raw, v, &cpu);
            const std::string where = name + (snapshot ? " (snapshot)" : " (expanded)") + " vertex " +
                                      std::to_string(v);
            EXPECT_EQ(out[v].ok, ok ? 1.0f : 0.0f) << where;
            if (!ok)
                continue;
            expect_vertex(where, out[v], cpu, t);
            if (extra)
                extra(out[v], cpu, v);
        }
        ml_vk_fixed_release(&p);
        ml_vk_fixed_scratch_release(&scratch);
    }

    // The same through a module specialised with the constants spec_of
    // derives from the prepared block (expanded layout).
    void check_specialised(const std::string &name, raw_case &c, const char *module,
                           std::vector<uint32_t> (*spec_of)(const ml_vk_raw_params &), tolerance t)
    {
        ml_vk_raw_prepared p;
        ASSERT_EQ(ml_vk_raw_prepare_reuse(&c.raw, &p, nullptr), 0) << name;
        const std::vector<uint32_t> spec = spec_of(p.params);
        ml_vk_fixed_release(&p);
        raw_xf_gpu gpu;
        ASSERT_EQ(raw_xf_gpu_open(&gpu, &dev, module, spec.data(), (uint32_t)spec.size()), VK_SUCCESS) << name;
        check("specialised " + name, c, &gpu, t, false);
        raw_xf_gpu_close(&gpu);
    }
};

struct program_case {
    const char *name;
    std::vector<insn> code;
    uint32_t start;
    tolerance tol;
};

std::vector<program_case> program_table()
{
    std::vector<program_case> t;
    // Every MAC operation, four to a program (outputs 9-12), then the position.
    auto position = [] { return mac_op(1, V(0x1B), C(), C(), 0, 0); };
    const uint32_t macs[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15};
    for (size_t k = 0; k < sizeof macs / sizeof macs[0]; k += 4) {
        program_case p{"mac operations", {}, 3, {}};
        for (size_t j = k; j < k + 4 && j < sizeof macs / sizeof macs[0]; ++j)
            p.code.push_back(mac_op(macs[j], V(0x1B), C(0x4E), T(3, 0x93), 9 + (uint32_t)(j - k), 1, 7 + (uint32_t)j));
        p.code.push_back(position());
        t.push_back(p);
    }
    // Minimum, maximum and the comparisons over equal, signed-zero and huge operands.
    t.push_back({"comparisons",
                 {mac_op(9, V(0x1B), T(3), C(), 9, 2), mac_op(10, V(0xE4), T(3, 0x1B, 1), C(), 10, 2),
                  mac_op(11, V(0x1B), C(0xB1), C(), 11, 2, 1), mac_op(12, V(0x1B), C(0xB1, 1), C(), 12, 2, 1),
                  mac_op(1, V(0x1B), C(), C(), 3, 1), position()},
                 0, {}});
    // Every ILU operation (outputs 9-12 and the fog), over zero, negative,
    // tiny and huge x.
    t.push_back({"ilu rcp rcc rsq",
                 {ilu_op(2, V(0x00), 9), ilu_op(3, V(0x00), 10), ilu_op(4, V(0x00), 11), ilu_op(1, V(0x1B, 1), 12),
                  position()},
                 5, {}});
    t.push_back({"ilu exp log lit",
                 {ilu_op(5, V(0x00), 9), ilu_op(6, V(0x00), 10), ilu_op(7, V(0x1B), 11, 2), ilu_op(6, V(0x55), 12),
                  ilu_op(7, V(0xB1), 5, 1), position()},
                 20, {2}}); // exp2 of a fraction: 2 ulps from the host's exp2f
    // Swizzles, negation and write masks into temporaries and outputs.
    {
        insn a = mac_op(4, V(0x27, 1), C(0xD8), T(3, 0x6C, 1), 9, 1, 190);
        a.mac_mask = 0xA; // x and z
        a.out_mask = 0x5; // y and w
        insn b = mac_op(2, T(3, 0x1B), V(0x8D), C(0x72, 1), 10, 2, 191);
        b.mac_mask = 0x6;
        insn c = mac_op(3, T(3, 0xFF, 1), C(0x00), V(0x39), 11, 6, 0);
        c.out_mask = 0x8;
        insn d = mac_op(1, T(3), C(), C(), 12, 7);
        d.out_mask = 0xF;
        t.push_back({"swizzles, negation and masks", {a, b, c, d, position()}, 40, {}});
    }
    // The address register: arl from x, then relative constants near both
    // ends and beyond (which read constant 0); indexes 192-255 read constant 0.
    {
        insn arl = mac_op(13, V(0x00), C(), C(), 13, 1);
        arl.out_mask = 0; // arl writes no temporary; an output write of its A would be masked
        insn r0 = mac_op(1, C(), C(), C(), 9, 1, 0);
        r0.relative = 1;
        insn r1 = mac_op(1, C(), C(), C(), 10, 1, 190);
        r1.relative = 1;
        insn r2 = mac_op(1, C(), C(), C(), 11, 1, 200);
        insn r3 = mac_op(2, C(), V(0xE4), C(), 12, 5, 1);
        r3.relative = 1;
        insn arl2 = mac_op(13, V(0x55), C(), C(), 13, 5); // a0 from input 5's y
        insn r4 = mac_op(1, C(), C(), C(), 5, 5, 1);
        r4.relative = 1;
        t.push_back({"address register", {arl, r0, r1, r2, r3, arl2, r4, position()}, 100, {}});
    }
    // A MAC and an ILU in one instruction: the MAC result to its temporary,
    // the ILU result to R1; a lone ILU into its own temporary; temporaries 13
    // to 15 read R0, 12 is the position; output indexes above 12 and
    // constant writes are dropped.
    {
        insn both = mac_op(4, V(0x1B), C(), V(0xE4), 9, 2, 11);
        both.ilu = 4;
        both.ilu_mask = 0xF;
        insn r1 = mac_op(1, T(1), C(), C(), 10, 2);
        insn lone = ilu_op(2, V(0xAA), 13, 1);
        lone.temp = 0;
        insn r0 = mac_op(3, T(14), C(), T(15), 11, 2);
        insn pos = mac_op(2, V(0x1B), C(0x1B), C(), 0, 2, 3);
        pos.temp = 12;
        pos.out_mask = 0;
        insn cw = mac_op(1, V(), C(), C(), 3, 2);
        cw.out_kind = 0; // a constant write
        insn far = mac_op(1, V(), C(), C(), 200, 2);
        insn tail = mac_op(3, T(12), C(), T(0), 12, 1, 4);
        t.push_back({"temporaries and outputs", {both, r1, lone, r0, pos, cw, far, tail}, 60, {}});
    }
    // Colours clamp, the fog takes o5, w = +0.0 becomes 1.0 and -0.0 stays.
    {
        insn d = mac_op(2, V(0x1B), C(0x1B), C(), 3, 1, 2);
        insn s = mac_op(1, V(0x1B, 1), C(), C(), 4, 2);
        insn f = mac_op(1, V(0x1B), C(), C(), 5, 2);
        insn p = mac_op(1, V(0x1B), C(), C(), 0, 0);
        insn w = mac_op(1, V(0x55), C(), C(), 0, 2); // w from y of input 2: -0.0 on vertex 1
        w.out_mask = 0x1;
        t.push_back({"clamps, fog and w", {d, s, f, p, w}, 0, {}});
    }
    // Every input encoding: normalised shorts, colours, bytes, shorts,
    // packed normals, three floats, and the constant of a slot without data.
    {
        std::vector<insn> code;
        const uint32_t ins[7] = {3, 4, 5, 6, 7, 8, 9}, outs[7] = {3, 4, 5, 9, 10, 11, 12};
        for (size_t k = 0; k < 7; ++k)
            code.push_back(mac_op(1, V(0x1B), C(), C(), outs[k], ins[k]));
        code.push_back(position());
        t.push_back({"input encodings", code, 8, {}});
    }
    return t;
}

TEST_F(VkRawTransform, ProgramsMatchTheCpuInterpreter)
{
    stream_data d;
    raw_xf_gpu loop;
    ASSERT_EQ(raw_xf_gpu_open(&loop, &dev, "raw_xf_program_loop_debug", nullptr, 0), VK_SUCCESS);
    for (const program_case &pc : program_table()) {
        raw_case c;
        program_streams(c, d);
        c.use_program(pc.code, pc.start);
        auto planes = [&c, &pc](const raw_xf_gpu_vertex &g, const nv2a_xf_vertex &cpu, uint32_t v) {
            expect_fog_and_planes(pc.name, c.raw, g, cpu, v);
        };
        check(pc.name, c, &loop, pc.tol, false, planes);
        check(pc.name, c, &loop, pc.tol, true, planes);
    }
    // A program filling the whole store, slot 0 to 135: a chain through the
    // temporaries that reads constants from 0 to 191.
    {
        std::vector<insn> code;
        for (uint32_t k = 0; k < 136; ++k)
            code.push_back(mac_op(k % 3 == 0 ? 4 : (k % 3 == 1 ? 3 : 2), T(3, 0x1B), C(0x1B), V(0xE4),
                                  9 + k % 4, k % 2 ? 2 : 8, (k * 37) % 192));
        code[0].a = V(0x1B);
        code[135] = mac_op(1, T(3), C(), C(), 0, 1);
        raw_case c;
        program_streams(c, d);
        c.use_program(code, 0);
        check("136 instructions", c, &loop, {}, true);
    }
    raw_xf_gpu_close(&loop);
}

TEST_F(VkRawTransform, SpecialisedModulesMatchTheCpuInterpreter)
{
    // The 16-step module with two of the programs as its specialisation
    // constants, as the pipeline builder gives them (each compiles anew).
    stream_data d;
    for (const program_case &pc : program_table()) {
        const std::string name = pc.name;
        if (name != "address register" && name != "temporaries and outputs")
            continue;
        raw_case c;
        program_streams(c, d);
        c.use_program(pc.code, pc.start);
        check_specialised(name, c, "raw_xf_program_s16_debug", program_specialization, pc.tol);
    }
}

// ---- Fixed function --------------------------------------------------------------------------

void set_matrix(float m[4][4], const float rows[16])
{
    memcpy(m, rows, 64);
}

const float k_projection[16] = {320, 0, 0, 0, 0, -240, 0, 0, 0, 0, -0.5f, 1, 0, 0, -1, 0};
const float k_modelview[4][16] = {
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -2, 0, 0, 0, 1},
    {0.8f, -0.6f, 0, 1, 0.6f, 0.8f, 0, 0, 0, 0, 1, -3, 0, 0, 0, 1},
    {2, 0, 0, 0, 0, 2, 0, 0.5f, 0, 0, 2, -1, 0, 0, 0, 1},
    {1, 0.2f, 0, 0, 0, 1, 0.3f, 0, 0.1f, 0, 1, -4, 0, 0, 0, 1},
};

void fixed_base(raw_case &c, const stream_data &d)
{
    c.raw.kind = 2;
    c.raw.ffp = &c.ffp;
    nv2a_ffp_block &b = c.ffp;
    float composite[16];
    for (int r = 0; r < 4; ++r) // composite = projection x model-view 0
        for (int k = 0; k < 4; ++k) {
            float s = 0;
            for (int j = 0; j < 4; ++j)
                s += k_projection[4 * r + j] * k_modelview[0][4 * j + k];
            composite[4 * r + k] = s;
        }
    set_matrix(b.composite, composite);
    for (int k = 0; k < 4; ++k)
        set_matrix(b.modelview[k], k_modelview[k]);
    set_matrix(b.projection, k_projection);
    b.viewport_offset[0] = 0.5f;
    b.viewport_offset[1] = -0.25f;
    b.viewport_offset[2] = 0.125f;
    b.composite_only = 1;
    b.diffuse_slot = 3;
    b.tex0_slot = 9;
    b.has_color = 1;
    b.has_normal = 1;
    b.material_alpha = 0.625f;
    c.stream(0, d.f3, 2, 3, 12);
    c.stream(1, d.weights, 2, 4, 16);
    c.stream(2, d.normals, 2, 3, 12);
    c.stream(3, d.colours, 0, 4, 4);
    c.stream(9, d.uv, 2, 2, 8);
    c.stream(10, d.s16, 1, 4, 8);
    c.stream(11, d.u8, 4, 3, 4);
    c.stream(12, d.f4b, 2, 4, 16);
}

struct fixed_case {
    const char *name;
    std::function<void(raw_case &, const stream_data &)> set;
    tolerance tol;
};

std::vector<fixed_case> fixed_table()
{
    auto lights = [](nv2a_ffp_block &b) {
        b.lighting = 1;
        b.scene_ambient[0] = 0.05f, b.scene_ambient[1] = 0.1f, b.scene_ambient[2] = 0.15f;
        b.light_mode[0] = 1; // infinite
        b.lights[0] = {{0.1f, 0.1f, 0.1f, 0}, {0.7f, 0.6f, 0.5f, 0}, {0, 0.6f, 0.8f, 0}, {}, {}};
        b.light_mode[2] = 2; // local with a range: some vertices lie beyond it
        b.lights[2] = {{0.2f, 0, 0, 6.0f}, {0.3f, 0.9f, 0.2f, 0}, {}, {1, 1, -4, 1}, {1, 0.1f, 0.01f, 0}};
        b.light_mode[5] = 3; // local without range, no attenuation sum
        b.lights[5] = {{0, 0.3f, 0, 0}, {0.5f, 0.5f, 0.9f, 0}, {}, {-2, 3, 0, 1}, {0, 0, 0, 0}};
    };
    return {
        {"composite", [](raw_case &, const stream_data &) {}, {}},
        {"model-view 0 and projection",
         [](raw_case &c, const stream_data &) {
             c.ffp.composite_only = 0;
         }, {}},
        {"skin mode 1", [](raw_case &c, const stream_data &) { c.ffp.composite_only = 0, c.ffp.skin_mode = 1; }, {}},
        {"skin mode 2", [](raw_case &c, const stream_data &) { c.ffp.composite_only = 0, c.ffp.skin_mode = 2; }, {}},
        {"skin mode 3", [](raw_case &c, const stream_data &) { c.ffp.composite_only = 0, c.ffp.skin_mode = 3; }, {}},
        {"skin mode 4", [](raw_case &c, const stream_data &) { c.ffp.composite_only = 0, c.ffp.skin_mode = 4; }, {}},
        {"skin mode 5", [](raw_case &c, const stream_data &) { c.ffp.composite_only = 0, c.ffp.skin_mode = 5; }, {}},
        {"skin mode 6", [](raw_case &c, const stream_data &) { c.ffp.composite_only = 0, c.ffp.skin_mode = 6; }, {}},
        {"lighting", [lights](raw_case &c, const stream_data &) { lights(c.ffp); }, {}},
        {"lighting with the vertex colour and flipped normals",
         [lights](raw_case &c, const stream_data &) {
             lights(c.ffp);
             c.ffp.ambient_from_vertex = 1;
             c.ffp.diffuse_from_vertex = 1;
             c.ffp.flip_normals = 1;
         }, {}},
        {"lighting, packed normals, no colour",
         [lights](raw_case &c, const stream_data &d) {
             lights(c.ffp);
             c.ffp.has_color = 0;
             c.raw.streams[3].host = nullptr;
             c.ffp.diffuse_from_vertex = 1;
             c.stream(2, d.packed, 6, 1, 4);
         }, {}},
        {"texture generation and matrices",
         [](raw_case &c, const stream_data &) {
             c.ffp.composite_only = 0;
             c.ffp.skin_mode = 2;
             const uint32_t gens[4][4] = {{0x2402, 0x2402, 0x2402, 0x2402},
                                          {0x8511, 0x8511, 0x8511, 0},
                                          {0x8512, 0x8512, 0x8512, 1},
                                          {0, 0x8512, 0x2402, 0}};
             for (int m = 0; m < 4; ++m) {
                 memcpy(&c.ffp.texgen[4 * m], gens[m], 16);
                 c.ffp.texgen_needs_normal[m] = 1;
             }
             c.ffp.texture_matrix_on[1] = 1;
             c.ffp.texture_matrix_on[3] = 1;
             const float tm[16] = {2, 0, 0, 0.5f, 0, -1, 0, 1, 0, 0, 1, 0, 0.25f, 0, 0, 1};
             set_matrix(c.ffp.texture[1], tm);
             set_matrix(c.ffp.texture[3], tm);
         }, {}},
        {"positions as shorts, no normal, no weight stream",
         [](raw_case &c, const stream_data &d) {
             c.stream(0, d.s16, 5, 3, 8);
             c.ffp.has_normal = 0;
             c.ffp.skin_mode = 3;
             c.ffp.composite_only = 0;
             c.raw.streams[1].host = nullptr;
         }, {}},
        {"near plane and fog",
         [](raw_case &c, const stream_data &) {
             c.raw.clip_near_z = 1;
             c.raw.viewport_z = 0.8f;
             c.raw.fog_enable = 1;
             c.raw.fog_mode = 0x804;
             c.raw.fog_bias = 1.25f;
             c.raw.fog_scale = -0.5f;
         }, {}},
        {"a vertex at w = 0 gives no vertex",
         [](raw_case &c, const stream_data &) {
             const float w_row[4] = {0, 0, 1, 5}; // w = z + 5: 0 for the first vertex
             memcpy(c.ffp.composite[3], w_row, sizeof w_row);
         }, {}},
    };
}

TEST_F(VkRawTransform, FixedFunctionMatchesTheCpuTransform)
{
    stream_data d;
    raw_xf_gpu gpu;
    ASSERT_EQ(raw_xf_gpu_open(&gpu, &dev, "raw_xf_fixed_debug", nullptr, 0), VK_SUCCESS);
    for (const fixed_case &fc : fixed_table()) {
        raw_case c;
        fixed_base(c, d);
        fc.set(c, d);
        auto planes = [&c, &fc](const raw_xf_gpu_vertex &g, const nv2a_xf_vertex &cpu, uint32_t v) {
            expect_fog_and_planes(fc.name, c.raw, g, cpu, v);
        };
        check(fc.name, c, &gpu, fc.tol, false, planes);
        check(fc.name, c, &gpu, fc.tol, true, planes);
    }
    raw_xf_gpu_close(&gpu);
}

TEST_F(VkRawTransform, SpecialisedFixedFunctionMatchesTheCpuTransform)
{
    stream_data d;
    for (const fixed_case &fc : fixed_table()) {
        const std::string name = fc.name;
        if (name != "lighting with the vertex colour and flipped normals" && name != "texture generation and matrices")
            continue;
        raw_case c;
        fixed_base(c, d);
        fc.set(c, d);
        check_specialised(name, c, "raw_xf_fixed_debug", fixed_specialization, fc.tol);
    }
}

TEST_F(VkRawTransform, NearPlaneCaseReallyStraddlesThePlanes)
{
    // The near-plane case above is only a test when its vertices lie on both
    // sides of both planes.
    stream_data d;
    raw_case c;
    fixed_base(c, d);
    for (const fixed_case &fc : fixed_table())
        if (std::string(fc.name) == "near plane and fog")
            fc.set(c, d);
    int in0 = 0, in1 = 0, out1 = 0;
    for (uint32_t v = 0; v < VERTICES; ++v) {
        nv2a_xf_vertex x;
        ASSERT_EQ(cpu_vertex(&c.raw, v, &x), 1);
        in0 += x.pos.w >= 0.001f;
        (x.pos.z * x.pos.w - x.pos.w * c.raw.viewport_z >= 0 ? in1 : out1)++;
    }
    EXPECT_GT(in0, 0);
    EXPECT_GT(in1, 0);
    EXPECT_GT(out1, 0);
}

} // namespace
