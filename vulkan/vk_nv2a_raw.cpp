/*
 * Recovers a guest perspective from the matrices of a fixed-function draw, carries screen-space
 * vertices into an eye's clip space, and forwards draws to one installed function. The recovery
 * runs in a chain: raw_block finds the matrices, projection_rows extracts three rows, and
 * projection_from_rows tests them and derives five values. ml_vk_eye_projection_check comes before
 * ml_vk_eye_clip_vertex, which relies on its tests. The draw entry points differ in what they
 * refuse and in which arguments they fix before calling draw_decoded. The installed function
 * pointer is the one piece of shared state.
 */
#include "vulkan/vk_nv2a_raw.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// BAD reports missing or unusable input; NOT_THIS_WAY reports a draw that belongs on another path.
constexpr int BAD = -3, NOT_THIS_WAY = -8;

// Stands in until a real path is installed, so draw_decoded can call through the pointer without a
// null test.
int no_draw_decoded(ml_vk_target *, const nv2a_surface_desc *, const nv2a_draw_batch *, ml_vk_decode_fn,
                    const ml_vk_eye_projection *, uint32_t, ml_vk_resolver_fn, void *, uint8_t *, size_t,
                    ml_vk_raw_prepared *, const ml_vk_immersive_view *)
{
    return NOT_THIS_WAY;
}

// Atomic so that a path can be installed while another thread draws: each call loads the pointer
// once and runs either the old or the new function.
std::atomic<ml_vk_draw_decoded_fn> s_draw_decoded{no_draw_decoded};

int draw_decoded(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                 ml_vk_decode_fn decode, const ml_vk_eye_projection *eye, uint32_t panel_kind,
                 ml_vk_resolver_fn resolver, void *resolver_data, uint8_t *dst, size_t length,
                 ml_vk_raw_prepared *prepared, const ml_vk_immersive_view *view)
{
    return s_draw_decoded.load()(target, surface, batch, decode, eye, panel_kind, resolver, resolver_data, dst,
                                 length, prepared, view);
}

// Row times matrix (row-vector product).
void row_times(const float row[4], const float m[16], float out[4])
{
    // out must not overlap row, because row is read again for each column after earlier results
    // have been stored.
    for (int c = 0; c < 4; ++c)
        out[c] = row[0] * m[c] + row[1] * m[4 + c] + row[2] * m[8 + c] + row[3] * m[12 + c];
}

// The rows X, Y and W of the guest projection: from the composite divided by
// the model-view, or the block's projection matrix.
int projection_rows(const nv2a_ffp_block *b, int divide, float X[4], float Y[4], float W[4])
{
    // The composite is projection times model-view, so multiplying its rows by the inverse
    // model-view leaves the projection's rows. Row 2 is skipped because none of the five values
    // needs it. A model-view without an inverse gives BAD.
    if (divide) {
        float inv[16];
        if (!vr_inverse(&b->modelview[0][0][0], inv))
            return BAD;
        row_times(b->composite[0], inv, X);
        row_times(b->composite[1], inv, Y);
        row_times(b->composite[3], inv, W);
    } else {
        memcpy(X, b->projection[0], 16);
        memcpy(Y, b->projection[1], 16);
        memcpy(W, b->projection[3], 16);
    }
    return 0;
}

