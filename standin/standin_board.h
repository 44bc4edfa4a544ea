// The stand-in's "board" scenario: its board library routines (backup
// memory, EEPROM, clock, JVS send, receive and sense line, firmware load, DIP
// switches) are replaced by override rows that hand them to the runtime's
// board services. The scenario addresses the JVS board, reads its identity,
// features, switches and coins, reads the clock, and keeps a high score in
// the backup memory, checking every answer and the stack after every call.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, returns the failures in eax).
void sub_0001A000(void);

// Player 1's switch bits as the board reports them (the profile's trigger and
// reload bits, and start).
enum : uint32_t { STANDIN_SWITCH_TRIGGER = 0x0200, STANDIN_SWITCH_RELOAD = 0x0180, STANDIN_SWITCH_START = 0x8000 };

// The stack frame of a scenario that talks to the board (offsets from its
// base, ebp - STANDIN_BOARD_FRAME_BYTES): message text, send buffer, receive
// buffer, receive length word.
enum : uint32_t {
    STANDIN_BOARD_FRAME_BYTES = 1024,
    STANDIN_BOARD_TEXT = 0,    // 128 bytes
    STANDIN_BOARD_SEND = 128,  // 64 bytes
    STANDIN_BOARD_RECV = 192,  // 512 bytes
    STANDIN_BOARD_LEN = 704,
};

// One request frame to the I/O board through the board library (JVS send at
// return_address - 5, JVS receive at return_address): the frame is built at
// send_va, the replies land at recv_va and their length at len_va. Answers the
// count of replies. First reply's report bytes start at recv_va + 10.
uint32_t standin_jvs_request(uint32_t send_va, uint32_t recv_va, uint32_t len_va, uint8_t node,
                             std::initializer_list<uint8_t> data, uint32_t return_address);

// The board library routines, replaced.
void sub_0001A100(void);  // backup read
void sub_0001A120(void);  // backup write
void sub_0001A140(void);  // EEPROM read
void sub_0001A160(void);  // EEPROM write
void sub_0001A180(void);  // clock read
void sub_0001A1A0(void);  // JVS send
void sub_0001A1C0(void);  // JVS receive
void sub_0001A1E0(void);  // JVS sense line
void sub_0001A200(void);  // firmware load
void sub_0001A220(void);  // DIP switches

// Rows for the stand-in's override table (g_recomp_overrides).
#define STANDIN_BOARD_OVERRIDE_ROWS                                                                      \
    {0x0001A100, sub_0001A100}, {0x0001A120, sub_0001A120}, {0x0001A140, sub_0001A140},                  \
        {0x0001A160, sub_0001A160}, {0x0001A180, sub_0001A180}, {0x0001A1A0, sub_0001A1A0},              \
        {0x0001A1C0, sub_0001A1C0}, {0x0001A1E0, sub_0001A1E0}, {0x0001A200, sub_0001A200},              \
        {0x0001A220, sub_0001A220}
// Rows for its function table (g_recomp_table), in ascending order.
#define STANDIN_BOARD_TABLE_ROWS {0x0001A000, sub_0001A000}, STANDIN_BOARD_OVERRIDE_ROWS
