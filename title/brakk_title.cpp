// The glue of "The Gravemoor III" that its program links beside the runtime
// and the translated folder: the built-in profile, the override rows, the
// dispatch-ready hook and the stubs of the direct-call targets that the
// translation could not translate. Not part of the runtime library (the
// stand-in title brings its own glue).
#include "title/brakk_overrides.h"
#include "guest/marlune_profile.h"
#include "title/game.h"
#include "guest/recomp.h"

const game_profile *marlune_game(void)
{
    return &k_brakk;
}

const recomp_override_row g_recomp_overrides[] = {BRAKK_OVERRIDE_ROWS};
const uint32_t g_recomp_override_count = sizeof g_recomp_overrides / sizeof g_recomp_overrides[0];

// Nothing to hand to the guest before its entry point runs.
void marlune_game_dispatch_ready(void)
{
}

// ---- Unresolved direct-call targets ------------------------------------------------------------
// Each pops its return address and returns; RECOMP_STUB_LOG reports the first arrival.

#define BRAKK_UNRESOLVED(addr)                                                                      \
    void sub_##addr(void)                                                                           \
    {                                                                                               \
        static int reported;                                                                        \
        recomp_stub_unresolved(0x##addr, &reported);                                                \
    }

BRAKK_UNRESOLVED(00017F68)
BRAKK_UNRESOLVED(00019D6E)
BRAKK_UNRESOLVED(00036736)
BRAKK_UNRESOLVED(001136A3)
BRAKK_UNRESOLVED(001269E3)
BRAKK_UNRESOLVED(00126A7E)
BRAKK_UNRESOLVED(00126A80)
BRAKK_UNRESOLVED(001289D1)
BRAKK_UNRESOLVED(47113E36)
