// Console paths to host paths and the save tree.
#pragma once

void xbox_path_init(const char *game_dir, const char *save_dir);
