// The pipeline-cache file: the driver's pipeline-cache data kept on disk
// between runs, wrapped so that a truncated, damaged or foreign file is
// never handed to the driver.
//
// File layout (little-endian): 8 bytes magic "MLVKPC" 00 01, u64 payload
// size (32 .. 512 MiB), u64 FNV-1a 64 of the payload, then the payload (the
// driver's data exactly as it gave it). Nothing may follow the payload. The
// payload must begin with the Vulkan pipeline-cache header of the device it
// is loaded on (header size 32, version 1, vendor and device id, cache UUID).
//
// Loads never fail over the file: a missing or refused file, or data the
// driver refuses, gives an empty cache. A save writes a complete temporary
// file beside the target and renames it over the target, so the previous
// file stays whole until the new one replaces it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

enum : uint64_t {
    ML_VK_CACHE_HEADER_BYTES = 24,
    ML_VK_CACHE_MIN_PAYLOAD = 32,
    ML_VK_CACHE_MAX_PAYLOAD = 536870912, // 512 MiB
};

// The first 24 bytes of the file.
struct ml_vk_pipeline_cache_header {
    uint8_t magic[8];
    uint64_t payload_size;
    uint64_t payload_hash;
};
static_assert(sizeof(ml_vk_pipeline_cache_header) == 24, "cache file header is 24 bytes");

extern const uint8_t ml_vk_pipeline_cache_magic[8];

// What a payload's Vulkan header must name.
struct ml_vk_cache_identity {
    uint32_t vendor_id;
    uint32_t device_id;
    uint8_t uuid[VK_UUID_SIZE];
};
void ml_vk_cache_identity_of(VkPhysicalDevice physical, ml_vk_cache_identity *out);

// 1 when the payload's Vulkan header fits the identity (and the payload is
// at least that header long), else 0.
int ml_vk_pipeline_cache_payload_fits(const void *payload, uint64_t size, const ml_vk_cache_identity *id);
// Checks a whole file image: 1 with *payload_size set when it is valid for
// the identity, else 0 (*payload_size 0). The payload starts at byte 24.
int ml_vk_pipeline_cache_image_check(const void *image, uint64_t size, const ml_vk_cache_identity *id,
                                     uint64_t *payload_size);

// Reads and checks the file: the payload (malloc'd, the caller frees it) and
// its size, or null with size 0 for a missing, damaged or foreign file.
void *ml_vk_pipeline_cache_read(const ml_vk_cache_identity *id, const char *path, uint64_t *size);
void *read_cache(VkPhysicalDevice physical, const char *path, uint64_t *size);

// A cache seeded from the file when it is valid, else empty. 0 with *out set
// and *loaded_bytes (may be null) the payload bytes the cache was seeded
// with; -3 for a missing handle or out pointer; else the creation's error.
int ml_vk_pipeline_cache_file_load(VkPhysicalDevice physical, VkDevice device, const char *path, VkPipelineCache *out,
                                   uint64_t *loaded_bytes);
// The same from a complete file image in memory (null or invalid: empty cache).
int ml_vk_pipeline_cache_memory_load(VkPhysicalDevice physical, VkDevice device, const void *blob, uint64_t size,
                                     VkPipelineCache *out, uint64_t *loaded_bytes);
// Writes the cache's data to path: 1 when the file is written and in place,
// 0 otherwise (the previous file is then unchanged). Data that grows between
// the size query and the fetch is asked for again.
int ml_vk_pipeline_cache_file_save(VkDevice device, VkPipelineCache cache, const char *path);

// Replaces path with head followed by body through an exclusively created
// temporary file ("<path>.tmp." and six hexadecimal digits: the process id
// and a process-wide counter, 12 bits each) and a rename; the temporary file
// is flushed to the device first. 1 on success; 0 when no temporary could be
// made (100 names tried), a write failed or the rename failed, leaving the
// previous file as it was and no temporary behind.
int ml_vk_file_replace(const char *path, const void *head, size_t head_size, const void *body, size_t body_size);
// The temporary name for a counter value (for tests); 0 when it does not fit.
int ml_vk_file_replace_name(const char *path, uint32_t counter, char *out, size_t cap);
// The counter value the next attempt uses (for tests).
uint32_t ml_vk_file_replace_next_counter(void);
