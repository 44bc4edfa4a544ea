// The stand-in's "timers" scenario: a periodic and two one-shot kernel timers
// with DPCs, and a vertical-blank interrupt routine that hands the
// acknowledgement to a DPC; the ticks of one second are checked against the
// title's own clock reading.
#pragma once
#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, returns 0 in eax).
void sub_00012800(void);
// The vertical-blank interrupt routine (object, context = its DPC): stdcall, 8 bytes.
void sub_00012900(void);
// The vertical-blank DPC, which acknowledges by the display controller's status register.
void sub_00012980(void);
// The counting DPC: adds 1 to the word its context names.
void sub_00012A00(void);
// A routine for KeSynchronizeExecution (context = a word's address): copies the
// vertical-blank count there and returns 1; stdcall, 4 bytes.
void sub_00012A40(void);

// Rows for the stand-in's function table (g_recomp_table), in ascending order.
#define STANDIN_TIMERS_TABLE_ROWS                                                                         \
    {0x00012800, sub_00012800}, {0x00012900, sub_00012900}, {0x00012980, sub_00012980},                   \
        {0x00012A00, sub_00012A00}, {0x00012A40, sub_00012A40}

// Kernel import slots the scenario calls through (standin_image.txt).
enum : uint32_t {
    K_KeDelayExecutionThread = 0x00021018u,
    K_KeInitializeTimerEx = 0x0002101Cu,
    K_KeQueryPerformanceCounter = 0x00021020u,
    K_KeQueryPerformanceFrequency = 0x00021024u,
    K_KeSetTimer = 0x00021028u,
    K_KeTickCount = 0x0002102Cu,  // data: the tick word's address
    K_KeCancelTimer = 0x00021060u,
    K_KeConnectInterrupt = 0x00021064u,
    K_KeDisconnectInterrupt = 0x00021068u,
    K_KeInitializeDpc = 0x0002106Cu,
    K_KeInitializeInterrupt = 0x00021070u,
    K_KeInsertQueueDpc = 0x00021074u,
    K_KeSetTimerEx = 0x00021078u,
    K_KfRaiseIrql = 0x0002107Cu,
    K_KfLowerIrql = 0x00021080u,
    K_KeSynchronizeExecution = 0x00021088u,
    K_KeRemoveQueueDpc = 0x0002108Cu,
};

// The scenario's words in the image's zero-filled data (read by tests too).
enum : uint32_t {
    TIMERS_PERIODIC_VA = 0x00023D00u,  // periodic timer's DPC runs
    TIMERS_ONESHOT_VA = 0x00023D04u,   // one-shot timer's DPC runs
    TIMERS_PAST_VA = 0x00023D08u,      // DPC runs of the timer due at an absolute time long past
    TIMERS_VBLANK_VA = 0x00023D0Cu,    // vertical blanks the interrupt routine claimed
    TIMERS_ACK_VA = 0x00023D10u,       // acknowledgements written by the vertical-blank DPC
    TIMERS_SYNCED_VA = 0x00023D14u,    // the vertical-blank count copied by the synchronised routine
    TIMERS_INTERVAL_VA = 0x00023D18u,  // i64 delay interval
};
