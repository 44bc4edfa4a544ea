#include "nv2a/nv2a_vsh.h"

// The store and the interpreter arrive with the GPU front end; until then
// uploads are dropped and no program exists.
namespace {
nv2a_vec4 s_zero[192];
uint32_t s_words[136 * 4];
} // namespace

void nv2a_vsh_set_load_slot(uint32_t) {}
void nv2a_vsh_program_word(uint32_t) {}
void nv2a_vsh_set_start_slot(uint32_t) {}
void nv2a_vsh_set_cxt_write(uint32_t) {}
void nv2a_vsh_set_constant_load(uint32_t) {}
void nv2a_vsh_constant_word(uint32_t) {}
void nv2a_vsh_constant_component(uint32_t, uint32_t, uint32_t) {}
void nv2a_vsh_set_constant(uint32_t, const nv2a_vec4 *) {}
void nv2a_vsh_set_instruction(uint32_t, const uint32_t *) {}
const nv2a_vec4 *nv2a_vsh_constant(uint32_t) { return &s_zero[0]; }
const nv2a_vec4 *nv2a_vsh_constants(void) { return s_zero; }
const uint32_t *nv2a_vsh_program_words(void) { return s_words; }
uint32_t nv2a_vsh_const_gen(void) { return 0; }
uint32_t nv2a_vsh_cxt_write(void) { return 0; }
int nv2a_vsh_program_info(uint32_t *, uint32_t *, uint64_t *) { return 0; }
int nv2a_vsh_run(const float[16][4], nv2a_xf_vertex *) { return 0; }
