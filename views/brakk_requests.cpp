// This title's launch data.
#include <cstring>

#include "views/brakk_hooks.h"

void brakk_launch_data(void *page)
{
    if (!page)
        return;
    uint8_t *p = (uint8_t *)page;
    memset(p, 0, 8);
    const uint32_t one = 1;
    memcpy(p + 0x400, &one, sizeof one);
}
