/*
 * Keeps the guest's Z24S8 depth buffers in Vulkan targets and puts them back into guest memory
 * when their bytes are needed or a binding is given up. A bind imports the guest words, copies
 * them from another target or, ahead of a clear, skips the import; the caller marks the target
 * dirty after drawing, and a later flush, release, texture read or colour use publishes the depth.
 * A bound entry's shadow holds the guest bytes as last synchronised, so observe can find CPU
 * writes and merge them into the GPU copy before publishing. With several entries, pool_bind keeps
 * one entry per target and no two over the same guest range.
 */
#include "vulkan/vk_resident_depth.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_texture_cache.h"

namespace {

using entry_t = ml_vk_depth_resident_entry;

// Bits 4 to 7 of the format word: 0x128 gives (0x128 >> 4) & 0xF = 2, the only value the binding
// code accepts.
uint32_t zeta_format(const nv2a_render_state *r) { return (r->surface_format >> 4) & 0xF; }

// The cast comes before the product, so two large 32-bit sides do not wrap.
uint64_t texels(const entry_t *e) { return (uint64_t)e->surface.width * e->surface.height; }

uint8_t *guest(const entry_t *e) { return e->base + e->state.zeta_addr; }

// Same zeta offset, size and pitch.
bool same_place(const entry_t *e, const nv2a_surface_desc *s, const nv2a_render_state *r)
{
    return e->state.zeta_addr == r->zeta_addr && e->surface.width == s->width && e->surface.height == s->height &&
           e->state.zeta_pitch == r->zeta_pitch;
}
// The same surface: format words differing at most in the colour and zeta formats.
bool same_surface(const entry_t *e, const nv2a_surface_desc *s, const nv2a_render_state *r)
{
    return same_place(e, s, r) && ((e->state.surface_format ^ r->surface_format) & ~0xFFu) == 0;
}
// Stricter than same_surface: the whole format word must match, the colour format included. The
// pool uses it to decide that two entries mean the same buffer.
bool exact_surface(const entry_t *e, const nv2a_surface_desc *s, const nv2a_render_state *r)
{
    return same_place(e, s, r) && e->state.surface_format == r->surface_format;
}

// The layout of a Z24S8 depth buffer, checked against the window.
int layout_of(const nv2a_surface_desc *s, const nv2a_render_state *r, uint64_t length, ml_vk_guest_layout *out)
{
    if (s->width == 0 || s->height == 0)
        return ML_VK_BAD;
    if (const int e = ml_vk_guest_layout_of(s->width, s->height, r->zeta_pitch, 4, r->surface_format, 1, out))
        return e;
    // The product stays below 2^62 so that n * 4 byte counts fit in 64 bits. The length is
    // compared with the address before the subtraction, which would otherwise wrap for an address
    // beyond the window.
    if ((uint64_t)s->width * s->height >= (1ull << 62) || length < r->zeta_addr || length - r->zeta_addr < out->span)
        return ML_VK_BAD;
    return 0;
}

// The GPU writes the packed words in the guest's own order.
bool gpu_layout_fits(const entry_t *e, const nv2a_surface_desc *s, const nv2a_render_state *r,
                     const ml_vk_guest_layout *l)
{
    // The format word carries the base-2 logarithms of the sides: 0x08090000 gives log_w = 9 and
    // log_h = 8, which fits a 512 x 256 surface only. A swizzled surface with other sides goes
    // through the CPU conversion instead.
    const uint32_t log_w = (r->surface_format >> 16) & 0xF, log_h = (r->surface_format >> 24) & 0xF;
    return e->gpu_layout && e->packed_storage && l->swizzled && (1u << log_w) == s->width &&
           (1u << log_h) == s->height;
}

void free_parked(entry_t *e, uint32_t slot)
{
    ml_vk_depth_parked *p = &e->parked[slot];
    // A slot counts as empty only when both fields are null. rebuild takes the bytes away but
    // leaves the target, so the slot's size still comes off parked_bytes here.
    if (!p->bytes && !p->target)
        return;
    free(p->bytes);
    e->parked_bytes -= p->size;
    memset(p, 0, sizeof *p);
}
// Called when the depth image of t is about to change, since a snapshot describes that image only
// as long as nobody writes it.
void free_parked_of(entry_t *e, const ml_vk_target *t)
{
    for (uint32_t i = 0; i < 4; i++)
        if (e->parked[i].target == t)
            free_parked(e, i);
}

// Unbinds without publishing: the arrays, shadow, scratch and lease go.
void drop_binding(entry_t *e)
{
    // Surface, state and layout keep their old values; only a non-null target says that they are
    // in force. Dirty depth is lost here, so callers that need it publish first.
    e->target = nullptr;
    free(e->depth);
    free(e->stencil);
    free(e->packed);
    free(e->shadow);
    free(e->scratch);
    e->depth = nullptr;
    e->stencil = nullptr;
    e->packed = nullptr;
    e->shadow = e->scratch = nullptr;
    ml_guest_write_range_destroy(e->lease);
    e->lease = nullptr;
    e->dirty = 0;
}

// Fills whichever arrays the storage mode allocated. In packed mode the contents of e->packed are
// valid only after this call, because publish may have swapped a stale buffer into that place.
int read_back(entry_t *e)
{
    const size_t n = texels(e);
    return e->packed_storage ? ml_vk_target_read_z24s8(e->target, e->packed, n)
                             : ml_vk_target_read_depth_stencil(e->target, e->depth, e->stencil, n);
}

// The target is a parameter because rebuild imports into a target before the entry is bound to it.
int write_gpu(entry_t *e, ml_vk_target *t)
{
    const size_t n = texels(e);
    return e->packed_storage ? ml_vk_target_write_z24s8(t, e->packed, n)
                             : ml_vk_target_write_depth_stencil(t, e->depth, e->stencil, n);
}

uint32_t word_at(const uint8_t *p, uint64_t offset)
{
    // memcpy reads the word without asking for alignment or breaking the aliasing rules.
    uint32_t w;
    memcpy(&w, p + offset, 4);
    return w;
}

// The arrays hold the guest's bytes word for word.
bool packed_is_guest(const entry_t *e)
{
    // True when no conversion and no row padding lies between the array and guest memory. A linear
    // surface 640 wide qualifies with a pitch of 2560, but not with 2816, where the span also
    // covers bytes that belong to no texel.
    return e->packed_storage && e->layout.span == texels(e) * 4 &&
           (e->gpu_layout_in_force || (!e->layout.swizzled && e->layout.pitch == e->surface.width * 4));
}

// Writes the GPU copy (read back with result `read`) into guest memory.
int publish(entry_t *e, int read)
{
    uint8_t *zeta = guest(e);
    const uint64_t span = e->layout.span, n = texels(e);
    // The write watch brackets the entry's own store, and the end call is reached on the failure
    // path too. Leaving it open would leave the watch unbalanced.
    ml_guest_write_watch_begin(e->watch, zeta, span);
    int r = read;
    if (r == 0) {
        if (e->gpu_layout_in_force)
            memcpy(zeta, e->packed, n * 4);
        else if (e->packed_storage)
            r = ml_vk_guest_z24s8_store(&e->surface, &e->state, e->base, e->length, e->packed);
        else
            r = ml_vk_guest_depth_store(&e->surface, &e->state, e->base, e->length, e->depth, e->stencil);
    }
    // Shadow, lease and dirty flag stay as they were, so a later flush tries again.
    if (r) {
        ml_guest_write_watch_end(e->watch, zeta, span);
        return r;
    }
    if (e->layout.swizzled && !e->gpu_layout_in_force)
        e->counters[ML_VK_RESIDENT_LAYOUT_PIXELS] += n;
    if (!e->packed_storage)
        e->counters[ML_VK_RESIDENT_FLOAT_PIXELS] += n;
    // The packed array already equals what was just stored, so the two pointers change places
    // instead of copying the span. This is why rebuild allocates both buffers with the larger of
    // span and n * 4 bytes. Afterwards e->packed holds old shadow bytes and must be read back
    // before use.
    if (packed_is_guest(e)) {
        uint8_t *old = e->shadow;
        e->shadow = (uint8_t *)e->packed;
        e->packed = (uint32_t *)old;
        e->counters[ML_VK_RESIDENT_SWAPPED_BYTES] += span;
    } else {
        memcpy(e->shadow, zeta, span);
    }
    ml_guest_write_watch_end(e->watch, zeta, span);
    // Rebased after the store, so that the entry's own write is not taken for a guest write by the
    // next observe.
    ml_guest_write_range_rebase(e->lease);
    e->counters[ML_VK_RESIDENT_WRITEBACKS]++;
    e->dirty = 0;
    return 0;
}

// Calls fn(byte offset in the guest range, row-major index) for every texel.
template <class Fn>
bool each_texel(const entry_t *e, Fn fn)
{
    // Stops as soon as fn returns true, which serves as a search; a visitor that must reach every
    // texel returns false. Padding between rows is never visited.
    for (uint32_t y = 0; y < e->surface.height; y++)
        for (uint32_t x = 0; x < e->surface.width; x++)
            if (fn(ml_vk_guest_texel_offset(&e->layout, x, y), (uint64_t)y * e->surface.width + x))
                return true;
    return false;
}

// Merges the guest's own CPU writes into the GPU copy.
int observe(entry_t *e)
{
    if (!e->target)
        return 0;
    // The lease is the cheap test. Without one, or when it reports a change, the bytes themselves
    // decide.
    if (e->lease && !ml_guest_write_range_changed(e->lease))
        return 0;
    const uint64_t span = e->layout.span;
    if (memcmp(guest(e), e->shadow, span) == 0)
        return 0;
    // Guest memory is copied once, so that the test, the merge and the new shadow all work from
    // the same bytes even if the guest writes meanwhile.
    memcpy(e->scratch, guest(e), span);
    const bool changed = each_texel(e, [&](uint64_t offset, uint64_t) {
        return word_at(e->scratch, offset) != word_at(e->shadow, offset);
    });
    // Only bytes outside the texels differ, such as row padding. The shadow takes them over and
    // the GPU round trip is saved.
    if (!changed) {
        memcpy(e->shadow, e->scratch, span);
        return 0;
    }
    // The merge changes single texels, so the arrays must first hold the current GPU depth;
    // writing them back without this would overwrite what was drawn.
    int r = read_back(e);
    if (r)
        return r;
    each_texel(e, [&](uint64_t offset, uint64_t i) {
        // Depth is the upper 24 bits and stencil the low 8, and each is taken from the guest only
        // if it changed. With shadow 0x12345601 and guest word 0x12345602, f is 3: the stencil
        // becomes 2 while the depth drawn by the GPU stays.
        const uint32_t now = word_at(e->scratch, offset), f = now ^ word_at(e->shadow, offset);
        if (e->packed_storage) {
            // With the GPU layout in force the array is in guest order, so the byte offset divided
            // by 4 is the index; otherwise it is row-major.
            uint32_t &g = e->packed[e->gpu_layout_in_force ? offset / 4 : i];
            if (f & 0xFFFFFF00u)
                g = (g & 0xFFu) | (now & 0xFFFFFF00u);
            if (f & 0xFFu)
                g = (g & 0xFFFFFF00u) | (now & 0xFFu);
        } else {
            if (f & 0xFFFFFF00u)
                e->depth[i] = ml_vk_depth24_to_float(now >> 8);
            if (f & 0xFFu)
                e->stencil[i] = (uint8_t)now;
        }
        return false;
    });
    r = write_gpu(e, e->target);
    if (r)
        return r;
    e->counters[ML_VK_RESIDENT_CPU_MERGES]++;
    // The shadow moves on only after the GPU has accepted the merged texels.
    memcpy(e->shadow, e->scratch, span);
    return 0;
}

// Merge, read back and publish a bound dirty entry.
int write_back(entry_t *e)
{
    // Must come before the read-back: publish overwrites the whole surface, and CPU writes not
    // merged by then would be lost.
    int r = observe(e);
    if (r)
        return r;
    return publish(e, read_back(e));
}

// Publishes if dirty, then gives up the binding and the parked snapshots. If publishing fails, the
// entry stays bound and dirty. A clean entry needs no store, since guest memory already holds its
// depth and any newer CPU writes.
int single_release(entry_t *e)
{
    if (!e)
        return 0;
    if (e->target && e->dirty) {
        const int r = write_back(e);
        if (r)
            return r;
    }
    drop_binding(e);
    for (uint32_t i = 0; i < 4; i++)
        free_parked(e, i);
    return 0;
}

// Records what later merges and publishes use to find and interpret guest memory, so it runs only
// once the target's contents belong to this surface.
void take_binding(entry_t *e, ml_vk_target *t, const nv2a_surface_desc *s, const nv2a_render_state *r,
                  const ml_vk_guest_layout *l)
{
    e->target = t;
    e->surface = *s;
    e->state = *r;
    e->layout = *l;
}

// Parks the clean depth of the old target with the shadow as its snapshot.
void park(entry_t *e, ml_vk_target *old)
{
    const uint64_t span = e->layout.span;
    // Keeps at most one slot per target, which lets rebuild stop its search at the first match.
    free_parked_of(e, old);
    // Evicts in ring order until the new snapshot fits. The caller has checked that the span alone
    // is within the budget, so the loop ends at the latest when all four slots are empty.
    while (e->parked_bytes + span > ML_VK_RESIDENT_BUDGET) {
        free_parked(e, e->park_slot);
        e->park_slot = (e->park_slot + 1) % 4;
    }
    free_parked(e, e->park_slot);
    ml_vk_depth_parked *p = &e->parked[e->park_slot];
    p->target = old;
    p->surface = e->surface;
    p->state = e->state;
    // The shadow's ownership moves to the slot; clearing e->shadow keeps drop_binding from freeing
    // it.
    p->bytes = e->shadow;
    p->size = span;
    e->shadow = nullptr;
    e->parked_bytes += span;
    e->park_slot = (e->park_slot + 1) % 4;
}

// Makes a new binding of E: arrays, shadow (a matching parked snapshot when
// there is one), scratch, the import, the lease.
int rebuild(entry_t *e, ml_vk_target *t, const nv2a_surface_desc *s, const nv2a_render_state *rs,
            const ml_vk_guest_layout *l, int clear)
{
    drop_binding(e);
    // Decided anew for each rebuilt binding and told to the target before any transfer, because
    // the setting fixes the order of the words in e->packed.
    e->gpu_layout_in_force = gpu_layout_fits(e, s, rs, l) ? 1 : 0;
    int r = ml_vk_target_depth_morton(t, (int)e->gpu_layout_in_force);
    if (r)
        return r;
    const uint64_t n = (uint64_t)s->width * s->height, span = l->span;
    const uint8_t *zeta = e->base + rs->zeta_addr;
    if (e->packed_storage) {
        // At least span bytes even when the texels need fewer, because publish may turn this
        // buffer into the shadow.
        e->packed = (uint32_t *)malloc(n * 4 > span ? n * 4 : span);
    } else {
        e->depth = (float *)malloc(n * sizeof(float));
        e->stencil = (uint8_t *)malloc(n);
    }
    bool reuse = false;
    for (uint32_t i = 0; i < 4; i++) {
        ml_vk_depth_parked *p = &e->parked[i];
        if (p->target != t)
            continue;
        // The target's image still holds this depth if place, format and guest bytes are all as
        // they were when it was parked. Then the snapshot becomes the shadow again and the import
        // is skipped; any difference discards it.
        if (p->surface.width == s->width && p->surface.height == s->height && p->state.zeta_addr == rs->zeta_addr &&
            p->state.zeta_pitch == rs->zeta_pitch && p->state.surface_format == rs->surface_format &&
            p->size == span && memcmp(p->bytes, zeta, span) == 0) {
            e->shadow = p->bytes;
            p->bytes = nullptr;
            free_parked(e, i);
            reuse = true;
        } else {
            free_parked(e, i);
        }
        break;
    }
    if (!e->shadow)
        e->shadow = (uint8_t *)malloc(span > n * 4 ? span : n * 4);
    e->scratch = (uint8_t *)malloc(span);
    // All allocations are checked together, and drop_binding frees whichever succeeded.
    if (!e->shadow || !e->scratch || (e->packed_storage ? !e->packed : (!e->depth || !e->stencil))) {
        drop_binding(e);
        return ML_VK_NO_MEMORY;
    }
    if (!clear && !reuse) {
        if (e->gpu_layout_in_force)
            memcpy(e->packed, zeta, n * 4);
        else if (e->packed_storage)
            r = ml_vk_guest_z24s8_load(s, rs, e->base, e->length, e->packed);
        else
            r = ml_vk_guest_depth_load(s, rs, e->base, e->length, e->depth, e->stencil);
        if (r == 0) {
            e->surface = *s; // write_gpu sizes by the surface
            r = write_gpu(e, t);
        }
        if (r) {
            drop_binding(e);
            return r;
        }
    }
    // Reached only after a successful import, so a failure above leaves the entry unbound.
    take_binding(e, t, s, rs, l);
    // Even when a clear is coming, the shadow takes the present guest bytes, so that observe later
    // sees only writes made after this bind.
    memcpy(e->shadow, zeta, span);
    e->lease = ml_guest_write_range_create(e->watch, zeta, span);
    if (clear) {
        e->counters[ML_VK_RESIDENT_CLEAR_SKIPS]++;
    } else if (reuse) {
        e->counters[ML_VK_RESIDENT_CLEAN_REUSES]++;
    } else {
        e->counters[ML_VK_RESIDENT_IMPORTS]++;
        if (l->swizzled && !e->gpu_layout_in_force)
            e->counters[ML_VK_RESIDENT_LAYOUT_PIXELS] += n;
        if (!e->packed_storage)
            e->counters[ML_VK_RESIDENT_FLOAT_PIXELS] += n;
    }
    return 0;
}

// The same surface about to be cleared: bound to T at once, nothing imported.
int clear_rebind(entry_t *e, ml_vk_target *t, const nv2a_surface_desc *s, const nv2a_render_state *rs,
                 const ml_vk_guest_layout *l)
{
    // The entry's buffers and lease are kept, as place, size and pitch are unchanged. Any snapshot
    // of T goes because its image is about to be cleared.
    free_parked_of(e, t);
    const int r = ml_vk_target_depth_morton(t, (int)e->gpu_layout_in_force);
    if (r)
        return r;
    memcpy(e->shadow, e->base + rs->zeta_addr, l->span);
    take_binding(e, t, s, rs, l);
    // The old depth is dropped without being published; the caller marks the target dirty again
    // once it has cleared it.
    e->dirty = 0;
    e->counters[ML_VK_RESIDENT_CLEAR_SKIPS]++;
    return 0;
}

int bind_depth(entry_t *e, ml_vk_target *t, const nv2a_surface_desc *s, const nv2a_render_state *rs, int clear)
{
    if (!e || !t || !s || !rs || rs->zeta_addr == 0 || zeta_format(rs) != 2)
        return ML_VK_BAD;
    // The target must match the surface texel for texel, since transfers are sized by the surface.
    uint32_t tw = 0, th = 0;
    ml_vk_target_size(t, &tw, &th);
    if (tw != s->width || th != s->height || tw == 0 || th == 0)
        return ML_VK_BAD;
    ml_vk_guest_layout l;
    if (const int r = layout_of(s, rs, e->length, &l))
        return r;
    e->counters[ML_VK_RESIDENT_BINDS]++;
    ml_vk_target *p = e->target;
    if (!p)
        return rebuild(e, t, s, rs, &l, clear);
    if (same_surface(e, s, rs)) {
        if (clear)
            return clear_rebind(e, t, s, rs, &l);
        if (t == p)
            return observe(e);
        // The depth moves from one target to the other without passing through guest memory. CPU
        // writes are merged into the source first so that the copy includes them, and the dirty
        // flag stays, so unpublished depth is now owed by T.
        if (e->gpu_copies) {
            free_parked_of(e, t);
            int r = ml_vk_target_depth_morton(t, (int)e->gpu_layout_in_force);
            if (r == 0)
                r = observe(e);
            if (r == 0)
                r = ml_vk_target_copy_depth_stencil_queued(p, t);
            if (r)
                return r;
            take_binding(e, t, s, rs, &l);
            e->counters[ML_VK_RESIDENT_GPU_COPIES]++;
            // With GPU copies off, the same surface in another target falls through to the switch
            // below, which publishes through guest memory and imports again.
            return 0;
        }
    } else if (t == p && e->keep_relayout && ((e->state.surface_format ^ rs->surface_format) & ~0xFFFu) == 0 &&
               same_place(e, s, rs) && l.span == e->layout.span) {
        // The same memory under another layout: the GPU copy stays.
        if (!clear) {
            // Pending CPU writes must be merged while the old layout still says which texel each
            // word belongs to.
            const int r = observe(e);
            if (r)
                return r;
        }
        // A relayout can turn the GPU layout off but does not turn it on; only rebuild does that.
        if (e->gpu_layout_in_force && !gpu_layout_fits(e, s, rs, &l)) {
            e->gpu_layout_in_force = 0;
            const int r = ml_vk_target_depth_morton(t, 0);
            if (r)
                return r;
        }
        take_binding(e, t, s, rs, &l);
        e->counters[ML_VK_RESIDENT_RELAYOUTS]++;
        return clear ? clear_rebind(e, t, s, rs, &l) : observe(e);
    }
    // A switch to another depth buffer or target.
    const uint32_t kind = (ml_vk_ranges_overlap(e->state.zeta_addr, e->layout.span, rs->zeta_addr, l.span) ? 1 : 0) +
                          (t != p ? 2 : 0);
    // Bit 0 of kind means overlapping ranges and bit 1 another target, so a new target at a
    // disjoint address counts in SWITCHES + 2.
    e->counters[ML_VK_RESIDENT_SWITCHES + kind]++;
    if (e->dirty) {
        e->counters[ML_VK_RESIDENT_DIRTY_SWITCHES + kind]++;
        const int r = write_back(e);
        if (r)
            return r;
    }
    // Comes after the write-back, so the shadow matches the image being left. With the same target
    // there is nothing to park, as rebuild reuses that very image.
    if (t != p && e->reuse_clean && e->layout.span <= ML_VK_RESIDENT_BUDGET) {
        park(e, p);
    }
    return rebuild(e, t, s, rs, &l, clear);
}

// A new entry inherits its settings from entry 0, which exists from creation on. reuse_clean stays
// zero, because a pool with several entries parks nothing.
entry_t *entry_make(ml_vk_depth_resident *pool, uint32_t i)
{
    if (pool->entries[i])
        return pool->entries[i];
    const entry_t *first = pool->entries[0];
    entry_t *e = (entry_t *)calloc(1, sizeof *e);
    if (!e)
        return nullptr;
    e->base = first->base;
    e->length = first->length;
    e->watch = first->watch;
    e->gpu_copies = first->gpu_copies;
    e->packed_storage = first->packed_storage;
    e->gpu_layout = first->gpu_layout;
    e->keep_relayout = first->keep_relayout;
    pool->entries[i] = e;
    return e;
}

bool bound(const entry_t *e) { return e && e->target; }

uint64_t range_of(const entry_t *e) { return e->state.zeta_addr; }

int pool_bind(ml_vk_depth_resident *pool, ml_vk_target *t, const nv2a_surface_desc *s, const nv2a_render_state *rs,
              int clear)
{
    if (!pool)
        return ML_VK_BAD;
    // Without multiple, entry 0 does all the work and bind_depth handles every switch.
    if (!pool->multiple)
        return bind_depth(pool->entries[0], t, s, rs, clear);
    if (!s || !rs || !t || rs->zeta_addr == 0 || zeta_format(rs) != 2)
        return ML_VK_BAD;
    // The common case of repeated draws to one buffer. The entry is already current and has the
    // newest stamp, so neither is touched.
    entry_t *cur = pool->entries[pool->current];
    if (cur && cur->target == t && exact_surface(cur, s, rs))
        return bind_depth(cur, t, s, rs, clear);
    ml_vk_guest_layout l;
    if (const int r = layout_of(s, rs, pool->entries[0]->length, &l))
        return r;
    int u = -1;
    // u is the entry T is bound to now, or -1. It is skipped in the passes below because
    // bind_depth publishes and rebinds it itself.
    for (int i = 0; i < ML_VK_RESIDENT_ENTRIES; i++)
        if (bound(pool->entries[i]) && pool->entries[i]->target == t)
            u = i;
    if (!clear)
        for (int q = 0; q < ML_VK_RESIDENT_ENTRIES; q++) {
            entry_t *e = pool->entries[q];
            if (q == u || !bound(e) || !e->gpu_copies || !exact_surface(e, s, rs))
                continue;
            // T leaves its old entry before joining this one; otherwise two entries would claim
            // the same image.
            if (u >= 0)
                if (const int r = single_release(pool->entries[u]))
                    return r;
            const int r = bind_depth(e, t, s, rs, 0);
            if (r)
                return r;
            pool->current = (uint32_t)q;
            pool->stamps[q] = ++pool->clock;
            return 0;
        }
    // Overlapping entries are published before the new import reads guest memory, so the import
    // sees their depth and no two entries cover the same bytes.
    for (int i = 0; i < ML_VK_RESIDENT_ENTRIES; i++) {
        entry_t *e = pool->entries[i];
        if (i == u || !bound(e) || !ml_vk_ranges_overlap(range_of(e), e->layout.span, rs->zeta_addr, l.span))
            continue;
        if (clear && exact_surface(e, s, rs))
            e->dirty = 0; // about to be cleared: dropped, not published
        if (const int r = single_release(e))
            return r;
    }
    // Counts the new span and the other bound entries, leaving out u, whose span is being
    // replaced. Entries then go in index order until the total fits; a surface larger than the
    // budget by itself is still bound, alone.
    uint64_t total = l.span;
    for (int i = 0; i < ML_VK_RESIDENT_ENTRIES; i++)
        if (i != u && bound(pool->entries[i]))
            total += pool->entries[i]->layout.span;
    for (int i = 0; i < ML_VK_RESIDENT_ENTRIES && total > ML_VK_RESIDENT_BUDGET; i++) {
        entry_t *e = pool->entries[i];
        if (i == u || !bound(e))
            continue;
        const uint64_t span = e->layout.span;
        if (const int r = single_release(e))
            return r;
        total -= span;
    }
    // Preference order: the entry T already has, then the first unbound place, then the bound
    // entry with the oldest stamp, which is published and released first.
    int chosen = u;
    for (int i = 0; chosen < 0 && i < ML_VK_RESIDENT_ENTRIES; i++)
        if (!bound(pool->entries[i])) {
            if (!entry_make(pool, (uint32_t)i))
                return ML_VK_NO_MEMORY;
            chosen = i;
        }
    if (chosen < 0) {
        chosen = 0;
        for (int i = 1; i < ML_VK_RESIDENT_ENTRIES; i++)
            if (pool->stamps[i] < pool->stamps[chosen])
                chosen = i;
        if (const int r = single_release(pool->entries[chosen]))
            return r;
    }
    const int r = bind_depth(pool->entries[chosen], t, s, rs, clear);
    if (r)
        return r;
    pool->current = (uint32_t)chosen;
    pool->stamps[chosen] = ++pool->clock;
    return 0;
}

entry_t *entry_of(const ml_vk_depth_resident *pool, const ml_vk_target *t)
{
    // A null pool or target finds nothing, so callers need check only the result.
    for (int i = 0; pool && t && i < ML_VK_RESIDENT_ENTRIES; i++)
        if (bound(pool->entries[i]) && pool->entries[i]->target == t)
            return pool->entries[i];
    return nullptr;
}

// Merge, combined depth-and-colour read, publish.
int flush_with_color(entry_t *e, uint8_t *color, uint64_t color_length)
{
    int r = observe(e);
    if (r)
        return r;
    // In packed mode the stencil travels inside the words and e->stencil is null.
    void *depth = e->packed_storage ? (void *)e->packed : (void *)e->depth;
    r = ml_vk_target_read_depth_color(e->target, depth, e->stencil, texels(e), (int)e->packed_storage, color,
                                      color_length);
    return publish(e, r);
}

} // namespace

