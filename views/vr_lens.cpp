#include "views/vr_lens.h"

namespace {

// One aligned word, written whole and read whole.
uint32_t s_lens_surface;

} // namespace

void zel_vr_lens_surface_set(uint32_t guest_address) { __atomic_store_n(&s_lens_surface, guest_address, __ATOMIC_RELAXED); }

uint32_t zel_vr_lens_surface(void) { return __atomic_load_n(&s_lens_surface, __ATOMIC_RELAXED); }
