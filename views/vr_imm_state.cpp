/*
 * Holds the stereo renderer's decisions that need no GPU, working on one state record that the
 * caller zeroes and then initialises. Surfaces are found by address in a small fixed array whose
 * records never move, so pointers to them last as long as the state. The list of recently
 * presented addresses steers how large a surface's first eye target becomes. Projections are
 * clamped on a copy, which leaves the remembered ones unchanged.
 */
#include "views/vr_imm_state.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "views/vk_wide_layout.h"

namespace {

constexpr float DEFAULT_LENS_FOCAL = 772.5f;

// A whole decimal integer (leading blanks allowed), else the fallback.
long whole_integer(const char *text, long fallback)
{
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long v = strtol(text, &end, 10);
    // Text such as "12x" or "12 " gives the fallback, as does a value out of range.
    if (end == text || *end || errno)
        return fallback;
    return v;
}

// A number, else the fallback.
float number(const char *text, float fallback)
{
    // Unlike the integer reader, this accepts trailing text: "0.8x" reads as 0.8. Infinity and NaN
    // give the fallback.
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    const float v = strtof(text, &end);
    if (end == text || !std::isfinite(v))
        return fallback;
    return v;
}

} // namespace

int ml_vk_immersive_config_check(const ml_vk_immersive_config *c)
{
    if (!c || !c->physical || !c->device || !c->queue)
        return ML_VK_BAD;
    if (c->eye_width == 0 || c->eye_width > ML_VK_IMM_MAX_EYE || c->eye_height == 0 ||
        c->eye_height > ML_VK_IMM_MAX_EYE)
        return ML_VK_BAD;
    return ML_VK_OK;
}

void ml_vk_immersive_settings_read(ml_vk_immersive_settings *out)
{
    if (!out)
        return;
    const long batch = whole_integer(getenv("MARLUNE_VULKAN_IMMERSIVE_BATCH"), ML_VK_IMM_BATCH_MAX);
    // Out-of-range values are not clamped to the nearer end: 0 and 600 both give 512.
    out->batch = batch >= 1 && batch <= ML_VK_IMM_BATCH_MAX ? (uint32_t)batch : (uint32_t)ML_VK_IMM_BATCH_MAX;
    out->log_level = (int32_t)whole_integer(getenv("MARLUNE_VULKAN_IMMERSIVE_LOG"), 0);
    out->zoom_mode = (int32_t)whole_integer(getenv("MARLUNE_VULKAN_IMMERSIVE_ZOOM"), 2);
    out->zoom_max = number(getenv("MARLUNE_VULKAN_IMMERSIVE_ZOOM_MAX"), 0.0f);
    out->half_effects = whole_integer(getenv("MARLUNE_VULKAN_IMMERSIVE_HALF_EFFECTS"), 1) != 0;
    const long div = whole_integer(getenv("MARLUNE_VULKAN_IMMERSIVE_EFFECT_DIV"), 2);
    out->effect_div = div == 4 ? 4 : 2;
    const float scale = number(getenv("MARLUNE_VULKAN_IMMERSIVE_SCALE"), 0.0f);
    out->scale = scale > 0.0f ? scale : 0.0f;
}

int32_t ml_vk_immersive_level_of(float scale)
{
    int32_t best = 0;
    float best_distance = fabsf(k_levels[0] - scale);
    for (int32_t i = 1; i < ML_VK_IMM_LEVELS; ++i) {
        const float d = fabsf(k_levels[i] - scale);
        // Strictly less, so a tie keeps the lower index. For 0.84 the distances are about 0.16,
        // 0.06, 0.04 and 0.14, which gives level 2; anything below 0.7 gives level 3.
        if (d < best_distance)
            best = i, best_distance = d;
    }
    return best;
}

int ml_vk_immersive_state_init(ml_vk_imm_state *s, const ml_vk_immersive_config *config,
                               const ml_vk_immersive_settings *settings)
{
    // Checked before anything is written, so a bad configuration leaves the state untouched.
    if (!s || !settings || ml_vk_immersive_config_check(config))
        return ML_VK_BAD;
    s->config = *config;
    s->settings = *settings;
    s->config.batch_limit = settings->batch;
    s->scale.automatic = 1;
    s->scale.good_needed = 6;
    // The environment's scale wins over the configuration's. A fixed 0.84 becomes level 2, so the
    // scale used is 0.8.
    const float fixed = settings->scale > 0.0f ? settings->scale : config->render_scale;
    if (fixed > 0.0f) {
        s->scale.automatic = 0;
        s->scale.level = ml_vk_immersive_level_of(fixed);
        return 1;
    }
    return 0;
}

ml_vk_immersive_surface *ml_vk_immersive_tracked(ml_vk_imm_state *s, uint32_t address)
{
    for (uint32_t i = 0; s && i < s->surface_count; ++i)
        if (s->surfaces[i].address == address)
            return &s->surfaces[i];
    return nullptr;
}