// Returns 0 when the surface could be bound, using the same tests as a bind but needing no pool or
// target.
int ml_vk_depth_resident_fits(const nv2a_surface_desc *s, const nv2a_render_state *r, uint64_t length)
{
    if (!s || !r || r->zeta_addr == 0 || zeta_format(r) != 2)
        return ML_VK_BAD;
    ml_vk_guest_layout l;
    return layout_of(s, r, length, &l);
}

int ml_vk_ranges_overlap(uint64_t a, uint64_t n, uint64_t b, uint64_t m)
{
    if (n == 0 || m == 0)
        return 0;
    // Ranges are half-open, and the distance between the starts is compared instead of the ends,
    // which could overflow. For a = 100 and n = 50, b = 149 gives 49 < 50 and overlaps, while b =
    // 150 only touches.
    return b >= a ? b - a < n : a - b < m;
}

// The pool keeps the base pointer, so the guest memory must outlive it. It starts with one entry,
// packed storage and GPU copies on, and the other options off.
int ml_vk_depth_resident_create(uint8_t *base, uint64_t length, ml_vk_depth_resident **out)
{
    if (!out || !base || !length)
        return ML_VK_BAD;
    *out = nullptr;
    ml_vk_depth_resident *pool = (ml_vk_depth_resident *)calloc(1, sizeof *pool);
    entry_t *e = (entry_t *)calloc(1, sizeof *e);
    if (!pool || !e) {
        free(pool);
        free(e);
        return ML_VK_NO_MEMORY;
    }
    e->base = base;
    e->length = length;
    e->gpu_copies = 1;
    e->packed_storage = 1;
    pool->entries[0] = e;
    *out = pool;
    return 0;
}

