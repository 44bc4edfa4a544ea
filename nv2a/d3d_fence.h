// Replacements of the guest's Direct3D fence waits.
#pragma once

void marlune_d3d_init(void);