// Steps shared by both projections: the perspective checks and the five
// values, with the surface scale sx, sy (1 for guest units).
int projection_from_rows(const nv2a_ffp_block *b, const float X[4], const float Y[4], const float W[4], float sx,
                         float sy, ml_vk_guest_projection *out)
{
    // s sets the scale for the tolerances below, and e is how strongly w follows eye depth. An e
    // near 0 means an orthographic matrix, which has no focal length. The tests are written as
    // negated comparisons so that a NaN fails them too.
    const float s = fabsf(X[0]) + fabsf(Y[1]);
    const float e = W[2];
    if (!(s > 0.0f) || !std::isfinite(s) || !(fabsf(e) >= 1e-6f))
        return BAD;
    // Skew and translation terms may reach a thousandth of s. With X[0] = 600 and Y[1] = -800, s
    // is 1400 and t is 1.4, so a skew of 2 is refused.
    const float t = 0.001f * s;
    if (!(fabsf(X[1]) <= t && fabsf(Y[0]) <= t && fabsf(X[3]) <= t && fabsf(Y[3]) <= t))
        return BAD;
    // W must be close to (0, 0, e, 0), so that w depends on depth alone; otherwise a single depth
    // factor could not turn w back into distance.
    if (!(fabsf(W[0]) <= 1e-4f * fabsf(e) && fabsf(W[1]) <= 1e-4f * fabsf(e) && fabsf(W[3]) <= 0.001f * fabsf(e)))
        return BAD;
    // Built in a local and copied at the end, so a refused projection leaves the caller's record
    // as it was.
    ml_vk_guest_projection p;
    p.focal_x = X[0] * sx / e;
    p.focal_y = Y[1] * sy / e;
    // The viewport offset is added before scaling, so it grows with the centre. With X[2] = 320, e
    // = 1, an offset of 0.5 and sx = 2, the centre is 641.
    p.centre_x = (X[2] / e + b->viewport_offset[0]) * sx;
    p.centre_y = (Y[2] / e + b->viewport_offset[1]) * sy;
    p.depth_factor = 1.0f / e;
    // Finite rows can still overflow in the divisions and scalings above, so the results are
    // tested again.
    const float v[5] = {p.focal_x, p.focal_y, p.centre_x, p.centre_y, p.depth_factor};
    for (float x : v)
        if (!std::isfinite(x))
            return BAD;
    // s is a sum, so one focal length can be 0 while the other carries it past the first test.
    // ml_vk_eye_clip_vertex divides by both.
    if (p.focal_x == 0.0f || p.focal_y == 0.0f || p.depth_factor == 0.0f)
        return BAD;
    *out = p;
    return 0;
}

// The block of a fixed-function raw draw: -3 missing, -8 another kind.
int raw_block(const nv2a_draw_batch *batch, const void *out, const nv2a_ffp_block **b)
{
    if (!batch || !out || !batch->raw)
        return BAD;
    // A draw of kind 2 that lacks its block is also answered with -8, not -3.
    if (batch->raw->kind != 2 || !batch->raw->ffp)
        return NOT_THIS_WAY;
    *b = batch->raw->ffp;
    return 0;
}

} // namespace

void ml_vk_nv2a_set_draw_decoded(ml_vk_draw_decoded_fn fn) { s_draw_decoded.store(fn ? fn : no_draw_decoded); }

// Works for row-major and column-major matrices alike, since the inverse of a transpose is the
// transpose of the inverse.
int vr_inverse(const float m[16], float out[16])
{
    // Results gather here and out is written after the last read of m, so both may be the same
    // array.
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // Row 0 of m times the first column of the cofactor result gives the determinant without
    // further products of three.
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // Only an exact 0 counts as singular, so small scales still invert: a model-view scaling by
    // 0.001 has a determinant of about 1e-9 and passes.
    if (det == 0.0f || !std::isfinite(det))
        return 0;
    const float r = 1.0f / det;
    for (int i = 0; i < 16; ++i)
        out[i] = inv[i] * r;
    return 1;
}

// Works in guest units, hence the scale of 1. Here a failed division by the model-view is final,
// with no second try.
int ml_vk_nv2a_projection_from_raw(const nv2a_draw_batch *batch, ml_vk_guest_projection *out)
{
    const nv2a_ffp_block *b = nullptr;
    int r = raw_block(batch, out, &b);
    if (r)
        return r;
    float X[4], Y[4], W[4];
    if ((r = projection_rows(b, b->composite_only != 0, X, Y, W)) != 0)
        return r;
    return projection_from_rows(b, X, Y, W, 1.0f, 1.0f, out);
}

