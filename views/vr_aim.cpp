// Aim of the stereo and 16:9 views handed to the title's gun position.
#include "views/brakk_hooks.h"

// The gun-aim override that reads this value arrives with the views.
void brakk_vr_aim_set(int on, int32_t x, int32_t y)
{
    (void)on;
    (void)x;
    (void)y;
}
