// The stand-in's "files" scenario: the title's files through its kernel
// imports, each result checked by the title itself: its data file from the
// game folder's media read plainly, at an offset, and with completion by
// event and by APC; a save written, flushed and opened again under another
// case; and a file that is not there, asked for twice, which the missing-file
// report lists once.
#pragma once
#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, returns the failures in eax).
void sub_00014400(void);
// The completion routine of the read with an APC (context, status block, reserved; stdcall).
void sub_00014700(void);

// Reads a file whole (at most size bytes) into the guest buffer through
// NtCreateFile, NtReadFile and NtClose; its name, object attributes, status
// block and handle go to frame + 128 .. frame + 224 (the caller's locals).
// The bytes read, 0 when it cannot be opened or read.
uint32_t standin_read_file(uint32_t frame, const char *name, uint32_t buffer, uint32_t size, uint32_t return_address);

// Rows for the stand-in's function table (g_recomp_table), in ascending order.
#define STANDIN_FILES_TABLE_ROWS {0x00014400, sub_00014400}, {0x00014700, sub_00014700}
