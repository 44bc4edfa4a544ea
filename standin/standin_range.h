// The stand-in's "range" scenario: the light-gun target range. Five targets on
// a 640x480 picture in contiguous memory, shown through AvSetDisplayMode and
// drawn by the GPU front end from the scenario's push buffer (the ground,
// ammunition and crosshair as clears; the targets as draws of their own
// vertices: the squares through the fixed-function transform, the centres
// through a vertex program, covering the pixels clears would); each frame the
// title reads its switches and the gun's screen position from the JVS board
// (through the board library's override rows), draws its crosshair, and a
// trigger pull on a target hits it. Six shots per reload; when every
// target is down they all come back. With FRAMES it stops after that many
// frames and reports its shots; without, it runs until the window closes.
#pragma once
#include <cstdint>

#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, eax = failed checks).
void sub_0001B000(void);

#define STANDIN_RANGE_TABLE_ROWS {0x0001B000, sub_0001B000}

// The picture.
enum : uint32_t {
    RANGE_TARGETS = 5,
    RANGE_TARGET_SIZE = 64,
    RANGE_SHOTS = 6,           // shots per reload
    RANGE_GROUND = 0x203828,
    RANGE_TARGET = 0xE04020,
    RANGE_CENTRE = 0xFFFFFF,   // the target's 16x16 centre
    RANGE_CROSSHAIR = 0xFFE000,
};

// Target centres in pixels of the 640x480 picture.
inline constexpr uint32_t k_range_target_x[RANGE_TARGETS] = {120, 320, 520, 200, 440};
inline constexpr uint32_t k_range_target_y[RANGE_TARGETS] = {120, 100, 120, 300, 300};
