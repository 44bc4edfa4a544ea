// The hand-written replacements of "The Gravemoor III": its board services,
// its XLaunchNewImage wrapper, its Direct3D block-on-time wait, the entry
// points of its CRI middleware lock and the routines that the title hooks
// watch. The rows are data; the title's build (title/brakk_title.cpp) hands
// them to the function table as its override rows (g_recomp_overrides).
#pragma once
#include <cstdint>

#include "guest/recomp.h"

extern const recomp_override_row k_brakk_overrides[];

// The Direct3D service the block-on-time replacement hands over to; null
// (weak) while the subsystem is not linked, and the replacement then answers
// as a stand-in. The title hooks are declared in title/brakk_entries.h (the
// views subsystem defines them). The board services come from the input
// subsystem (input/storage.h, input/jvs.h, input/baseboard.h).
void marlune_d3d_block_on_time(void) __attribute__((weak));
extern const uint32_t k_brakk_override_count;

// The title's CRI data words that the overrides hand to the lock.
enum : uint32_t {
    BRAKK_CRI_GATE_PRIORITY_VA = 0x0030F6F8u,
    BRAKK_CRI_TAKE_PRIORITY_VA = 0x0030F6F4u,
    BRAKK_CRI_COUNTER_VA = 0x0030F8A0u,
    BRAKK_CRI_COUNTER2_VA = 0x0030FF30u,
    BRAKK_CRI_SCOPE_WORD_VA = 0x004FB178u,
    BRAKK_CRI_SERVER_VA = 0x0030F6D0u,
    BRAKK_CRI_STARTED_VA = 0x0030F728u,
};

// The replacements, each named after the guest address it takes.
void sub_0016B2F0(void);  // backup memory read
void sub_0016B440(void);  // backup memory write
void sub_0016AF70(void);  // EEPROM read
void sub_0016B130(void);  // EEPROM write
void sub_0016BB40(void);  // real-time clock read
void sub_0016B670(void);  // JVS send
void sub_0016B590(void);  // JVS receive
void sub_00121FF0(void);  // JVS sense line
void sub_0016A680(void);  // JAMMA firmware load
void sub_0011CD10(void);  // DIP-switch read
void sub_000B88D1(void);  // XLaunchNewImage wrapper
void sub_0013BC20(void);  // Direct3D block-on-time wait
void sub_000BE6D0(void);  // CRI lock
void sub_000BE710(void);  // CRI unlock
void sub_000BFB00(void);  // CRI counter lock
void sub_000BFB20(void);  // CRI counter unlock
void sub_000C8260(void);  // second CRI counter lock
void sub_000C8280(void);  // second CRI counter unlock
void sub_000D3D20(void);  // CRI scope enter
void sub_000D3D30(void);  // CRI scope leave
void sub_000BDE20(void);  // CRI server entry
void sub_000BFB30(void);  // CRI error handler
void sub_000BE7B0(void);  // CRI routine that needs the middleware started
void sub_00079E80(void);  // gun-position poll
void sub_00048F50(void);  // sphere-visibility test
void sub_0007AF10(void);  // request-worker thread routine
void sub_00044C30(void);  // target-list routine

// The rows, {guest address, replacement}: k_brakk_overrides here, and the
// title's g_recomp_overrides in its own build.
#define BRAKK_OVERRIDE_ROWS                                                                     \
    {0x0016B2F0, sub_0016B2F0}, {0x0016B440, sub_0016B440}, {0x0016AF70, sub_0016AF70},         \
        {0x0016B130, sub_0016B130}, {0x0016BB40, sub_0016BB40}, {0x0016B670, sub_0016B670},     \
        {0x0016B590, sub_0016B590}, {0x00121FF0, sub_00121FF0}, {0x0016A680, sub_0016A680},     \
        {0x0011CD10, sub_0011CD10}, {0x000B88D1, sub_000B88D1}, {0x0013BC20, sub_0013BC20},     \
        {0x000BE6D0, sub_000BE6D0}, {0x000BE710, sub_000BE710}, {0x000BFB00, sub_000BFB00},     \
        {0x000BFB20, sub_000BFB20}, {0x000C8260, sub_000C8260}, {0x000C8280, sub_000C8280},     \
        {0x000D3D20, sub_000D3D20}, {0x000D3D30, sub_000D3D30}, {0x000BDE20, sub_000BDE20},     \
        {0x000BFB30, sub_000BFB30}, {0x000BE7B0, sub_000BE7B0}, {0x00079E80, sub_00079E80},     \
        {0x00048F50, sub_00048F50}, {0x0007AF10, sub_0007AF10}, {0x00044C30, sub_00044C30}
