// The register-combiner evaluator: eight general stages and the final
// combiner, for one fragment.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_vsh.h"

// Evaluates one fragment; the result is clamped to 0..1.
void nv2a_rc_eval(const nv2a_combiner_regs *regs, const nv2a_vec4 *diffuse, const nv2a_vec4 *specular,
                  const nv2a_vec4 *fog, const nv2a_vec4 textures[4], nv2a_vec4 *rgba);
// (R, G, B, A) = bytes 2, 1, 0, 3 over 255.
void nv2a_rc_unpack(uint32_t argb, nv2a_vec4 *out);
// The same through a per-thread cache of 16 entries.
nv2a_vec4 unpack_cached(uint32_t argb);
