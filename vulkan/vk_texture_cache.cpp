/*
 * Serves sampled textures for guest descriptors from a table of entries held within a byte budget
 * and an entry count. A look-up tries a hint and then a bucket chain, and a match counts as a hit
 * only while it is current: guest textures by write watch or by comparison with a private copy of
 * the guest bytes, target snapshots by generation number. A miss refills a stale unpinned entry in
 * place or evicts unpinned ones to make room, then fills the texture. Results leave as leases that
 * pin their entry until the release callback runs. The code takes no locks, so calls and releases
 * on one cache must not overlap.
 */
#include "vulkan/vk_texture_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vulkan/guest_write_watch.h"
#include "vulkan/vk_state.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_texture.h"
#include "vulkan/vk_texture.h"
#include "vulkan/vk_texture_faces.h"

namespace {

typedef ml_vk_texture_cache cache_t;
typedef ml_vk_texture_cache_entry entry_t;

// For broken bookkeeping only: going on would free a texture still in use or lose an entry.
// Ordinary failures are returned as result codes instead.
[[noreturn]] void fatal(const char *what)
{
    fprintf(stderr, "[Vulkan] texture cache: %s\n", what);
    abort();
}

uint64_t now_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The value is parsed as a number in base 0, so "1" and "0x1" switch the option on, while "0", an
// empty text and a word such as "yes" leave it off.
int env_on(const char *name)
{
    const char *text = getenv(name);
    return text && strtol(text, nullptr, 0) != 0;
}

// The first few occurrences, then each power of two.
bool worth_a_line(uint64_t n) { return n <= 3 || (n & (n - 1)) == 0; }

// Picks the bucket and hint index from a few key fields and the source pointer; same_key settles
// collisions. link, unlink and pin recompute it from the entry, so key and source must stay as
// they are while an entry is linked. The mask needs a table size that is a power of two.
uint32_t key_index(const nv2a_texture_desc *d, const ml_vk_target *source)
{
    uint64_t h = (uint64_t)d->texel_addr * 2654435761ull ^ (uint64_t)d->palette_addr * 2246822507ull ^
                 (uint64_t)d->width << 17 ^ (uint64_t)d->height << 5 ^ (uint64_t)(uintptr_t)source >> 4;
    // Folds the high halves down before the mask, because the products and the shifted width put
    // much of their variation above the bits that the mask keeps.
    h ^= h >> 32;
    const uint32_t low = (uint32_t)h;
    return (low ^ low >> 16) & (ML_VK_TEXTURE_CACHE_TABLE - 1);
}

// Compares the whole descriptor. The sampler is derived from the descriptor too, so entries that
// match here can share a texture together with its sampler.
bool same_key(const nv2a_texture_desc *a, const nv2a_texture_desc *b) { return memcmp(a, b, sizeof *a) == 0; }

// Linear formats: texel-unit coordinates and rows at the descriptor's pitch.
bool linear_format(uint32_t f)
{
    return (f >= 0x10 && f <= 0x18) || (f >= 0x1B && f <= 0x20) || f == 0x24 || f == 0x25 ||
           (f >= 0x2A && f <= 0x31) || (f >= 0x35 && f <= 0x37) || (f >= 0x3D && f <= 0x41) ||
           (f >= 0x54 && f <= 0x63) || (f >= 0x65 && f <= 0x7A);
}

bool power_of_two(uint32_t v) { return v && (v & (v - 1)) == 0; }

// Whether charge more bytes stay within the budget, written without a sum that could wrap. With a
// budget of 100 and a charge of 30, up to 70 bytes may be in use; a charge of 101 is refused
// before the subtraction could go below zero.
bool fits(uint64_t in_use, uint64_t charge, uint64_t budget) { return charge <= budget && in_use <= budget - charge; }

const uint8_t *guest(const cache_t *c, uint32_t address) { return c->config.guest_base + address; }

// Whether the range lies within the guest window. The length is tested first so that the
// subtraction cannot wrap: with a span of 4096 and a length of 256, the last accepted address is
// 3840.
bool inside(const cache_t *c, uint32_t address, uint64_t length)
{
    return length <= c->config.guest_span && address <= c->config.guest_span - length;
}

// The guest copy against guest memory: true when equal.
bool copy_matches(const cache_t *c, const nv2a_texture_desc *d, const uint8_t *copy, uint64_t texel_bytes,
                  uint64_t palette_bytes)
{
    if (memcmp(copy, guest(c, d->texel_addr), texel_bytes) != 0)
        return false;
    // The palette sits directly behind the texels in the copy, the layout that miss writes.
    return !palette_bytes || memcmp(copy + texel_bytes, guest(c, d->palette_addr), palette_bytes) == 0;
}

// Inserts the entry into its chain in ascending slot order. Buckets and next fields hold the slot
// index plus one, so that zero, the state after calloc, means the end of a chain: slot 0 is stored
// as 1.
void link(cache_t *c, uint32_t index)
{
    entry_t *e = &c->entries[index];
    uint32_t *at = &c->buckets[key_index(&e->key, e->source)];
    while (*at && *at - 1 < index)
        at = &c->entries[*at - 1].next;
    e->next = *at;
    *at = index + 1;
}

// Takes the entry out of its chain by walking the links themselves, so the head needs no special
// case. The slot stays occupied. False means that the entry was not in the bucket its key and
// source lead to.
bool unlink(cache_t *c, uint32_t index)
{
    entry_t *e = &c->entries[index];
    for (uint32_t *at = &c->buckets[key_index(&e->key, e->source)]; *at; at = &c->entries[*at - 1].next)
        if (*at == index + 1) {
            *at = e->next;
            e->next = 0;
            return true;
        }
    return false;
}

// A free slot becomes a resident entry, linked and counted.
void occupy(cache_t *c, uint32_t slot, const nv2a_texture_desc *d, ml_vk_texture *texture, uint64_t cost,
            ml_vk_target *source, uint64_t generation)
{
    // Clearing the slot first leaves copy, watch ranges, pins and the compared mark at zero; miss
    // adds the guest-side fields afterwards. From here on the entry owns the texture.
    entry_t *e = &c->entries[slot];
    memset(e, 0, sizeof *e);
    e->key = *d;
    e->texture = texture;
    e->cost = cost;
    e->source = source;
    e->generation = generation;
    // Slots from high upwards have not been used yet, so scans stop there. It does not go down
    // when entries are freed, which is why scans also test for a null texture.
    if (slot >= c->high)
        c->high = slot + 1;
    // Needs key and source already set, because the bucket is computed from them.
    link(c, slot);
    // These two are more than statistics: make_room and the frame step decide on evictions by
    // bytes_in_use, so what is added here must be what free_slot takes off again.
    c->stats.bytes_in_use += cost;
    c->stats.entries_in_use++;
}

// Frees what the entry holds and clears its slot.
void free_slot(cache_t *c, entry_t *e)
{
    // The entry must already be out of its bucket, since the clearing at the end also wipes its
    // next link and would cut the chain. A null texture is what marks the slot as free. Destroying
    // a texture may wait for its pending upload.
    ml_vk_texture_destroy(e->texture);
    free(e->copy);
    ml_guest_write_range_destroy(e->texel_range);
    ml_guest_write_range_destroy(e->palette_range);
    c->stats.evictions++;
    c->stats.bytes_in_use -= e->cost;
    c->stats.entries_in_use--;
    memset(e, 0, sizeof *e);
}

// Removes a resident entry that nobody leases. Pinned or empty slots abort, as the texture would
// vanish under a draw or be freed twice; an orphaned entry is no longer linked and leaves through
// release instead.
void drop(cache_t *c, uint32_t index)
{
    entry_t *e = &c->entries[index];
    if (!e->texture || e->pins)
        fatal("an entry dropped while leased");
    if (!unlink(c, index))
        fatal("an entry missing from its bucket");
    free_slot(c, e);
}

// The callback stored in a lease, with the entry as its user pointer. At zero pins a normal entry
// stays resident for later hits and merely becomes evictable; an orphaned one can no longer be
// found, so its last release frees it.
void release(void *user, ml_vk_texture *texture)
{
    entry_t *e = (entry_t *)user;
    if (!e || !e->texture || texture != e->texture || !e->pins)
        fatal("a lease released twice or with a foreign texture");
    if (--e->pins == 0 && e->orphaned)
        free_slot(e->cache, e);
}

// Turns an entry into a lease and marks it as used. Leases add up: two look-ups of one entry give
// two pins and need two releases. The lease borrows the texture, and the entry pointer in it stays
// valid because the entry array is allocated once and does not move.
void pin(cache_t *c, uint32_t index, ml_vk_texture_lease *lease)
{
    entry_t *e = &c->entries[index];
    e->pins++;
    e->cache = c;
    // A counter and not a time, so that entries used within one frame still have a strict order
    // for eviction.
    e->use_stamp = ++c->use_counter;
    e->last_frame = c->frame;
    // The next look-up that hashes here tries this slot first. Hints are not cleared when an entry
    // goes, so look_up checks the entry before it trusts one.
    c->hints[key_index(&e->key, e->source)] = index + 1;
    lease->pixels = nullptr;
    lease->width = e->key.width;
    lease->height = e->key.height;
    lease->texture = e->texture;
    lease->release = release;
    lease->user = e;
}

// True when writes to all of the entry's guest bytes are watched. A palette without a range of its
// own makes this false, and the entry is then compared on every look-up.
bool leased(const entry_t *e) { return e->texel_range && (!e->palette_bytes || e->palette_range); }

// Decides whether a guest texture still shows what lies in guest memory. The watch can only save
// work: the result of the last comparison is repeated if no write was reported since, otherwise
// the bytes are compared again.
bool unchanged(cache_t *c, entry_t *e)
{
    if (leased(e)) {
        // Both ranges are asked even if the first reports a change, so that one query covers
        // texels and palette together.
        bool changed = ml_guest_write_range_changed(e->texel_range) != 0;
        if (e->palette_range)
            changed |= ml_guest_write_range_changed(e->palette_range) != 0;
        // A new or refilled entry has compared at zero, which forces one real comparison before
        // silence from the watch is believed. The remembered result may also be "changed", as for
        // a stale entry that is still leased.
        if (!changed && e->compared) {
            c->stats.watch_skips++;
            return e->unchanged != 0;
        }
    }
    c->stats.comparisons++;
    c->stats.bytes_compared += e->texel_bytes + e->palette_bytes;
    const bool same = copy_matches(c, &e->key, e->copy, e->texel_bytes, e->palette_bytes);
    if (!same)
        c->stats.comparison_changes++;
    e->compared = 1;
    e->unchanged = same;
    return same;
}

// Not used in this frame or the one before.
bool old(const cache_t *c, const entry_t *e) { return c->frame >= 2 && e->last_frame <= c->frame - 2; }

bool evictable(const entry_t *e) { return e->texture && !e->pins; }

// The entry to evict for a shortfall of `missing` bytes, or -1.
int64_t pick_victim(const cache_t *c, uint64_t missing)
{
    // With size_aware, old entries come first: the cheapest that covers the shortfall alone, else
    // the most expensive; equal costs go to the least recently used. With old costs of 8, 25 and
    // 60 and 20 bytes missing, 25 is taken; with 70 missing, 60 is taken and the caller asks
    // again.
    int64_t cover = -1, largest = -1;
    if (c->config.size_aware)
        for (uint32_t i = 0; i < c->high; i++) {
            const entry_t *e = &c->entries[i];
            if (!evictable(e) || !old(c, e))
                continue;
            if (e->cost >= missing &&
                (cover < 0 || e->cost < c->entries[cover].cost ||
                 (e->cost == c->entries[cover].cost && e->use_stamp < c->entries[cover].use_stamp)))
                cover = i;
            if (largest < 0 || e->cost > c->entries[largest].cost ||
                (e->cost == c->entries[largest].cost && e->use_stamp < c->entries[largest].use_stamp))
                largest = i;
        }
    if (cover >= 0)
        return cover;
    if (largest >= 0)
        return largest;
    // Without size_aware, or with no old entry to take, the least recently used unpinned entry
    // goes, even if it was used in this very frame.
    int64_t lru = -1;
    for (uint32_t i = 0; i < c->high; i++)
        if (evictable(&c->entries[i]) && (lru < 0 || c->entries[i].use_stamp < c->entries[lru].use_stamp))
            lru = i;
    return lru;
}

// A free slot for an entry of this charge, evicting as needed; -1 when
// everything left is leased.
int64_t make_room(cache_t *c, uint64_t charge)
{
    // The caller must have checked that the charge alone fits the budget; otherwise the loop would
    // evict everything unpinned and still return -1. Victims dropped before a -1 stay dropped.
    const uint64_t budget = c->config.budget;
    int64_t slot = -1;
    for (uint32_t i = 0; i < c->high && slot < 0; i++)
        if (!c->entries[i].texture)
            slot = i;
    // Read once, which is enough: dropping entries does not change high, and the new slot is
    // occupied only after the return.
    const bool below_capacity = c->high < c->config.capacity;
    int64_t first_victim = -1;
    for (;;) {
        // Both limits have to hold, bytes and slots. A slot comes from a free one below high, from
        // the untouched part of the array, or from the first victim.
        const bool money = fits(c->stats.bytes_in_use, charge, budget);
        if (money && (slot >= 0 || below_capacity || first_victim >= 0))
            break;
        // With a budget of 100, 90 in use and a charge of 30, 20 bytes are missing. Zero means
        // that only a slot is needed, so any old entry covers it and the cheapest one goes.
        const uint64_t missing = money ? 0 : c->stats.bytes_in_use + charge - budget;
        const int64_t victim = pick_victim(c, missing);
        if (victim < 0)
            return -1;
        drop(c, (uint32_t)victim);
        if (first_victim < 0)
            first_victim = victim;
    }
    return slot >= 0 ? slot : below_capacity ? (int64_t)c->high : first_victim;
}

// width x height ARGB words of every layer, decoded on the CPU; null with *r
// set on failure (1 when the decoder refuses the texture).
uint32_t *cpu_decode(cache_t *c, const nv2a_texture_desc *d, int *r)
{
    // Six faces for a cube, one after the other. The buffer belongs to the caller, who frees it
    // after the upload.
    const uint64_t words = (uint64_t)d->width * d->height * (d->cube ? 6 : 1);
    // The limit keeps words * 4 from wrapping into an allocation that is too small.
    uint32_t *argb = words <= SIZE_MAX / 4 ? (uint32_t *)malloc(words * 4) : nullptr;
    if (!argb) {
        *r = ML_VK_NO_MEMORY;
        return nullptr;
    }
    if (!ml_vk_decode_texture_faces(d, c->config.decode, argb)) {
        // Guest data the CPU decoder refuses: the caller's own road decides.
        static uint64_t refused;
        if (worth_a_line(++refused))
            fprintf(stderr,
                    "[Vulkan] texture cache: %ux%u format 0x%02x at 0x%08x does not decode, not served (%llu so "
                    "far)\n",
                    d->width, d->height, d->format, d->texel_addr, (unsigned long long)refused);
        free(argb);
        *r = ML_VK_OTHER_PATH;
        return nullptr;
    }
    c->stats.cpu_texels += words;
    *r = ML_VK_OK;
    return argb;
}

int upload_argb(cache_t *c, const nv2a_texture_desc *d, const uint32_t *argb, uint32_t levels, ml_vk_texture **out)
{
    // The queued upload takes cubes and flat textures alike; the waiting path has a separate call
    // for cubes, which takes one face side and makes a single level.
    const ml_vk_texture_cache_config &k = c->config;
    if (k.queued)
        return ml_vk_texture_upload_queued(k.physical_device, k.device, k.queue, k.queue_family, d->width, d->height,
                                           argb, levels, d->cube ? 1 : 0, out);
    if (d->cube)
        return ml_vk_texture_upload_cube(k.physical_device, k.device, k.queue, k.queue_family, d->width, argb, out);
    return ml_vk_texture_upload_mips(k.physical_device, k.device, k.queue, k.queue_family, d->width, d->height, argb,
                                     levels, out);
}

// A GPU decode the device declined: decoded on the CPU instead.
void note_declined(cache_t *c, const nv2a_texture_desc *d)
{
    static uint64_t declined;
    if (worth_a_line(++declined))
        fprintf(stderr,
                "[Vulkan] texture cache: GPU decode of %ux%u format 0x%02x declined by the device, decoded on the "
                "CPU (%llu so far)\n",
                d->width, d->height, d->format, (unsigned long long)declined);
    (void)c;
}

// New content for a texture: encoded bytes for the GPU decoder, or ARGB words
// (decoded here when *argb is null) when the decoder is not used or declines.
int fill(cache_t *c, const nv2a_texture_desc *d, const uint8_t *copy, uint64_t texel_bytes, bool gpu,
         uint32_t **argb, uint32_t levels, ml_vk_texture **texture)
{
    const ml_vk_texture_cache_config &k = c->config;
    // Stands for "not done yet" and is the only result that moves on to the CPU path. Other GPU
    // results, success as well as real failures, are returned as they are.
    int r = ML_VK_UNSUPPORTED;
    if (gpu) {
        // A texture passed in is refilled and keeps its image, view and sampler; with null, a new
        // one is made and handed back through the same pointer.
        r = *texture ? ml_vk_texture_replace_encoded(*texture, k.decoder_cache, d, copy, texel_bytes, k.queued)
                     : ml_vk_texture_upload_encoded(k.physical_device, k.device, k.queue, k.queue_family,
                                                    k.decoder_cache, d, copy, texel_bytes, levels, k.queued, texture);
        if (r != ML_VK_UNSUPPORTED)
            return r;
        note_declined(c, d);
    }
    // Words decoded here go back through *argb for the caller to free. After a GPU decode *argb is
    // still null, and miss reads from this which way was taken.
    if (!*argb && !(*argb = cpu_decode(c, d, &r)))
        return r;
    const uint64_t words = (uint64_t)d->width * d->height * (d->cube ? 6 : 1);
    return *texture ? ml_vk_texture_replace_argb(*texture, *argb, words, k.queued)
                    : upload_argb(c, d, *argb, levels, texture);
}

// With MARLUNE_VULKAN_DECODE_CHECK: a GPU-decoded texture read back and
// compared texel by texel with the CPU decode.
void decode_check(cache_t *c, const entry_t *e)
{
    // The environment is read once per process, and reports end after twelve textures so that a
    // broad mismatch does not flood the log. Cubes are left out, as a read-back returns all six
    // layers.
    static int on = -1;
    static unsigned reports;
    if (on < 0)
        on = env_on("MARLUNE_VULKAN_DECODE_CHECK");
    const nv2a_texture_desc *d = &e->key;
    if (!on || reports >= 12 || d->cube)
        return;
    const size_t texels = (size_t)d->width * d->height;
    uint32_t *cpu = (uint32_t *)malloc(texels * 4);
    uint8_t *gpu = (uint8_t *)malloc(texels * 4);
    // The read-back waits for the upload just submitted, so this check gives up the overlap of
    // queued uploads.
    if (cpu && gpu && c->config.decode(d, cpu) && ml_vk_texture_read_rgba(e->texture, gpu, texels * 4) == 0) {
        size_t differ = 0;
        for (size_t i = 0; i < texels; i++) {
            // Reorders the R, G, B, A bytes of the read-back into the A8R8G8B8 word of the CPU
            // decoder: bytes 11 22 33 44 become 44112233.
            const uint32_t g = (uint32_t)gpu[4 * i + 3] << 24 | (uint32_t)gpu[4 * i] << 16 |
                               (uint32_t)gpu[4 * i + 1] << 8 | gpu[4 * i + 2];
            differ += g != cpu[i];
        }
        if (differ) {
            reports++;
            fprintf(stderr, "[decode check] %ux%u format 0x%02x: %zu of %zu texels differ\n", d->width, d->height,
                    d->format, differ, texels);
            const uint32_t block = d->format == 0x0C ? 8 : 16;
            const bool blocks = d->format == 0x0C || d->format == 0x0E || d->format == 0x0F;
            unsigned shown = 0;
            for (size_t i = 0; i < texels && shown < 6; i++) {
                const uint32_t g = (uint32_t)gpu[4 * i + 3] << 24 | (uint32_t)gpu[4 * i] << 16 |
                                   (uint32_t)gpu[4 * i + 1] << 8 | gpu[4 * i + 2];
                if (g == cpu[i])
                    continue;
                shown++;
                const uint32_t x = (uint32_t)(i % d->width), y = (uint32_t)(i / d->width);
                fprintf(stderr, "[decode check]   (%u,%u) cpu %08x gpu %08x block", x, y, cpu[i], g);
                if (blocks) {
                    // Byte offset of the 4 x 4 block that holds the texel. For x 9, y 5, width 16
                    // and 8-byte blocks it is (1 * 4 + 2) * 8 = 48. The loop below also stops at
                    // the end of the copy.
                    const uint64_t at = ((uint64_t)(y / 4) * ((d->width + 3) / 4) + x / 4) * block;
                    for (uint32_t b = 0; b < block && at + b < e->texel_bytes; b++)
                        fprintf(stderr, " %02x", e->copy[at + b]);
                }
                fputc('\n', stderr);
            }
        }
    }
    free(cpu);
    free(gpu);
}

// Monotonic times in nanoseconds at the ends of the phases of a miss; the trace prints the
// differences between neighbours.
struct miss_times {
    uint64_t start, room, snapshot, upload, end;
};

void miss_trace(const cache_t *c, const nv2a_texture_desc *d, int target, int reuse, const miss_times &t)
{
    // Reports misses of more than 0.999 ms, and only with frame costs switched on. Dividing by 1e6
    // turns nanoseconds into milliseconds: 2,500,000 prints as 2.500.
    if (!c->frame_costs || t.end - t.start <= 999000)
        return;
    fprintf(stderr,
            "[Vulkan texture miss] %ux%u format=%02x target=%d reuse=%d room_ms=%.3f snapshot_ms=%.3f "
            "upload_ms=%.3f watch_ms=%.3f\n",
            d->width, d->height, d->format, target, reuse, (t.room - t.start) / 1e6, (t.snapshot - t.room) / 1e6,
            (t.upload - t.snapshot) / 1e6, (t.end - t.upload) / 1e6);
}

// Makes or refills the entry of a guest texture and leases it. The size tests come before
// make_room, so that a texture too large for the budget evicts nothing. A reuse candidate has the
// same key and is unpinned; it keeps its slot and needs no room.
int miss(cache_t *c, const nv2a_texture_desc *d, const VkSamplerCreateInfo *sampler, uint64_t texel_bytes,
         uint64_t palette_bytes, int64_t reuse, ml_vk_texture_lease *lease)
{
    const ml_vk_texture_cache_config &k = c->config;
    miss_times t = {now_ns(), 0, 0, 0, 0};
    c->stats.misses++;
    const uint32_t levels = ml_vk_texture_sample_levels(d);
    const uint64_t image = ml_vk_texture_cache_image_cost(d, levels);
    // The charge adds up the private guest copy, the image cost and, for a GPU decode, the encoded
    // bytes a second time, since they also go to the texture's staging buffer.
    uint64_t charge = texel_bytes + palette_bytes;
    if (image > k.budget || !fits(charge, image, k.budget))
        return ML_VK_OTHER_PATH;
    charge += image;
    // The limits are tested beforehand, so that an oversized decode goes straight to the CPU. The
    // second test only tells a format the decoder does not take, which stays silent, from a device
    // limit, which is noted.
    const bool gpu = k.gpu_decode && ml_vk_texture_can_decode(d) &&
                     ml_vk_texture_encoded_fits(d, c->storage_range, c->groups_x, c->groups_y);
    if (k.gpu_decode && ml_vk_texture_can_decode(d) && !gpu)
        note_declined(c, d);
    if (gpu) {
        if (!fits(charge, texel_bytes, k.budget))
            return ML_VK_OTHER_PATH;
        charge += texel_bytes;
    }
    const int64_t slot = reuse >= 0 ? reuse : make_room(c, charge);
    t.room = now_ns();
    if (slot < 0)
        return ML_VK_OTHER_PATH;

    uint8_t *copy = (uint8_t *)malloc(texel_bytes + palette_bytes);
    if (!copy)
        return ML_VK_NO_MEMORY;
    // The copy comes first, the CPU decode second and the comparison last. If guest memory still
    // equals the copy by then, the decoded words and the copy describe the same content; a GPU
    // decode reads the copy itself.
    memcpy(copy, guest(c, d->texel_addr), texel_bytes);
    if (palette_bytes)
        memcpy(copy + texel_bytes, guest(c, d->palette_addr), palette_bytes);
    int r = ML_VK_OK;
    uint32_t *argb = gpu ? nullptr : cpu_decode(c, d, &r);
    if (r != ML_VK_OK || !copy_matches(c, d, copy, texel_bytes, palette_bytes)) {
        // A failed decode, or the guest rewrote the bytes while they were copied.
        free(copy);
        free(argb);
        return r != ML_VK_OK ? r : ML_VK_OTHER_PATH;
    }
    t.snapshot = now_ns();

    entry_t *e = &c->entries[slot];
    ml_vk_texture *texture = reuse >= 0 ? e->texture : nullptr;
    r = fill(c, d, copy, texel_bytes, gpu, &argb, levels, &texture);
    const bool decoded_on_gpu = gpu && !argb;
    free(argb);
    // Only a new texture needs its sampler set; a reused one already has it, because the whole
    // descriptor matched.
    if (r == ML_VK_OK && reuse < 0) {
        r = ml_vk_texture_set_sampler(texture, sampler);
        if (r != ML_VK_OK) {
            ml_vk_texture_destroy(texture);
            texture = nullptr;
        }
    }
    t.upload = now_ns();
    if (r != ML_VK_OK) {
        free(copy);
        // A refill that failed may have left the old texture failed for good, so its entry goes as
        // well. For a new texture no slot has been occupied yet.
        if (reuse >= 0)
            drop(c, (uint32_t)reuse);
        return r;
    }
    if (reuse >= 0) {
        free(e->copy);
        e->copy = copy;
        // The remembered result belonged to the old copy, so the next look-up has to compare
        // again. The watch ranges stay, as the same key means the same addresses and lengths.
        e->compared = 0;
        // Unsigned arithmetic, which also comes out right when the new charge is the smaller one.
        c->stats.bytes_in_use += charge - e->cost;
        e->cost = charge;
        c->stats.reuses++;
    } else {
        occupy(c, (uint32_t)slot, d, texture, charge, nullptr, 0);
        e->copy = copy;
        e->texel_bytes = texel_bytes;
        e->palette_bytes = palette_bytes;
        if (k.watch) {
            // The watch begins after the bytes were copied. A write in between is still found,
            // because compared is zero and the next look-up compares the bytes.
            e->texel_range = ml_guest_write_range_create(k.watch, guest(c, d->texel_addr), texel_bytes);
            if (palette_bytes)
                e->palette_range = ml_guest_write_range_create(k.watch, guest(c, d->palette_addr), palette_bytes);
        }
    }
    c->stats.uploads++;
    if (decoded_on_gpu)
        c->stats.gpu_uploads++;
    pin(c, (uint32_t)slot, lease);
    if (decoded_on_gpu)
        decode_check(c, e);
    t.end = now_ns();
    miss_trace(c, d, 0, reuse >= 0, t);
    return ML_VK_OK;
}

// The hint, then the bucket: a matching entry that `current` accepts is a hit
// (pinned and leased, *hit set); a matching unpinned one that it refuses
// becomes the reuse candidate (the last found wins).
template <typename Current>
int64_t look_up(cache_t *c, const nv2a_texture_desc *d, ml_vk_target *source, Current current,
                ml_vk_texture_lease *lease, bool *hit)
{
    // The caller's current may compare memory and update the entry, so it is asked only after the
    // key has matched. The return value is the hit's slot when *hit is set, otherwise the reuse
    // candidate or -1.
    const uint32_t index = key_index(d, source);
    int64_t reuse = -1, hinted = -1;
    *hit = false;
    // The orphaned test matters for hints, which may still point at an unlinked entry. Its source
    // is null by then, so it would pass for a guest texture with the same descriptor.
    const auto matches = [&](const entry_t *e) {
        return e->texture && !e->orphaned && e->source == source && same_key(&e->key, d);
    };
    if (const uint32_t h = c->hints[index]; h && h <= c->high && matches(&c->entries[h - 1])) {
        hinted = h - 1;
        entry_t *e = &c->entries[hinted];
        if (current(e)) {
            c->stats.hits++;
            c->stats.hint_hits++;
            pin(c, (uint32_t)hinted, lease);
            *hit = true;
            return hinted;
        }
        // A stale entry under lease must keep its content for whoever holds it. It is passed over,
        // and a second entry with the same key may then come to exist beside it.
        if (!e->pins)
            reuse = hinted;
    }
    // The walk goes on past stale matches, since another entry with this key may hold the current
    // content. The hinted entry was already judged and is skipped.
    for (uint32_t n = c->buckets[index]; n; n = c->entries[n - 1].next) {
        if ((int64_t)n - 1 == hinted)
            continue;
        c->stats.bucket_probes++;
        entry_t *e = &c->entries[n - 1];
        if (!matches(e))
            continue;
        if (current(e)) {
            c->stats.hits++;
            pin(c, n - 1, lease);
            *hit = true;
            return n - 1;
        }
        if (!e->pins)
            reuse = n - 1;
    }
    return reuse;
}

void note_left_out(cache_t *c, const nv2a_texture_desc *d, uint64_t texel_bytes, uint64_t palette_bytes)
{
    // Counts each case, also those that print no line; the total can be read through
    // ml_vk_texture_cache_left_out.
    if (worth_a_line(++c->left_out))
        fprintf(stderr,
                "[Vulkan] texture cache: texture at 0x%08x (%llu bytes, palette 0x%08x) lies outside the guest "
                "window, left out (%llu so far)\n",
                d->texel_addr, (unsigned long long)(texel_bytes + palette_bytes), d->palette_addr,
                (unsigned long long)c->left_out);
}

} // namespace

