// The entry points of "The Gravemoor III"'s game hooks that its profile and
// its override rows name. The views subsystem defines them (views/brakk_hooks.h
// says what else the hooks offer) and reads the title's data through
// title/brakk_guest.h.
#pragma once
#include <cstdint>

#include "guest/recomp.h"

// Aim of the stereo or 16:9 view, in game pixels from the picture centre
// (y upward); on = 0 clears it.
void brakk_vr_aim_set(int on, int32_t x, int32_t y);
// Half-angle in radians of the widest view now shown; 0 = no wider view.
void brakk_vr_cull_set(float half_angle);
// Fills the zeroed 4 KiB launch-data page (host pointer).
void brakk_launch_data(void *page);

// Replacements reached through the override rows. fn is the translated body
// of the replaced routine (null when the build has none: the routine then
// just returns).
void brakk_bot_targets(recomp_func fn);   // target-list routine
void brakk_gun_aim(recomp_func fn);       // gun-position poll
void brakk_cull_sphere(recomp_func fn);   // sphere-visibility test
void brakk_request_thread(void);          // request-worker thread routine, whole
