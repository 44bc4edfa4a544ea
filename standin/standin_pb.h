// Push-buffer commands of the stand-in's drawing scenarios ("display"'s
// scene and "range"), written as translated code writes them: plain guest
// stores at edi (mov [edi], imm; add edi, 4). Method headers and single
// methods, matrices, the 16 vertex-attribute formats, DRAW_ARRAYS, register
// combiner programs and vertex-program instructions. The frame's stretch,
// surface, clears and end are standin_gpu's.
#pragma once
#include <cstdint>

// The guest address as methods take it: physical.
constexpr uint32_t standin_pb_phys(uint32_t va) { return va & 0x7FFFFFFFu; }

void standin_pb_put(uint32_t word);
void standin_pb_put_f(float f);
// A method header: count << 18 | method (subchannel 0, increasing: word k goes to method + 4k).
void standin_pb_method(uint32_t m, uint32_t count);
void standin_pb_set(uint32_t m, uint32_t v);
// Sixteen floats (a row-major matrix) to m.
void standin_pb_matrix(uint32_t m, const float mat[16]);

// The 16 attribute formats in one run: the listed slots get theirs (and
// their offsets), the rest size 0.
struct standin_pb_attr {
    uint32_t slot, va, format;  // format: type | size << 4 | stride << 8
};
void standin_pb_arrays(const standin_pb_attr *slots, uint32_t count);
// DRAW_ARRAYS of count vertices from first, between begin and end.
void standin_pb_draw_arrays(uint32_t primitive, uint32_t first, uint32_t count);

// The states a scenario's draws rely on, all plain: fixed function; alpha
// test, blending, culling, depth test and writes, lighting, skinning and fog
// off; depth function less; every colour channel written; no viewport
// offset, texture generation, texture matrices or textures.
void standin_pb_plain_state(void);

// ---- Register combiners -------------------------------------------------------------------------
// Register bytes: index | 0x10 for the alpha component | mapping << 5.
enum : uint32_t {
    RC_ZERO = 0x00, RC_F0 = 0x01, RC_F1 = 0x02, RC_V0 = 0x04, RC_T0 = 0x08, RC_T1 = 0x09, RC_S0 = 0x0C, RC_S1 = 0x0D,
    RC_EF = 0x0F, RC_A = 0x10,
    RC_ONE = 0x20,                                    // zero, inverted
    RC_EXPAND = 0x40, RC_HALF_BIAS_NEG = 0xA0, RC_SIGNED = 0xC0, RC_NEGATE = 0xE0,
};
constexpr uint32_t rc_in(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

struct standin_rc_program {
    uint32_t control;  // stages | choice by spare 0's alpha >= 1/2 (0x100) | factor 0 per stage (0x1000)
    uint32_t stage_modes;  // 5 bits per texture stage
    uint32_t color_in[3], color_out[3], alpha_in[3], alpha_out[3];
    uint32_t final0, final1;
};
// What an untextured fixed-function draw does: the vertex colour.
extern const standin_rc_program k_standin_rc_vertex_colour;
void standin_pb_combiners(const standin_rc_program &p);

// ---- Vertex-program instructions ------------------------------------------------------------------

enum : uint32_t { SEL_R = 1, SEL_V = 2, SEL_C = 3, XYZW = 0x1B, XXXX = 0x00, WWWW = 0xFF };
struct standin_vsh_src {
    uint32_t sel, temp, swz;
};
struct standin_vsh_op {
    uint32_t mac, ilu, cidx, vin;
    standin_vsh_src a, b, c;
    uint32_t mac_mask, temp_out, ilu_mask, out_mask, out_index, out_ilu;
};
// The four words of instruction i (final_: the program's last).
void standin_pb_instruction(const standin_vsh_op &i, uint32_t final_);
// The program at slot 0 upward (runs of 8 instructions), made the one to run from slot 0.
void standin_pb_program(uint32_t slot, const standin_vsh_op *ops, uint32_t count);
