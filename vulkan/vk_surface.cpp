/*
 * Keeps a dense table that pairs ranges of guest colour memory with Vulkan targets and moves
 * colour and depth between the two. surface() finds or builds a record, import_depth and
 * observe_guest_color_before_clear bring guest data in, and store() takes a finished result: a
 * non-resident record goes to guest memory at once, while a resident one is marked dirty until
 * publish_color writes it. Baseline, snapshot and lease together tell whether the guest wrote
 * since the last look. A record pointer holds only until the next surface() call, because removing
 * a record moves the last one into its slot.
 */
#include "vulkan/vk_surface.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vulkan/guest_write_watch.h"
#include "vulkan/vk_color_io.h"
#include "vulkan/vk_backend_depth.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_display_copy.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture_cache.h"

namespace {

// Becomes 0 or 1 when grows_into first needs it; ml_vk_surface_grow_reset puts -1 back so that the
// environment is read again.
int grow = -1; // MARLUNE_VULKAN_SURFACE_GROW: -1 unread
// Process-wide line counts, not kept per backend: the two narrowing counts allow four lines each,
// the other two eight, and the profile switch lets resize lines through beyond that.
uint32_t narrowed_swizzled, narrowed_linear, resized, overlap_lines;

// Rate-limited lines: the 1st, 10th, 100th ... occurrence.
bool due(uint64_t n)
{
    // Zero has to leave here: it divides by 10 without remainder for ever, so the loop below would
    // not end.
    if (n == 0)
        return false;
    // Strips trailing zeros, so only a power of ten ends at 1: 100 becomes 10, then 1 and is due,
    // while 20 stops at 2 and is not.
    while (n % 10 == 0)
        n /= 10;
    return n == 1;
}

// Microseconds on the monotonic clock, so that the difference of two calls is a duration even if
// the wall clock is set in between.
uint64_t now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

ml_vk_backend *backend(void) { return ml_vk_backend_active(); }

// The colour layout: size and pitch come from the descriptor, the format word from the render
// state. A non-zero result means the layout was refused and `l` must not be used.
int layout_of(const nv2a_surface_desc *d, const nv2a_render_state *r, ml_vk_guest_layout *l)
{
    return ml_vk_guest_layout_of(d->width, d->height, d->pitch, d->bytes_per_pixel, r->surface_format, 1, l);
}

// A size of 0 is treated like a failed allocation, because malloc(0) may return either null or a
// pointer. Callers use the result untested and so count on the fatal call not returning.
void *alloc_or_fatal(uint64_t bytes, const char *what)
{
    void *p = bytes ? malloc(bytes) : nullptr;
    if (!p)
        ml_vk_backend_fatal(ML_VK_NO_MEMORY, what);
    return p;
}

// Ranges are half open, so neighbours that only touch do not overlap: 0x1000 with length 0x100 is
// clear of 0x1100. The 64-bit sums keep 32-bit guest addresses from wrapping.
bool ranges_overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

// The record's target and buffers go; the record is zeroed.
void release(ml_vk_backend *b, ml_vk_surface *s)
{
    // Nothing is published here, so colour or depth that guest memory still lacks has to be
    // settled before the call.
    if (s->lease)
        ml_guest_write_range_destroy(s->lease);
    if (s->target) {
        // The costs are taken from the target and the texture cache is told to forget it while it
        // still exists; both steps must stay ahead of the destroy.
        if (b && b->switches.frame_costs)
            add_target_costs(b, s->target);
        if (b)
            ml_vk_texture_cache_forget_source(b->texture_cache, s->target);
        ml_vk_target_destroy(s->target);
    }
    free(s->staging);
    free(s->baseline);
    free(s->scratch);
    free(s->snapshot);
    free(s->depth);
    free(s->stencil);
    // Zeroing leaves every pointer null, so releasing the same record twice frees nothing twice.
    memset(s, 0, sizeof *s);
}

// Before a record's target goes away: guest edits observed, resident colour
// and resident depth published.
void settle_record(ml_vk_surface *s, const char *depth_what)
{
    // Both calls need the record's target alive, so this comes before release().
    ml_vk_surface_settle(s);
    ml_vk_backend_depth_release(backend(), depth_what);
}

// Removes record i from the dense table (the last one takes its place).
void remove_record(ml_vk_backend *b, uint32_t i)
{
    // With four records and i = 1, record 3 moves to slot 1 and the count becomes 3. The struct
    // copy hands over the buffers, lease and target, so the old slot is zeroed rather than
    // released, which would free what slot 1 now owns.
    release(b, &b->surfaces[i]);
    const uint32_t last = b->surface_count - 1;
    if (i != last) {
        b->surfaces[i] = b->surfaces[last];
        memset(&b->surfaces[last], 0, sizeof b->surfaces[last]);
    }
    b->surface_count = last;
}

// Afterwards slot i may hold a different record, so a loop over the table has to look at i again
// before moving on.
void retire(ml_vk_backend *b, uint32_t i)
{
    settle_record(&b->surfaces[i], "depth owner before overlapped surface retirement");
    remove_record(b, i);
    b->surfaces_retired++;
}

// The least recently found record makes room for a new surface.
void evict_oldest(ml_vk_backend *b, const nv2a_surface_desc *d)
{
    // last_use is the lookup count at the record's last find, so the smallest is the oldest. The
    // table must not be empty; surface() calls this only when it is full.
    uint32_t oldest = 0;
    for (uint32_t i = 1; i < b->surface_count; i++)
        if (b->surfaces[i].last_use < b->surfaces[oldest].last_use)
            oldest = i;
    const ml_vk_surface *s = &b->surfaces[oldest];
    // The line is printed before the removal, since `s` points into the slot that remove_record
    // clears or refills.
    if (due(++b->surfaces_evicted))
        fprintf(stderr, "[Vulkan] %u surfaces in use: %08X (%ux%u) retired for %08X (%ux%u) (%" PRIu64 " so far)\n",
                (unsigned)ML_VK_SURFACES, s->desc.color_addr, s->desc.width, s->desc.height, d->color_addr, d->width,
                d->height, b->surfaces_evicted);
    settle_record(&b->surfaces[oldest], "depth owner before overlapped surface retirement");
    remove_record(b, oldest);
}

void left_out(ml_vk_backend *b, const nv2a_surface_desc *d, const nv2a_render_state *r, const char *why)
{
    // The count goes up for silent refusals too, so the total in a printed line covers those in
    // between.
    if (!due(++b->surfaces_left_out))
        return;
    fprintf(stderr, "[Vulkan] rejected surface address=%08X size=%ux%u pitch=%u bpp=%u format=%08X aa=%u/%u\n",
            d->color_addr, d->width, d->height, d->pitch, d->bytes_per_pixel, r->surface_format, d->aa_x, d->aa_y);
    fprintf(stderr, "[Vulkan] surface left out (%s; %" PRIu64 " so far)\n", why, b->surfaces_left_out);
}

// Copies the layout into the record, so that overlap tests and guest comparisons can use the span
// without working it out again. It runs on reuse as well as on build, because the format word may
// differ between draws.
void store_layout(ml_vk_surface *s, const ml_vk_guest_layout &l)
{
    s->layout_pitch = l.pitch;
    s->layout_bytes_per_pixel = l.bytes_per_texel;
    s->morton_mask = l.morton_mask;
    s->morton_shift = l.morton_shift;
    s->longer_x = l.longer_x;
    s->swizzled = l.swizzled;
    s->span = l.span;
}

VkPipelineCache shared_pipeline_cache(ml_vk_backend *b)
{
    // Made on first need and then shared by the targets built here. The ownership flag is set only
    // on this path, which tells a cache made here from one that was already present.
    if (!b->pipeline_cache) {
        VkPipelineCacheCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        const VkResult r = ml_vk_fn_of(b->config.device)->CreatePipelineCache(b->config.device, &info, nullptr,
                                                                              &b->pipeline_cache);
        if (r != VK_SUCCESS)
            ml_vk_backend_fatal((int)r, "shared pipeline cache creation");
        b->owns_pipeline_cache = 1;
    }
    return b->pipeline_cache;
}

// The lease over a resident record's guest bytes: null without a tracker or
// when the tracker refuses the range (the record then compares bytes).
ml_guest_write_range *lease_over(const ml_vk_backend *b, uint32_t va, uint64_t span)
{
    return ml_guest_write_range_create(b->config.write_watch, b->config.guest_base + va, span);
}

// The resident buffers of a new record: the observation baseline, the
// scratch buffer a fresh guest read lands in, and the raw guest snapshot.
void make_resident(const ml_vk_backend *b, ml_vk_surface *s)
{
    // Baseline and scratch have the size of the staging buffer because the three trade places by
    // pointer swaps. The snapshot covers the raw span instead, including any gap bytes between
    // rows. baseline_valid is still 0, so the first observation takes the guest colour whole.
    s->baseline = (uint8_t *)alloc_or_fatal(s->color_bytes, "guest color observation allocation");
    s->scratch = (uint8_t *)alloc_or_fatal(s->color_bytes, "CPU color staging");
    s->snapshot = (uint8_t *)alloc_or_fatal(s->span, "CPU color staging");
    s->snapshot_length = s->span;
    s->lease = lease_over(b, s->desc.color_addr, s->span);
}

// A resident record found again with another format word or byte span: the
// colour of the old format is settled first, and the snapshot and the lease
// follow the new span.
void refit_resident(ml_vk_backend *b, ml_vk_surface *s, const nv2a_render_state *r, uint64_t span)
{
    if (!s->resident)
        return;
    // This must run before the caller overwrites desc and state: observing and publishing still
    // convert with the old format word. The old baseline was read in that format and cannot be
    // compared with later reads.
    if (r->surface_format != s->state.surface_format) {
        observe_guest_color_before_clear(s, 0);
        if (s->dirty)
            publish_color(s, 0);
        s->baseline_valid = 0;
    }
    // After the resize the snapshot does not match the new span and the new lease has no history,
    // so the baseline is dropped and the next observation reads the guest afresh.
    if (span != s->snapshot_length) {
        void *p = realloc(s->snapshot, span);
        if (!p)
            ml_vk_backend_fatal(ML_VK_NO_MEMORY, "resident guest snapshot resize");
        s->snapshot = (uint8_t *)p;
        s->snapshot_length = span;
        if (s->lease)
            ml_guest_write_range_destroy(s->lease);
        s->lease = lease_over(b, s->desc.color_addr, span);
        s->baseline_valid = 0;
    }
}

// Builds the record in place: false when the device cannot hold the surface
// (the record is then released).
bool build(ml_vk_backend *b, ml_vk_surface *s, const nv2a_surface_desc *d, const nv2a_render_state *r,
           const ml_vk_guest_layout &l)
{
    // Whatever the slot held is dropped without being freed, so it must come in released or
    // zeroed, as the paths in surface() leave it.
    memset(s, 0, sizeof *s);
    s->desc = *d;
    s->state = *r;
    store_layout(s, l);
    // Four bytes a pixel whatever the guest's depth: a 640x480 surface of 16-bit pixels spans at
    // least 614400 guest bytes but takes 1228800 here. The cast comes first so that the product is
    // formed in 64 bits.
    s->color_bytes = (uint64_t)d->width * d->height * 4;
    s->staging = (uint8_t *)alloc_or_fatal(s->color_bytes, "surface readback allocation");
    const ml_vk_attach_config *c = &b->config;
    // 32-bit surfaces keep their colour on the GPU when resident colour is on.
    s->resident = c->resident_color && d->bytes_per_pixel == 4;
    if (s->resident)
        make_resident(b, s);
    const int rc = ml_vk_backend_depth_target(b, d, r, &s->target);
    // These three results mean that this surface cannot be had, so the draw is dropped and the
    // program goes on; any other failure ends in the fatal call.
    if (rc == ML_VK_BAD || rc == ML_VK_UNSUPPORTED || rc == ML_VK_BAD_FORMAT) {
        release(b, s);
        return false;
    }
    if (rc)
        ml_vk_backend_fatal(rc, "target creation");
    const int pc = ml_vk_target_pipeline_cache(s->target, shared_pipeline_cache(b));
    if (pc)
        ml_vk_backend_fatal(pc, "shared pipeline cache binding");
    // Needs the target, the state and the resident flag in place, since it picks the transfer
    // encoding from them and sets it on the target.
    color_encoding(s, (int)l.swizzled);
    if (b->switches.profile)
        fprintf(stderr, "[Vulkan color transfer] %ux%u bpp=%u Morton=%d GPU conversion=%d\n", d->width, d->height,
                d->bytes_per_pixel, (int)l.swizzled, (int)s->encoding);
    if (s->resident && c->batch_draws) {
        // Batching is switched on only once the limit has been accepted; the first failure of the
        // two is the one reported.
        int rb = ml_vk_target_batch_limit(s->target, c->batch_limit);
        if (rb == 0)
            rb = ml_vk_target_batching(s->target, 1);
        if (rb)
            ml_vk_backend_fatal(rb, "resident command batch setup");
    }
    if (c->precise_occlusion) {
        const int q = ml_vk_target_enable_queries(s->target);
        if (q)
            ml_vk_backend_fatal(q, "query creation");
    }
    const uint64_t pixels = (uint64_t)d->width * d->height;
    s->depth = (float *)alloc_or_fatal(pixels * sizeof(float), "depth staging");
    s->stencil = (uint8_t *)alloc_or_fatal(pixels, "depth staging");
    static const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // The target and the staging buffer both start from a known zero colour instead of undefined
    // contents.
    const int cr = ml_vk_target_clear_read(s->target, zero, s->staging, s->color_bytes);
    if (cr)
        ml_vk_backend_fatal(cr, "initial target state");
    ml_vk_backend_depth_target_ready(b, s->target);
    // A resident record reads its colour back only when publish_color or an edit merge asks. For a
    // non-resident one the readback stays immediate, because store() writes the staging buffer
    // straight to the guest.
    ml_vk_target_defer_color_readback(s->target, (int)s->resident);
    return true;
}

// The device can make a target of the surface's size.
bool device_holds(const ml_vk_backend *b, const nv2a_surface_desc *d)
{
    // The fixed size test comes first, so the device is not queried for sizes that fail anyway.
    if (!ml_vk_target_size_valid(d->width, d->height))
        return false;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(b->config.physical_device, &props);
    return d->width <= props.limits.maxImageDimension2D && d->height <= props.limits.maxImageDimension2D;
}

// The byte layout of the record's depth buffer (texel size 2 for Z16, else 4).
int depth_layout(const ml_vk_surface *s, ml_vk_guest_layout *l)
{
    // Bits 4 to 7 of the format word choose the texel size: 0x10 there gives 2 bytes, other values
    // 4. The pitch is the depth buffer's own, not the colour pitch.
    const uint32_t bpt = ((s->state.surface_format >> 4) & 0xF) == 1 ? 2 : 4;
    return ml_vk_guest_layout_of(s->desc.width, s->desc.height, s->state.zeta_pitch, bpt, s->state.surface_format, 1,
                                 l);
}

// The record's flag is set even when no line is printed, because store() reads it to skip the
// depth writeback. surface() and import_depth clear it, so each draw gets a new try.
void depth_left_out(ml_vk_backend *b, ml_vk_surface *s, const char *why)
{
    s->depth_left_out = 1;
    if (!due(++b->depth_left_out))
        return;
    fprintf(stderr, "[Vulkan] depth surface=%08X zeta=%08X format=%08X pitch=%u size=%ux%u\n", s->desc.color_addr,
            s->state.zeta_addr, s->state.surface_format, s->state.zeta_pitch, s->desc.width, s->desc.height);
    fprintf(stderr, "[Vulkan] depth left out (%s; %" PRIu64 " so far)\n", why, b->depth_left_out);
}

// A depth buffer that shares bytes with a colour surface is left out of this
// draw. Another record whose colour it overlaps is stale (the guest reuses its
// memory for depth): it is retired at the next lookup, before any caller
// holds a record, so that later draws get their depth. False when left out.
bool depth_alias_free(ml_vk_backend *b, ml_vk_surface *s)
{
    ml_vk_guest_layout l;
    if (depth_layout(s, &l))
        return true; // the conversion refuses it with its own line
    // The extent reaches one texel past the span, so a colour surface that begins right behind the
    // depth buffer counts as overlapping too.
    const uint64_t zeta = s->state.zeta_addr, extent = l.span + l.bytes_per_texel;
    bool aliased = false;
    // The loop does not stop at the first hit, so that each overlapped record gets its stale mark.
    for (uint32_t i = 0; i < b->surface_count; i++) {
        ml_vk_surface *o = &b->surfaces[i];
        if (!ranges_overlap(zeta, extent, o->desc.color_addr, o->span))
            continue;
        // The count is raised only later, in depth_left_out; testing count + 1 here makes this
        // detail line appear together with that function's own lines.
        if (!aliased && due(b->depth_left_out + 1))
            fprintf(stderr,
                    "[Vulkan] depth %08X (+%" PRIu64 ", pitch %u) of surface %08X %ux%u overlaps color %08X %ux%u "
                    "pitch %u\n",
                    s->state.zeta_addr, l.span, s->state.zeta_pitch, s->desc.color_addr, s->desc.width,
                    s->desc.height, o->desc.color_addr, o->desc.width, o->desc.height, o->desc.pitch);
        aliased = true;
        // The record being drawn is in the table as well. If its depth overlaps its own colour,
        // the depth is left out but the record is not marked stale.
        if (o != s)
            o->stale = 1;
    }
    if (aliased)
        depth_left_out(b, s, "it shares bytes with a colour surface");
    return !aliased;
}

} // namespace