// ---- Spans and costs ------------------------------------------------------------------------------

int ml_vk_texture_storage_span(const nv2a_texture_desc *d, uint64_t *texel_bytes, uint64_t *palette_bytes)
{
    // Computes how many guest bytes a texture covers, which is what gets copied, compared and
    // watched. Both results are zeroed before the size is judged, and formats without a known
    // layout go to ML_VK_OTHER_PATH.
    if (!d || !texel_bytes || !palette_bytes)
        return ML_VK_BAD;
    *texel_bytes = *palette_bytes = 0;
    const uint64_t w = d->width, h = d->height;
    if (!w || !h || w * h >= (1ull << 62))
        return ML_VK_BAD;
    const uint32_t f = d->format;
    const uint64_t bpt = ml_vk_guest_texel_bytes(f);
    const uint64_t block = f == 0x0C ? 8 : (f == 0x0E || f == 0x0F) ? 16 : 0;
    uint64_t texels;
    if (!d->cube) {
        // Sides are rounded up to whole 4 x 4 blocks: 5 x 4 texels of format 0x0C take 2 * 1 * 8 =
        // 16 bytes.
        if (block)
            texels = (w + 3) / 4 * ((h + 3) / 4) * block;
        else if (linear_format(f) && bpt)
            texels = (f == 0x24 || f == 0x25 ? (w + 1) / 2 * 4 : w * bpt) + (h - 1) * d->pitch;
        else if (bpt && !linear_format(f)) {
            // The layout of the remaining formats needs power-of-two sides; other sizes are left
            // to the caller's other path.
            if (!power_of_two(d->width) || !power_of_two(d->height))
                return ML_VK_OTHER_PATH;
            texels = w * h * bpt;
        } else
            return ML_VK_OTHER_PATH;
    } else {
        if (w != h || w > 2048 || d->levels > 32 || linear_format(f))
            return ML_VK_UNSUPPORTED;
        texels = ml_vk_cube_face_bytes(d) * 6;
    }
    *texel_bytes = texels;
    // Format 0x0B brings a palette of 1024 bytes. Without a palette address the result is
    // ML_VK_BAD_FORMAT, which resolve turns into ML_VK_OTHER_PATH.
    if (f == 0x0B) {
        *palette_bytes = 1024;
        if (!d->palette_addr)
            return ML_VK_BAD_FORMAT;
    }
    return ML_VK_OK;
}