int ml_vk_nv2a_projection_from_raw_surface(const nv2a_draw_batch *batch, ml_vk_guest_projection *out)
{
    const nv2a_ffp_block *b = nullptr;
    int r = raw_block(batch, out, &b);
    if (r)
        return r;
    // Read after raw_block has succeeded, which guarantees that batch->raw is present.
    const float sx = batch->raw->aa_scale[0], sy = batch->raw->aa_scale[1];
    float X[4], Y[4], W[4];
    // Either a model-view without an inverse or rows that fail the perspective tests lead on to
    // the second try. out is still untouched then, because projection_from_rows writes it only on
    // success.
    if (b->composite_only) {
        r = projection_rows(b, 1, X, Y, W);
        if (!r)
            r = projection_from_rows(b, X, Y, W, sx, sy, out);
        if (!r)
            return 0;
    }
    // The result can be ignored: without the division this call just copies rows and returns 0.
    projection_rows(b, 0, X, Y, W);
    return projection_from_rows(b, X, Y, W, sx, sy, out);
}

int ml_vk_eye_projection_check(const ml_vk_eye_projection *eye, const nv2a_surface_desc *surface,
                               const nv2a_batch_vertex *first)
{
    if (!eye || !surface || !first)
        return BAD;
    // Reads the five floats of ml_vk_guest_projection as an array starting at its first field, so
    // the struct's order and size must stay in step with this count.
    const float *f = &eye->guest.focal_x;
    for (int i = 0; i < 5; ++i)
        if (!std::isfinite(f[i]))
            return BAD;
    for (float x : eye->matrix)
        if (!std::isfinite(x))
            return BAD;
    if (eye->guest.focal_x == 0.0f || eye->guest.focal_y == 0.0f || eye->guest.depth_factor == 0.0f)
        return BAD;
    // Both factors are divisors in ml_vk_eye_clip_vertex.
    if ((surface->aa_x != 1 && surface->aa_x != 2) || (surface->aa_y != 1 && surface->aa_y != 2))
        return BAD;
    // Tested last, so a bad argument gives -3 even for a 2D draw. A NaN rhw also ends here, with
    // -8.
    if (first->rhw == 1.0f || !(first->rhw > 0.0f))
        return NOT_THIS_WAY;
    return 0;
}

// Undoes the guest projection to get an eye-space point, then applies the eye's matrix. The
// pointers are not tested, so ml_vk_eye_projection_check must have passed first.
int ml_vk_eye_clip_vertex(const ml_vk_eye_projection *eye, const nv2a_surface_desc *surface,
                          const nv2a_batch_vertex *v, float clip[4])
{
    if (!(v->rhw > 0.0f))
        return BAD;
    // A huge or infinite rhw would give a w of almost 0 and collapse the point onto the eye, so w
    // becomes 1 instead.
    const float w = v->rhw < 1e30f ? 1.0f / v->rhw : 1.0f;
    const ml_vk_guest_projection &g = eye->guest;
    const float d = g.depth_factor * w;
    // Dividing by the anti-aliasing factor brings x to the units of the guest centre, so
    // eye->guest must not carry the surface scale. With x = 1240, factor 2, centre 320, focal 600,
    // depth factor 1 and w = 100, X is (620 - 320) / 600 * 100 = 50 and Z is -100. X and Y keep
    // the depth factor's sign, while Z takes its absolute value so the point lies ahead of the
    // eye.
    const float p[4] = {(v->x / (float)surface->aa_x - g.centre_x) / g.focal_x * d,
                        (v->y / (float)surface->aa_y - g.centre_y) / g.focal_y * d, -w * fabsf(g.depth_factor),
                        1.0f};
    float c[4];
    for (int r = 0; r < 4; ++r)
        c[r] = eye->matrix[r] * p[0] + eye->matrix[4 + r] * p[1] + eye->matrix[8 + r] * p[2] +
               eye->matrix[12 + r] * p[3];
    // A negative w passes and is left to clipping; a w of 0 has no position after the divide.
    if (c[3] == 0.0f)
        return BAD;
    clip[0] = c[0];
    // OpenGL's clip y points up and Vulkan's points down. The next line maps z = -w to 0 and z = w
    // to w.
    clip[1] = -c[1];
    clip[2] = (c[2] + c[3]) * 0.5f;
    clip[3] = c[3];
    // clip has been written by now, so its contents count only when the result is 0.
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(clip[i]))
            return BAD;
    return 0;
}

