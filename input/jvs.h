// One JVS I/O board node behind the title's serial-link services: it answers
// identity, feature, switch, coin, analog and screen-position requests from
// one input record and keeps the coin counters.
#pragma once
#include <cstdint>

// The record through which host input reaches the board. Every u16 goes to
// the title high byte first.
struct jvs_input_state {
    uint32_t test;         // non-zero while the test switch is held
    uint16_t switches[2];  // players 1 and 2: high byte the first JVS switch byte (bit 15 start, 14 service)
    uint16_t analog[8];
    uint16_t gun_x[2];     // screen-position channels 1 and 2
    uint16_t gun_y[2];
};
static_assert(sizeof(jvs_input_state) == 32, "jvs_input_state is 32 bytes");

// Guest services (no host arguments; arguments on the guest stack).
// (buffer, length, flags): hands the buffer's request frames to the board; eax = 0; 16 bytes popped.
void marlune_jvs_send(void);
// (buffer, length address, unused): the queued replies and their byte count; eax = 0; 16 bytes popped.
void marlune_jvs_receive(void);
// No arguments: eax = 1 while the board has no node address, else 0; 4 bytes popped.
void marlune_jvs_link_up(void);

// Adds a coin to slot 0 or 1 (the counter stops at 16383).
void marlune_coin_insert(int slot);
// Replaces the input record.
void marlune_input_set(const jvs_input_state *in);

// The host input poll (input/host_input.h), run before every switch report.
void host_input_poll(jvs_input_state *out);
