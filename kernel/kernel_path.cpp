#include "kernel/kernel_path.h"

#include <cstdio>

void xbox_path_init(const char *game_dir, const char *save_dir)
{
    fprintf(stderr, "[BOOT] xbox_path_init game=%s save=%s\n", game_dir ? game_dir : "(null)", save_dir ? save_dir : "(null)");
}
