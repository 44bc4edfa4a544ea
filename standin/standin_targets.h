// The stand-in's "targets" scenario: the title hooks of views/ run on the
// stand-in's own data, through the same roads as for the real title. The
// image carries a zero-filled section over the title's data addresses
// (title/brakk_guest.h) and code placeholders at the guest addresses of the
// hooked routines and of the request worker's callees; the stand-in's own
// translated bodies of those routines take the names that the override
// replacements (title/brakk_overrides.cpp) run, and the stand-in's override
// rows send the routines to those replacements.
//
// The scenario lays out a target list of more than 64 objects, transforms,
// the focal length and the play states, then takes target snapshots, polls
// the gun (each poll runs one bot poll; the bot's buttons come back through
// the JVS board), tests spheres with the culling widened and narrowed, runs
// the request worker, and makes some list entries stale. It checks each
// result itself.
#pragma once
#include <cstdint>

#include "title/brakk_overrides.h"
#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, eax = failed checks).
void sub_0001F000(void);

// The title's routines as the stand-in translates them. The hooked ones keep
// the "_gen" names; the replacements (sub_ and the address) run them.
void sub_00044C30_gen(void);  // target-list routine: counts its passes, answers the list's count
void sub_00048F50_gen(void);  // sphere-visibility test (stdcall, the sphere's address)
void sub_00079E80_gen(void);  // gun-position poll: counts the polls, answers the count
void sub_0007A480(void);      // the request worker's poll method (ecx = context)
void sub_000B81F1(void);      // serves a request (stdcall, one argument)
void sub_000B8326(void);      // waits for it (stdcall, two arguments)
void sub_00135C10(void);      // a step after each request (no arguments)

// Words of the stand-in's own that its translated bodies keep (zero-filled data).
enum : uint32_t {
    STANDIN_LIST_PASSES_VA = 0x00023F10u,  // passes of the target-list routine
    STANDIN_GUN_POLLS_VA = 0x00023F14u,    // calls of the gun-position poll
};

// Rows for the stand-in's override table: the routines go to the title hooks.
#define STANDIN_TARGETS_OVERRIDE_ROWS                                                                     \
    {0x00044C30, sub_00044C30}, {0x00048F50, sub_00048F50}, {0x00079E80, sub_00079E80},                   \
        {0x0007AF10, sub_0007AF10}
// Rows for its function table, in ascending order.
#define STANDIN_TARGETS_TABLE_ROWS                                                                        \
    {0x0001F000, sub_0001F000}, {0x00044C30, sub_00044C30}, {0x00048F50, sub_00048F50},                   \
        {0x00079E80, sub_00079E80}, {0x0007A480, sub_0007A480}, {0x0007AF10, sub_0007AF10},               \
        {0x000B81F1, sub_000B81F1}, {0x000B8326, sub_000B8326}, {0x00135C10, sub_00135C10}