// The bytes charged for a texture's image: level 0 once extra, the size of the RGBA8 data in a
// staging buffer, plus all levels, times six for a cube. A 4 x 4 texture of three levels costs 64
// + 64 + 16 + 4 = 148.
uint64_t ml_vk_texture_cache_image_cost(const nv2a_texture_desc *d, uint32_t levels)
{
    // Summed in 128 bits and capped at the largest 64-bit value, so a huge size fails the budget
    // test instead of wrapping to a small cost.
    const unsigned __int128 layers = d->cube ? 6 : 1;
    unsigned __int128 sum = (unsigned __int128)d->width * d->height * 4 * layers;
    for (uint32_t l = 0; l < levels && l < 32; l++) {
        // A side that has shrunk to nothing counts as one texel. The bound of 32 in the loop keeps
        // the shift defined.
        const uint64_t w = d->width >> l ? d->width >> l : 1, h = d->height >> l ? d->height >> l : 1;
        sum += (unsigned __int128)w * h * 4 * layers;
    }
    return sum > UINT64_MAX ? UINT64_MAX : (uint64_t)sum;
}

// ---- Creation and destruction ---------------------------------------------------------------------

int ml_vk_texture_cache_create(const ml_vk_texture_cache_config *config, ml_vk_texture_cache **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!config || !config->physical_device || !config->device || !config->queue || !config->guest_base ||
        !config->guest_span || !config->decode || config->capacity > ML_VK_TEXTURE_CACHE_MAX_ENTRIES)
        return ML_VK_BAD;
    // Zeroed memory is a valid empty cache: zero in a bucket or hint means no entry, and a null
    // texture means a free slot.
    cache_t *c = (cache_t *)calloc(1, sizeof *c);
    if (!c)
        return ML_VK_NO_MEMORY;
    c->config = *config;
    if (!c->config.budget)
        c->config.budget = ML_VK_TEXTURE_CACHE_BUDGET;
    if (!c->config.capacity)
        c->config.capacity = ML_VK_TEXTURE_CACHE_ENTRIES;
    // Allocated at full capacity and not grown later, because leases hold pointers to entries.
    c->entries = (entry_t *)calloc(c->config.capacity, sizeof *c->entries);
    if (!c->entries) {
        free(c);
        return ML_VK_NO_MEMORY;
    }
    c->stats.capacity = c->config.capacity;
    c->snapshot = ml_vk_target_snapshot_texture;
    c->refresh = ml_vk_target_refresh_texture;
    c->frame_costs = env_on("MARLUNE_VULKAN_FRAME_COSTS");
    // The limits for GPU decodes do not change during the device's life, so they are read once and
    // kept for miss.
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(c->config.physical_device, &props);
    c->storage_range = props.limits.maxStorageBufferRange;
    c->groups_x = props.limits.maxComputeWorkGroupCount[0];
    c->groups_y = props.limits.maxComputeWorkGroupCount[1];
    *out = c;
    return ML_VK_OK;
}

