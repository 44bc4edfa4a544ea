// The vertex-program store (136 instruction slots, 192 constants) and its
// per-vertex interpreter.
#pragma once
#include <cstdint>

struct nv2a_vec4 {
    float x, y, z, w;
};

// The interpreter's result, shared with the CPU transform.
struct nv2a_xf_vertex {
    nv2a_vec4 pos;
    nv2a_vec4 diffuse;
    nv2a_vec4 specular;
    nv2a_vec4 fog;
    nv2a_vec4 tex[4];
};

// Upload, from the executor.
void nv2a_vsh_set_load_slot(uint32_t slot);
void nv2a_vsh_program_word(uint32_t w);
void nv2a_vsh_set_start_slot(uint32_t slot);
void nv2a_vsh_set_cxt_write(uint32_t on);
void nv2a_vsh_set_constant_load(uint32_t index);
void nv2a_vsh_constant_word(uint32_t w);
void nv2a_vsh_constant_component(uint32_t index, uint32_t component, uint32_t bits);
void nv2a_vsh_set_constant(uint32_t index, const nv2a_vec4 *v);
void nv2a_vsh_set_instruction(uint32_t slot, const uint32_t words[4]);

// Read access.
const nv2a_vec4 *nv2a_vsh_constant(uint32_t index);
const nv2a_vec4 *nv2a_vsh_constants(void);
const uint32_t *nv2a_vsh_program_words(void);
uint32_t nv2a_vsh_const_gen(void);
uint32_t nv2a_vsh_cxt_write(void);
int nv2a_vsh_program_info(uint32_t *start, uint32_t *length, uint64_t *hash);
int nv2a_vsh_run(const float inputs[16][4], nv2a_xf_vertex *out);
// One vertex through a copy of the store (136 program slots, 192 constants,
// as a raw draw carries them) from slot start on; constant writes are dropped.
// Not reentrant: the last program's decoding is kept for the next call.
int nv2a_vsh_run_program(const uint32_t (*program)[4], uint32_t start, const float (*constants)[4],
                         const float inputs[16][4], nv2a_xf_vertex *out);
