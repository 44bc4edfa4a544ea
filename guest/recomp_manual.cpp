// Hand-written replacements of guest functions. The title lists them as rows
// {guest address, replacement}; the replacement carries the translated
// function's name, so the title's table already points at it, and the rows
// make every road (fast and slow indirect calls, lookups for thread starts and
// callbacks, addresses outside the table's range) reach it.
#include <cstdio>

#include "guest/recomp.h"

recomp_func recomp_lookup_manual(uint32_t guest_address)
{
    // Every replacement is a fixed row; nothing registers one at run time.
    (void)guest_address;
    return nullptr;
}

recomp_func recomp_override_find(uint32_t guest_address)
{
    for (uint32_t i = 0; i < g_recomp_override_count; ++i)
        if (g_recomp_overrides[i].guest_address == guest_address)
            return g_recomp_overrides[i].replacement;
    return nullptr;
}

void recomp_overrides_apply(recomp_func *flat, uint32_t base, uint32_t span)
{
    for (uint32_t i = 0; i < g_recomp_override_count; ++i) {
        const recomp_override_row *o = &g_recomp_overrides[i];
        if (!o->replacement)
            continue;
        const uint32_t index = o->guest_address - base;
        if (index >= span)
            continue;  // reached through recomp_lookup's override rows
        if (flat[index] != o->replacement) {
            fprintf(stderr, "[BOOT] override 0x%08X: the function table %s; the replacement takes the address\n",
                    o->guest_address, flat[index] ? "points elsewhere" : "has no row");
            flat[index] = o->replacement;
        }
    }
}
