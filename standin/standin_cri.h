// The stand-in's "cri" scenario: a small CRI middleware whose lock, counter
// lock, scope, server and error entry points are replaced by override rows
// that hand them to the runtime's CRI lock, reached by direct and indirect calls.
#pragma once
#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, returns 0 in eax).
void sub_00013000(void);

// Replacements of the middleware's entry points, and the translated bodies
// and routines they still run.
void sub_00013100(void);  // lock
void sub_00013120(void);  // unlock
void sub_00013140(void);  // counter lock
void sub_00013160(void);  // counter unlock
void sub_00013180(void);  // scope enter
void sub_000131A0(void);  // scope leave
void sub_000131C0(void);  // server entry
void sub_000131C0_gen(void);
void sub_000131E0(void);  // error handler
void sub_00013200(void);  // routine that needs the middleware started
void sub_00013200_gen(void);
void sub_00013300(void);  // the scope enter's routine
void sub_00013320(void);  // the scope leave's routine

// Rows for the stand-in's override table (g_recomp_overrides).
#define STANDIN_CRI_OVERRIDE_ROWS                                                                         \
    {0x00013100, sub_00013100}, {0x00013120, sub_00013120}, {0x00013140, sub_00013140},                   \
        {0x00013160, sub_00013160}, {0x00013180, sub_00013180}, {0x000131A0, sub_000131A0},               \
        {0x000131C0, sub_000131C0}, {0x000131E0, sub_000131E0}, {0x00013200, sub_00013200}
// Rows for its function table (g_recomp_table), in ascending order.
#define STANDIN_CRI_TABLE_ROWS                                                                            \
    {0x00013000, sub_00013000}, {0x00013100, sub_00013100}, {0x00013120, sub_00013120},                   \
        {0x00013140, sub_00013140}, {0x00013160, sub_00013160}, {0x00013180, sub_00013180},               \
        {0x000131A0, sub_000131A0}, {0x000131C0, sub_000131C0}, {0x000131E0, sub_000131E0},               \
        {0x00013200, sub_00013200}, {0x00013300, sub_00013300}, {0x00013320, sub_00013320}