void ml_vk_depth_resident_destroy(ml_vk_depth_resident *pool)
{
    if (!pool)
        return;
    for (entry_t *e : pool->entries) {
        if (!e)
            continue;
        // Nothing is published here: a caller that wants the dirty depth in guest memory releases
        // the pool first.
        drop_binding(e);
        for (uint32_t i = 0; i < 4; i++)
            free_parked(e, i);
        free(e);
    }
    free(pool);
}

// Stops at the first failure. Entries before it are already released and those after it stay
// bound, so a second call carries on from there.
int ml_vk_depth_resident_release(ml_vk_depth_resident *pool)
{
    for (int i = 0; pool && i < ML_VK_RESIDENT_ENTRIES; i++)
        if (const int r = single_release(pool->entries[i]))
            return r;
    return 0;
}

int ml_vk_depth_resident_bind(ml_vk_depth_resident *pool, ml_vk_target *t, const nv2a_surface_desc *s,
                              const nv2a_render_state *r)
{
    return pool_bind(pool, t, s, r, 0);
}

// As the bind, but the target's depth is not imported, so its contents mean nothing until the
// caller has cleared them.
int ml_vk_depth_resident_bind_clear(ml_vk_depth_resident *pool, ml_vk_target *t, const nv2a_surface_desc *s,
                                    const nv2a_render_state *r)
{
    return pool_bind(pool, t, s, r, 1);
}

