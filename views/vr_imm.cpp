/*
 * Draws the guest's scene a second time into eye targets, its HUD into a separate layer and the
 * scope's lens surface into a scaled copy. Draws and clears arrive as the guest issues them:
 * routing picks the layer, the layer's target is made on first use, and the work is batched there.
 * The flip then chooses what to show, hands out the targets, runs the shot probe and the logs, and
 * submits or finishes the batches. Flags set by the frame's draws steer the flip and are reset
 * towards its end, so the order of its steps matters.
 */
#include "views/vr_imm.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "views/vk_wide_layout.h"
#include "views/vr_imm_draw.h"
#include "views/vr_imm_log.h"
#include "views/vr_mailbox_queue.h"
#include "views/vr_ppm.h"
#include "views/vr_shot.h"
#include "vulkan/vk_clear.h"
#include "vulkan/vk_draw_decoded.h"
#include "vulkan/vk_nv2a_raw.h"
#include "vulkan/vk_state.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_texture.h"
#include "vulkan/vk_texture_cache.h"

struct ml_vk_immersive {
    ml_vk_imm_state s;
    // The HUD layer: made for the guest surface size it was first drawn at.
    ml_vk_target *hud;
    // Read-back memory of width x height x 4 bytes, allocated with the target and freed with it in
    // drop_target.
    uint8_t *hud_buffer;
    uint32_t hud_width, hud_height;
    uint64_t hud_clears;
    // The lens layer: the scope's lens surface drawn again at the lens scale.
    uint32_t lens_address;  // for this frame
    // Set during the frame and read by the flip: lens_drawn when the guest drew to the lens
    // surface, lens_copied when the scaled copy took a draw or a clear.
    uint32_t lens_drawn, lens_copied;
    ml_vk_target *lens;
    uint8_t *lens_buffer;
    uint32_t lens_width, lens_height;
    uint64_t lens_not_copied;
    // Where the gun's line (or the lens's aim line) meets the scene.
    ml_vk_shot_state shot;
    // Diagnostics: the trace windows and the log lines' counters.
    ml_vk_imm_trace trace;
    ml_vk_imm_log log;
    ml_vk_imm_dumps dumps;
};