namespace {

// The narrowing; with noted, its first lines of each kind are printed.
const nv2a_surface_desc *narrowed(const nv2a_surface_desc *d, const nv2a_render_state *r, nv2a_surface_desc *out,
                                  bool noted)
{
    // Returning `d` itself means nothing was narrowed; `out` is written only when a smaller form
    // is accepted. The zero test also protects the division by the pixel size further down.
    if (!d || !r || d->bytes_per_pixel == 0 || !out)
        return d;
    const uint32_t f = r->surface_format;
    const uint32_t b = d->bytes_per_pixel;
    ml_vk_guest_layout l;
    // Value 2 in bits 8 to 11 marks a swizzled surface. If its layout is accepted as given,
    // nothing is cut.
    if (((f >> 8) & 0xF) == 2) {
        if (layout_of(d, r, &l) == 0)
            return d;
        nv2a_surface_desc c = *d;
        // The format word holds the base-2 logarithms of the size: 9 in bits 16 to 19 and 8 in
        // bits 24 to 27 give 512x256, so a 640x256 descriptor is cut to 512x256.
        const uint32_t cw = 1u << ((f >> 16) & 0xF), ch = 1u << ((f >> 24) & 0xF);
        bool clipped = false;
        if (c.width > cw) {
            c.width = cw;
            clipped = true;
        }
        if (c.height > ch) {
            c.height = ch;
            clipped = true;
        }
        // The cut form counts only if its layout is accepted; otherwise the caller keeps the
        // original descriptor.
        if (!clipped || c.height == 0 || (b != 2 && b != 4) || layout_of(&c, r, &l) != 0)
            return d;
        if (noted && narrowed_swizzled++ < 4)
            fprintf(stderr, "[Vulkan] swizzled surface %08X %ux%u: drawn %ux%u, its format's size\n", d->color_addr,
                    d->width, d->height, c.width, c.height);
        *out = c;
        return out;
    }
    const uint64_t p = d->pitch;
    // A pitch that holds the full row needs no cut, and one below a single pixel cannot be helped
    // by one. The second test also keeps 0 out of the division by p.
    if (p >= (uint64_t)b * d->width || p < b)
        return d;
    nv2a_surface_desc c = *d;
    // Only whole pixels within the pitch remain: a pitch of 1280 at 4 bytes a pixel turns a width
    // of 640 into 320.
    c.width = (uint32_t)(p / b);
    const uint64_t a = d->color_addr, z = r->zeta_addr;
    // When the depth buffer starts inside the colour rows, the height ends at the last whole row
    // before it: with a pitch of 1280 and depth 128064 bytes after the colour, 100 rows remain.
    // Depth within the first row is ignored, as it would leave no height.
    if (z > a && z < a + p * d->height && (z - a) / p >= 1)
        c.height = (uint32_t)((z - a) / p);
    if ((b != 2 && b != 4) || c.height == 0 || c.width == 0 || (f & 0xE00) || p < (uint64_t)b * c.width)
        return d;
    if (noted && narrowed_linear++ < 4)
        fprintf(stderr, "[Vulkan] surface %08X %ux%u pitch %u: drawn %ux%u, up to its pitch and depth\n",
                d->color_addr, d->width, d->height, d->pitch, c.width, c.height);
    *out = c;
    return out;
}

} // namespace

