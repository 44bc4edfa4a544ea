// The stereo (immersive) renderer's plain state and the rules on it that need
// no GPU: the configuration check, the settings read at creation, the
// render-scale levels, the tracked guest surfaces and their lookup, the
// recently presented surfaces, the size of a surface's eye target and the
// zoom clamp of every projection handed on.
//
// The renderer's Vulkan side keeps one ml_vk_imm_state and the targets; the
// target pointers in the records here are opaque to these rules (only tested
// for null). Everything runs on the back end's thread; nothing here locks.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_backend.h"
#include "views/vr_view_desktop.h"
#include "vulkan/vk_records.h"

struct ml_vk_texture_cache;

enum {
    ML_VK_IMM_MAX_SURFACES = 8,
    ML_VK_IMM_RECENT = 4,
    ML_VK_IMM_ZOOM_ENTRIES = 8,
    ML_VK_IMM_LEVELS = 4,
    ML_VK_IMM_MAX_EYE = 4096,
    ML_VK_IMM_BATCH_MAX = 512,
    // A surface counts as recently presented this many frames after it was.
    ML_VK_IMM_RECENT_FRAMES = 6,
};

// The render-scale levels; level 0 is full size.
inline constexpr float k_levels[ML_VK_IMM_LEVELS] = {1.0f, 0.9f, 0.8f, 0.7f};

// A guest projection: a screen point (x, y) at eye distance d is the
// eye-space point (X, Y, -d) with x = centre x + focal x X / d (y alike);
// d = clip w x depth factor.
struct ml_vk_imm_projection {
    float focal_x, focal_y, centre_x, centre_y, depth_factor;
};

typedef ml_vk_target *(*ml_vk_imm_target_of_fn)(void *context, uint32_t guest_address);

// What the back end hands over at creation (copied whole).
struct ml_vk_immersive_config {
    VkPhysicalDevice physical;
    VkDevice device;
    VkQueue queue;
    uint32_t family;
    VkPipelineCache pipeline_cache;
    uint32_t eye_width, eye_height;  // one eye, 1..4096 each
    uint32_t batch_limit;            // replaced by MARLUNE_VULKAN_IMMERSIVE_BATCH
    ml_vk_decode_texture_fn decode_cpu_texture;
    ml_vk_texture_cache *texture_cache;  // or null
    ml_vk_imm_target_of_fn target_of;    // the back end's target of a guest surface
    void *target_of_context;
    float lens_focal;                    // at a 640-pixel-wide screen; 0 or less: 772.5
    float render_scale;                  // fixed scale; 0: automatic control
    ml_vk_lens_surface_fn lens_surface;  // guest address of the scope's lens surface, 0 none
    ml_vk_lens_callback_fn lens_view;    // fills the lens parameters; null: none
    float lens_scale;                    // 1..4
    ml_vk_imm_projection default_projection;  // in 640 x 480 pixels; focal x 0: none
    float extent_bound;                  // vertex-program w0 in (0, bound] is 2D
    uint32_t composite_marking;
    uint32_t world_flag;
    uint32_t black_clears;
    uint32_t shareable_eyes;
};

// The settings read at creation (environment, not the profile's prefix).
struct ml_vk_immersive_settings {
    uint32_t batch;       // MARLUNE_VULKAN_IMMERSIVE_BATCH: 1..512, else 512
    int32_t log_level;    // MARLUNE_VULKAN_IMMERSIVE_LOG: any integer, default 0
    int32_t zoom_mode;    // MARLUNE_VULKAN_IMMERSIVE_ZOOM: 1 zoom base, 2 lens-focal limit, else none; default 2
    float zoom_max;       // MARLUNE_VULKAN_IMMERSIVE_ZOOM_MAX: used when 1 or more; default 0
    uint32_t half_effects;  // MARLUNE_VULKAN_IMMERSIVE_HALF_EFFECTS: nonzero integer, default 1
    uint32_t effect_div;    // MARLUNE_VULKAN_IMMERSIVE_EFFECT_DIV: 2 or 4, else 2
    float scale;            // MARLUNE_VULKAN_IMMERSIVE_SCALE: a number above 0, else 0 (none)
};

// One tracked guest colour surface; the key is the address alone.
struct ml_vk_immersive_surface {
    uint32_t address, width, height;
    ml_vk_target *eyes;  // side by side, (2 x eye width, eye height) / divisor; null until made
    uint8_t *buffer;     // its read-back bytes
    ml_vk_imm_projection projection;  // remembered; forgotten on a size change
    uint32_t projection_known;
    uint64_t generation;  // 1 added by every re-issued clear and draw; 0: nothing drawn yet
    uint32_t divisor;     // 0 until the eye target is made, then 1, 2 or 4
    uint32_t scene_like;
    uint64_t scene_frame;      // last frame with more than 7 world draws
    uint64_t presented_frame;  // last frame it was presented or recently presented
    uint64_t work_frame;       // last frame with eye work
    uint64_t buffer_size;
    // Per frame, reset at every flip.
    uint32_t world, eye_work, flat, hud, full_screen, compositing;
    uint64_t composite_mark;  // 1 + the frame at which a presented surface's draw sampled this eye image
    uint32_t held_flags;      // a depth clear held back for the shot probe (0: none)
    uint32_t held_depth_stencil;
};

