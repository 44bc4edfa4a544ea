// The decoded draw: batch vertices to draw vertices, the fragment path, the
// draw's textures and their retirement.
#include "vulkan/vk_draw_decoded.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vulkan/vk_fixed.h"
#include "vulkan/vk_nv2a_raw.h"
#include "vulkan/vk_render.h"
#include "vulkan/vk_state.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture.h"

namespace {

// -1 means the environment has not been read yet; afterwards it holds 0 or 1.
int s_force_combiner = -1;
// Size of the guest memory that a CPU decode may read, from address 0; 0 turns the bound off.
uint64_t s_window = 0;
// Shared by the draws of every target, and zeroed only by ml_vk_draw_decoded_reset.
ml_vk_decoded_counts s_counts = {};

int force_combiner()
{
    if (s_force_combiner < 0) {
        // An unset variable, or one whose text atoi reads as 0, leaves the reduced path open;
        // another number sends such draws through the combiners. The answer is kept, so a later
        // change of the variable has no effect before a reset.
        const char *v = getenv("MARLUNE_VULKAN_FORCE_COMBINER");
        s_force_combiner = v && atoi(v) != 0;
    }
    return s_force_combiner;
}

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, while 6 & 5 leaves 4. Zero is excluded
// because it would pass that test.
int power_of_two(uint64_t n) { return n && (n & (n - 1)) == 0; }

// A guest problem left out of the drawing: counted, with a line at counts 1, 2, 4, 8 ...
void left_out(uint64_t *counter, const char *what, uint32_t value)
{
    ++*counter;
    // Tested after the increment, so the first problem is already printed while a steady stream
    // soon falls almost silent.
    if (power_of_two(*counter))
        fprintf(stderr, "[Vulkan] %s left out (%llu so far; last 0x%08X)\n", what, (unsigned long long)*counter,
                value);
}

// Five bits per stage, stage 0 lowest: 0x421 gives mode 1 for stages 0, 1 and 2, and mode 0 for
// stage 3.
uint32_t stage_mode(uint32_t program, uint32_t stage) { return (program >> (5 * stage)) & 0x1F; }

// Components of stage s's coordinates that reach the shader: bit 0 s, 1 t, 2 r, 3 q.
uint32_t stage_mask(uint32_t mode, const nv2a_texture_desc *desc)
{
    // Mode 4 passes its four coordinates even without a descriptor; the modes below need one.
    if (mode == 4)
        return 0xF;
    if (mode < 1 || mode > 3 || !desc)
        return 0;
    if (desc->cube)
        return 0x7;
    // 0x3 keeps s and t; 0xB keeps s, t and q but not r. Components outside the mask stay 0 in the
    // vertex.
    return mode == 3 ? 0x3 : 0xB;
}

// The reduced form of a combiner draw: 1 texture x diffuse, 2 texture colour
// x diffuse colour with alpha one; 0 when the program is not that.
int reduced_mode(const nv2a_draw_batch *b)
{
    // The caller must have combiners, extended vertices and at least one vertex. draw_check makes
    // sure of that for CPU vertices before it or decoded calls this, and raw draws skip the call.
    const nv2a_texture_desc *s0 = b->stage_textures[0];
    const uint32_t *w = b->combiners->w;
    if (force_combiner() || !s0 || s0->cube)
        return 0;
    const uint32_t stages = w[52] & 0xFF;
    // With w[53] exactly 1 or 2, stage 0 alone has a texture mode; stages 1 to 3 decode to mode 0.
    if ((w[53] != 1 && w[53] != 2) || stages < 1 || stages > 8)
        return 0;
    // The two words differ only in the order of their upper two bytes; the factors of a product
    // may come either way round. The later tests accept swapped pairs for the same reason.
    if (w[0] != 0x08040000u && w[0] != 0x04080000u)
        return 0;
    int mode = 0;
    if (w[8] == 0x18140000u || w[8] == 0x14180000u)
        mode = 1;
    else if (w[8] == 0x18200000u || w[8] == 0x20180000u)
        mode = 2;
    else
        return 0;
    // Unused stage words are not looked at, but every used one must match. One unfamiliar word
    // sends the draw to the full combiner path, which costs speed and not correctness.
    for (uint32_t i = 0; i < stages; i++) {
        for (uint32_t out : {w[16 + i], w[24 + i]})
            if (out != 0xC0 && out != 0xC00 && out != 0xCC0)
                return 0;
        if (i > 0 && ((w[i] != 0x0C200000u && w[i] != 0x200C0000u) ||
                      (w[8 + i] != 0x1C200000u && w[8 + i] != 0x201C0000u)))
            return 0;
    }
    if (!((w[48] == 0 && w[49] == 0) || (w[48] == 0x0C && (w[49] >> 8) == 0x1C)))
        return 0;
    // The reduced path divides s and t by q per vertex. Interpolating those quotients equals a
    // division per pixel only while q is constant over the draw, so one differing vertex rules it
    // out.
    const float q = b->ext_vertices[0].tex[0][3];
    if (!std::isfinite(q))
        return 0;
    // Compares bits and not values, so 0.0 and -0.0 count as different and the draw takes the
    // combiner path.
    for (uint32_t v = 1; v < b->vertex_count; v++)
        if (memcmp(&b->ext_vertices[v].tex[0][3], &q, sizeof q) != 0)
            return 0;
    return mode;
}

// Reorders packed ARGB to RGBA floats from 0 to 1: 0x80FF0000 becomes 1, 0, 0 and about 0.502.
void unpack(uint32_t argb, float *out)
{
    out[0] = (float)((argb >> 16) & 0xFF) / 255.0f;
    out[1] = (float)((argb >> 8) & 0xFF) / 255.0f;
    out[2] = (float)(argb & 0xFF) / 255.0f;
    out[3] = (float)(argb >> 24) / 255.0f;
}

// Reinterprets the bits without converting the number: 0x3F800000 becomes 1.0.
float float_of(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// The guest bytes a texture's decode reads, over all faces; 0 when unknown.
uint64_t texture_span(const nv2a_texture_desc *d)
{
    // Rows in these formats lie a pitch apart, so padding counts as well: a pitch of 2560 over 480
    // rows spans 1,228,800 bytes.
    if (ml_vk_texel_unit_format(d->format) && d->pitch)
        return (uint64_t)d->pitch * d->height;
    return ml_vk_cube_face_bytes(d) * (d->cube ? 6u : 1u);
}

// A texture made here: uploaded (cube, or the level count of the descriptor).
int upload(ml_vk_target *t, const nv2a_texture_desc *d, const uint32_t *argb, uint32_t width, uint32_t height,
           int cube, ml_vk_texture **out)
{
    // Only the width is passed on for a cube, so the height plays no part here.
    if (cube)
        return ml_vk_texture_upload_cube(t->physical_device, t->device, t->queue, t->queue_family, width, argb, out);
    // The filter byte decides whether mip levels are wanted at all. When it is 3 to 6, both sides
    // are at least 4 and the descriptor has two or more levels, a full chain is made, whatever the
    // descriptor's exact count; otherwise a single level.
    const uint32_t min = (d->filter >> 16) & 0xFF;
    const uint32_t levels =
        width >= 4 && height >= 4 && min >= 3 && min <= 6 && d->levels >= 2 ? ml_vk_texture_full_levels(width, height)
                                                                            : 1;
    return ml_vk_texture_upload_mips(t->physical_device, t->device, t->queue, t->queue_family, width, height, argb,
                                     levels, out);
}

// Staying below 2^62 pixels keeps the size of one image at 4 bytes a pixel inside 64 bits.
int size_ok(uint32_t width, uint32_t height) { return width && height && (uint64_t)width * height < (1ull << 62); }

// One sampled texture of the draw and where it came from.
struct drawn_texture {
    ml_vk_texture *texture;
    ml_vk_texture_lease lease;
    // Non-zero when the texture was uploaded here, so that retiring passes on its ownership; 0
    // when a resolver lent it and the lease's release callback applies.
    int made;
};

// What a textured draw needs before anything is made: a way to the texels,
// a sampler the translation knows and a size.
int texture_checks(const nv2a_texture_desc *d, ml_vk_decode_texture_fn decode, ml_vk_texture_resolver resolver,
                   VkSamplerCreateInfo *sampler)
{
    // Touches neither the target nor the resolver, so draw_check can call it before anything
    // exists. texture_of repeats it to get the sampler description filled in.
    if (!decode && !resolver)
        return ML_VK_UNSUPPORTED;
    if (ml_vk_sampler_state(d, sampler) != 0)
        return ML_VK_UNSUPPORTED;
    return size_ok(d->width, d->height) ? 0 : ML_VK_BAD;
}

int texture_of(ml_vk_target *t, const nv2a_texture_desc *d, ml_vk_decode_texture_fn decode,
               ml_vk_texture_resolver resolver, void *user, drawn_texture *out)
{
    VkSamplerCreateInfo sampler;
    const int c = texture_checks(d, decode, resolver, &sampler);
    if (c)
        return c;
    const int r = sample_image(t, d, decode, resolver, user, &out->texture, &out->lease);
    if (r)
        return r;
    // sample_image leaves lease.texture null after an upload, which is how a made texture is told
    // from a lent one. The flag is set before the sampler call, so if that fails, the caller's
    // retire still takes the texture as owned. A lent texture's sampler is left alone.
    out->made = out->lease.texture == nullptr;
    if (out->made)
        return ml_vk_texture_set_sampler(out->texture, &sampler);
    return 0;
}

// Declared ahead because decoded calls it, while its definition follows further down in a reopened
// namespace.
int draw_and_retire(ml_vk_target *t, const nv2a_draw_batch *b, drawn_texture *textures, uint32_t panel,
                    int combiner_path, ml_vk_raw_prepared *prepared, const float *vertices, uint32_t n,
                    const uint16_t *indices, uint32_t index_count, uint8_t *dst, size_t length);

// Hands the draw's textures to the retire list (made ones owned); the first error.
int retire(ml_vk_target *t, drawn_texture *list, uint32_t n)
{
    int first = 0;
    // Goes on after an error so that the remaining textures are still handed over; unused slots
    // hold null and are skipped.
    for (uint32_t i = 0; i < n; i++) {
        if (!list[i].texture)
            continue;
        const int r = ml_vk_target_retire_sample(t, list[i].texture, list[i].made ? nullptr : list[i].lease.release,
                                                 list[i].lease.user, list[i].made);
        if (r && !first)
            first = r;
    }
    return first;
}

} // namespace

// Formats whose texture coordinates count texels instead of running from 0 to 1, so the draw
// divides them by the texture's size. The ranges have gaps: 0x18 belongs to them, 0x19 does not. A
// format listed here also has its span computed from the pitch.
int ml_vk_texel_unit_format(uint32_t f)
{
    return (f >= 0x10 && f <= 0x18) || (f >= 0x1B && f <= 0x20) || f == 0x24 || f == 0x25 ||
           (f >= 0x2A && f <= 0x31) || (f >= 0x35 && f <= 0x37) || (f >= 0x3D && f <= 0x41) ||
           (f >= 0x54 && f <= 0x63) || (f >= 0x65 && f <= 0x7A);
}

// Tries the resolver first, which may lend a finished texture or give pixels to upload, and falls
// back to decoding guest memory on the CPU. With a lent texture the lease keeps it in
// lease->texture; otherwise *out is a new texture for the caller to retire.
int sample_image(ml_vk_target *t, const nv2a_texture_desc *d, ml_vk_decode_texture_fn decode,
                 ml_vk_texture_resolver resolver, void *user, ml_vk_texture **out, ml_vk_texture_lease *lease)
{
    if (!t || !d || !out || !lease)
        return ML_VK_BAD;
    *out = nullptr;
    memset(lease, 0, sizeof *lease);
    if (resolver) {
        const int r = resolver(user, d, lease);
        if (r == 0 && lease->texture) {
            // A lease must offer a texture or pixels, not both, and its cube property must match
            // the descriptor, because the draw was already set up for one kind.
            if (lease->pixels || !size_ok(lease->width, lease->height) ||
                ml_vk_texture_is_cube(lease->texture) != (d->cube != 0))
                return ML_VK_BAD;
            *out = lease->texture;
            return 0;
        }
        // Uploaded at the lease's size, which may differ from the descriptor's. Pixels for a cube
        // are not used; that case goes on to the decode.
        if (r == 0 && lease->pixels && !d->cube) {
            if (!size_ok(lease->width, lease->height))
                return ML_VK_BAD;
            return upload(t, d, lease->pixels, lease->width, lease->height, 0, out);
        }
        // 0 without a usable offer and 1 both mean that the resolver has nothing, so the decode
        // takes over. Another result is an error and ends the draw.
        if (r != 0 && r != 1)
            return r;
        // Anything the resolver wrote must go, since texture_of takes a non-null lease.texture as
        // a sign that the texture is lent.
        memset(lease, 0, sizeof *lease);
    }
    if (!decode)
        return ML_VK_UNSUPPORTED;
    // Added in 64 bits, so a high address cannot wrap past the bound. A span ending exactly at the
    // window passes: 0x03FFF000 plus 0x1000 fits a window of 0x04000000, one byte more does not. A
    // refusal makes decoded leave the draw out and carry on.
    if (s_window && (uint64_t)d->texel_addr + texture_span(d) > s_window)
        return ML_VK_BAD_FORMAT;
    // Six faces lie in one buffer: a 256 x 256 cube takes 393,216 words, or 1,572,864 bytes. The
    // limit of SIZE_MAX / 4 keeps the byte count within size_t.
    const uint64_t words = (uint64_t)d->width * d->height * (d->cube ? 6u : 1u);
    if (!size_ok(d->width, d->height) || words > SIZE_MAX / 4)
        return ML_VK_NO_MEMORY;
    uint32_t *argb = (uint32_t *)malloc((size_t)words * 4);
    if (!argb)
        return ML_VK_NO_MEMORY;
    int r = ml_vk_decode_texture_faces(d, decode, argb) ? 0 : ML_VK_BAD_FORMAT;
    if (r == 0)
        r = upload(t, d, argb, d->width, d->height, d->cube != 0, out);
    free(argb);
    return r;
}

namespace {

// Everything the decoded draw refuses (-8) before it makes anything, in its
// order: the vertices (n of them; raw: a prepared raw draw), stage textures
// the path does not take, the single texture's sampler, more vertices than
// the 16-bit list holds, a cube texture outside the combiners, a report
// count the target cannot make (uncounted), and a draw state without a
// Vulkan form. -3 for a malformed batch or a texture without a size; else 0.
int draw_check(const nv2a_draw_batch *b, uint32_t n, int raw, int uncounted, ml_vk_decode_texture_fn decode,
               ml_vk_texture_resolver resolver)
{
    if (!b || !b->render_state)
        return ML_VK_BAD;
    if (!raw) {
        // Vertices form a plain triangle list, so an empty list or a count that is not a multiple
        // of 3 is malformed.
        if (!b->vertices || b->vertex_count == 0 || b->vertex_count % 3)
            return ML_VK_BAD;
        if (b->raw)
            return ML_VK_UNSUPPORTED;
        // Extended vertices and combiners come together or not at all; reduced_mode and the
        // combiner path read both without checking again.
        if ((b->ext_vertices != nullptr) != (b->combiners != nullptr))
            return ML_VK_UNSUPPORTED;
    }
    // Without combiners only b->texture is sampled. Stage 0 may repeat that descriptor byte for
    // byte, but a different one, or a texture in stages 1 to 3, would be silently ignored and is
    // refused instead.
    if (!b->combiners) {
        const nv2a_texture_desc *s0 = b->stage_textures[0];
        if ((s0 && (!b->texture || memcmp(s0, b->texture, sizeof *s0) != 0)) || b->stage_textures[1] ||
            b->stage_textures[2] || b->stage_textures[3])
            return ML_VK_UNSUPPORTED;
    }
    // The same choice of path and single texture is made again in decoded. The two must stay in
    // step, or a draw would be checked for one path and drawn on the other.
    const int reduced = b->combiners && !raw ? reduced_mode(b) : 0;
    const int combiner_path = b->combiners && !reduced;
    const nv2a_texture_desc *single = combiner_path ? nullptr : reduced ? b->stage_textures[0] : b->texture;
    if (single) {
        VkSamplerCreateInfo sampler;
        const int c = texture_checks(single, decode, resolver, &sampler);
        if (c)
            return c;
    }
    // Indices are 16 bits wide. 65535 vertices are 21845 triangles with a highest index of 65534.
    if (n > 65535)
        return ML_VK_UNSUPPORTED;
    if (single && single->cube)
        return ML_VK_UNSUPPORTED;
    if (uncounted)
        return ML_VK_UNSUPPORTED;
    if (combiner_path) {
        // The stage textures the combiner program samples, checked as they are made.
        for (uint32_t s = 0; s < 4; s++) {
            // The same condition picks the textures that decoded makes, so a stage that is not
            // sampled cannot cause a refusal here.
            const uint32_t mode = stage_mode(b->combiners->w[53], s);
            VkSamplerCreateInfo sampler;
            if (mode >= 1 && mode <= 3 && b->stage_textures[s]) {
                const int c = texture_checks(b->stage_textures[s], decode, resolver, &sampler);
                if (c)
                    return c;
            }
        }
    }
    return ml_vk_draw_state_check(b->render_state);
}

// The draw of CPU-transformed vertices, or (prepared set) of a raw draw whose
// prepared parameter block gets the surface, clip range, texture sizes,
// stage scales and view fields here before the vertex modules transform it.
int decoded(ml_vk_target *t, const nv2a_surface_desc *surface, const nv2a_draw_batch *b,
            ml_vk_decode_texture_fn decode, uint32_t panel, ml_vk_texture_resolver resolver, void *user,
            uint8_t *dst, size_t length, ml_vk_raw_prepared *prepared, const ml_vk_immersive_view *view = nullptr)
{
    if (!t || !surface || !surface->width || !surface->height)
        return ML_VK_BAD;
    if (panel > ML_VK_DRAW_SCALED)
        return ML_VK_BAD;
    // A view other than the guest's draws into a target of its own size.
    if (panel == 0 && !(view && view->kind != 0)) {
        // Clip positions are relative to the surface, so a target of another size would stretch
        // the picture. That is wanted for the scaled copy, but an error for the guest's own draw.
        uint32_t w = 0, h = 0;
        ml_vk_target_size(t, &w, &h);
        if (w != surface->width || h != surface->height)
            return ML_VK_BAD;
    }
    if (!b || !b->render_state)
        return ML_VK_BAD;
    const uint32_t n = prepared ? prepared->vertex_count : b->vertex_count;
    // Passed samples are reported for panel 0 alone; a mirrored repeat of the draw would otherwise
    // add to the guest's counter a second time. A counted draw needs the target's occlusion pool,
    // and is refused without one.
    const int counted = b->pass_counter && panel == 0;
    const int c = draw_check(b, n, prepared != nullptr, counted && !t->occlusion_pool, decode, resolver);
    if (c)
        return c;
    const int reduced = b->combiners && !prepared ? reduced_mode(b) : 0;
    const int combiner_path = b->combiners && !reduced;
    const nv2a_texture_desc *single = combiner_path ? nullptr : reduced ? b->stage_textures[0] : b->texture;

    // The clip range that normalises depth.
    const float near_z = float_of(b->render_state->clip_min), far_z = float_of(b->render_state->clip_max);
    // The full range of a 24-bit integer depth, 2^24 - 1, serves when the clip range is empty,
    // reversed or contains NaN, since near_z < far_z is then false. It also keeps the depth
    // division below away from zero.
    float z0 = 0.0f, z1 = 16777215.0f;
    if (near_z < far_z) {
        // Only an infinite bound gets this far. Nothing has been made yet, so the draw can be
        // skipped with success and without retiring textures.
        if (!std::isfinite(near_z) || !std::isfinite(far_z)) {
            left_out(&s_counts.bad_clip_ranges, "draw with a non-finite clip range", b->render_state->clip_max);
            return 0;
        }
        z0 = near_z;
        z1 = far_z;
    }

    // The textures.
    drawn_texture textures[5] = {};
    int r = 0;
    // Slots 0 to 3 belong to the combiner stages and slot 4 to the single texture. One draw fills
    // only one of the two groups, and the null slots are skipped when retiring.
    if (single) {
        r = texture_of(t, single, decode, resolver, user, &textures[4]);
    } else if (combiner_path) {
        const uint32_t program = b->combiners->w[53];
        for (uint32_t s = 0; s < 4 && r == 0; s++) {
            const uint32_t mode = stage_mode(program, s);
            if (mode >= 1 && mode <= 3 && b->stage_textures[s])
                r = texture_of(t, b->stage_textures[s], decode, resolver, user, &textures[s]);
        }
    }
    // Bad guest data costs this one draw and is not reported as an error: the result becomes that
    // of retiring the textures made before the failure.
    if (r == ML_VK_BAD_FORMAT) {
        left_out(&s_counts.bad_textures, "draw whose texture lies outside guest memory or fails to decode",
                 single ? single->format : 0);
        r = retire(t, textures, 5);
        return r;
    }
    if (r) {
        // Textures from earlier stages must still be handed over; the first error is returned,
        // whatever retiring them says.
        retire(t, textures, 5);
        return r;
    }

    // The vertices.
    const float sw = (float)surface->width, sh = (float)surface->height;
    float scale[4][2] = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
    uint32_t masks[4] = {0, 0, 0, 0};
    if (combiner_path)
        for (uint32_t s = 0; s < 4; s++) {
            const nv2a_texture_desc *d = b->stage_textures[s];
            masks[s] = stage_mask(stage_mode(b->combiners->w[53], s), d);
            // Uses the descriptor's size and not that of the leased picture, so a replacement of
            // another resolution is still covered in the same proportions. For a width of 640, s =
            // 320 becomes 0.5.
            if (d && textures[s].texture && !d->cube && ml_vk_texel_unit_format(d->format)) {
                scale[s][0] = 1.0f / (float)d->width;
                scale[s][1] = 1.0f / (float)d->height;
            }
        }
    // A raw draw leaves here with its vertices untransformed. Fields that do not apply get neutral
    // values, 1 for sizes and scales and 0 for the matrices, so that nothing from an earlier use
    // of the block remains.
    if (prepared) {
        ml_vk_raw_params *p = &prepared->params;
        p->surface_size[0] = sw;
        p->surface_size[1] = sh;
        p->clip_range[0] = z0;
        p->clip_range[1] = z1;
        p->texture_size[0] = single ? (float)single->width : 1.0f;
        p->texture_size[1] = single ? (float)single->height : 1.0f;
        memcpy(p->stage_scale, scale, sizeof scale);
        p->view_kind = view ? view->kind : 0;
        p->view_flags = view ? view->flags : 0;
        p->render_scale = view && view->render_scale > 0.0f ? view->render_scale : 1.0f;
        if (view) {
            memcpy(p->projection, view->projection, sizeof p->projection);
            memcpy(p->eye, view->eyes, sizeof p->eye);
        } else {
            memset(p->projection, 0, sizeof p->projection);
            memset(p->eye, 0, sizeof p->eye);
        }
        return draw_and_retire(t, b, textures, panel, combiner_path, prepared, nullptr, 0, nullptr, 0, dst, length);
    }
    // Zero-filled, so an attribute that the path does not write reaches the shader as 0.
    std::vector<float> vertices((size_t)n * ML_VK_DRAW_VERTEX_FLOATS, 0.0f);
    std::vector<uint8_t> good(n, 1);
    for (uint32_t i = 0; i < n; i++) {
        const nv2a_batch_vertex &v = b->vertices[i];
        float *o = &vertices[(size_t)i * ML_VK_DRAW_VERTEX_FLOATS];
        // A bad vertex keeps its place in the array, so the positions of the others still match
        // their indices; its triangle is dropped below.
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z) || !std::isfinite(v.rhw)) {
            good[i] = 0;
            continue;
        }
        // rhw is the reciprocal of w: 0.5 gives w = 2. Zero, negative or huge values give w = 1, a
        // flat vertex without perspective.
        const float w = v.rhw > 0.0f && v.rhw < 1e30f ? 1.0f / v.rhw : 1.0f;
        // Maps the clip range to 0 to 1 and clamps: with a range of 0 to 100, z = 25 gives 0.25
        // and z = 150 gives 1.
        float z = (v.z - z0) / (z1 - z0);
        z = z < 0.0f ? 0.0f : z > 1.0f ? 1.0f : z;
        // The vertices are already in screen space, so the multiplication by w undoes the GPU's
        // later division while keeping interpolation perspective-correct. On a 640-wide surface x
        // = 480 with w = 2 gives 1.0, which the division returns to 0.5. The target's size is not
        // involved, so the same vertices also fill a scaled copy.
        o[0] = (v.x / sw * 2.0f - 1.0f) * w;
        o[1] = (v.y / sh * 2.0f - 1.0f) * w;
        o[2] = z * w;
        o[3] = w;
        // Finite inputs can still overflow in the products, so the results are tested again.
        for (int k = 0; k < 4; k++)
            if (!std::isfinite(o[k]))
                good[i] = 0;
        unpack(v.diffuse, o + ML_VK_DRAW_VERTEX_COLOR);
        if (single && !reduced) {
            // Without combiners u and v count texels whatever the format, so the division is
            // unconditional here; the reduced path below divides only for texel-unit formats.
            o[4] = v.u / (float)single->width;
            o[5] = v.v / (float)single->height;
        } else if (reduced) {
            const nv2a_batch_vertex_ext &e = b->ext_vertices[i];
            // A q of 0 counts as 1 to avoid dividing by zero. With q = 2, s = 640 and a texel-unit
            // texture 640 wide, s becomes 320 and then 0.5.
            const float q = e.tex[0][3] == 0.0f ? 1.0f : e.tex[0][3];
            o[4] = e.tex[0][0] / q;
            o[5] = e.tex[0][1] / q;
            if (ml_vk_texel_unit_format(single->format)) {
                o[4] /= (float)single->width;
                o[5] /= (float)single->height;
            }
            // Mode 2 takes its alpha as one, so the vertex's own alpha is replaced after unpack
            // wrote it.
            if (reduced == 2)
                o[ML_VK_DRAW_VERTEX_COLOR + 3] = 1.0f;
        }
        if (combiner_path) {
            const nv2a_batch_vertex_ext &e = b->ext_vertices[i];
            // Specular fills floats 6 to 9, fog float 10, and the four stages follow with four
            // floats each from 11: t of stage 2 lies at 11 + 8 + 1 = 20.
            unpack(e.specular, o + 6);
            o[10] = e.fog;
            if (!std::isfinite(e.fog))
                good[i] = 0;
            // Only components in the stage's mask are copied, and the texel scale applies to s and
            // t; r and q pass unchanged.
            for (uint32_t s = 0; s < 4; s++)
                for (uint32_t c = 0; c < 4; c++)
                    if (masks[s] & (1u << c))
                        o[11 + 4 * s + c] = e.tex[s][c] * (c < 2 ? scale[s][c] : 1.0f);
        }
        if (reduced || single)
            for (int k = 4; k < 6; k++)
                if (!std::isfinite(o[k]))
                    good[i] = 0;
    }
    std::vector<uint16_t> indices;
    indices.reserve(n);
    for (uint32_t i = 0; i < n; i += 3) {
        // One bad vertex removes only its own triangle: if vertex 4 is bad, indices 3, 4 and 5 are
        // left out and the others still draw.
        if (good[i] && good[i + 1] && good[i + 2]) {
            indices.push_back((uint16_t)i);
            indices.push_back((uint16_t)(i + 1));
            indices.push_back((uint16_t)(i + 2));
        } else {
            left_out(&s_counts.bad_triangles, "triangle with a non-finite vertex", i);
        }
    }
    // With no triangle left there is nothing to submit, but the textures were already made or
    // leased and still have to be retired.
    if (indices.empty())
        return retire(t, textures, 5);
    if (reduced)
        s_counts.reduced++;