ml_vk_immersive_surface *ml_vk_immersive_find(ml_vk_imm_state *s, const nv2a_surface_desc *surface)
{
    if (!s || !surface)
        return nullptr;
    ml_vk_immersive_surface *r = ml_vk_immersive_tracked(s, surface->color_addr);
    if (r) {
        // Only the projection is forgotten on a new size; the eye target, generation and counters
        // stay with the address.
        if (r->width != surface->width || r->height != surface->height) {
            r->width = surface->width;
            r->height = surface->height;
            r->projection_known = 0;
        }
        return r;
    }
    // Records are never given up, so once the table is full a new address gets null for good and
    // the caller must cope.
    if (s->surface_count >= ML_VK_IMM_MAX_SURFACES)
        return nullptr;
    r = &s->surfaces[s->surface_count++];
    memset(r, 0, sizeof *r);
    r->address = surface->color_addr;
    r->width = surface->width;
    r->height = surface->height;
    return r;
}

int ml_vk_immersive_recent(const ml_vk_imm_state *s, uint32_t address)
{
    // Address 0 marks an empty entry and must not match one.
    if (!s || !address)
        return 0;
    for (uint32_t i = 0; i < ML_VK_IMM_RECENT; ++i)
        if (s->recent_address[i] == address)
            return s->frame - s->recent_frame[i] <= ML_VK_IMM_RECENT_FRAMES;
    return 0;
}

void ml_vk_immersive_recent_push(ml_vk_imm_state *s, uint32_t address, uint64_t frame)
{
    if (!s || !address)
        return;
    uint32_t at = ML_VK_IMM_RECENT - 1;  // the oldest, dropped when the address is new
    for (uint32_t i = 0; i < ML_VK_IMM_RECENT; ++i)
        if (s->recent_address[i] == address) {
            at = i;
            break;
        }
    // Shifts from the back so no entry is overwritten before it is copied. With A B C D, pushing C
    // gives C A B D, and pushing E gives E A B C.
    for (uint32_t i = at; i > 0; --i) {
        s->recent_address[i] = s->recent_address[i - 1];
        s->recent_frame[i] = s->recent_frame[i - 1];
    }
    s->recent_address[0] = address;
    s->recent_frame[0] = frame;
}

uint32_t ml_vk_immersive_first_divisor(const ml_vk_imm_state *s, uint32_t address)
{
    if (!s->settings.half_effects || ml_vk_immersive_recent(s, address))
        return 1;
    return s->settings.effect_div;
}

void ml_vk_immersive_eye_size(const ml_vk_imm_state *s, uint32_t divisor, uint32_t *width, uint32_t *height)
{
    // A tracked record holds divisor 0 until its target is made; that counts as full size here and
    // avoids a division by zero.
    if (!divisor)
        divisor = 1;
    if (width)
        *width = 2 * s->config.eye_width / divisor;
    if (height)
        *height = s->config.eye_height / divisor;
}

ml_vk_imm_projection ml_vk_immersive_zoomed(const ml_vk_imm_state *s, const ml_vk_imm_projection *p,
                                            uint32_t width)
{
    ml_vk_imm_projection out = *p;
    // The size without the sign; the factor is positive, so a negative focal length keeps its
    // sign.
    const float k = fabsf(p->focal_x);
    float factor = 1.0f;
    if (s->settings.zoom_mode == 1) {
        // This mode can also enlarge: a focal length below the base is raised to it.
        if (s->zoom_base > 0.0f && k > 1.0f)
            factor = s->zoom_base / k;
    } else if (s->settings.zoom_mode == 2 && width > 0) {
        const float f = s->config.lens_focal > 0.0f ? s->config.lens_focal : DEFAULT_LENS_FOCAL;
        // At width 1280 with the default focal length the limit is 1545, so a focal x of 3090 is
        // halved.
        float limit = (float)width * f / 640.0f;
        const float z = s->settings.zoom_max;
        // With a maximum of 1.5 the same 3090 exceeds 2317.5, so the limit becomes 2060 and the
        // factor two thirds: strong zooms are divided by the maximum instead of being flattened to
        // the limit.
        if (z >= 1.0f && k > z * limit)
            limit = k / z;
        if (k > limit)
            factor = limit / k;
    }
    if (factor != 1.0f) {
        out.focal_x *= factor;
        out.focal_y *= factor;
    }
    return out;
}

const ml_vk_immersive_surface *ml_vk_immersive_eye_image(const ml_vk_imm_state *s, const nv2a_texture_desc *t)
{
    if (!s || !ml_vk_wide_texture_shows_surface(t))
        return nullptr;
    for (uint32_t i = 0; i < s->surface_count; ++i) {
        const ml_vk_immersive_surface &r = s->surfaces[i];
        // The generation test keeps out a target that exists but has had nothing drawn into it.
        // Address and size must both match, so a texture showing only part of a surface is not
        // taken for its eye image.
        if (r.eyes && r.generation && r.address == t->texel_addr && r.width == t->width && r.height == t->height)
            return &r;
    }
    return nullptr;
}
