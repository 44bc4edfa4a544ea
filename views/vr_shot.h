// The shot probe of the stereo view: where the gun's line (or the lens's aim
// line) meets the scene, measured on the GPU's own depth.
//
// At each fresh flip the probe projects the line into an eye, records a copy
// of the eye target's depth along the projected line (at most 32 boxes of
// 34 x 34 pixels per eye, or one box of at most 130 x 130 for the aim line)
// into one of three host-visible buffers and submits it with a fence; a later
// flip whose fence is signalled walks the line through the copied values
// (vr_shot_geom) and updates the result, the newest probe's distance. The
// host never waits for the GPU here, except when the probes are freed or an
// eye target they read is replaced: those waits are limited to 5 seconds and
// a timeout goes to the back end's fatal path.
//
// Lines (standard error): set-up failures switch the probe off for the run
// ("[immersive] the shot's probe: VkResult %d -- ..."), recording failures
// are printed for the first four of each kind, and with
// MARLUNE_VULKAN_SHOT_LOG nonzero every collected probe and every line out of
// the eye's view prints an "[immersive shot]" line. MARLUNE_VULKAN_SHOT_BOTH
// above 0 probes the right eye too at render scale 1. Both settings are read
// at the set-up. Runs on the back end's thread.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "views/vr_imm_flip.h"
#include "views/vr_shot_geom.h"
#include "views/vr_view_desktop.h"

struct ml_vk_target;

enum {
    ML_VK_SHOT_SLOTS = 3,
    ML_VK_SHOT_AIM = 0,
    ML_VK_SHOT_RAY = 1,
};

struct ml_vk_shot_slot {
    VkBuffer buffer;          // transfer destination, host-visible, mapped whole
    VkDeviceMemory memory;
    void *mapped;
    VkCommandBuffer cb;
    VkFence fence;
    uint32_t busy;
    uint32_t packed;          // 1: 24-bit depth codes in the low bits of each word; 0: floats
    uint64_t frame;           // at which the probe was taken
    ml_vk_target *target;     // the eye target it reads
    // aim probe
    ml_vk_shot_box aim_box;
    ml_vk_shot_line aim_line;
    uint32_t aim_steps;
    float yaw, pitch;         // of the lens, radians
    uint32_t kind;            // ML_VK_SHOT_AIM or ML_VK_SHOT_RAY
    uint32_t eyes;            // eyes probed, 1 or 2
    // ray probe
    ml_vk_shot_eye eye[2];
    float gun[6];             // origin and direction
    float matrices[2][16];
    float render_scale;
    uint32_t eye_width, eye_height;  // one eye's side, pixels
};

struct ml_vk_shot_state {
    int32_t state;            // 0 not set up, 1 ready, -1 set-up failed (off for the run)
    uint64_t buffer_size;     // ML_VK_SHOT_RAY_BUFFER or ML_VK_SHOT_AIM_BUFFER
    VkPhysicalDevice physical;
    VkDevice device;
    VkQueue queue;
    uint32_t family;
    VkCommandPool pool;
    ml_vk_shot_slot *slots;   // ML_VK_SHOT_SLOTS
    float result;             // the shot distance
    uint64_t result_frame;    // the frame of the probe that produced it
    int32_t log;              // MARLUNE_VULKAN_SHOT_LOG
    int32_t both;             // MARLUNE_VULKAN_SHOT_BOTH above 0: the right eye too at render scale 1
    uint32_t aim_failures, ray_failures;
};

// What one flip hands the probe.
struct ml_vk_shot_input {
    uint64_t frame;                       // the flip's frame counter
    ml_vk_target *eyes;                   // the surface's eye target, or null
    uint32_t eye_width, eye_height;       // one eye, pixels
    float render_scale;                   // the drawn share of each eye side, (0, 1]
    const zel_vr_view *view;              // the latched view (eye matrices, gun pose)
    const ml_vk_imm_lens_params *lens;    // when the lens is shown, else null
};

// A probe that is not set up yet, on the renderer's device and queue.
void ml_vk_shot_init(ml_vk_shot_state *probe, VkPhysicalDevice physical, VkDevice device, VkQueue queue,
                     uint32_t family);
// The flip's call at every fresh picture: collects the finished probes in
// frame order, updates the result and starts at most one new probe (aim mode
// with a lens that follows, else ray mode when the view has a gun).
void ml_vk_shot_probe(ml_vk_shot_state *probe, const ml_vk_shot_input *input);
// Before an eye target is replaced: waits for the busy probes that read it.
void ml_vk_shot_wait_target(ml_vk_shot_state *probe, const ml_vk_target *target);
// Waits for every busy probe and frees the buffers, fences and pool; the
// probe can be set up again afterwards only by ml_vk_shot_init.
void ml_vk_shot_free(ml_vk_shot_state *probe);
