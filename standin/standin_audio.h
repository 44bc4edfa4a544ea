// The stand-in's "audio" scenario: the title's audio driver start-up. It
// programs the audio processor through its trapped register window at
// 0xFE800000 (plain registers, the interrupt status, a memory write through
// the processor, the start of the sample engine), connects its interrupt
// routine for vector 5 and answers the sample-counter interrupts; once with
// its IRQL raised (a routine run meanwhile must leave this thread's registers
// as they were), once waiting. Then it plays the sound driver's music and
// shots through the voice processor (standin_sound.h) and follows them on
// their voices, notifiers and status bits. Every answer is checked.
#pragma once
#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, returns the failures in eax).
void sub_0001D000(void);
// The audio interrupt routine (object, context = the scenario's record): stdcall, 8 bytes.
void sub_0001D100(void);

// Rows for the stand-in's function table (g_recomp_table), in ascending order.
#define STANDIN_AUDIO_TABLE_ROWS {0x0001D000, sub_0001D000}, {0x0001D100, sub_0001D100}