namespace {

constexpr uint32_t FORMAT_D24S8 = 129, FORMAT_D32S8 = 130;
constexpr uint32_t NV2A_X8R8G8B8 = 0x1E;

// -1 until the environment has been read, then 0 or 1.
int s_lend = -1;
int s_not_shareable_logged;

// The context re-issued draws give to imm_resolve.
struct resolve_ctx {
    // The resolver and its data are the back end's own, for textures that are not eye images;
    // reader is the target the draw goes into.
    ml_vk_immersive *renderer;
    ml_vk_texture_resolver resolver;
    void *data;
    ml_vk_target *reader;
};

// A lent view owns no memory: nothing to give back.
void lend_release_noop(void *, ml_vk_texture *) {}

uint64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// A fresh target's preparation: the shared pipeline cache, the batch limit,
// batching on, a first clear to transparent black and deferred read-back.
int prepare(const ml_vk_immersive *r, ml_vk_target *t, uint8_t *buffer, size_t length)
{
    // A step runs if those before it succeeded, so the first error is the one returned, and
    // read-back is deferred only after the first clear has gone through.
    int e = 0;
    if (r->s.config.pipeline_cache)
        e = ml_vk_target_pipeline_cache(t, r->s.config.pipeline_cache);
    if (e == 0)
        e = ml_vk_target_batch_limit(t, r->s.config.batch_limit);
    if (e == 0)
        e = ml_vk_target_batching(t, 1);
    static const float k_black[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (e == 0)
        e = ml_vk_target_clear_read(t, k_black, buffer, length);
    if (e == 0)
        ml_vk_target_defer_color_readback(t, 1);
    return e;
}

// A target with its read-back buffer: depth D24S8, else D32S8.
int make_target(const ml_vk_immersive *r, uint32_t width, uint32_t height, int exportable, ml_vk_target **out,
                uint8_t **buffer, uint64_t *size)
{
    const ml_vk_immersive_config &c = r->s.config;
    *out = nullptr;
    // Four bytes a pixel, multiplied in 64 bits.
    const uint64_t bytes = (uint64_t)width * height * 4;
    uint8_t *b = (uint8_t *)malloc((size_t)bytes);
    if (!b)
        return ML_VK_NO_MEMORY;
    // Starting from an error sends a target that need not be exportable straight to the ordinary
    // creation below, the same road a failed exportable creation takes.
    int e = ML_VK_BAD;
    if (exportable) {
        e = ml_vk_target_create_exportable(c.physical, c.device, c.queue, c.family, width, height, FORMAT_D24S8, out);
        // D32S8 is tried when D24S8 is refused as a format; another error goes on to the ordinary
        // creation.
        if (e == ML_VK_BAD_FORMAT)
            e = ml_vk_target_create_exportable(c.physical, c.device, c.queue, c.family, width, height, FORMAT_D32S8,
                                               out);
        if (e != 0 && !s_not_shareable_logged) {
            s_not_shareable_logged = 1;
            fprintf(stderr, "[immersive] eyes not shareable (%d): copied to the headset\n", e);
        }
    }
    if (e != 0) {
        e = ml_vk_target_create_depth(c.physical, c.device, c.queue, c.family, width, height, FORMAT_D24S8, out);
        if (e == ML_VK_BAD_FORMAT)
            e = ml_vk_target_create(c.physical, c.device, c.queue, c.family, width, height, out);
    }
    if (e == 0)
        e = prepare(r, *out, b, (size_t)bytes);
    // A failure leaves nothing behind: out is null, the buffer is freed, and the caller's buffer
    // and size were not written.
    if (e != 0) {
        ml_vk_target_destroy(*out);
        *out = nullptr;
        free(b);
        return e;
    }
    *buffer = b;
    *size = bytes;
    return 0;
}

void drop_target(ml_vk_immersive *r, ml_vk_target **t, uint8_t **buffer)
{
    if (*t) {
        // The cache is told first, while the pointer still names a live target; a later target
        // could be given the same address.
        ml_vk_texture_cache_forget_source(r->s.config.texture_cache, *t);
        ml_vk_target_destroy(*t);
    }
    // free accepts null and both pointers are cleared afterwards, so dropping twice, or dropping a
    // target that was not made, does nothing.
    free(*buffer);
    *t = nullptr;
    *buffer = nullptr;
}

// The eye target of a tracked surface, made when absent.
int eyes(ml_vk_immersive *r, ml_vk_immersive_surface *rec)
{
    if (rec->eyes)
        return 0;
    // A divisor of 0 means none has been chosen yet; the choice is kept in the record for the size
    // and the sharing test below.
    if (!rec->divisor)
        rec->divisor = ml_vk_immersive_first_divisor(&r->s, rec->address);
    uint32_t w = 0, h = 0;
    ml_vk_immersive_eye_size(&r->s, rec->divisor, &w, &h);
    ml_vk_target *t = nullptr;
    // An exportable target is asked for only at divisor 1.
    const int e = make_target(r, w, h, r->s.config.shareable_eyes && rec->divisor == 1, &t, &rec->buffer,
                              &rec->buffer_size);
    if (e != 0)
        return e;
    // Recorded after success, so a failed creation leaves eyes null and the next draw or clear
    // tries again.
    rec->eyes = t;
    if (r->s.settings.log_level > 0)
        fprintf(stderr, "[immersive] eyes for surface %08X %ux%u: %ux%u\n", rec->address, rec->width, rec->height, w,
                h);
    return 0;
}

// The surface description resized to a target.
nv2a_surface_desc sized_to(const nv2a_surface_desc *surface, ml_vk_target *t)
{
    // The address and format stay the guest's while the size becomes the target's, so a clear
    // given this description is measured against the target.
    nv2a_surface_desc d = *surface;
    ml_vk_target_size(t, &d.width, &d.height);
    return d;
}

// The lens target for the lens surface's size at the lens scale.
int lens_copy(ml_vk_immersive *r, const nv2a_surface_desc *surface)
{
    uint32_t w = 0, h = 0;
    ml_vk_immersive_lens_size(surface->width, surface->height, r->s.config.lens_scale, &w, &h);
    // The target is kept while the scaled size stays the same and remade when it changes.
    if (r->lens && r->lens_width == w && r->lens_height == h)
        return 0;
    if (r->lens) {
        // Batched work may still use the old target, so it is finished before the target is
        // dropped.
        const int e = ml_vk_target_finish(r->lens);
        if (e != 0)
            return e;
        drop_target(r, &r->lens, &r->lens_buffer);
    }
    uint64_t size = 0;
    const int e = make_target(r, w, h, 0, &r->lens, &r->lens_buffer, &size);
    if (e != 0)
        return e;
    // Reached after success. A failure leaves r->lens null, so the size test above cannot match
    // and the next call tries again.
    r->lens_width = w;
    r->lens_height = h;
    fprintf(stderr, "[immersive] lens surface %08X %ux%u drawn at %ux%u\n", surface->color_addr, surface->width,
            surface->height, w, h);
    return 0;
}

int derive(void *, const nv2a_draw_batch *batch, ml_vk_imm_projection *out)
{
    // The result is copied as bytes from one struct to the other, which needs both to have the
    // same size.
    static_assert(sizeof(ml_vk_imm_projection) == sizeof(ml_vk_guest_projection), "projection layouts");
    ml_vk_guest_projection p;
    const int e = ml_vk_nv2a_projection_from_raw_surface(batch, &p);
    // out stays untouched when no projection can be derived, and the code goes back to the router.
    if (e == 0)
        memcpy(out, &p, sizeof *out);
    return e;
}

// Texture resolve of re-issued draws: an eye image is lent to the reader (or
// snapshotted through the cache); everything else goes to the back end.
int imm_resolve(void *user, const nv2a_texture_desc *texture, ml_vk_texture_lease *out)
{
    const resolve_ctx *ctx = (const resolve_ctx *)user;
    ml_vk_immersive *r = ctx->renderer;
    // Without a texture cache no eye image is looked up, as the snapshot road needs one.
    const ml_vk_immersive_surface *rec =
        r->s.config.texture_cache ? ml_vk_immersive_eye_image(&r->s, texture) : nullptr;
    if (rec) {
        nv2a_texture_desc eye = *texture;
        ml_vk_target_size(rec->eyes, &eye.width, &eye.height);
        // The description now has the eye target's size and a matching pitch of 4 bytes a pixel in
        // place of the guest surface's.
        eye.pitch = 4 * eye.width;
        // A loan moves the image's layout inside the reader's batch: an
        // unbatched reader takes a snapshot instead.
        if (ml_vk_immersive_lend() && ctx->reader && ctx->reader->batching) {
            VkSamplerCreateInfo sampler;
            int e = ml_vk_sampler_state(&eye, &sampler);
            // A result of 1 is no failure here: the loan is passed over and the snapshot below is
            // tried.
            if (e != 0 && e != 1)
                return e;
            if (e == 0) {
                ml_vk_texture *view = nullptr;
                e = ml_vk_target_lend_texture(rec->eyes, ctx->reader, eye.format == NV2A_X8R8G8B8, &sampler, &view);
                if (e == 0) {
                    // The lease is filled in by hand because the view comes from the eye target
                    // and not from the cache, hence the release that does nothing.
                    memset(out, 0, sizeof *out);
                    out->width = eye.width;
                    out->height = eye.height;
                    out->texture = view;
                    out->release = lend_release_noop;
                    return 0;
                }
                if (e != 1)
                    return e;
            }
        }
        // eye_draw raises the generation before it draws, which gives the cache a way to tell an
        // old snapshot from the present picture.
        const int e = ml_vk_texture_cache_resolve_target(r->s.config.texture_cache, &eye, rec->eyes, rec->generation,
                                                         out);
        if (e != 1)
            return e;
    }
    // Reached for ordinary textures, and for an eye image when the snapshot answered 1.
    if (ctx->resolver)
        return ctx->resolver(ctx->data, texture, out);
    return 1;
}

// A world or flat draw into the surface's eye target.
int eye_draw(ml_vk_immersive *r, ml_vk_immersive_surface *rec, const nv2a_surface_desc *surface,
             const nv2a_draw_batch *copy, ml_vk_raw_prepared *prepared, const ml_vk_immersive_view *view,
             ml_vk_texture_resolver resolver, void *data)
{
    int e = eyes(r, rec);
    if (e != 0)
        return e;
    ml_vk_imm_log_eye_draw(&r->trace, &r->s, surface, copy, view);
    // A clear put off by ml_vk_immersive_clear is carried out now if this draw needs it. The held
    // fields are zeroed first, so it is done once.
    if (ml_vk_immersive_draw_needs_held(rec, copy->render_state)) {
        const uint32_t flags = rec->held_flags, value = rec->held_depth_stencil;
        rec->held_flags = 0;
        rec->held_depth_stencil = 0;
        const nv2a_surface_desc d = sized_to(surface, rec->eyes);
        e = ml_vk_nv2a_clear_read(rec->eyes, &d, flags, 0, value, rec->buffer, (size_t)rec->buffer_size);
        if (e != 0)
            return e;
    }
    rec->eye_work++;
    rec->generation++;
    // The eye target is itself the reader here, so a lent texture joins its batch. The context
    // lives on this stack frame and holds for the length of the call.
    resolve_ctx ctx = {r, resolver, data, rec->eyes};
    return ml_vk_nv2a_draw_immersive_read(rec->eyes, surface, copy, prepared, view, r->s.config.decode_cpu_texture,
                                          imm_resolve, &ctx, rec->buffer, (size_t)rec->buffer_size);
}

// A HUD draw: the HUD target (made or remade for this surface's size),
// cleared by the frame's first HUD draw; depth and stencil tests off.
int hud_draw(ml_vk_immersive *r, const nv2a_surface_desc *surface, const nv2a_draw_batch *copy,
             ml_vk_raw_prepared *prepared, ml_vk_texture_resolver resolver, void *data)
{
    // The layer has the guest surface's own size, so a change of size remakes it.
    if (!r->hud || r->hud_width != surface->width || r->hud_height != surface->height) {
        drop_target(r, &r->hud, &r->hud_buffer);
        uint64_t size = 0;
        const int e = make_target(r, surface->width, surface->height, 0, &r->hud, &r->hud_buffer, &size);
        if (e != 0)
            return e;
        r->hud_width = surface->width;
        r->hud_height = surface->height;
    }
    const size_t length = (size_t)r->hud_width * r->hud_height * 4;
    // The first HUD draw wipes the last frame's picture. The flag then keeps later draws of the
    // frame from erasing it, and tells the flip that the layer has new content.
    if (!r->s.hud_cleared) {
        const nv2a_surface_desc d = *surface;
        const int e = ml_vk_nv2a_clear_read(r->hud, &d, ML_VK_CLEAR_COLOR, 0, 0, r->hud_buffer, length);
        if (e != 0)
            return e;
        r->s.hud_cleared = 1;
        r->hud_clears++;
    }
    // The altered state is a local that the copied batch points to; the guest's batch and state
    // stay as they were.
    nv2a_render_state state;
    ml_vk_immersive_hud_state(copy->render_state, &state);
    nv2a_draw_batch b = *copy;
    b.render_state = &state;
    return ml_vk_nv2a_draw_fixed_resolved_read(r->hud, surface, &b, prepared, r->s.config.decode_cpu_texture, resolver,
                                               data, r->hud_buffer, length);
}

// A draw's diagnostics after its world test: the camera and height lines,
// then the trace line (world -1 for a surface that is not re-issued; a 4:3
// surface's draw with an occlusion counter has none).
void trace_draw(ml_vk_immersive *r, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    // Routing leaves its verdict in draw_world, so this has to run after ml_vk_immersive_route for
    // the same draw.
    const int world = r->s.draw_world;
    ml_vk_imm_trace_texture(&r->trace, r->s.frame, batch);
    if (world < 0 && ml_vk_immersive_is_4_3(surface))
        return;
    if (world >= 0)
        ml_vk_imm_log_view_lines(&r->log, &r->s, batch);
    if (!ml_vk_imm_trace_active(&r->trace, r->s.frame))
        return;
    const nv2a_texture_desc *t = ml_vk_wide_batch_texture(batch);
    const ml_vk_immersive_config &c = r->s.config;
    // 1 when the back end has a target at the texture's address, so the trace can show draws that
    // sample a rendered surface.
    const int has_target = t && c.target_of && c.target_of(c.target_of_context, t->texel_addr) ? 1 : 0;
    ml_vk_imm_trace_draw(&r->trace, r->s.frame, (int)r->s.on, surface, batch, world, has_target);
}

} // namespace

int ml_vk_immersive_lend(void)
{
    if (s_lend < 0) {
        const char *v = getenv("MARLUNE_VULKAN_IMMERSIVE_LEND");
        char *end = nullptr;
        const long n = v ? strtol(v, &end, 10) : 1;
        // Lending is on unless the variable parses as 0: unset, 1, or text such as abc, where end
        // stays at v, all give 1.
        s_lend = !(v && end != v && n == 0);
    }
    return s_lend;
}

// Makes the next ml_vk_immersive_lend call read the environment again.
void ml_vk_immersive_lend_reset(void) { s_lend = -1; }

int ml_vk_immersive_create(const ml_vk_immersive_config *config, ml_vk_immersive **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (ml_vk_immersive_config_check(config) != 0)
        return ML_VK_BAD;
    // The zeroing matters: null targets are how the creation on first use and drop_target
    // recognise what has not been made.
    ml_vk_immersive *r = (ml_vk_immersive *)calloc(1, sizeof *r);
    if (!r)
        return ML_VK_NO_MEMORY;
    ml_vk_immersive_settings settings;
    ml_vk_immersive_settings_read(&settings);
    // A negative answer refuses the configuration; a positive one has the foveation level set from
    // scale.level straight away.
    const int fixed = ml_vk_immersive_state_init(&r->s, config, &settings);
    if (fixed < 0) {
        free(r);
        return ML_VK_BAD;
    }
    if (fixed)
        ml_vk_target_set_foveation_level((uint32_t)r->s.scale.level);
    ml_vk_shot_init(&r->shot, config->physical, config->device, config->queue, config->family);
    ml_vk_imm_trace_init(&r->trace);
    *out = r;
    return ML_VK_OK;
}

void ml_vk_immersive_destroy(ml_vk_immersive *r)
{
    if (!r)
        return;
    // The probes read the eye targets: they go first.
    ml_vk_shot_free(&r->shot);
    for (uint32_t i = 0; i < r->s.surface_count; ++i)
        drop_target(r, &r->s.surfaces[i].eyes, &r->s.surfaces[i].buffer);
    drop_target(r, &r->hud, &r->hud_buffer);
    drop_target(r, &r->lens, &r->lens_buffer);
    free(r);
}

int ml_vk_immersive_on(const ml_vk_immersive *r) { return r && r->s.on; }

int ml_vk_immersive_draw(ml_vk_immersive *r, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                         ml_vk_raw_prepared *prepared, ml_vk_texture_resolver resolver, void *data)
{
    if (!r || !surface || !batch)
        return 0;
    const uint32_t address = surface->color_addr;
    // Noted before the other checks, so that the flip can offer the guest's own lens target when
    // no scaled copy was drawn.
    if (r->lens_address && r->lens_address == address)
        r->lens_drawn = 1;
    if (!batch->render_state)
        return 0;
    // The lens copy comes on top of the routing below, not in its place.
    if (r->s.on && surface->width && surface->height && r->lens_address == address && address &&
        ml_vk_immersive_lens_copies(r->s.config.lens_scale)) {
        // Without prepared raw data the draw cannot be repeated at another size; it is counted for
        // the lens log and the call goes on.
        if (!prepared || !batch->raw) {
            r->lens_not_copied++;
        } else {
            int e = lens_copy(r, surface);
            if (e != 0)
                return e;
            nv2a_draw_batch copy = *batch;
            // The counter belongs to the guest's own draw; left in place, the repeated draw would
            // feed it too.
            copy.pass_counter = nullptr;
            ml_vk_immersive_view view = {};
            view.kind = ML_VK_IMM_VIEW_COPY;
            view.render_scale = 1.0f;
            e = ml_vk_nv2a_draw_immersive_read(r->lens, surface, &copy, prepared, &view, r->s.config.decode_cpu_texture,
                                               resolver, data, r->lens_buffer,
                                               (size_t)r->lens_width * r->lens_height * 4);
            if (e != 0)
                return e;
            // Set after success, so that the flip does not offer a copy whose draw failed.
            r->lens_copied = 1;
        }
    }
    ml_vk_immersive_view view;
    ml_vk_immersive_surface *rec = nullptr;
    // Besides the answer, the route fills the view and, for world and flat draws, the surface
    // record that eye_draw works on.
    const int road =
        ml_vk_immersive_route(&r->s, surface, batch, prepared != nullptr, derive, nullptr, &view, &rec);
    trace_draw(r, surface, batch);
    // Other answers mean that the draw is not repeated, which is no error.
    if (road != ML_VK_IMM_WORLD && road != ML_VK_IMM_FLAT && road != ML_VK_IMM_HUD)
        return 0;
    nv2a_draw_batch copy = *batch;
    copy.pass_counter = nullptr;
    if (road == ML_VK_IMM_HUD) {
        ml_vk_imm_log_hud(&r->s, surface, batch);
        return hud_draw(r, surface, &copy, prepared, resolver, data);
    }
    return eye_draw(r, rec, surface, &copy, prepared, &view, resolver, data);
}

int ml_vk_immersive_clear(ml_vk_immersive *r, const nv2a_surface_desc *surface, const nv2a_render_state *state,
                          uint32_t flags, uint32_t color, uint32_t depth_stencil)
{
    if (!r || !r->s.on || !surface || !surface->width || !surface->height || !state)
        return 0;
    // Comes before the 4:3 test below, so that a lens surface of another shape has its copy
    // cleared as well.
    if (r->lens_address && r->lens_address == surface->color_addr &&
        ml_vk_immersive_lens_copies(r->s.config.lens_scale)) {
        int e = lens_copy(r, surface);
        if (e == 0)
            e = ml_vk_nv2a_clear_panel_read(r->lens, surface, state, flags, color, depth_stencil, r->lens_buffer,
                                            (size_t)r->lens_width * r->lens_height * 4);
        if (e != 0)
            return e;
        r->lens_copied = 1;
    }
    if (!ml_vk_immersive_is_4_3(surface))
        return 0;
    ml_vk_immersive_surface *rec = ml_vk_immersive_find(&r->s, surface);
    // An untracked surface has no eye target, so there is nothing to clear.
    if (!rec)
        return 0;
    int e = eyes(r, rec);
    if (e != 0)
        return e;
    const nv2a_surface_desc d = sized_to(surface, rec->eyes);
    ml_vk_imm_clear_plan plan;
    // While the shot probe is ready, a depth-only clear of the scene waits for
    // the next draw so that the probe copies the depth of the frame it aimed at.
    ml_vk_immersive_clear_plan(&r->s, rec, flags, color, depth_stencil, r->shot.state == 1,
                               ml_vk_immersive_shot_hold(), &plan);
    // An earlier held clear that the plan releases is carried out before the new one, which keeps
    // the guest's order.
    if (plan.held_flags) {
        e = ml_vk_nv2a_clear_read(rec->eyes, &d, plan.held_flags, 0, plan.held_depth_stencil, rec->buffer,
                                  (size_t)rec->buffer_size);
        if (e != 0)
            return e;
    }
    // The clear is put off, not lost: eye_draw carries out what the record holds once a draw needs
    // it.
    if (plan.hold)
        return 0;
    return ml_vk_nv2a_clear_read(rec->eyes, &d, flags, plan.color, depth_stencil, rec->buffer,
                                 (size_t)rec->buffer_size);
}

int ml_vk_immersive_guest_draw(ml_vk_immersive *r, ml_vk_target *guest_target, const nv2a_surface_desc *surface,
                               const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared,
                               ml_vk_texture_resolver resolver, void *data, uint8_t *dst, size_t length,
                               int *result)
{
    // 0 tells the caller that nothing was drawn here; 1 means that the draw was taken over and its
    // outcome, error or not, is in result.
    if (!r || !r->s.on || !prepared || !batch || !batch->raw || !r->s.config.texture_cache || !result)
        return 0;
    const uint32_t flags = ml_vk_immersive_guest_draw_flags(&r->s, batch);
    if (!flags)
        return 0;
    ml_vk_immersive_view view = {};
    view.kind = ML_VK_IMM_VIEW_GUEST;
    view.flags = flags;
    view.render_scale = k_levels[r->s.scale.level];
    // The guest's batch goes in uncopied, counter included, because this is the guest's own draw
    // and not a repeat. Eye images it samples are lent to guest_target or snapshotted.
    resolve_ctx ctx = {r, resolver, data, guest_target};
    *result = ml_vk_nv2a_draw_immersive_read(guest_target, surface, batch, prepared, &view,
                                             r->s.config.decode_cpu_texture, imm_resolve, &ctx, dst, length);
    return 1;
}

int ml_vk_immersive_flip(ml_vk_immersive *r, uint32_t presented, const zel_vr_view *view, ml_vk_immersive_frame *out,
                         ml_vk_target **eye_out, ml_vk_target **hud_out, ml_vk_target **lens_out)
{
    if (!r || !out || !eye_out || !hud_out || !lens_out)
        return ML_VK_BAD;
    // The outputs read as empty unless a step below fills them.
    memset(out, 0, sizeof *out);
    *eye_out = *hud_out = *lens_out = nullptr;
    ml_vk_imm_state &s = r->s;

    ml_vk_imm_scene scene;
    ml_vk_immersive_scene_pick(&s, presented, &scene);
    if (scene.scene >= 0)
        ml_vk_immersive_zoom_base_count(&s, s.scene.focal_x);
    ml_vk_imm_choice choice;
    // The choice needs the picked scene, and the steps below need the choice. Its shown is an
    // index into surfaces, negative for none.
    ml_vk_immersive_choose(&s, &scene, r->hud != nullptr, &choice);
    ml_vk_immersive_dump_scene(&r->dumps, &s, scene.scene, choice.mode != ML_VK_IMM_SCREEN ? choice.shown : -1,
                               s.hud_cleared ? r->hud : nullptr);
    ml_vk_immersive_frame_fill(&s, &choice, out);
    // The pointers handed out are borrowed: the renderer goes on owning the targets.
    if (choice.mode != ML_VK_IMM_SCREEN && choice.shown >= 0) {
        *eye_out = s.surfaces[choice.shown].eyes;
        if (choice.hud)
            *hud_out = r->hud;
    }
    if ((choice.mode == ML_VK_IMM_EYES || choice.mode == ML_VK_IMM_BEHIND) && r->lens_drawn) {
        // The scaled copy is preferred; without one the guest's own target at the lens address is
        // used, if the back end has it.
        ml_vk_target *lens = r->lens_copied ? r->lens
                             : s.config.target_of ? s.config.target_of(s.config.target_of_context, r->lens_address)
                                                  : nullptr;
        if (lens) {
            out->lens_present = 1;
            ml_vk_target_size(lens, &out->lens_width, &out->lens_height);
            *lens_out = lens;
            // If lens_view is absent or answers 0 the view is zeroed, so no half-written values
            // reach the caller; lens_present stays 1.
            if (!s.config.lens_view || !s.config.lens_view(&out->lens))
                memset(&out->lens, 0, sizeof out->lens);
        }
    }
    if ((choice.mode == ML_VK_IMM_EYES || choice.mode == ML_VK_IMM_BEHIND) && choice.shown >= 0) {
        // The probe reads the scene's depth when the scene is showable, else the shown surface's.
        const ml_vk_immersive_surface *scene_rec = scene.scene >= 0 ? &s.surfaces[scene.scene] : nullptr;
        const ml_vk_immersive_surface *probed =
            scene_rec && scene_rec->eyes && scene_rec->divisor == 1 ? scene_rec : &s.surfaces[choice.shown];
        ml_vk_shot_input in = {};
        in.frame = s.frame;
        in.eyes = probed->eyes;
        in.eye_width = s.config.eye_width;
        in.eye_height = s.config.eye_height;
        in.render_scale = k_levels[s.scale.level];
        // The probe is given this frame's view, which is why the view is replaced only near the
        // end of the flip.
        in.view = &s.view;
        in.lens = out->lens_present ? &out->lens : nullptr;
        ml_vk_shot_probe(&r->shot, &in);
        out->shot_distance = r->shot.result;
        ml_vk_imm_log_lens(&r->log, &s, r->lens_address, out, r->lens_not_copied, now_ns());
    } else if (choice.mode == ML_VK_IMM_AGAIN) {
        // A repeated picture keeps the last distance, as no probe runs for it.
        out->shot_distance = r->shot.result;
    } else {
        // In the other cases the distance goes back to 0, so an old one does not return with a
        // later repeat.
        r->shot.result = 0.0f;
        r->shot.result_frame = s.frame;
    }

    if (r->lens) {
        // A copy with new work is submitted; one left idle this frame is finished.
        const int e = r->lens_copied ? ml_vk_target_submit(r->lens) : ml_vk_target_finish(r->lens);
        if (e != 0)
            return e;
    }
    // Cleared after their last use above, ready for the next frame's draws.
    r->lens_copied = r->lens_drawn = 0;
    // Asked for once a flip, so the address stays the same throughout the coming frame; 0 turns
    // the lens tests off.
    r->lens_address = s.config.lens_surface ? s.config.lens_surface() : 0;

    const ml_vk_imm_flip_facts facts = {presented, &scene, &choice, out};
    ml_vk_imm_log_flip(&r->trace, &s, &facts);
    ml_vk_imm_trace_flip(&r->trace, s.frame, presented, choice.mode);
    // The logs and the trace above take s.frame, so the state advances after them.
    ml_vk_immersive_frame_advance(&s, choice.mode, presented);
    ml_vk_imm_log_summary(&s, presented, scene.total_world);

    for (uint32_t i = 0; i < s.surface_count; ++i) {
        ml_vk_immersive_surface *rec = &s.surfaces[i];
        uint32_t divisor = 0;
        const int step = ml_vk_immersive_surface_step(&s, rec, presented, &divisor);
        int e = 0;
        if (step == ML_VK_IMM_EYES_SUBMIT) {
            e = ml_vk_target_submit(rec->eyes);
        } else if (step == ML_VK_IMM_EYES_FINISH) {
            e = ml_vk_target_finish(rec->eyes);
        } else if (step == ML_VK_IMM_EYES_RESIZE) {
            // The order counts in a resize: pending work is finished and the probe is waited for
            // before the target is destroyed, and the record is updated last. The next draw or
            // clear that calls eyes makes the new target.
            e = ml_vk_target_finish(rec->eyes);
            if (e == 0) {
                ml_vk_shot_wait_target(&r->shot, rec->eyes);
                drop_target(r, &rec->eyes, &rec->buffer);
                ml_vk_immersive_resized(&s, rec, divisor);
            }
        }
        if (e != 0)
            return e;
    }
    if (r->hud) {
        // hud_cleared doubles as the sign that the layer was drawn this frame, so it is read
        // before the frame reset below.
        const int e = s.hud_cleared ? ml_vk_target_submit(r->hud) : ml_vk_target_finish(r->hud);
        if (e != 0)
            return e;
    }
    // Comes after the probe and the logs, which still need the finished frame's view.
    ml_vk_immersive_view_next(&s, view, choice.mode, scene.total_world);
    ml_vk_immersive_frame_reset(&s);
    // Given the count of late GPU frames and the time; a nonzero answer has the new level passed
    // on to the foveation setting.
    if (ml_vk_immersive_scale_control(&s, ml_vk_gpu_mailbox_gpu_late_count(), now_ns()))
        ml_vk_target_set_foveation_level((uint32_t)s.scale.level);
    return 0;
}

const ml_vk_imm_state *ml_vk_immersive_state(const ml_vk_immersive *r) { return r ? &r->s : nullptr; }

ml_vk_target *ml_vk_immersive_hud(const ml_vk_immersive *r) { return r ? r->hud : nullptr; }

uint64_t ml_vk_immersive_hud_clears(const ml_vk_immersive *r) { return r ? r->hud_clears : 0; }
