// The desktop stereo test's view source and presenter (the attach
// configuration's immersive view and immersive present while IMMERSIVE_TEST
// is set): the desktop head fills the view record, and each stereo frame's
// side-by-side eye picture is read back and shown in the window as the frame
// (2 x eye width by eye height, left eye on the left), with the runtime's
// capture settings: when a frame is captured, "eyes-%06llu.ppm" and, with a
// HUD, "hud-%06llu.ppm" are written beside "frame-%06llu.ppm". The desktop
// gun test then sees the frame. Runs on the thread of the back end's flips.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_records.h"

// The view source: the desktop head's view; while it is on the title's cull
// hook gets a 70-degree half-angle, else 0. Answers the on flag.
int ml_vk_immersive_test_view(uint64_t user, zel_vr_view *view);
// The presenter: 0, or a negative result (read-back, window hand-off, capture).
int ml_vk_immersive_test_present(uint64_t user, const nv2a_surface_desc *surface, ml_vk_target *eyes,
                                 ml_vk_target *hud, ml_vk_target *lens, const ml_vk_immersive_frame *frame);
