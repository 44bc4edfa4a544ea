// Widening of the title's sphere-visibility test while a view wider than the
// game's own is shown: every sphere then counts as visible.
#include <cmath>

#include "views/brakk_hooks.h"

float brakk_vr_cull_half_angle;

void brakk_vr_cull_set(float half_angle) { __atomic_store(&brakk_vr_cull_half_angle, &half_angle, __ATOMIC_RELAXED); }

void brakk_cull_sphere(recomp_func fn)
{
    float half;
    __atomic_load(&brakk_vr_cull_half_angle, &half, __ATOMIC_RELAXED);
    const float focal = brakk_rdf(BRAKK_FOCAL_VA);
    brakk_run_body(fn);
    if (half > 0.0f && std::isfinite(focal) && focal > 0.0f && half > atanf(240.0f / focal))
        g_regs.eax = 1;
}