// All leases must have been released: drop aborts on a pinned entry, and an orphaned one exists
// only while it is pinned. The device must still be there, since the textures are destroyed
// through it.
void ml_vk_texture_cache_destroy(ml_vk_texture_cache *c)
{
    if (!c)
        return;
    for (uint32_t i = 0; i < c->high; i++)
        if (c->entries[i].texture) {
            if (c->entries[i].orphaned)
                fatal("destroyed while a snapshot is still leased");
            drop(c, i);
        }
    free(c->entries);
    free(c);
}

// Replaces the two functions that fill target snapshots. If either is null, resolve_target answers
// ML_VK_OTHER_PATH.
void ml_vk_texture_cache_target_ops(ml_vk_texture_cache *c, ml_vk_target_snapshot_fn snapshot,
                                    ml_vk_target_refresh_fn refresh)
{
    if (!c)
        return;
    c->snapshot = snapshot;
    c->refresh = refresh;
}

// ---- Lookups --------------------------------------------------------------------------------------

int ml_vk_texture_cache_resolve(ml_vk_texture_cache *c, const nv2a_texture_desc *d, ml_vk_texture_lease *out)
{
    if (!out)
        return ML_VK_BAD;
    // Cleared before anything can fail, so a failed call leaves an empty lease without a release
    // function.
    memset(out, 0, sizeof *out);
    if (!c || !d)
        return ML_VK_BAD;
    uint64_t texel_bytes, palette_bytes;
    int r = ml_vk_texture_storage_span(d, &texel_bytes, &palette_bytes);
    if (r == ML_VK_BAD_FORMAT)
        return ML_VK_OTHER_PATH; // no palette: guest data the caller's own road decides on
    if (r != ML_VK_OK)
        return r;
    // Has to come before the look-up, because both the comparison and a miss read guest memory
    // directly at these addresses.
    if (!inside(c, d->texel_addr, texel_bytes) || (palette_bytes && !inside(c, d->palette_addr, palette_bytes))) {
        note_left_out(c, d, texel_bytes, palette_bytes);
        return ML_VK_OTHER_PATH;
    }
    VkSamplerCreateInfo sampler;
    r = ml_vk_sampler_state(d, &sampler);
    if (r != ML_VK_OK)
        return r;
    bool hit;
    // The null source keeps guest textures apart from target snapshots with an equal descriptor.
    const int64_t found = look_up(c, d, nullptr, [&](entry_t *e) { return unchanged(c, e); }, out, &hit);
    if (hit)
        return ML_VK_OK;
    // Without reuse the stale entry stays with its old copy until it is evicted. It can hit again
    // if the guest writes the earlier content back.
    return miss(c, d, &sampler, texel_bytes, palette_bytes, c->config.reuse ? found : -1, out);
}

