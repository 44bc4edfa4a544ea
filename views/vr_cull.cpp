// Widening of the title's visibility test while the stereo view is on.
#include "views/brakk_hooks.h"

// The visibility override that reads this value arrives with the views.
void brakk_vr_cull_set(float half_angle)
{
    (void)half_angle;
}