// Goes by the current entry, so it belongs after the bind of the same target; another target is
// refused even if it is bound elsewhere in the pool.
int ml_vk_depth_resident_dirty(ml_vk_depth_resident *pool, ml_vk_target *t)
{
    entry_t *e = pool ? pool->entries[pool->current] : nullptr;
    if (!e || !t || e->target != t)
        return ML_VK_BAD;
    e->dirty = 1;
    return 0;
}

int ml_vk_depth_resident_target_dirty(const ml_vk_depth_resident *pool, const ml_vk_target *t)
{
    const entry_t *e = entry_of(pool, t);
    return e ? (int)e->dirty : 0;
}

// Looks at the current entry alone, unlike the query above, which searches all of them.
ml_vk_target *ml_vk_depth_resident_dirty_target(const ml_vk_depth_resident *pool)
{
    const entry_t *e = pool ? pool->entries[pool->current] : nullptr;
    return bound(e) && e->dirty ? e->target : nullptr;
}

// Entries stay bound and become clean, so a call repeated after a failure does only the remaining
// ones.
int ml_vk_depth_resident_flush(ml_vk_depth_resident *pool)
{
    for (int i = 0; pool && i < ML_VK_RESIDENT_ENTRIES; i++) {
        entry_t *e = pool->entries[i];
        if (bound(e) && e->dirty)
            if (const int r = write_back(e))
                return r;
    }
    return 0;
}