// Fits the look-up to callers that carry the cache as an untyped pointer.
int ml_vk_texture_cache_resolver(void *cache, const nv2a_texture_desc *desc, ml_vk_texture_lease *out)
{
    return ml_vk_texture_cache_resolve((ml_vk_texture_cache *)cache, desc, out);
}

// Leases a texture with the content a render target had at the given generation. No guest bytes
// are copied or compared: the entry is current exactly when its stored generation equals the one
// asked for, so the caller must change the number whenever the target's content changes.
int ml_vk_texture_cache_resolve_target(ml_vk_texture_cache *c, const nv2a_texture_desc *d, ml_vk_target *source,
                                       uint64_t generation, ml_vk_texture_lease *out)
{
    if (!out)
        return ML_VK_BAD;
    memset(out, 0, sizeof *out);
    if (!c || !d || !source || !generation || d->cube || ml_vk_target_device(source) != c->config.device)
        return ML_VK_BAD;
    uint32_t width, height;
    ml_vk_target_size(source, &width, &height);
    if (width != d->width || height != d->height)
        return ML_VK_BAD;
    VkSamplerCreateInfo sampler;
    int r = ml_vk_sampler_state(d, &sampler);
    if (r != ML_VK_OK)
        return r;
    if (!c->snapshot || !c->refresh)
        return ML_VK_OTHER_PATH;
    bool hit;
    const int64_t found = look_up(
        c, d, source, [&](entry_t *e) { return e->generation == generation; }, out, &hit);
    if (hit) {
        c->stats.target_snapshot_hits++;
        return ML_VK_OK;
    }
    miss_times t = {now_ns(), 0, 0, 0, 0};
    if (found >= 0) {
        entry_t *e = &c->entries[found];
        t.room = t.snapshot = now_ns();
        // An unpinned snapshot of an older generation is overwritten in place, whatever the reuse
        // setting says. Its size, sampler and view fit already, so the cost stays the same.
        r = c->refresh(source, e->texture);
        if (r != ML_VK_OK)
            return r;
        // Set only after the refresh has succeeded, so that old content is not passed off as the
        // new generation.
        e->generation = generation;
        c->stats.misses++;
        c->stats.target_snapshots++;
        c->stats.target_refreshes++;
        pin(c, (uint32_t)found, out);
        t.upload = t.end = now_ns();
        miss_trace(c, d, 1, 1, t);
        return ML_VK_OK;
    }
    c->stats.misses++;
    const uint32_t levels = ml_vk_texture_sample_levels(d);
    // The image alone is charged, as a snapshot keeps no copy of guest bytes.
    const uint64_t cost = ml_vk_texture_cache_image_cost(d, levels);
    if (cost > c->config.budget)
        return ML_VK_OTHER_PATH;
    const int64_t slot = make_room(c, cost);
    t.room = now_ns();
    if (slot < 0)
        return ML_VK_OTHER_PATH;
    ml_vk_texture *texture = nullptr;
    r = c->snapshot(source, levels, &texture);
    t.snapshot = now_ns();
    if (r != ML_VK_OK)
        return r;
    r = ml_vk_texture_set_sampler(texture, &sampler);
    // Formats 0x07 and 0x1E carry no alpha of their own, so the view is replaced by one that reads
    // 1.0. Later refreshes keep that view.
    if (r == ML_VK_OK && (d->format == 0x07 || d->format == 0x1E))
        r = ml_vk_texture_set_alpha_one(texture);
    if (r != ML_VK_OK) {
        ml_vk_texture_destroy(texture);
        return r;
    }
    t.upload = now_ns();
    occupy(c, (uint32_t)slot, d, texture, cost, source, generation);
    c->stats.target_snapshots++;
    pin(c, (uint32_t)slot, out);
    t.end = now_ns();
    miss_trace(c, d, 1, 0, t);
    return ML_VK_OK;
}

