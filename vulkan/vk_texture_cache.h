// The texture cache: Vulkan textures for guest textures, so that a texture the
// guest draws with again and again is decoded and uploaded once, and sampled
// snapshots of render targets for draws that read a surface the renderer owns.
//
// An entry is keyed by the whole 11-word guest texture descriptor (and, for a
// snapshot, its source target). A lookup answers a lease that pins the entry
// until the batch that samples it retires and the target calls the lease's
// release callback; a pinned entry is never evicted or refilled.
//
// Changes of guest memory are found in two ways: every guest-texture entry
// keeps a copy of the guest bytes it was made from (texels, then palette), and
// with a write watch each entry holds leases on those guest pages, so that a
// range the watch reports quiet skips the byte comparison. A changed entry is
// refilled in place (its texture, view and staging buffer kept) when it is not
// pinned, else a new entry is made.
//
// Memory is bounded by a byte budget and an entry capacity. Each entry is
// charged its guest copy, its image with all levels, one more level-0 image
// for the staging copy and, for GPU-decoded uploads, the encoded bytes once
// more. A lookup that does not fit evicts unpinned entries: with size-aware
// eviction the smallest old entry (not used this frame or the one before)
// that covers the shortfall, else the largest old one, else the least
// recently used. Each frame advance may drop one old entry while more than
// three quarters of the budget is in use.
//
// Results: 0 leased; 1 not handled, the caller decodes on the CPU for this draw
// (a format the cache does not take, a cost over the budget, no room, guest
// bytes that changed while being copied, a texture whose guest bytes lie
// outside the guest window, which is counted, a palettised texture without a
// palette or one the CPU decoder refuses, or a snapshot when this cache has
// no way to copy a target); -3 bad arguments or a snapshot request that
// does not match its target; -8 from the guest span; errors of
// texture creation, upload, refresh and sampler creation are passed up and
// the half-made texture is destroyed. An encoded upload that the device's
// limits (storage-buffer range, compute group counts) cannot take is decoded
// on the CPU instead.
//
// No lock: lookups, frame advance and the release callbacks all run on the
// renderer's thread. A lease released twice or with a foreign texture, or an
// entry dropped while pinned or missing from its bucket, ends the process:
// the tables would otherwise be corrupt.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_records.h"
#include "vulkan/vk_texture_lease.h"

struct ml_guest_write_watch;
struct ml_guest_write_range;

enum : uint32_t {
    ML_VK_TEXTURE_CACHE_TABLE = 1024,      // hint and bucket slots
    ML_VK_TEXTURE_CACHE_ENTRIES = 2048,    // capacity when the configuration gives 0
    ML_VK_TEXTURE_CACHE_MAX_ENTRIES = 4096,
};
enum : uint64_t { ML_VK_TEXTURE_CACHE_BUDGET = 64ull << 20 }; // bytes when the configuration gives 0

// Copied into the cache at creation.
struct ml_vk_texture_cache_config {
    VkPhysicalDevice physical_device;
    VkDevice device;
    VkQueue queue;
    uint32_t queue_family;              // for the textures' command pools
    const uint8_t *guest_base;          // host address of guest address 0
    uint64_t guest_span;                // bytes addressable from the base
    ml_vk_decode_texture_fn decode;     // CPU decode: nonzero when decoded
    ml_guest_write_watch *watch;        // null: byte comparison only
    uint32_t gpu_decode;                // decode on the GPU where the decoder takes the format
    VkPipelineCache decoder_cache;      // handed to the GPU decoder
    uint32_t reuse;                     // a changed, unpinned entry is refilled in its own texture
    uint32_t size_aware;                // size-aware eviction
    uint32_t queued;                    // uploads return without waiting for their fence
    uint64_t budget;                    // bytes; 0 means 64 MiB
    uint32_t capacity;                  // entries; 0 means 2048, above 4096 refused
};
static_assert(sizeof(ml_vk_texture_cache_config) == 112, "texture cache configuration is 112 bytes");

struct ml_vk_texture_cache_counters {
    uint64_t hits, misses, uploads, evictions;
    uint64_t target_snapshots, target_snapshot_hits, target_refreshes;
    uint64_t comparisons, bytes_compared, comparison_changes, watch_skips;
    uint64_t reuses, gpu_uploads, cpu_texels, hint_hits, bucket_probes;
    uint64_t bytes_in_use;
    uint32_t entries_in_use;
    uint32_t capacity;
};
static_assert(sizeof(ml_vk_texture_cache_counters) == 144, "texture cache statistics are 144 bytes");

struct ml_vk_texture_cache;

struct ml_vk_texture_cache_entry {
    nv2a_texture_desc key;              // compared whole
    ml_vk_texture *texture;             // null marks a free slot
    uint8_t *copy;                      // texels then palette as last uploaded; null for snapshots
    uint64_t texel_bytes, palette_bytes;
    uint64_t cost;                      // charged to the budget
    uint64_t use_stamp;                 // the use counter at the last pin
    uint64_t last_frame;                // the frame number at the last pin
    uint32_t pins;                      // outstanding leases
    uint32_t next;                      // next entry of the bucket (index + 1), 0 at the end
    ml_vk_target *source;               // null for guest textures
    uint64_t generation;                // of a snapshot
    ml_guest_write_range *texel_range, *palette_range;
    uint32_t compared;                  // a comparison result is stored
    uint32_t unchanged;                 // the stored result
    ml_vk_texture_cache *cache;         // set at pin, for the release callback
    uint32_t orphaned;                  // the source target is gone; freed at the last release
};