int ml_vk_depth_resident_flush_many(ml_vk_depth_resident *pool, const ml_vk_depth_flush_item *items, uint64_t count)
{
    if (!pool || (count && !items))
        return ML_VK_BAD;
    // All items are checked before any work: a missing colour buffer, a clean or unbound target or
    // a duplicate refuses the call with nothing changed. An empty list is valid and still flushes
    // all dirty entries.
    for (uint64_t k = 0; k < count; k++) {
        const entry_t *e = entry_of(pool, items[k].target);
        if (!items[k].color || !e || !e->dirty)
            return ML_VK_BAD;
        for (uint64_t j = 0; j < k; j++)
            if (items[j].target == items[k].target)
                return ML_VK_BAD;
    }
    // Merging uses the same arrays that the reads below fill, so it has to be finished for every
    // entry before the first read begins.
    for (entry_t *e : pool->entries)
        if (bound(e) && e->dirty)
            if (const int r = observe(e))
                return r;
    bool started[ML_VK_RESIDENT_ENTRIES] = {};
    int first = 0;
    for (int i = 0; i < ML_VK_RESIDENT_ENTRIES && first == 0; i++) {
        entry_t *e = pool->entries[i];
        if (!bound(e) || !e->dirty)
            continue;
        // A dirty entry without an item is read all the same, with no colour.
        uint8_t *color = nullptr;
        uint64_t color_length = 0;
        for (uint64_t k = 0; k < count; k++)
            if (items[k].target == e->target) {
                color = items[k].color;
                color_length = items[k].color_length;
            }
        void *depth = e->packed_storage ? (void *)e->packed : (void *)e->depth;
        first = ml_vk_target_read_depth_begin(e->target, depth, e->stencil, texels(e), (int)e->packed_storage, color,
                                              color_length);
        if (first == 0) {
            started[i] = true;
            e->counters[ML_VK_RESIDENT_QUEUED_READBACKS]++;
        }
    }
    // Every read that began is ended, even after a failure, since it was given the entry's arrays.
    // The first error is returned, and entries that failed or never started stay dirty.
    for (int i = 0; i < ML_VK_RESIDENT_ENTRIES; i++) {
        if (!started[i])
            continue;
        entry_t *e = pool->entries[i];
        int r = ml_vk_target_read_depth_end(e->target);
        if (r == 0)
            r = publish(e, 0);
        if (r && first == 0)
            first = r;
    }
    return first;
}