    return draw_and_retire(t, b, textures, panel, combiner_path, nullptr, vertices.data(), n, indices.data(),
                           (uint32_t)indices.size(), dst, length);
}

} // namespace

// The entry for CPU-transformed vertices: no prepared block and no view, so draw_check refuses a
// raw batch.
int draw_decoded(ml_vk_target *t, const nv2a_surface_desc *surface, const nv2a_draw_batch *b,
                 ml_vk_decode_texture_fn decode, uint32_t panel, ml_vk_texture_resolver resolver, void *user,
                 uint8_t *dst, size_t length)
{
    return decoded(t, surface, b, decode, panel, resolver, user, dst, length, nullptr);
}

namespace {

// The target draw of the path, the passed samples added to the batch's
// report counter, then the textures handed to the retire list.
int draw_and_retire(ml_vk_target *t, const nv2a_draw_batch *b, drawn_texture *textures, uint32_t panel,
                    int combiner_path, ml_vk_raw_prepared *prepared, const float *vertices, uint32_t n,
                    const uint16_t *indices, uint32_t index_count, uint8_t *dst, size_t length)
{
    int r;
    ml_vk_texture *stages[4] = {textures[0].texture, textures[1].texture, textures[2].texture, textures[3].texture};
    int32_t passed = 0;
    // Null tells the target not to count. The same condition stands in decoded, which has already
    // made sure of the occlusion pool.
    int32_t *occlusion = b->pass_counter && panel == 0 ? &passed : nullptr;
    const ml_vk_combiner_state *combiner = combiner_path ? b->combiners : nullptr;
    // Raw draws split by panel first: kind 2 needs the coverage variant, which takes no sample
    // counter. CPU vertices use the combiner call for panel 0 and the scaled copy, even without
    // combiners, and the panel call for the other kinds.
    if (prepared && panel == 2)
        r = ml_vk_target_draw_fixed_coverage_read(t, &prepared->params, prepared->vertex_data, prepared->vertex_count,
                                                  prepared->indices, prepared->index_count, b->render_state,
                                                  textures[4].texture, combiner, b->fog_color,
                                                  combiner ? stages : nullptr, dst, length);
    else if (prepared)
        r = ml_vk_target_draw_fixed_read(t, &prepared->params, prepared->vertex_data, prepared->vertex_count,
                                         prepared->indices, prepared->index_count, b->render_state,
                                         textures[4].texture, occlusion, combiner, b->fog_color,
                                         combiner ? stages : nullptr, dst, length);
    else if (panel == 0 || panel == ML_VK_DRAW_SCALED)
        r = ml_vk_target_draw_combiner_read(t, nullptr, vertices, n, indices, index_count, b->render_state,
                                            textures[4].texture, occlusion, combiner, b->fog_color,
                                            combiner ? stages : nullptr, dst, length);
    else
        r = ml_vk_target_draw_panel_read(t, vertices, n, indices, index_count, b->render_state, textures[4].texture,
                                         combiner, b->fog_color, combiner ? stages : nullptr, panel == 2 ? 1u : 0u,
                                         dst, length);
    // Added to the counter instead of replacing it, so that several draws of one report sum up; a
    // failed draw adds nothing.
    if (r == 0 && occlusion)
        *b->pass_counter += (uint32_t)passed;

    // A texture lent only for this call must not outlive it in a pending batch.
    int lent = 0;
    // A lent texture without a release callback gives no way to say when the GPU is done with it,
    // so it counts as valid for this call only.
    for (uint32_t i = 0; i < 5; i++)
        if (textures[i].texture && !textures[i].made && !textures[i].lease.release)
            lent = 1;
    if (lent && ml_vk_target_pending(t)) {
        // Finishing runs even when the draw failed, because the batch may still hold earlier work;
        // its own error shows only if the draw had none.
        const int f = ml_vk_target_finish(t);
        if (r == 0)
            r = f;
    }
    const int q = retire(t, textures, 5);
    // The draw's error takes precedence over one from retiring.
    return r ? r : q;
}

} // namespace