// How a snapshot of a render target is made (a new texture of `levels`
// levels holding the target's colour) and refreshed (copied again into a
// snapshot of that target).
typedef int (*ml_vk_target_snapshot_fn)(ml_vk_target *target, uint32_t levels, ml_vk_texture **out);
typedef int (*ml_vk_target_refresh_fn)(ml_vk_target *target, ml_vk_texture *texture);

struct ml_vk_texture_cache {
    ml_vk_texture_cache_config config;
    ml_vk_texture_cache_entry *entries;     // capacity slots
    uint64_t use_counter;
    uint64_t frame;
    uint32_t hints[ML_VK_TEXTURE_CACHE_TABLE];   // entry last pinned with the index (index + 1)
    uint32_t buckets[ML_VK_TEXTURE_CACHE_TABLE]; // first entry of the bucket (index + 1)
    uint32_t high;                          // slots ever used; never shrinks
    ml_vk_texture_cache_counters stats;        // bytes, entries and capacity kept up to date
    uint32_t frame_costs;                   // the slow-miss trace
    // The device's limits of the GPU decode, read at creation.
    uint64_t storage_range;
    uint32_t groups_x, groups_y;
    uint64_t left_out;                      // textures outside the guest window, not served
    ml_vk_target_snapshot_fn snapshot;      // null: snapshots are not served
    ml_vk_target_refresh_fn refresh;
};

// 0 and the cache; -3 without physical device, device, queue, guest base,
// guest span or decode callback, or with a capacity above 4096; -1 no memory.
int ml_vk_texture_cache_create(const ml_vk_texture_cache_config *config, ml_vk_texture_cache **out);
// Frees every entry, the tables and the cache; no lease may be outstanding.
// Null does nothing.
void ml_vk_texture_cache_destroy(ml_vk_texture_cache *cache);

// The lease of a guest texture: pixels null, the key's width and height, the
// entry's texture, the cache's release callback and the entry as user data.
// 0 leased, 1 not handled (decode on the CPU), or a negative result.
int ml_vk_texture_cache_resolve(ml_vk_texture_cache *cache, const nv2a_texture_desc *desc,
                                ml_vk_texture_lease *out);
// The same signature as a texture resolver, with the cache as its data.
int ml_vk_texture_cache_resolver(void *cache, const nv2a_texture_desc *desc, ml_vk_texture_lease *out);

// The lease of a snapshot of a render target at a generation (nonzero): the
// same generation is a hit; another refreshes an unpinned snapshot in place.
// -3 unless the descriptor is not a cube, the target is on the cache's device
// and has the descriptor's size; 1 when the snapshot operations were taken away.
int ml_vk_texture_cache_resolve_target(ml_vk_texture_cache *cache, const nv2a_texture_desc *desc,
                                       ml_vk_target *source, uint64_t generation, ml_vk_texture_lease *out);
// The target operations that make and refresh snapshots: the target's own
// snapshot and refresh from creation on; a test puts its own in their place,
// and with nulls snapshot requests answer 1.
void ml_vk_texture_cache_target_ops(ml_vk_texture_cache *cache, ml_vk_target_snapshot_fn snapshot,
                                    ml_vk_target_refresh_fn refresh);
// Forgets the snapshots of a target that goes away: unpinned ones are
// dropped, leased ones are orphaned and freed at their last release.
void ml_vk_texture_cache_forget_source(ml_vk_texture_cache *cache, ml_vk_target *target);

// The next frame; may drop one old entry while more than three quarters of
// the budget is in use (size-aware eviction only).
void ml_vk_texture_cache_advance_frame(ml_vk_texture_cache *cache);

// The counters; all zeros for a null cache.
void ml_vk_texture_cache_stats(const ml_vk_texture_cache *cache, ml_vk_texture_cache_counters *out);
// Textures left out because their guest bytes lie outside the guest window.
uint64_t ml_vk_texture_cache_left_out(const ml_vk_texture_cache *cache);

// The guest bytes a texture reads (level 0; all levels of every face for a
// cube): 0 with the texel and palette byte counts; 1 a format or shape the
// cache does not take; -3 a zero side or a product of at least 2^62; -8 a cube
// that is not square, larger than 2048, of more than 32 levels or of a linear
// format; -11 a palettised texture without a palette (the sizes still written).
int ml_vk_texture_storage_span(const nv2a_texture_desc *desc, uint64_t *texel_bytes, uint64_t *palette_bytes);

// What an entry costs besides its guest copy: width x height x 4 per level
// made (x 6 for a cube) plus the staging copy of level 0; UINT64_MAX when it
// does not fit in 64 bits.
uint64_t ml_vk_texture_cache_image_cost(const nv2a_texture_desc *desc, uint32_t levels);
