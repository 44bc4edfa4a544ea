// The active game profile and the choice of display option.
#include "guest/marlune_profile.h"

#include <cstring>

// Null until the first apply. The record is kept by address, not copied, so it must stay valid for
// as long as it is active.
static const game_profile *s_active;

void marlune_profile_apply(const game_profile *p)
{
    if (!p || p == s_active)
        return;
    s_active = p;
    ml_env_set_prefix(p->env_prefix);
}

const game_profile *marlune_profile(void)
{
    if (!s_active)
        marlune_profile_apply(marlune_game());
    return s_active;
}

const display_option *marlune_display_option_select(const game_profile *p, const char *res)
{
    const display_option *options = p->display_options;
    const display_option *chosen = &options[0];
    if (!res)
        return chosen;
    // Entry 0 is the fallback, so the search starts at 1. It does not stop at a match: of two
    // equal names the later entry wins.
    for (int i = 1; i < GAME_PROFILE_DISPLAY_OPTIONS && options[i].framebuffer_size; ++i) {
        if (options[i].resolution_name && strcmp(options[i].resolution_name, res) == 0)
            chosen = &options[i];
    }
    return chosen;
}

const display_option *marlune_display_option(void)
{
    return marlune_display_option_select(marlune_profile(), ml_env("RES"));
}
