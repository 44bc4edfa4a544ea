// This title's hooks that the game profile points to.
#pragma once
#include <cstdint>

// Aim of the stereo or 16:9 view, in game pixels from the screen centre.
void brakk_vr_aim_set(int on, int32_t x, int32_t y);
// Half-angle in radians by which the title's visibility test is widened; 0 = off.
void brakk_vr_cull_set(float half_angle);
// Fills the zeroed 4 KiB launch-data page (host pointer).
void brakk_launch_data(void *page);
