#include "input/marlune.h"

#include <cstdio>

void marlune_init(const char *save_dir)
{
    fprintf(stderr, "[BOOT] marlune_init save=%s (board services not built yet)\n", save_dir ? save_dir : "(null)");
}