// The result points at either `d` or `out`, so both have to live as long as it is used.
const nv2a_surface_desc *narrow_surface(const nv2a_surface_desc *d, const nv2a_render_state *r,
                                        nv2a_surface_desc *out)
{
    return narrowed(d, r, out, true);
}

// Gives the same answer as narrow_surface but leaves the line counts alone, so asking first does
// not use up the lines meant for real draws.
const nv2a_surface_desc *narrow_surface_quietly(const nv2a_surface_desc *d, const nv2a_render_state *r,
                                                nv2a_surface_desc *out)
{
    return narrowed(d, r, out, false);
}

// Tells whether a smaller request can go on using the record's larger target. For a 640x480
// record, 640x240 and 320x480 qualify; 800x240 does not, and neither does 640x480 itself, which
// surface() handles by its normal reuse. Pitch, pixel size, antialiasing and format word must
// agree, so that each pixel keeps its guest address.
int grows_into(const ml_vk_surface *s, const nv2a_surface_desc *d, const nv2a_render_state *r)
{
    if (grow < 0) {
        const char *v = getenv("MARLUNE_VULKAN_SURFACE_GROW");
        // Unset, 0 or text that is not a number leaves this off.
        grow = v && atoi(v) != 0;
    }
    if (!grow || !s || !d || !r)
        return 0;
    const nv2a_surface_desc &o = s->desc;
    if (d->pitch != o.pitch || d->bytes_per_pixel != o.bytes_per_pixel || d->aa_x != o.aa_x || d->aa_y != o.aa_y ||
        r->surface_format != s->state.surface_format)
        return 0;
    return (d->width < o.width && d->height <= o.height) || (d->width == o.width && d->height < o.height);
}

