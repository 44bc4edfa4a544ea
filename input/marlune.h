// The board start-up and the save folder of the board's stores.
#pragma once

// Runs once during the guest boot, before the title starts: keeps the save
// folder, prepares the launch-data page when TEST_LAUNCH is "1" and the
// profile has a filler, boots the rifle-scope module when the profile names a
// scope record, and runs the profile's start-up hook last.
void marlune_init(const char *save_dir);
// The rifle-scope module's start-up, which lives a floor above the board:
// start-up hands it over before marlune_init (null: none).
void marlune_scope_boot_set(void (*boot)(void));
// The save folder ("" before marlune_init).
const char *marlune_save_dir(void);
// 1 when the save folder given to marlune_init did not fit its buffer: the
// stores then never form a path from it (their files cannot be written).
int marlune_save_dir_cut(void);