int ml_vk_depth_resident_flush_target_color(ml_vk_depth_resident *pool, ml_vk_target *t, uint8_t *color,
                                            uint64_t color_length)
{
    entry_t *e = entry_of(pool, t);
    if (!e || !e->dirty || !color)
        return ML_VK_BAD;
    return flush_with_color(e, color, color_length);
}

int ml_vk_depth_resident_flush_color(ml_vk_depth_resident *pool, uint8_t *color, uint64_t color_length)
{
    entry_t *e = pool ? pool->entries[pool->current] : nullptr;
    if (!bound(e) || !e->dirty || !color)
        return ML_VK_BAD;
    if (const int r = flush_with_color(e, color, color_length))
        return r;
    // The current entry is clean by now, so this publishes only the others.
    return ml_vk_depth_resident_flush(pool);
}

int ml_vk_depth_resident_sample(ml_vk_depth_resident *pool, const nv2a_texture_desc *texture)
{
    // A null texture is refused as soon as there is a pool, since entry 0 exists from creation.
    if (!texture) {
        for (int i = 0; pool && i < ML_VK_RESIDENT_ENTRIES; i++)
            if (pool->entries[i])
                return ML_VK_BAD;
        return 0;
    }
    for (int i = 0; pool && i < ML_VK_RESIDENT_ENTRIES; i++) {
        entry_t *e = pool->entries[i];
        if (!bound(e) || !e->dirty)
            continue;
        uint64_t texel_bytes = 0, palette_bytes = 0;
        const bool known = ml_vk_texture_storage_span(texture, &texel_bytes, &palette_bytes) == 0;
        // A texture whose extent cannot be determined is treated as overlapping, which costs a
        // write-back but never lets it read stale depth. The palette is tested as a range of its
        // own, and an empty one overlaps nothing.
        if (!known || ml_vk_ranges_overlap(range_of(e), e->layout.span, texture->texel_addr, texel_bytes) ||
            ml_vk_ranges_overlap(range_of(e), e->layout.span, texture->palette_addr, palette_bytes))
            if (const int r = write_back(e))
                return r;
    }
    return 0;
}