void ml_vk_surface_grow_reset(void) { grow = -1; }

// Returns a fixed reason string, or null when the surface can be used. It changes no state, and
// the three pointers must be valid.
const char *ml_vk_surface_refusal(const ml_vk_backend *b, const nv2a_surface_desc *d, const nv2a_render_state *r)
{
    ml_vk_guest_layout l;
    const int lr = layout_of(d, r, &l);
    if (lr)
        return lr == ML_VK_BAD_FORMAT ? "unsupported layout" : "invalid size or layout";
    // The layout has to succeed first, because its span is used here. The sum is 64-bit, and a
    // surface ending exactly at guest_span is accepted.
    if ((uint64_t)d->color_addr + l.span > b->config.guest_span || (uint64_t)d->width * d->height >= (1ull << 62))
        return "outside guest memory";
    // A record of this size passed this when it was made.
    if (!device_holds(b, d))
        return "too large for the device";
    return nullptr;
}

// Gives the record for a colour address, or null when the surface is left out. Records that
// overlap it from another address are retired first, then a record at the same address is reused
// or rebuilt, and only then is a new one added, so the table holds at most one record per address.
ml_vk_surface *surface(const nv2a_surface_desc *d, const nv2a_render_state *r)
{
    ml_vk_backend *b = backend();
    if (!b || !d || !r)
        ml_vk_backend_fatal(ML_VK_BAD, "surface arguments");
    // Refusal comes before any change to the table, so a surface that is left out costs no other
    // record its target.
    if (const char *why = ml_vk_surface_refusal(b, d, r)) {
        left_out(b, d, r, why);
        return nullptr;
    }
    ml_vk_guest_layout l;
    // The result needs no test: the refusal check has just accepted the same arguments.
    layout_of(d, r, &l);
    ml_vk_backend_depth_prepare_color(b, d->color_addr, l.span);
    b->surface_lookups++;
    ml_vk_surface *match = nullptr;
    // The index moves on only past records that stay. After a retirement the former last record
    // sits in slot i and must be checked as well.
    for (uint32_t i = 0; i < b->surface_count;) {
        ml_vk_surface *s = &b->surfaces[i];
        // The stale mark comes from an earlier draw whose depth overlapped this colour. A stale
        // record that is now asked for by its own address is kept, and its mark is cleared below.
        if (s->stale && s->desc.color_addr != d->color_addr) {
            retire(b, i);
            continue;
        }
        if (s->desc.color_addr == d->color_addr) {
            i++;
            continue;
        }
        if (!ranges_overlap(s->desc.color_addr, s->span, d->color_addr, l.span)) {
            i++;
            continue;
        }
        if (overlap_lines++ < 8)
            fprintf(stderr, "[Vulkan] surface %08X (span %" PRIu64 ") overlapped by %08X (span %" PRIu64 "): retired\n",
                    s->desc.color_addr, s->span, d->color_addr, l.span);
        retire(b, i);
    }
    // The match is searched for only after the retirements, because these move records and a
    // pointer taken during the walk could end up on the wrong slot.
    for (uint32_t i = 0; i < b->surface_count; i++)
        if (b->surfaces[i].desc.color_addr == d->color_addr)
            match = &b->surfaces[i];
    if (match) {
        match->last_use = b->surface_lookups;
        match->depth_left_out = 0;
        match->stale = 0;
        // desc keeps the larger size, so the buffers, span and target still agree with it. The
        // format word is equal, so layout and encoding stand as well.
        if (grows_into(match, d, r)) {
            match->state = *r;
            return match;
        }
        const nv2a_surface_desc &o = match->desc;
        if (o.width == d->width && o.height == d->height && o.pitch == d->pitch &&
            o.bytes_per_pixel == d->bytes_per_pixel) {
            // The order matters: refit_resident needs the old state to publish with, and
            // color_encoding needs the new one to choose from.
            refit_resident(b, match, r, l.span);
            match->desc = *d;
            match->state = *r;
            store_layout(match, l);
            color_encoding(match, (int)l.swizzled);
            return match;
        }
        if (resized++ < 8 || b->switches.profile)
            fprintf(stderr, "[Vulkan] resizing surface %08X: %ux%u pitch=%u bpp=%u -> %ux%u pitch=%u bpp=%u\n",
                    o.color_addr, o.width, o.height, o.pitch, o.bytes_per_pixel, d->width, d->height, d->pitch,
                    d->bytes_per_pixel);
        // Settling puts unpublished drawing into guest memory, from where the rebuilt record can
        // take it up again. `o` refers into the record and is void once release() has zeroed it.
        settle_record(match, "depth owner before target resize");
        release(b, match);
    } else {
        // Making room first keeps the new index below ML_VK_SURFACES.
        if (b->surface_count >= ML_VK_SURFACES)
            evict_oldest(b, d);
        match = &b->surfaces[b->surface_count++];
    }
    if (!build(b, match, d, r, l)) {
        // The record was released; it leaves the table.
        const uint32_t i = (uint32_t)(match - b->surfaces);
        b->surfaces[i] = b->surfaces[b->surface_count - 1];
        memset(&b->surfaces[b->surface_count - 1], 0, sizeof(ml_vk_surface));
        b->surface_count--;
        left_out(b, d, r, "too large for the device");
        return nullptr;
    }
    // Set only now because build() zeroes the record.
    match->last_use = b->surface_lookups;
    return match;
}

