// Raw-draw preparation: draws that the GPU transforms. This module so far
// holds the vertex-program loop switch that target creation reads and the
// pipeline builder follows (compact program modules for short programs).
#pragma once

// Reads MARLUNE_VULKAN_VP_LOOP once (a non-empty value is on when atoi gives
// non-zero); later calls do nothing. Prints one line when it is on.
void ml_vk_vertex_program_loop_init(void);
// The switch as read (0 before the first init).
int ml_vk_vertex_program_loop(void);
// For tests: forget the reading so that the next init reads again.
void ml_vk_vertex_program_loop_reset(void);
