// Stubs of direct-call targets that the translation could not translate. Each
// title defines one stub per target, named like the target's translated
// function, that calls recomp_stub_unresolved: the stub returns at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/recomp.h"

// RECOMP_STUB_LOG: set and not starting with "0"; read once for all stubs.
static int stub_log_on(void)
{
    static int state = -1;
    if (state < 0) {
        const char *v = getenv("RECOMP_STUB_LOG");
        state = v && v[0] != '0';
    }
    return state;
}

void recomp_stub_unresolved(uint32_t target, int *reported)
{
    if (stub_log_on() && reported && !*reported) {
        *reported = 1;
        uint32_t ret;
        memcpy(&ret, g_xbox_mem_offset + g_regs.esp, sizeof ret);
        fprintf(stderr, "[STUB] unresolved 0x%08X reached, return 0x%08X esp 0x%08X\n", target, ret, g_regs.esp);
        fflush(stderr);
    }
    g_regs.esp += 4;
}