int ml_vk_depth_resident_prepare_color(ml_vk_depth_resident *pool, uint32_t color_addr, uint64_t color_bytes)
{
    entry_t *cur = pool ? pool->entries[pool->current] : nullptr;
    if (!cur)
        return ML_VK_BAD;
    // A guest reusing the memory of the current depth buffer for colour: the
    // depth is published and let go, as for the other entries.
    for (entry_t *e : pool->entries)
        if ((e == cur || pool->multiple) && bound(e) &&
            ml_vk_ranges_overlap(range_of(e), e->layout.span, color_addr, color_bytes))
            if (const int r = single_release(e))
                return r;
    return 0;
}

// Reports the overlap instead of resolving it: clean entries count too, and nothing is published
// or released.
int ml_vk_depth_resident_check_color(const ml_vk_depth_resident *pool, uint32_t color_addr, uint64_t color_bytes)
{
    for (int i = 0; pool && i < ML_VK_RESIDENT_ENTRIES; i++) {
        const entry_t *e = pool->entries[i];
        if (bound(e) && ml_vk_ranges_overlap(range_of(e), e->layout.span, color_addr, color_bytes))
            return ML_VK_UNSUPPORTED;
    }
    return 0;
}

// Sums over all entries; counters survive releases, and a null pool gives zeros.
void ml_vk_depth_resident_stats(const ml_vk_depth_resident *pool, uint64_t out[ML_VK_RESIDENT_COUNTERS])
{
    if (!out)
        return;
    memset(out, 0, ML_VK_RESIDENT_COUNTERS * sizeof(uint64_t));
    for (int i = 0; pool && i < ML_VK_RESIDENT_ENTRIES; i++)
        for (int k = 0; pool->entries[i] && k < ML_VK_RESIDENT_COUNTERS; k++)
            out[k] += pool->entries[i]->counters[k];
}