int ml_vk_nv2a_draw_eye_read(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                             ml_vk_decode_fn decode, const ml_vk_eye_projection *eye, uint8_t *dst, size_t length)
{
    if (!eye)
        return BAD;
    // Panel kind 0 means no panel. The other arguments go on unchecked, for the decoded-draw path
    // to judge.
    return draw_decoded(target, surface, batch, decode, eye, 0, nullptr, nullptr, dst, length, nullptr, nullptr);
}

int ml_vk_nv2a_draw_panel_read(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                               ml_vk_decode_fn decode, uint32_t panel, uint8_t *dst, size_t length)
{
    if (!target || !batch || batch->pass_counter || panel > 1)
        return BAD;
    // Panels 0 and 1 become kinds 1 and 2, because kind 0 is taken by draws without a panel.
    return draw_decoded(target, surface, batch, decode, nullptr, panel + 1, nullptr, nullptr, dst, length, nullptr,
                        nullptr);
}

int ml_vk_nv2a_draw_host_read(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                              ml_vk_decode_fn decode, const ml_vk_eye_projection *eye, uint32_t panel,
                              ml_vk_resolver_fn resolver, void *resolver_data, uint8_t *dst, size_t length)
{
    // An eye projection and a panel exclude each other, so an eye is accepted only with panel 0,
    // which then passes on as kind 0.
    if (!target || !batch || batch->pass_counter || panel > 1 || (eye && panel != 0))
        return BAD;
    return draw_decoded(target, surface, batch, decode, eye, eye ? 0 : panel + 1, resolver, resolver_data, dst,
                        length, nullptr, nullptr);
}

int ml_vk_nv2a_draw_immersive_read(ml_vk_target *target, const nv2a_surface_desc *surface,
                                   const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared,
                                   const ml_vk_immersive_view *view, ml_vk_decode_fn decode,
                                   ml_vk_resolver_fn resolver, void *resolver_data, uint8_t *dst, size_t length)
{
    // The vertices come from the prepared raw draw, so its data and indices must exist before the
    // hand-off.
    if (!target || !prepared || !prepared->vertex_data || !prepared->indices || !batch || !batch->raw || !view)
        return BAD;
    if (view->kind > 3)
        return BAD;
    // Only a guest draw, kind 0, may carry a pass counter.
    if (view->kind != 0 && batch->pass_counter)
        return BAD;
    // For kind 3 just the first projection value is tested.
    if (view->kind == 3 && !std::isfinite(view->projection[0]))
        return BAD;
    if (view->kind == 1) {
        for (float x : view->projection)
            if (!std::isfinite(x))
                return BAD;
        // Entries 0, 1 and 4 stand where ml_vk_guest_projection holds its focal lengths and depth
        // factor, which must not be 0.
        if (view->projection[0] == 0.0f || view->projection[1] == 0.0f || view->projection[4] == 0.0f)
            return BAD;
    }
    // A guest draw must have at least one flag set to come through here.
    if (view->kind == 0 && !view->flags)
        return BAD;
    // The eye argument is null and the panel kind 0, because the view record describes the
    // projection.
    return draw_decoded(target, surface, batch, decode, nullptr, 0, resolver, resolver_data, dst, length, prepared,
                        view);
}
