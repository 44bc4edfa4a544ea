// The pieces that the hooks share (views/brakk_hooks.h): guest reads,
// rounding, running a replaced routine's body, the play test, and the aim
// word that the bot and the views set and the gun-aim override reads.
#include <cmath>

#include "views/brakk_hooks.h"

namespace {

// The aim word (brakk_vr_aim_word).
uint64_t s_aim;

} // namespace

uint32_t brakk_rd32(uint32_t va) { return brakk_guest_rd32(va); }

float brakk_rdf(uint32_t va) { return brakk_guest_rdf(va); }

void brakk_run_body(recomp_func fn) { recomp_run_body(fn); }

int32_t brakk_round(double v) { return (int32_t)llround(v); }

int brakk_in_play(void)
{
    const uint32_t mode = brakk_rd32(BRAKK_MODE_VA), state = brakk_rd32(BRAKK_STATE_VA);
    return (mode == 10 || mode == 12) && (state == 5 || state == 8 || state == 11);
}

void brakk_vr_aim_set(int on, int32_t x, int32_t y)
{
    const uint64_t w = on ? BRAKK_AIM_ON | ((uint64_t)((uint32_t)y & 0xFFFFF) << 20) | ((uint32_t)x & 0xFFFFF) : 0;
    __atomic_store_n(&s_aim, w, __ATOMIC_RELAXED);
}

uint64_t brakk_vr_aim_word(void) { return __atomic_load_n(&s_aim, __ATOMIC_RELAXED); }
