// The stereo view's side of the back end's views table (vulkan/vk_views.h):
// the renderer's entry points behind the table's stereo fields, the view
// latch through the attach configuration's view callback, and the desktop
// test head's view source and presenter for the runtime.
#pragma once

#include "vulkan/vk_views.h"

// Fills the stereo fields of the table (the others are left as they are).
void ml_vk_immersive_seam(ml_vk_views *table);
