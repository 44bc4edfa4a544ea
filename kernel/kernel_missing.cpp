#include "kernel/kernel_missing.h"

// The file layer arrives with its own issue; until then nothing is missing.
void xbox_missing_counts(uint32_t *high, uint32_t *low, uint32_t *attempts)
{
    if (high)
        *high = 0;
    if (low)
        *low = 0;
    if (attempts)
        *attempts = 0;
}