int ml_vk_nv2a_draw_fixed_resolved_read(ml_vk_target *t, const nv2a_surface_desc *surface,
                                        const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared,
                                        ml_vk_decode_texture_fn decode, ml_vk_texture_resolver resolver, void *user,
                                        uint8_t *dst, size_t length)
{
    // decoded reads the prepared block without testing its pointers, so they are checked here,
    // along with the batch really being raw.
    if (!prepared || !prepared->vertex_data || !prepared->indices || !batch || !batch->raw)
        return ML_VK_BAD;
    return decoded(t, surface, batch, decode, 0, resolver, user, dst, length, prepared);
}

int ml_vk_nv2a_draw_fixed_check(const nv2a_draw_batch *batch, uint32_t vertex_count, int counts_samples,
                                 ml_vk_decode_texture_fn decode, ml_vk_texture_resolver resolver)
{
    if (!batch || !batch->raw)
        return ML_VK_BAD;
    // Gives the answer of the real draw's checks without a target or a prepared block, hence the
    // separate vertex count. counts_samples stands for the target's occlusion pool: a batch with a
    // pass counter is refused when it is 0.
    return draw_check(batch, vertex_count, 1, batch->pass_counter && !counts_samples, decode, resolver);
}

int ml_vk_nv2a_draw_fixed_mapped_read(ml_vk_target *t, const nv2a_surface_desc *surface,
                                      const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared, float x_scale,
                                      float x_offset, ml_vk_decode_texture_fn decode, ml_vk_texture_resolver resolver,
                                      void *user, uint8_t *dst, size_t length)
{
    if (!prepared || !prepared->vertex_data || !prepared->indices || !batch || !batch->raw)
        return ML_VK_BAD;
    // The negated comparison also refuses NaN, and a scale of 0 would squeeze the picture to
    // nothing.
    if (!(x_scale > 0.0f) || !std::isfinite(x_scale) || !std::isfinite(x_offset))
        return ML_VK_BAD;
    // The horizontally mapped copy: clip x' = scale x + offset w.
    ml_vk_immersive_view view{};
    // This kind borrows two fields of the view: render_scale carries the horizontal scale and
    // projection[0] the offset. The view may live on the stack because decoded copies it into the
    // parameter block.
    view.kind = 3;
    view.render_scale = x_scale;
    view.projection[0] = x_offset;
    return decoded(t, surface, batch, decode, ML_VK_DRAW_SCALED, resolver, user, dst, length, prepared, &view);
}

