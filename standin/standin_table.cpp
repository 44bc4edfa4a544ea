// The stand-in title's function table, its override rows and the stubs of
// its unresolved direct-call targets.
#include "standin/standin_audio.h"
#include "standin/standin_board.h"
#include "standin/standin_cri.h"
#include "standin/standin_display.h"
#include "standin/standin_guest.h"
#include "standin/standin_files.h"
#include "standin/standin_memory.h"
#include "standin/standin_range.h"
#include "standin/standin_sound.h"
#include "standin/standin_sync.h"
#include "standin/standin_targets.h"
#include "standin/standin_threads.h"
#include "standin/standin_timers.h"
#include "standin/standin_unwind.h"

const recomp_func_entry g_recomp_table[] = {
    {0x00011000, sub_00011000}, {0x00011100, sub_00011100}, {0x00011180, sub_00011180},
    {0x00011200, sub_00011200}, {0x00011240, sub_00011240}, {0x00011280, sub_00011280},
    {0x00011300, sub_00011300}, {0x00011400, sub_00011400}, {0x00011500, sub_00011500},
    {0x00011520, sub_00011520}, {0x00011540, sub_00011540}, {0x00011600, sub_00011600},
    {0x00011640, sub_00011640}, {0x00011680, sub_00011680}, {0x00011700, sub_00011700},
    {0x00011740, sub_00011740}, {0x00011800, sub_00011800}, {0x00011900, sub_00011900},
    {0x00011A00, sub_00011A00}, {0x00011B00, sub_00011B00},
    STANDIN_THREADS_TABLE_ROWS,
    STANDIN_SYNC_TABLE_ROWS,
    STANDIN_TIMERS_TABLE_ROWS,
    STANDIN_DISPLAY_TABLE_ROWS,
    STANDIN_CRI_TABLE_ROWS,
    STANDIN_MEMORY_TABLE_ROWS,
    STANDIN_FILES_TABLE_ROWS,
    STANDIN_UNWIND_TABLE_ROWS,
    STANDIN_BOARD_TABLE_ROWS,
    STANDIN_RANGE_TABLE_ROWS,
    STANDIN_AUDIO_TABLE_ROWS,
    STANDIN_SOUND_TABLE_ROWS,
    STANDIN_TARGETS_TABLE_ROWS,
};
const uint32_t g_recomp_table_count = sizeof g_recomp_table / sizeof g_recomp_table[0];

// Hand-written replacements: the title's XLaunchNewImage wrapper and a
// routine whose result the replacement adjusts after running its own body.
const recomp_override_row g_recomp_overrides[] = {
    {0x00011900, sub_00011900},
    {0x00011A00, sub_00011A00},
    STANDIN_CRI_OVERRIDE_ROWS,
    STANDIN_BOARD_OVERRIDE_ROWS,
    STANDIN_DISPLAY_OVERRIDE_ROWS,
    STANDIN_TARGETS_OVERRIDE_ROWS,
};
const uint32_t g_recomp_override_count = sizeof g_recomp_overrides / sizeof g_recomp_overrides[0];

// A call into the middle of an instruction stream, and one far outside the image.
static int s_reported_00012345;
static int s_reported_5A5A0001;

void sub_00012345(void) { recomp_stub_unresolved(0x00012345, &s_reported_00012345); }

void sub_5A5A0001(void) { recomp_stub_unresolved(0x5A5A0001, &s_reported_5A5A0001); }
