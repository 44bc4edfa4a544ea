// This title's own extensions of its translated code: the automatic player
// (the bot), the gun-aim override, the widened culling and the request
// worker, and the hooks that the game profile points to.
#pragma once
#include <cstdint>

#include "guest/recomp.h"
#include "title/brakk_entries.h"
#include "title/brakk_guest.h"

// The entry points that the profile and the override rows name are declared
// by the title (title/brakk_entries.h); the hooks define them.
// One bot poll (from the gun-aim override).
void brakk_bot_frame(void);

// The bot's copy of the game's target list.
struct brakk_target_snapshot {
    uint32_t count;
    uint32_t pass;
    uint32_t object[64];
    uint32_t flags[64];
    float x[64], y[64], z[64];
    float radius[64];
};

struct brakk_bot_state {
    uint32_t picked;
    uint32_t polls;
    uint32_t pulls;
    uint32_t reloads;
    uint32_t picks;
    uint32_t coins;
    uint32_t best_life;
    int32_t trigger_phase;
    int32_t reload_countdown;
};


// What the hooks hold, for the profile's other users and for tests.
extern float brakk_vr_cull_half_angle;
const brakk_target_snapshot *brakk_bot_snapshot(void);
const brakk_bot_state *brakk_bot_state_now(void);
// The position and buttons the last bot poll handed to host input.
void brakk_bot_last_input(double *u, double *v, int *buttons);
// The aim word (brakk_vr_aim_set): bit 63 set when an aim is given, bits
// 20..39 y and bits 0..19 x, each a 20-bit two's complement.
uint64_t brakk_vr_aim_word(void);
inline constexpr uint64_t BRAKK_AIM_ON = 1ull << 63;
// The game is in play: mode 10 or 12, state 5, 8 or 11.
int brakk_in_play(void);
// Guest reads and writes of the hooks (little-endian, through g_xbox_mem_offset).
uint32_t brakk_rd32(uint32_t va);
float brakk_rdf(uint32_t va);
// Rounds to the nearest integer, halves away from zero.
int32_t brakk_round(double v);
// Runs a replaced routine's translated body; without one, the routine returns (eax 0).
void brakk_run_body(recomp_func fn);
