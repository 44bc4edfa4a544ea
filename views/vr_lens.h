// The lens-surface register: the guest colour surface that shows the rifle
// scope's lens, named by the scope module and read by the stereo view.
#pragma once
#include <cstdint>

// Stores the lens surface's guest address (0: none).
void zel_vr_lens_surface_set(uint32_t guest_address);
// The last address stored, 0 when none. Any thread may call both.
uint32_t zel_vr_lens_surface(void);