ml_vk_target *guest_target_of(ml_vk_backend *b, uint32_t va) { return ml_vk_backend_target(b, va); }

// Chooses how colour travels between target and guest: 0 converts on the CPU, 1 copies linear
// rows, 2 copies the swizzled bytes in one piece. It runs again whenever the record's state
// changes.
void color_encoding(ml_vk_surface *s, int swizzled)
{
    ml_vk_backend *b = backend();
    if (!b || !s)
        return;
    const ml_vk_attach_config *c = &b->config;
    uint32_t encoding = 0;
    // Being resident implies 4 bytes a pixel, which the direct copies in move_surface_color take
    // for granted.
    const int gpu = c->gpu_color_pack && s->resident && !c->host_color_coherence &&
                    (!s->layout_change_pending || !c->lazy_flip);
    if (gpu) {
        const uint32_t f = s->state.surface_format;
        // Encoding 2 needs a surface of exactly the size its format word names, since its bytes
        // are then copied as one block; other swizzled surfaces stay with the CPU conversion.
        if (!swizzled)
            encoding = 1;
        else if (c->gpu_morton_color && s->desc.width == 1u << ((f >> 16) & 0xF) &&
                 s->desc.height == 1u << ((f >> 24) & 0xF))
            encoding = 2;
    }
    if (encoding == 0 && s->encoding != 0 && b->switches.profile && !s->fallback_logged) {
        s->fallback_logged = 1;
        fprintf(stderr, "[Vulkan color fallback] %ux%u bpp=%u Morton=%d\n", s->desc.width, s->desc.height,
                s->desc.bytes_per_pixel, swizzled);
    }
    // An unchanged encoding returns here and so keeps its baseline valid.
    if (encoding == s->encoding)
        return;
    const int r = ml_vk_target_color_layout(s->target, encoding == 1 ? 1 : encoding == 2 ? 2 : 0);
    if (r)
        ml_vk_backend_fatal(r, "GPU color conversion setup");
    s->encoding = encoding;
    // The baseline's words were read in the old encoding, so comparing them with new reads would
    // mean nothing.
    s->baseline_valid = 0;
}