void ml_vk_depth_resident_write_watch(ml_vk_depth_resident *pool, ml_guest_write_watch *watch)
{
    // Bound entries keep their watch because their lease was created from it. Entries made later
    // copy the one of entry 0.
    for (int i = 0; pool && i < ML_VK_RESIDENT_ENTRIES; i++)
        if (pool->entries[i] && !pool->entries[i]->target)
            pool->entries[i]->watch = watch;
}

void ml_vk_depth_resident_gpu_layout(ml_vk_depth_resident *pool, int on)
{
    for (int i = 0; pool && i < ML_VK_RESIDENT_ENTRIES; i++)
        if (pool->entries[i] && !pool->entries[i]->target)
            pool->entries[i]->gpu_layout = on ? 1 : 0;
}

int ml_vk_depth_resident_packed(ml_vk_depth_resident *pool, int on)
{
    if (!pool)
        return 0;
    // The storage mode decides which arrays exist, so it cannot change while any are held. All
    // entries are checked before the first is changed, which keeps them in agreement.
    for (const entry_t *e : pool->entries)
        if (e && (e->target || e->depth || e->stencil || e->packed))
            return ML_VK_BAD;
    for (entry_t *e : pool->entries)
        if (e)
            e->packed_storage = on ? 1 : 0;
    return 0;
}

// Consulted afresh at each bind, so it may change while entries are bound.
void ml_vk_depth_resident_gpu_copies(ml_vk_depth_resident *pool, int on)
{
    for (int i = 0; pool && i < ML_VK_RESIDENT_ENTRIES; i++)
        if (pool->entries[i])
            pool->entries[i]->gpu_copies = on ? 1 : 0;
}

namespace {
// Sets the option either way, and both ways discard the parked snapshots. A bound entry is left as
// it is.
void reuse_clean_off(entry_t *e, int on)
{
    if (!e || e->target)
        return;
    e->reuse_clean = on ? 1 : 0;
    for (uint32_t i = 0; i < 4; i++)
        free_parked(e, i);
}
} // namespace

void ml_vk_depth_resident_reuse_clean(ml_vk_depth_resident *pool, int on)
{
    if (!pool || pool->multiple)
        return;
    for (entry_t *e : pool->entries)
        reuse_clean_off(e, on);
}

void ml_vk_depth_resident_multiple(ml_vk_depth_resident *pool, int on)
{
    if (!pool)
        return;
    // Ignored without notice while anything is bound. Single mode uses entry 0 only, so depth held
    // by another entry would be out of its reach.
    for (const entry_t *e : pool->entries)
        if (bound(e))
            return;
    // Points back to entry 0, the one that single mode binds.
    pool->current = 0;
    pool->multiple = on ? 1 : 0;
    if (on)
        for (entry_t *e : pool->entries)
            reuse_clean_off(e, 0);
}

// Acts at the next bind that finds the same memory under another layout; with it off, such a bind
// publishes and imports again.
void ml_vk_depth_resident_keep_relayout(ml_vk_depth_resident *pool, int on)
{
    for (int i = 0; pool && i < ML_VK_RESIDENT_ENTRIES; i++)
        if (pool->entries[i])
            pool->entries[i]->keep_relayout = on ? 1 : 0;
}
