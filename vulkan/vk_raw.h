// What the raw-draw preparation and the pipeline builder share about vertex
// programs: the loop switch that target creation reads and the pipeline
// builder follows (compact program modules for short programs), and the set
// of input registers a program reads.
#pragma once
#include <cstdint>

// Reads MARLUNE_VULKAN_VP_LOOP once (a non-empty value is on when atoi gives
// non-zero); later calls do nothing. Prints one line when it is on.
void ml_vk_vertex_program_loop_init(void);
// The switch as read (0 before the first init).
int ml_vk_vertex_program_loop(void);
// For tests: forget the reading so that the next init reads again.
void ml_vk_vertex_program_loop_reset(void);

// Bit r for every input register r that one of the n instructions reads: an
// instruction reads input (word 1 >> 9) & 15 when any of its three operand
// selectors names an input register.
uint32_t ml_vk_program_input_mask(const uint32_t (*words)[4], uint32_t n);