// The render-scale control.
struct ml_vk_imm_scale {
    uint32_t automatic;
    int32_t level;          // index into k_levels
    uint32_t raised;        // the last step raised the scale
    uint32_t window, window_late, good, good_needed;
    uint32_t warm_up;
    uint64_t late_at_start;
    uint64_t changed_ns;    // monotonic time of the last change
};

struct ml_vk_imm_zoom_entry {
    float value;
    uint32_t count;
};

// The fixed-function projection cache: the derivation runs again only when
// the block or the draw's two surface scale floats change.
struct ml_vk_imm_ffp_cache {
    nv2a_ffp_block block;
    float scale[2];
    uint32_t valid, derived;
    ml_vk_imm_projection projection;
};

struct ml_vk_imm_state {
    ml_vk_immersive_config config;  // with the batch limit replaced
    ml_vk_immersive_settings settings;
    ml_vk_immersive_surface surfaces[ML_VK_IMM_MAX_SURFACES];
    uint32_t surface_count;  // never decreases
    uint32_t on;             // the view is on for this frame
    zel_vr_view view;        // latched at the last flip that turned the view on
    ml_vk_imm_projection scene;
    uint32_t scene_known;    // stays set once set
    uint32_t recent_address[ML_VK_IMM_RECENT];  // most recent first
    uint64_t recent_frame[ML_VK_IMM_RECENT];
    ml_vk_imm_zoom_entry zoom[ML_VK_IMM_ZOOM_ENTRIES];
    float zoom_base;
    ml_vk_imm_ffp_cache ffp;
    uint64_t frame;  // flips seen
    uint64_t world_batches, hud_batches, flat_batches, skipped_batches;
    ml_vk_imm_scale scale;
    uint32_t hud_cleared;  // the HUD layer had its first draw this frame
    int32_t draw_world;    // the last routed draw's world test: 1 or 0; -1 when it was not tested
    // Presentation memory.
    int32_t was;            // mode of the previous flip
    uint32_t last_shown;    // index + 1 of the last shown surface, 0 none
    uint32_t last_with_hud;
    uint32_t repeats;
};

// 0 for a good configuration; -3 for null, a null physical device, device or
// queue, or an eye width or height of 0 or above 4096.
int ml_vk_immersive_config_check(const ml_vk_immersive_config *config);

// The settings from the environment, read now.
void ml_vk_immersive_settings_read(ml_vk_immersive_settings *out);

// The level whose scale lies nearest (single precision; a tie keeps the
// earlier, larger scale).
int32_t ml_vk_immersive_level_of(float scale);

// Fills a zeroed state from the configuration and the settings: the batch
// limit, automatic scale control (6 good windows needed) unless the scale
// setting or else the configuration's scale is above 0, which fixes the
// level. Answers 1 when the level was fixed (the caller sets the targets'
// foveation level), else 0; -3 for a bad configuration.
int ml_vk_immersive_state_init(ml_vk_imm_state *state, const ml_vk_immersive_config *config,
                               const ml_vk_immersive_settings *settings);

// The tracked record of a surface: a match by address (a new size is stored
// and forgets the remembered projection), else a new zeroed record while
// fewer than 8 are tracked, else null.
ml_vk_immersive_surface *ml_vk_immersive_find(ml_vk_imm_state *state, const nv2a_surface_desc *surface);
// The tracked record of an address without making one, or null.
ml_vk_immersive_surface *ml_vk_immersive_tracked(ml_vk_imm_state *state, uint32_t address);

// 1 when the address (nonzero) is one of the four recently presented ones and
// was presented at most 6 frames before the current frame.
int ml_vk_immersive_recent(const ml_vk_imm_state *state, uint32_t address);
// Moves a nonzero address to the front of the list with the frame (its older
// entry taken out, else the oldest dropped).
void ml_vk_immersive_recent_push(ml_vk_imm_state *state, uint32_t address, uint64_t frame);

// The divisor of a surface's first eye target: 1 with half effects off or
// for a recently presented surface, else the effect divisor.
uint32_t ml_vk_immersive_first_divisor(const ml_vk_imm_state *state, uint32_t address);
// The eye target's size at a divisor: (2 x eye width / divisor, eye height / divisor).
void ml_vk_immersive_eye_size(const ml_vk_imm_state *state, uint32_t divisor, uint32_t *width, uint32_t *height);

// The zoom clamp, applied to every projection leaving the renderer: focal x
// and y scaled by one factor, centre and depth factor unchanged. Mode 1 scales
// |focal x| to the zoom base (above 0, when |focal x| > 1); mode 2 limits
// |focal x| to width x lens focal / 640 (or |focal x| / zoom max when that is
// at least 1 and |focal x| exceeds zoom max times the limit), only ever down.
ml_vk_imm_projection ml_vk_immersive_zoomed(const ml_vk_imm_state *state, const ml_vk_imm_projection *projection,
                                            uint32_t width);

// The tracked surface whose eye image a texture shows: a present, non-cube
// A8R8G8B8 or X8R8G8B8 texture at the address and size of the first tracked
// surface with an eye target and a nonzero generation; else null.
const ml_vk_immersive_surface *ml_vk_immersive_eye_image(const ml_vk_imm_state *state,
                                                         const nv2a_texture_desc *texture);