namespace {

// Colour between a colour_bytes buffer and guest memory in the record's
// encoding: 2 one copy of the swizzled bytes, 1 the rows (pitch apart in
// guest memory, packed in the buffer), 0 the CPU conversion.
int move_surface_color(ml_vk_surface *s, uint8_t *buffer, bool to_guest)
{
    ml_vk_backend *b = backend();
    if (!b || !s || !buffer)
        return ML_VK_BAD;
    // The direct copies below make no range test of their own; they rely on surface() having
    // admitted only ranges inside guest memory.
    uint8_t *guest = b->config.guest_base + s->desc.color_addr;
    if (s->encoding == 2) {
        memcpy(to_guest ? guest : buffer, to_guest ? buffer : guest, s->color_bytes);
        return 0;
    }
    if (s->encoding == 1) {
        const uint64_t row = (uint64_t)s->desc.width * 4;
        for (uint32_t y = 0; y < s->desc.height; y++) {
            // With a width of 640 and a pitch of 2816, row 1 is at byte 2816 in the guest and 2560
            // in the buffer. The 256 bytes between guest rows are neither read nor written.
            uint8_t *g = guest + (uint64_t)y * s->desc.pitch, *h = buffer + y * row;
            memcpy(to_guest ? g : h, to_guest ? h : g, row);
        }
        return 0;
    }
    // Only the CPU conversion is timed; the direct copies returned before this.
    const uint64_t start = b->switches.profile ? now_us() : 0;
    const int r = to_guest ? ml_vk_nv2a_store_color_state(&s->desc, &s->state, buffer, s->color_bytes,
                                                          b->config.guest_base, b->config.guest_span)
                           : ml_vk_nv2a_load_color_state(&s->desc, &s->state, buffer, s->color_bytes,
                                                         b->config.guest_base, b->config.guest_span);
    if (b->switches.profile) {
        b->cpu_color_pixels += s->color_bytes / 4;
        b->cpu_color_us += now_us() - start;
    }
    return r;
}

} // namespace

int load_surface_color(ml_vk_surface *s, uint8_t *dst) { return move_surface_color(s, dst, false); }

int store_surface_color(ml_vk_surface *s, const uint8_t *src)
{
    // The cast is harmless because the buffer is only read when the direction is towards the
    // guest.
    return move_surface_color(s, const_cast<uint8_t *>(src), true);
}

// Replaces the target's colour as a whole with what the guest holds. Staging is overwritten and
// the dirty flag and baseline are left as they were, so drawing not yet published must not be at
// stake.
void import_guest_color(ml_vk_surface *s)
{
    int r = load_surface_color(s, s->staging);
    if (r)
        ml_vk_backend_fatal(r, "guest color read");
    r = ml_vk_target_import_color(s->target, s->staging, s->color_bytes);
    if (r)
        ml_vk_backend_fatal(r, "guest color import");
}

// Finishes an operation on the target: `result` is that operation's outcome, and a failure is
// fatal under the name `what`. Colour is handled before depth.
int store(ml_vk_surface *s, int result, const char *what, int colour_written, int depth_written)
{
    if (result)
        ml_vk_backend_fatal(result, what);
    ml_vk_backend *b = backend();
    if (!b || !s)
        ml_vk_backend_fatal(ML_VK_BAD, what);
    // The new sequence number changes the generation that resolve_sample passes on, so an older
    // snapshot of the target no longer matches.
    if (colour_written)
        s->color_sequence = ++b->color_sequence;
    if (s->resident) {
        // The flag is only ever added to here: a draw that writes no colour must not hide an
        // earlier one that is still unpublished.
        s->dirty |= colour_written ? 1u : 0u;
    } else {
        const int r = store_surface_color(s, s->staging);
        if (r)
            ml_vk_backend_fatal(r, "color writeback");
    }
    // The order of the tests matters: ml_vk_surface_depth_written is asked only when there is
    // depth to keep, and a non-zero answer means that the readback below is not needed.
    if (s->state.zeta_addr == 0 || !depth_written || s->depth_left_out || ml_vk_surface_depth_written(s))
        return 0;
    const uint64_t pixels = (uint64_t)s->desc.width * s->desc.height;
    b->strict_depth_pixels += pixels;
    const int r = ml_vk_target_read_depth_stencil(s->target, s->depth, s->stencil, pixels);
    if (r)
        ml_vk_backend_fatal(r, "depth writeback");
    if (ml_vk_guest_depth_store(&s->desc, &s->state, b->config.guest_base, b->config.guest_span, s->depth, s->stencil))
        depth_left_out(b, s, "its layout cannot be written");
    return 0;
}