int ml_vk_draw_decoded_path(ml_vk_target *t, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                            ml_vk_decode_fn decode, const ml_vk_eye_projection *eye, uint32_t panel_kind,
                            ml_vk_resolver_fn resolver, void *user, uint8_t *dst, size_t length,
                            ml_vk_raw_prepared *prepared, const ml_vk_immersive_view *view)
{
    // Eye projections have no form on this path; a view carries the projections that it accepts.
    if (eye)
        return ML_VK_UNSUPPORTED;
    // The prepared block is optional: without it the batch's CPU vertices are drawn, with it the
    // batch must be raw.
    if (prepared && (!prepared->vertex_data || !prepared->indices || !batch || !batch->raw))
        return ML_VK_BAD;
    return decoded(t, surface, batch, decode, panel_kind, resolver, user, dst, length, prepared, view);
}

// With neither decode nor resolver a textured draw is refused as unsupported, so this entry serves
// untextured batches.
int ml_vk_nv2a_draw_read(ml_vk_target *t, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                         uint8_t *dst, size_t length)
{
    return draw_decoded(t, surface, batch, nullptr, 0, nullptr, nullptr, dst, length);
}

int ml_vk_nv2a_draw_decoded_read(ml_vk_target *t, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                                 ml_vk_decode_texture_fn decode, uint8_t *dst, size_t length)
{
    return draw_decoded(t, surface, batch, decode, 0, nullptr, nullptr, dst, length);
}

int ml_vk_nv2a_draw_resolved_read(ml_vk_target *t, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                                  ml_vk_decode_texture_fn decode, ml_vk_texture_resolver resolver, void *user,
                                  uint8_t *dst, size_t length)
{
    return draw_decoded(t, surface, batch, decode, 0, resolver, user, dst, length);
}

// The scaled panel kind lifts the size match between target and surface and leaves the pass
// counter alone.
int ml_vk_nv2a_draw_scaled_read(ml_vk_target *t, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                                ml_vk_decode_texture_fn decode, ml_vk_texture_resolver resolver, void *user,
                                uint8_t *dst, size_t length)
{
    return draw_decoded(t, surface, batch, decode, ML_VK_DRAW_SCALED, resolver, user, dst, length);
}

void ml_vk_draw_decoded_window(uint64_t guest_span) { s_window = guest_span; }

ml_vk_decoded_counts ml_vk_draw_decoded_counts(void) { return s_counts; }

void ml_vk_draw_decoded_reset(void)
{
    s_counts = {};
    // Back to unread, so the next combiner draw looks at the environment again.
    s_force_combiner = -1;
    s_window = 0;
}
