/*
 * Turns the executor's current register state into the plain records a back end receives, and
 * holds the one table that back-end calls go through. A draw starts in backend_batch_init, which
 * fills the surface and render-state records, then the texture records the draw needs, and links
 * them into one batch. Those fill functions read the live executor state, so their result
 * describes the moment of the call. Separately, a usability test counts the draws and clears that
 * are held back, and atomics publish the installed table and an optional override of the presented
 * address.
 */
#include "nv2a/nv2a_backend.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "nv2a/nv2a_pb_defer.h"
#include "nv2a/nv2a_pb_sync.h"

void current_surface(nv2a_surface_desc *out)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    memset(out, 0, sizeof *out);
    out->color_addr =
        nv2a_resolve_span(g->color_offset, nv2a_surface_span(g->clip_y, g->clip_h, g->color_pitch));
    out->width = g->clip_w;
    out->height = g->clip_h;
    out->pitch = g->color_pitch;
    out->bytes_per_pixel = nv2a_surface_bpp();
    // The scale is a float in the state but 1 or 2 in the record; 1.5 splits the two, so 2.0 gives
    // 2 and 1.0 gives 1.
    out->aa_x = g->aa_x > 1.5f ? 2 : 1;
    out->aa_y = g->aa_y > 1.5f ? 2 : 1;
}

// Unlike the other fill functions this one does not clear the record first: it assigns all 32
// words, so a field added to the struct must be assigned here too or it keeps whatever the
// caller's memory held.
void current_render_state(nv2a_render_state *out)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint32_t *r = nv2a_pb_exec_shadow();
    out->blend_enable = g->blend_enable;
    out->blend_src = g->blend_src;
    out->blend_dst = g->blend_dst;
    out->blend_equation = g->blend_equation;
    out->blend_color = g->blend_color;
    out->alpha_test_enable = g->alpha_test_enable;
    out->alpha_func = g->alpha_func;
    out->alpha_ref = g->alpha_ref;
    out->depth_test_enable = g->depth_test_enable;
    out->depth_func = g->depth_func;
    out->depth_write = g->depth_mask;
    out->color_mask = g->color_mask;
    // The shadow is an array of words, so a register's byte offset is divided by 4 to index it.
    out->cull_enable = r[0x308 / 4];
    out->cull_face = r[0x39C / 4];
    out->front_face = r[0x3A0 / 4];
    out->clear_rect_h = g->clear_rect_h;
    out->clear_rect_v = g->clear_rect_v;
    out->clear_rect_flags = g->clear_rect_flags;
    // The depth pitch is the upper half of the word: 0x0A000A00 gives 0x0A00, 2560 bytes. It must
    // be set before zeta_addr, whose span is computed from it.
    out->zeta_pitch = r[0x20C / 4] >> 16;
    out->surface_format = g->surface_format;
    out->zeta_addr =
        g->zeta_offset ? nv2a_resolve_span(g->zeta_offset, nv2a_surface_span(g->clip_y, g->clip_h, out->zeta_pitch))
                       : 0;
    out->clip_min = r[0x394 / 4];
    out->clip_max = r[0x398 / 4];
    out->stencil_enable = r[0x32C / 4];
    out->stencil_func = r[0x364 / 4];
    out->stencil_ref = r[0x368 / 4];
    out->stencil_func_mask = r[0x36C / 4];
    out->stencil_write_mask = r[0x360 / 4];
    out->stencil_fail = r[0x370 / 4];
    out->stencil_zfail = r[0x374 / 4];
    out->stencil_zpass = r[0x378 / 4];
    out->released_semaphore = nv2a_pb_exec_release_decoded();
}

// A stage of 4 or more yields an all-zero record instead of reading past the four texture stages.
void backend_texture(uint32_t stage, nv2a_texture_desc *out)
{
    memset(out, 0, sizeof *out);
    if (stage >= 4)
        return;
    const nv2a_tex_stage &t = nv2a_pb_exec_state()->tex[stage];
    out->texel_addr = t.texel_addr;
    out->width = t.width;
    out->height = t.height;
    out->pitch = t.pitch;
    out->format = t.format;
    out->wrap_u = t.wrap_u;
    out->wrap_v = t.wrap_v;
    out->levels = nv2a_tex_size_from_format(t.format) ? t.levels : 1;
    out->filter = t.filter;
    out->cube = t.cube;
    // The record doubles as the texture cache's key, so a palette address left over on any other
    // format is dropped; otherwise it would make equal textures look different.
    out->palette_addr = t.format == 0x0B ? t.palette_addr : 0;
}