namespace {

// The record's buffers hold the guest bytes exactly: the whole colour as one
// swizzled copy, or packed rows whose pitch is the row.
bool exact_layout(const ml_vk_surface *s)
{
    // A 32-bit surface 640 pixels wide is exact with a pitch of 2560 but not with 2816, where the
    // buffer lacks the gap bytes. In an exact layout the baseline doubles as the raw snapshot.
    return (s->encoding == 2 && s->span == s->color_bytes) ||
           (s->encoding == 1 && (uint64_t)s->desc.pitch == (uint64_t)s->desc.width * 4);
}

uint8_t *guest_bytes(const ml_vk_backend *b, const ml_vk_surface *s) { return b->config.guest_base + s->desc.color_addr; }

// The guest bytes still equal the last ones seen (the baseline in the exact
// layout, else the raw snapshot).
bool guest_unchanged(const ml_vk_backend *b, const ml_vk_surface *s)
{
    // The baseline has only color_bytes, so it can stand in for the snapshot only where the
    // layouts agree. Without a copy the answer is "changed", which leads to a fresh read.
    const uint8_t *copy = exact_layout(s) ? s->baseline : s->snapshot;
    return copy && memcmp(guest_bytes(b, s), copy, s->span) == 0;
}

// The same CPU edits brought into the surface's scaled display copy: the
// words changed since the baseline (every word without one), in the guest's
// colour as RGBA (the seen words themselves in the CPU encoding; else
// converted into the staging buffer, free once the edits are imported).
void mirror_cpu_edits(ml_vk_backend *b, ml_vk_surface *s)
{
    const uint8_t *rgba = s->scratch;
    if (s->encoding != 0) {
        const int r = ml_vk_nv2a_load_color_state(&s->desc, &s->state, s->staging, s->color_bytes,
                                                  b->config.guest_base, b->config.guest_span);
        if (r)
            ml_vk_backend_fatal(r, "display copy CPU edit read");
        rgba = s->staging;
    }
    // The scratch buffer and the old baseline are compared here, so this has to run before the
    // caller swaps the two.
    const int r = ml_vk_display_copy_edits((ml_vk_display_copy *)b->wide, &s->desc, (const uint32_t *)s->scratch,
                                           s->baseline_valid ? (const uint32_t *)s->baseline : nullptr, rgba);
    // An unsupported copy is accepted and simply gets no edits; other errors are fatal.
    if (r != 0 && r != ML_VK_UNSUPPORTED)
        ml_vk_backend_fatal(r, "display copy CPU edit");
}

// Guest CPU edits into the target: when the target holds colour not yet
// published, the words the guest changed since the baseline are merged into
// the target's colour; otherwise the guest colour replaces it whole.
void import_cpu_edits(ml_vk_backend *b, ml_vk_surface *s)
{
    // If the guest changed only word 5 while the target holds new drawing, word 5 alone is
    // replaced and the drawing survives. A guest write that stores the value already in the
    // baseline cannot be told from no write, so the target's word stays.
    if (s->dirty && s->baseline_valid) {
        const int r = ml_vk_target_read_color(s->target, s->staging, s->color_bytes);
        if (r)
            ml_vk_backend_fatal(r, "resident CPU edit merge read");
        uint32_t *target = (uint32_t *)s->staging;
        const uint32_t *seen = (const uint32_t *)s->scratch, *before = (const uint32_t *)s->baseline;
        const uint64_t words = s->color_bytes / 4;
        for (uint64_t i = 0; i < words; i++)
            if (seen[i] != before[i])
                target[i] = seen[i];
    } else {
        memcpy(s->staging, s->scratch, s->color_bytes);
    }
    const int r = ml_vk_target_import_color(s->target, s->staging, s->color_bytes);
    if (r)
        ml_vk_backend_fatal(r, "resident CPU edit import");
    // The target's colour has changed without a draw, so it needs a new sequence number for
    // texture snapshots just the same.
    s->color_sequence = ++b->color_sequence;
    b->cpu_edit_imports++;
    if (b->wide_active)
        mirror_cpu_edits(b, s);
}

} // namespace

// Writes the target's colour to guest memory and makes it the new baseline. A non-zero
// `already_read` promises that staging already holds the target's current colour.
void publish_color(ml_vk_surface *s, int already_read)
{
    ml_vk_backend *b = backend();
    // Only a resident record holds colour that guest memory lacks.
    if (!b || !s || !s->resident || !s->target)
        return;
    ml_guest_write_watch *watch = b->config.write_watch;
    uint8_t *guest = guest_bytes(b, s);
    const int read = already_read ? 0 : ml_vk_target_read_color(s->target, s->staging, s->color_bytes);
    // The begin and end calls bracket this code's own write to the guest pages. Each path out,
    // failures included, has to pass the end call.
    ml_guest_write_watch_begin(watch, guest, s->span);
    if (read) {
        ml_guest_write_watch_end(watch, guest, s->span);
        ml_vk_backend_fatal(read, "resident color writeback");
    }
    const int stored = store_surface_color(s, s->staging);
    if (stored) {
        ml_guest_write_watch_end(watch, guest, s->span);
        ml_vk_backend_fatal(stored, "resident color writeback");
    }
    // The published colour becomes the baseline without a copy.
    uint8_t *published = s->staging;
    // The two buffers are the same size, so swapping them saves a copy. Staging then holds the
    // outdated baseline and must be refilled before it is used.
    s->staging = s->baseline;
    s->baseline = published;
    b->snapshot_bytes_avoided += s->color_bytes;
    // When the layout is not exact, the raw bytes are copied back from the guest, so that the gaps
    // between rows are in the snapshot too.
    if (exact_layout(s))
        b->snapshot_bytes_avoided += s->span;
    else
        memcpy(s->snapshot, guest, s->span);
    ml_guest_write_watch_end(watch, guest, s->span);
    // Rebased after the write, or the lease would report this publication as a guest edit.
    ml_guest_write_range_rebase(s->lease);
    s->baseline_valid = 1;
    s->dirty = 0;
    b->color_publications++;
}

// Brings what the guest wrote since the last look into the target. With `clear_follows` set the
// import is skipped, but the baseline still moves forward, so the same edits are not found again
// after the clear.
void observe_guest_color_before_clear(ml_vk_surface *s, int clear_follows)
{
    ml_vk_backend *b = backend();
    // Without a baseline there is nothing to compare with: the colour of a
    // non-resident record is imported whole before each use.
    if (!b || !s || !s->baseline || !s->resident || !s->target)
        return;
    if (s->baseline_valid) {
        // The cheap test comes first: a lease without changes spares the comparison of the whole
        // span. Without a lease, or after a reported write, the bytes decide.
        if (s->lease && !ml_guest_write_range_changed(s->lease))
            return;
        if (guest_unchanged(b, s))
            return;
    } else {
        // Writes from here on show at the next check; the pages are watched.
        ml_guest_write_range_rebase(s->lease);
    }
    // Read in the record's current encoding, so that the words can be compared with the baseline
    // one by one.
    const int r = load_surface_color(s, s->scratch);
    if (r)
        ml_vk_backend_fatal(r, "guest color observation");
    // Raw bytes can differ while the colour does not, for instance when only the gap between rows
    // was written. Then nothing is imported and only the snapshot below is refreshed.
    if (!s->baseline_valid || memcmp(s->scratch, s->baseline, s->color_bytes) != 0) {
        if (clear_follows) {
            // The clear overwrites the whole surface: nothing to import.
            b->clear_imports_avoided++;
            b->clear_import_bytes_avoided += s->color_bytes;
        } else {
            import_cpu_edits(b, s);
        }
        // What the guest holds now is the new baseline.
        uint8_t *seen = s->scratch;
        // Swapped only after the import, which still needs the old baseline to find the changed
        // words.
        s->scratch = s->baseline;
        s->baseline = seen;
        s->baseline_valid = 1;
    }
    // Done even when the colour was equal; otherwise a changed gap byte would make each later
    // check read the surface again.
    if (!exact_layout(s))
        memcpy(s->snapshot, guest_bytes(b, s), s->span);
}

