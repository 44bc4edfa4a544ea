// The board start-up and the save folder of the board's stores.
#pragma once

// Runs once during the guest boot, before the title starts: keeps the save
// folder, prepares the launch-data page when TEST_LAUNCH is "1" and the
// profile has a filler, and runs the profile's start-up hook last.
void marlune_init(const char *save_dir);
// The save folder ("" before marlune_init).
const char *marlune_save_dir(void);
// 1 when the save folder given to marlune_init did not fit its buffer: the
// stores then never form a path from it (their files cannot be written).
int marlune_save_dir_cut(void);
