// The desktop stereo test's view source and presenter (the attach
// configuration's immersive view and immersive present while IMMERSIVE_TEST
// is set): the desktop head fills the view record, and each stereo frame goes
// through the test's frame mailbox: published (the eye, HUD and lens targets
// copied on the GPU into one of four host-visible buffers), taken straight
// back and waited for; the eyes are always copied (never lent: the window
// reads host memory). The side-by-side eye picture in the buffer is shown in
// the window as the frame (2 x eye width by eye height, left eye on the left)
// with the runtime's capture settings: when a frame is captured, "eyes-%06llu.ppm",
// with a HUD "hud-%06llu.ppm" and with a fresh lens "lens-%06llu.ppm" are
// written from the buffer beside "frame-%06llu.ppm", with the line
// "[Vulkan] immersive test frame ...". The desktop gun test then sees the
// frame, and the frame is released. Runs on the thread of the back end's flips.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_records.h"

struct ml_vk_gpu_mailbox;

// The view source: the desktop head's view; while it is on the title's cull
// hook gets a 70-degree half-angle, else 0. Answers the on flag.
int ml_vk_immersive_test_view(uint64_t user, zel_vr_view *view);
// The presenter: 0, 1 when the mailbox had no free slot or no frame to take
// (the frame is not shown), or a negative result (copies, read-back, window
// hand-off, capture) or a Vulkan error of the wait.
int ml_vk_immersive_test_present(uint64_t user, const nv2a_surface_desc *surface, ml_vk_target *eyes,
                                 ml_vk_target *hud, ml_vk_target *lens, const ml_vk_immersive_frame *frame);
// Makes the mailbox for the device (its shared buffers are made at the first
// frame, for that frame's sizes, and made again larger when a frame needs
// more): 0, -1 without memory, -3 when already made for another device.
int ml_vk_immersive_test_start(VkPhysicalDevice physical, VkDevice device);
// Frees the mailbox and its buffers (the mailbox first: it waits for its
// copies). A mailbox that refuses (a frame still out) is kept with its
// buffers and said so in one line.
void ml_vk_immersive_test_stop(void);
// The mailbox while made, else null.
ml_vk_gpu_mailbox *ml_vk_immersive_test_mailbox(void);