// To be called before a target goes away: entries hold its bare pointer, and a new target at the
// same address could otherwise match them.
void ml_vk_texture_cache_forget_source(ml_vk_texture_cache *c, ml_vk_target *target)
{
    if (!c || !target)
        return;
    for (uint32_t i = 0; i < c->high; i++) {
        entry_t *e = &c->entries[i];
        if (!e->texture || e->source != target || e->orphaned)
            continue;
        if (!e->pins) {
            drop(c, i);
            continue;
        }
        // Unlinking needs the source still in place, since it is part of the hash. The leased
        // texture lives on and keeps counting against the budget until its last release.
        if (!unlink(c, i))
            fatal("an entry missing from its bucket");
        e->source = nullptr;
        e->orphaned = 1;
    }
}

// ---- Frames and counters --------------------------------------------------------------------------

void ml_vk_texture_cache_advance_frame(ml_vk_texture_cache *c)
{
    if (!c)
        return;
    c->frame++;
    // Three quarters of the budget, formed without a product that could wrap: 256 gives 192. Above
    // the mark at most one entry goes per frame, which spreads the cost of freeing over several
    // frames.
    const uint64_t budget = c->config.budget, mark = budget - budget / 4;
    if (!c->config.size_aware || c->stats.bytes_in_use <= mark)
        return;
    const int64_t victim = pick_victim(c, c->stats.bytes_in_use - mark);
    // pick_victim may fall back to an entry used recently. That is acceptable when room is needed
    // at once, but not for this early clearing, so its age is tested again.
    if (victim >= 0 && old(c, &c->entries[victim]))
        drop(c, (uint32_t)victim);
}

void ml_vk_texture_cache_stats(const ml_vk_texture_cache *c, ml_vk_texture_cache_counters *out)
{
    if (!out)
        return;
    // A null cache reads as all zeros, so callers can show counters before a cache exists.
    if (!c) {
        memset(out, 0, sizeof *out);
        return;
    }
    *out = c->stats;
}

uint64_t ml_vk_texture_cache_left_out(const ml_vk_texture_cache *c) { return c ? c->left_out : 0; }