// The batch only points at the caller's records and at live executor state, so these must outlive
// its use. Vertices, extension vertices and the raw draw stay null for the caller to fill in.
void backend_batch_init(nv2a_draw_batch *batch, nv2a_surface_desc *surface, nv2a_render_state *state,
                        nv2a_texture_desc *tex0, nv2a_texture_desc stages[4], int textured, int combiners)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    current_surface(surface);
    current_render_state(state);
    memset(batch, 0, sizeof *batch);
    batch->render_state = state;
    if (textured && tex0 && g->tex[0].valid) {
        backend_texture(0, tex0);
        batch->texture = tex0;
    }
    if (g->pass_count_enable)
        batch->pass_counter = &g->report_counter;
    if (combiners) {
        batch->combiners = &g->combiners;
        // The register holds the fog colour red in its low byte (the CPU
        // road reads it so); a back end takes it as A8R8G8B8.
        const uint32_t f = g->fog_color;
        // Swaps the lowest and third bytes and keeps the other two: 0x80112233 becomes 0x80332211.
        batch->fog_color = (f & 0xFF00FF00u) | (f & 0xFFu) << 16 | (f >> 16 & 0xFFu);
        const uint32_t program = g->combiners.w[53];
        for (uint32_t i = 0; i < 4; ++i) {
            // Each stage has a 5-bit field in the program word, zero meaning unused: 0x21 selects
            // stages 0 and 1. For a skipped stage the batch pointer stays null and the caller's
            // stages entry is not written.
            if (stages && ((program >> (5 * i)) & 0x1F) && g->tex[i].valid) {
                backend_texture(i, &stages[i]);
                batch->stage_textures[i] = &stages[i];
            }
        }
    }
}

namespace {
nv2a_backend_left_out s_left_out;
int s_left_out_said[2];
} // namespace

int backend_surface_usable(int clear)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint32_t bpp = nv2a_surface_bpp();
    if ((bpp == 2 || bpp == 4) && g->clip_w && g->clip_h)
        return 1;
    const int k = clear ? 1 : 0;
    ++(clear ? s_left_out.clears : s_left_out.batches);
    if (!s_left_out_said[k]) {
        s_left_out_said[k] = 1;
        fprintf(stderr,
                "  [GPU] %s not sent to the back end: surface 0x%08X has %u bytes per pixel (format 0x%X) and a clip of "
                "%ux%u; such %s are left out and counted\n",
                clear ? "clear" : "batch", g->color_offset, bpp, g->surface_format, g->clip_w, g->clip_h,
                clear ? "clears" : "batches");
    }
    return 0;
}

nv2a_backend_left_out backend_left_out(void) { return s_left_out; }

void backend_left_out_reset(void)
{
    s_left_out = {};
    s_left_out_said[0] = s_left_out_said[1] = 0;
}

// ---- The table in use ----------------------------------------------------------------------------

namespace {
std::atomic<nv2a_backend *> s_backend;
std::atomic<int> s_presented_on;
std::atomic<uint32_t> s_presented_va;
} // namespace

// The table every back-end call goes through: the deferred-submission
// ring's proxy of the back end (or the back end itself, as the ring decides).
nv2a_backend *nv2a_backend_register(nv2a_backend *backend)
{
    // The wrapped table, not the argument, is both published and handed to the sync layer, so the
    // two agree on where calls go.
    nv2a_backend *in_use = nv2a_defer_wrap(backend);
    s_backend.store(in_use, std::memory_order_release);
    nv2a_pb_sync_set_backend(in_use);
    return in_use;
}

nv2a_backend *nv2a_backend_current(void) { return s_backend.load(std::memory_order_acquire); }

uint64_t nv2a_backend_flip_count(void) { return nv2a_pb_sync_flips(); }

void nv2a_backend_presented_override(int on, uint32_t va)
{
    // The address is stored before the flag's release store, so a reader that sees this flag
    // switched on also sees the address.
    s_presented_va.store(va, std::memory_order_relaxed);
    s_presented_on.store(on != 0, std::memory_order_release);
}

uint32_t nv2a_backend_presented_va(void)
{
    if (s_presented_on.load(std::memory_order_acquire))
        return s_presented_va.load(std::memory_order_relaxed);
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    // The latched surface wins over the current registers, and its span uses the clip and pitch
    // latched with it. The current surface is the fallback, and 0 means neither has a colour
    // offset.
    if (g->draw_latch.color_offset)
        return nv2a_resolve_span(g->draw_latch.color_offset,
                                 nv2a_surface_span(g->draw_latch.clip_y, g->draw_latch.clip_h, g->draw_latch.pitch));
    if (g->color_offset)
        return nv2a_resolve_span(g->color_offset, nv2a_surface_span(g->clip_y, g->clip_h, g->color_pitch));
    return 0;
}