void ml_vk_surface_settle(ml_vk_surface *s)
{
    if (!s || !s->target)
        return;
    // Guest edits have to be merged first: publishing writes the whole surface and would overwrite
    // them.
    observe_guest_color_before_clear(s, 0);
    if (s->resident && s->dirty)
        publish_color(s, 0);
}

// Makes the guest's depth available to the target before a draw. Address 0 means no depth buffer.
// Any failure only leaves depth out of this draw, and store() then skips its writeback.
void import_depth(ml_vk_surface *s, int clear_follows)
{
    ml_vk_backend *b = backend();
    if (!b || !s || s->state.zeta_addr == 0)
        return;
    s->depth_left_out = 0;
    if (!depth_alias_free(b, s))
        return;
    // Negative means the layout was refused, positive that resident depth serves the draw, and 0
    // that the depth must be loaded below.
    const int resident = ml_vk_surface_depth_bind(s, clear_follows);
    if (resident < 0)
        depth_left_out(b, s, "its layout cannot be read");
    if (resident)
        return;
    // The strict path loads the guest depth in every case.
    const uint64_t pixels = (uint64_t)s->desc.width * s->desc.height;
    b->strict_depth_pixels += pixels;
    if (ml_vk_guest_depth_load(&s->desc, &s->state, b->config.guest_base, b->config.guest_span, s->depth,
                               s->stencil)) {
        depth_left_out(b, s, "its layout cannot be read");
        return;
    }
    const int r = ml_vk_target_write_depth_stencil(s->target, s->depth, s->stencil, pixels);
    if (r)
        ml_vk_backend_fatal(r, "guest depth import");
}

// Gives 1 only if the texture covers exactly the bytes of the surface, with the same address, size
// and arrangement, so that the target can stand in for guest memory. Cube maps, palettes and
// surfaces that are not 32-bit are ruled out.
int texture_is_surface(const ml_vk_surface *s, const nv2a_texture_desc *t)
{
    if (!s || !t || t->cube || t->texel_addr != s->desc.color_addr || t->width != s->desc.width ||
        t->height != s->desc.height || s->desc.bytes_per_pixel != 4 || t->palette_addr)
        return 0;
    uint64_t span;
    if (s->swizzled) {
        const uint32_t f = s->state.surface_format;
        if ((t->format != 6 && t->format != 7) || t->width != 1u << ((f >> 16) & 0xF) ||
            t->height != 1u << ((f >> 24) & 0xF))
            return 0;
        span = (uint64_t)t->width * t->height * 4;
    } else {
        if ((t->format != 0x12 && t->format != 0x1E) || t->pitch != s->desc.pitch)
            return 0;
        // The last row counts only its pixels, not its full pitch: 640x480 with a pitch of 2816
        // gives 2816 * 479 + 2560 = 1351424 bytes.
        span = (uint64_t)t->pitch * (t->height - 1) + (uint64_t)t->width * 4;
    }
    return span == s->span;
}

// Finds the image for a guest texture, trying a matching resident surface first and the texture
// cache's path through guest memory second. ML_VK_OTHER_PATH tells the caller that neither could
// be asked or applied.
int resolve_sample(ml_vk_backend *b, const nv2a_texture_desc *texture, ml_vk_texture_lease *out)
{
    if (!b)
        return ML_VK_OTHER_PATH;
    if (b->config.gpu_render_textures && texture)
        for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++) {
            ml_vk_surface *s = &b->surfaces[i];
            if (!s->target || !s->resident || !texture_is_surface(s, texture))
                continue;
            // Guest edits go in before the snapshot is taken. This can raise color_sequence, so
            // the generation must be read after it.
            observe_guest_color_before_clear(s, 0);
            // The generation is the colour sequence moved by one: a surface
            // not drawn yet (sequence 0) still has a snapshot to give.
            const int r = ml_vk_texture_cache_resolve_target(b->texture_cache, texture, s->target,
                                                             s->color_sequence + 1, out);
            // Errors are returned as well as successes; only ML_VK_OTHER_PATH goes on to the guest
            // memory path.
            if (r != ML_VK_OTHER_PATH)
                return r;
            // No snapshot of the target: the texture comes from guest memory,
            // which must hold the target's colour first.
            if (s->dirty)
                publish_color(s, 0);
            // No other record can match, since surface() keeps one per colour address.
            break;
        }
    if (!b->texture_cache)
        return ML_VK_OTHER_PATH;
    return ml_vk_texture_cache_resolve(b->texture_cache, texture, out);
}

// Returns what the configured decoder returns, or 0 when there is no backend or decoder. Pixels
// and time are counted only under the profile switch.
int decode_cpu_texture(const nv2a_texture_desc *texture, uint32_t *argb)
{
    ml_vk_backend *b = backend();
    if (!b || !b->config.decode_texture)
        return 0;
    const uint64_t start = b->switches.profile ? now_us() : 0;
    const int r = b->config.decode_texture(texture, argb);
    if (b->switches.profile && texture) {
        b->texture_pixels += (uint64_t)texture->width * texture->height;
        b->texture_us += now_us() - start;
    }
    return r;
}

// Neither settles the record nor takes it out of the table: unpublished colour is lost unless
// ml_vk_surface_settle ran first, and a zeroed slot stays behind.
void ml_vk_surface_release(ml_vk_backend *b, ml_vk_surface *s)
{
    if (s)
        release(b, s);
}
