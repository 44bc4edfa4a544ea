#include "nv2a/nv2a_combiner.h"

// The evaluator arrives with the GPU front end; until then a fragment takes
// its diffuse colour.
void nv2a_rc_eval(const nv2a_combiner_regs *, const nv2a_vec4 *diffuse, const nv2a_vec4 *, const nv2a_vec4 *,
                  const nv2a_vec4 *, nv2a_vec4 *rgba)
{
    *rgba = *diffuse;
}

void nv2a_rc_unpack(uint32_t argb, nv2a_vec4 *out)
{
    out->x = float((argb >> 16) & 0xFF) / 255.0f;
    out->y = float((argb >> 8) & 0xFF) / 255.0f;
    out->z = float(argb & 0xFF) / 255.0f;
    out->w = float(argb >> 24) / 255.0f;
}
