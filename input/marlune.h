// Board services and the board start-up.
#pragma once

void marlune_init(const char *save_dir);
