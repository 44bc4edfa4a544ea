// The draw recorder (checks, batching decision, pipeline key, pipeline slots,
// geometry arena, recording) and the synchronous clear-draw-read road.
#include "vulkan/vk_render.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_batch.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_depth_quant.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_fixed.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_recipes.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"
#include "vulkan/vk_texture.h"

namespace {

// Depth and stencil may be read or written in the early or the late fragment tests, depending on
// the shader, so every depth barrier names both stages; naming one would leave the other
// unordered.
const VkPipelineStageFlags FRAGMENT_TESTS =
    VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
const VkAccessFlags DS_RW = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
const VkImageAspectFlags DS_ASPECTS = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
// Smallest arena capacities when buffers are kept between draws: 4 MiB while batching, where many
// draws share the buffer, and 64 KiB for single draws. arena_grow doubles from these.
const uint64_t ARENA_BATCHED = 4ull << 20, ARENA_SINGLE = 64ull << 10;

const ml_vk_fn *fn(const ml_vk_target *t) { return t->vk ? t->vk : ml_vk_fn_of(t->device); }

// The push block: alpha test word, function, reference, then the effect.
struct push_block {
    // Four words make a 16-byte head and the 16 floats fill the rest up to 80. draw_full copies a
    // whole ml_vk_effect over effect_kind and what follows, so those two fields must stay adjacent
    // and in this order.
    uint32_t enabled, func;
    float reference;
    uint32_t effect_kind;
    float effect[16];
};
static_assert(sizeof(push_block) == 80, "the 80-byte push block");

// True only for a variable that starts with a non-zero number: unset, "0" and plain words all give
// 0. The environment is read at each call.
int env_on(const char *name)
{
    const char *v = getenv(name);
    return v && atoi(v) != 0;
}

// Next multiple of to, which must not be 0: round_up(300, 256) is 555 / 256 * 256 = 512. Near the
// top of the range the sum wraps to a small value, which draw_record detects by comparing the
// result with its input.
uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// Records the depth quantising pass that must follow a clear or a depth-writing draw; it runs
// outside the render pass. Modes 1 to 3 need it after either one, each with its own converter.
// Mode 4 uses it just for a clear without a depth-writing draw, because such a draw is followed by
// the inline step inside the pass. Other modes, and a converter that was not made, record nothing.
void quantise_after(ml_vk_target *t, VkCommandBuffer cb, int depth_cleared, int depth_drawn)
{
    ml_vk_depth_quant *q = nullptr;
    if ((t->quant_mode == 1 || t->quant_mode == 2 || t->quant_mode == 3) && (depth_cleared || depth_drawn))
        q = t->quant_mode == 1 ? t->quant_compute : t->quant_mode == 2 ? t->quant_draw : t->quant_input;
    else if (t->quant_mode == 4 && depth_cleared && !depth_drawn)
        q = t->quant_input;
    if (q)
        ml_vk_depth_quant_record(q, cb, t->depth_image, t->width, t->height);
}

// The synchronous timing totals and their once-a-second reports.
void sync_timing(ml_vk_target *t, uint64_t start)
{
    // The caller has already waited for the fence, so the two timestamps are read without the wait
    // bit. When they cannot be read the sample is dropped whole, which keeps the GPU and host sums
    // over the same submissions.
    uint64_t q[2] = {0, 0};
    if (fn(t)->GetQueryPoolResults(t->device, t->timestamp_pool, 0, 2, sizeof q, q, sizeof(uint64_t),
                                   VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return;
    const uint64_t gpu = ml_vk_ticks_ns(q[1], q[0], t->timestamp_bits, t->timestamp_period);
    const uint64_t now = ml_vk_now_ns();
    const uint64_t host = now - start;
    t->sync_window_gpu_ns += gpu;
    t->sync_window_host_ns += host;
    t->sync_window_count++;
    t->sync_host_total_ns += host;
    t->sync_pair_count++;
    t->sync_pair_gpu_ns += gpu;
    t->timing.sync_submits++;
    t->timing.sync_gpu_ns += gpu;
    t->timing.sync_host_ns += host;
    // The first sample only opens the reporting window, at its own start time. Its figures are
    // already in the window sums and appear in the first report.
    if (t->sync_report_ns == 0) {
        t->sync_report_ns = start;
        return;
    }
    // The interval is tested only when a synchronous submission ends, so a quiet target reports
    // late and its window then covers more than a second.
    if (now - t->sync_report_ns < 1000000000ull)
        return;
    const uint64_t *s = t->resource_stats;
    fprintf(stderr,
            "[Vulkan GPU] %ux%u %llu synchronous submissions (excludes command batches): GPU %.2fms host "
            "record/submit/wait %.2fms\n",
            t->width, t->height, (unsigned long long)t->sync_window_count, (double)t->sync_window_gpu_ns / 1e6,
            (double)t->sync_window_host_ns / 1e6);
    fprintf(stderr,
            "[Vulkan resources] %ux%u: pipelines builds=%llu hits=%llu evictions=%llu geometry allocations=%llu "
            "capacity=%lluKiB alpha-free builds/hits=%llu/%llu specialized builds/hits=%llu/%llu pipeline create "
            "total/max=%.2f/%.2fms\n",
            t->width, t->height, (unsigned long long)s[ML_VK_STAT_PIPELINE_BUILDS],
            (unsigned long long)s[ML_VK_STAT_PIPELINE_HITS], (unsigned long long)s[ML_VK_STAT_PIPELINE_EVICTIONS],
            (unsigned long long)s[ML_VK_STAT_ARENA_ALLOCATIONS], (unsigned long long)(t->geometry_capacity / 1024),
            (unsigned long long)s[ML_VK_STAT_ALPHA_FREE_BUILDS], (unsigned long long)s[ML_VK_STAT_ALPHA_FREE_HITS],
            (unsigned long long)s[ML_VK_STAT_SPECIALIZED_BUILDS], (unsigned long long)s[ML_VK_STAT_SPECIALIZED_HITS],
            (double)s[ML_VK_STAT_PIPELINE_NS_TOTAL] / 1e6, (double)s[ML_VK_STAT_PIPELINE_NS_MAX] / 1e6);
    t->sync_report_ns = now;
    // Only the window sums restart. The totals in timing, and the resource counters printed above,
    // keep growing, so the second line shows running totals while the first shows one window.
    t->sync_window_gpu_ns = t->sync_window_host_ns = t->sync_window_count = 0;
}

// Destroys the buffer at once, so no submitted command may still read it. The handles and the
// capacity are cleared, which makes a second call harmless and makes the next draw see an arena of
// size 0 and allocate again.
void arena_free(ml_vk_target *t)
{
    const ml_vk_fn *vk = fn(t);
    if (t->geometry_mapped)
        vk->UnmapMemory(t->device, t->geometry_memory);
    if (t->geometry_buffer)
        vk->DestroyBuffer(t->device, t->geometry_buffer, nullptr);
    if (t->geometry_memory)
        vk->FreeMemory(t->device, t->geometry_memory, nullptr);
    t->geometry_mapped = nullptr;
    t->geometry_buffer = VK_NULL_HANDLE;
    t->geometry_memory = VK_NULL_HANDLE;
    t->geometry_capacity = 0;
    t->geometry_coherent = 0;
}

// Grows the current arena to hold end bytes (a new buffer; the old one freed).
int arena_grow(ml_vk_target *t, uint64_t end)
{
    // Without reuse the arena is exactly as large as the draw. With reuse it doubles from the base
    // size: a single draw that ends at 150,000 goes 65,536, 131,072, 262,144. Once doubling would
    // overflow 64 bits, the exact size is taken instead.
    uint64_t capacity = end;
    if (t->reuse_resources) {
        capacity = t->batching ? ARENA_BATCHED : ARENA_SINGLE;
        while (capacity < end) {
            if (capacity > UINT64_MAX / 2) {
                capacity = end;
                break;
            }
            capacity *= 2;
        }
    }
    VkBuffer buffer;
    VkDeviceMemory memory;
    VkMemoryPropertyFlags flags = 0;
    VkResult r = ml_vk_buffer_create(
        t->physical_device, t->device, capacity,
        VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
        &buffer, &memory, &flags, nullptr);
    void *mapped = nullptr;
    if (r == VK_SUCCESS)
        r = fn(t)->MapMemory(t->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    // The old arena is untouched up to here, so a failed allocation or mapping releases only the
    // new objects and leaves the target with the buffer it had.
    if (r != VK_SUCCESS) {
        if (buffer)
            fn(t)->DestroyBuffer(t->device, buffer, nullptr);
        if (memory)
            fn(t)->FreeMemory(t->device, memory, nullptr);
        return (int)r;
    }
    // The old contents are not copied over. Callers therefore grow the arena only when no draw
    // already recorded in the batch has its data there.
    arena_free(t);
    t->geometry_buffer = buffer;
    t->geometry_memory = memory;
    t->geometry_mapped = mapped;
    t->geometry_capacity = capacity;
    // The coherent bit comes from the memory type actually obtained, not from the one asked for;
    // arena_flush relies on it to know whether host writes need an explicit flush.
    t->geometry_coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) ? 1 : 0;
    t->resource_stats[ML_VK_STAT_ARENA_ALLOCATIONS]++;
    return 0;
}

// Clean-up on every exit of a draw once the batching decision was taken.
int draw_cleanup(ml_vk_target *t, int result)
{
    // With no draw in the batch, no recorded command refers to a descriptor set, so each pipeline
    // may hand out its sets from the first one again.
    if (t->batch_draws == 0)
        for (uint32_t i = 0; i < t->pipeline_count && i < ML_VK_PIPELINE_SLOTS; i++)
            t->pipelines[i].next_set = 0;
    // Without reuse every draw is synchronous, since batching requires reuse_resources, so its
    // arena is finished with on return. A failed target gives its arena up as well; the paths that
    // fail with work submitted wait for the queue before they come here.
    if (!t->reuse_resources || t->failed)
        arena_free(t);
    return result;
}

// The ring slots whose batches own descriptor sets of their own.
uint32_t set_rings(const ml_vk_target *t) { return t->ring_enabled ? (uint32_t)ML_VK_RING_SLOTS : 1u; }
// With the ring off there is a single group of sets and its index is 0, whatever ring_index holds.
// This must agree with set_rings, which sizes the array that this value indexes.
uint32_t set_ring(const ml_vk_target *t) { return t->ring_enabled ? t->ring_index % ML_VK_RING_SLOTS : 0u; }

// A slot's descriptor pool (room for a set per draw of a batch in every ring
// slot) and its first set, at the current ring slot's first place.
VkResult slot_descriptors_create(ml_vk_target *t, ml_vk_pipeline_slot *slot, const ml_vk_pipeline_key *key)
{
    const int raw = key->vertex_path == ML_VK_VERTEX_RAW;
    const int combiner = key->fragment_kind == ML_VK_FRAGMENT_COMBINER;
    // Each draw that is recorded for itself takes one set, so a group needs as many sets as a
    // batch has draws; a limit of 0 or less counts as 256. With the ring on and a limit of 256
    // that makes 8 * 256 = 2,048 sets.
    const uint32_t per_slot = t->batching ? (uint32_t)(t->batch_limit > 0 ? t->batch_limit : 256) : 1u;
    const uint32_t sets = set_rings(t) * per_slot;
    // A combiner binds four 2D and four cube samplers, a textured draw one. The uniform blocks are
    // the raw parameters and the combiner block, so a raw combiner draw needs two. These counts
    // must match what write_descriptors writes, or the pool runs out before its sets do.
    const uint32_t samplers = combiner ? 8u : key->fragment_kind == ML_VK_FRAGMENT_TEXTURED ? 1u : 0u;
    const uint32_t uniforms = (raw ? 1u : 0u) + (combiner ? 1u : 0u);
    VkDescriptorPoolSize sizes[3];
    uint32_t n = 0;
    if (samplers)
        sizes[n++] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, samplers * sets};
    if (uniforms)
        sizes[n++] = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, uniforms * sets};
    if (raw)
        sizes[n++] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, sets};
    VkDescriptorPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = sets;
    info.poolSizeCount = n;
    info.pPoolSizes = sizes;
    VkResult r = fn(t)->CreateDescriptorPool(t->device, &info, nullptr, &slot->descriptor_pool);
    if (r != VK_SUCCESS) {
        slot->descriptor_pool = VK_NULL_HANDLE;
        return r;
    }
    // The array starts as null handles, one per set of every ring slot. Only the first set of the
    // current ring slot is allocated here; slot_take_set fills in the others when a batch first
    // needs them.
    slot->sets = (VkDescriptorSet *)calloc(sets, sizeof(VkDescriptorSet));
    if (!slot->sets)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    slot->sets_per_slot = per_slot;
    const uint32_t ring = set_ring(t);
    VkDescriptorSetAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = slot->descriptor_pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &slot->set_layout;
    r = fn(t)->AllocateDescriptorSets(t->device, &alloc, &slot->sets[ring * per_slot]);
    if (r != VK_SUCCESS)
        return r;
    // Counting this set as allocated lets slot_take_set return it for next_set 0 without asking
    // the pool again.
    slot->allocated[ring] = 1;
    slot->current_set = slot->sets[ring * per_slot];
    return VK_SUCCESS;
}

// The draw's descriptor set: the next one of the open batch in the current
// ring slot, allocated from the slot's pool when the batch has used them all.
int slot_take_set(ml_vk_target *t, ml_vk_pipeline_slot *slot)
{
    const uint32_t ring = set_ring(t);
    // next_set counts the sets taken by the open batch. It may not run past this ring slot's
    // share, because the places after it belong to the next ring slot, whose batch may still be
    // executing.
    if (slot->next_set >= slot->sets_per_slot)
        return ML_VK_NO_MEMORY;
    // Ring slot 2 with 256 sets per slot and next_set 5 gives place 2 * 256 + 5 = 517.
    VkDescriptorSet *place = &slot->sets[ring * slot->sets_per_slot + slot->next_set];
    // Sets are never returned one by one: once allocated they serve later batches of the same ring
    // slot. As next_set restarts at 0 and grows by one, equality with the allocated count is
    // exactly the moment when a new set is needed.
    if (slot->next_set == slot->allocated[ring]) {
        VkDescriptorSetAllocateInfo alloc = {};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = slot->descriptor_pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &slot->set_layout;
        const VkResult r = fn(t)->AllocateDescriptorSets(t->device, &alloc, place);
        // An exhausted or fragmented pool is reported under the renderer's own memory code; other
        // Vulkan errors pass through unchanged.
        if (r != VK_SUCCESS)
            return r == VK_ERROR_OUT_OF_POOL_MEMORY || r == VK_ERROR_FRAGMENTED_POOL ? ML_VK_NO_MEMORY : (int)r;
        slot->allocated[ring]++;
    }
    slot->current_set = *place;
    slot->next_set++;
    return 0;
}

// The white 1 x 1 2D and cube textures that stand in for missing stage textures.
int placeholders_create(ml_vk_target *t)
{
    // Six texels because the cube needs one for each face; the 1 x 1 2D texture takes only the
    // first. Each texture is created once and kept on the target, so later combiner draws find
    // both and upload nothing.
    static const uint32_t white[6] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                      0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    int r = 0;
    if (!t->placeholder_2d)
        r = ml_vk_texture_upload(t->physical_device, t->device, t->queue, t->queue_family, 1, 1, white,
                                 &t->placeholder_2d);
    if (r == 0 && !t->placeholder_cube)
        r = ml_vk_texture_upload_cube(t->physical_device, t->device, t->queue, t->queue_family, 1, white,
                                      &t->placeholder_cube);
    return r;
}

// The image and buffer descriptors of the draw (one vkUpdateDescriptorSets).
// Raw draws add the parameter block (binding 3) and their vertex bytes
// (binding 4, storage_range bytes from vertex_offset).
void write_descriptors(ml_vk_target *t, const ml_vk_pipeline_slot *slot, ml_vk_texture *texture,
                       ml_vk_texture *const *stages, uint64_t param_offset, const ml_vk_raw_params *raw,
                       uint64_t vertex_offset, uint64_t storage_range)
{
    // These arrays must live until UpdateDescriptorSets at the end, since the writes only point at
    // them. The set written is current_set, which slot_take_set has just chosen; a set used by an
    // earlier draw of the batch must not be rewritten.
    VkDescriptorImageInfo images[8];
    VkDescriptorBufferInfo uniform = {t->geometry_buffer, param_offset, 256};
    // The raw block always starts 256 bytes after the parameter area, even without a combiner, so
    // its place does not depend on the kind of draw. draw_record copies it to the same offset.
    VkDescriptorBufferInfo raw_buffers[2] = {
        {t->geometry_buffer, param_offset + 256, raw ? ml_vk_raw_params_size(raw) : 0},
        {t->geometry_buffer, vertex_offset, storage_range}};
    // Five is the largest case: a raw combiner draw writes two sampler arrays, the combiner block,
    // the raw parameters and the vertex bytes.
    VkWriteDescriptorSet writes[5] = {};
    uint32_t n = 0;
    for (auto &w : writes) {
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = slot->current_set;
    }
    // The shader declares a 2D sampler here, so a cube or a missing texture is replaced by the
    // white placeholder rather than bound with the wrong view type.
    if (slot->key.fragment_kind == ML_VK_FRAGMENT_TEXTURED) {
        ml_vk_texture_descriptor(&images[0], texture && !ml_vk_texture_is_cube(texture) ? texture
                                                                                        : t->placeholder_2d);
        writes[n].dstBinding = 0;
        writes[n].descriptorCount = 1;
        writes[n].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[n++].pImageInfo = images;
    } else if (slot->key.fragment_kind == ML_VK_FRAGMENT_COMBINER) {
        // Each stage has both a 2D and a cube binding, and every descriptor needs a valid image.
        // The stage's texture goes into the one that fits its type and the placeholder fills the
        // other; the stage kinds tell the shader which to sample.
        for (int k = 0; k < 4; k++) {
            ml_vk_texture *s = stages ? stages[k] : nullptr;
            const int cube = ml_vk_texture_is_cube(s);
            ml_vk_texture_descriptor(&images[k], s && !cube ? s : t->placeholder_2d);
            ml_vk_texture_descriptor(&images[4 + k], cube ? s : t->placeholder_cube);
        }
        writes[n].dstBinding = 0;
        writes[n].descriptorCount = 4;
        writes[n].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[n++].pImageInfo = images;
        writes[n].dstBinding = 2;
        writes[n].descriptorCount = 4;
        writes[n].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[n++].pImageInfo = images + 4;
        writes[n].dstBinding = 1;
        writes[n].descriptorCount = 1;
        writes[n].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        writes[n++].pBufferInfo = &uniform;
    }
    if (raw) {
        for (uint32_t k = 0; k < 2; k++) {
            writes[n].dstBinding = 3 + k;
            writes[n].descriptorCount = 1;
            writes[n].descriptorType = k ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            writes[n++].pBufferInfo = &raw_buffers[k];
        }
    }
    if (n)
        fn(t)->UpdateDescriptorSets(t->device, n, writes, 0, nullptr);
}

// The 256-byte combiner block: the 216 bytes of words, 8 zero bytes, the fog
// colour (RGBA / 255) and the kind of each stage's texture.
void combiner_block(const ml_vk_combiner_state *combiner, uint32_t fog, ml_vk_texture *const *stages, uint8_t *out)
{
    // The layout is fixed: words at 0, fog at 224 and stage kinds at 240, 256 bytes in all.
    // Clearing first matters because merge_joins compares whole blocks byte by byte, so the gap
    // must not hold leftovers.
    memset(out, 0, 256);
    memcpy(out, combiner, sizeof *combiner);
    // The fog word is packed as ARGB and unpacked to RGBA: 0xFF804020 gives about 0.502, 0.251,
    // 0.125 and alpha 1.
    const float fog_rgba[4] = {(float)((fog >> 16) & 0xFF) / 255.0f, (float)((fog >> 8) & 0xFF) / 255.0f,
                               (float)(fog & 0xFF) / 255.0f, (float)(fog >> 24) / 255.0f};
    memcpy(out + 224, fog_rgba, sizeof fog_rgba);
    uint32_t on[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 && stages; k++)
        on[k] = stages[k] ? (ml_vk_texture_is_cube(stages[k]) ? 3u : 1u) : 0u;
    memcpy(out + 240, on, sizeof on);
}

// The stage kinds of constant 101: two bits per stage (0 none, 1 2D, 3 cube).
uint32_t stage_kinds(ml_vk_texture *const *stages)
{
    // A 2D texture at stage 0 and a cube at stage 2 give 1 | (3 << 4) = 0x31. A null array means
    // no stage has a texture and gives 0.
    uint32_t kinds = 0;
    for (uint32_t k = 0; k < 4 && stages; k++)
        if (stages[k])
            kinds |= (ml_vk_texture_is_cube(stages[k]) ? 3u : 1u) << (2 * k);
    return kinds;
}

// Combiner constants 0-35: the words of the used stages, the final words, the
// control's selection and factor bits with the stage count, the stage program.
void combiner_constants(const ml_vk_combiner_state *c, uint32_t *out)
{
    memset(out, 0, ML_VK_COMBINER_CONSTANTS * sizeof(uint32_t));
    // The stage count is the low byte, held to the 8 stages that the word groups have room for.
    // Words of unused stages stay 0, so two states that differ only in leftovers there produce the
    // same key and share one pipeline.
    uint32_t n = c->w[52] & 0xFF;
    if (n > 8)
        n = 8;
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t group = 0; group < 4; group++)
            out[group * 8 + i] = c->w[group * 8 + i];
    out[32] = c->w[48];
    out[33] = c->w[49];
    // Only bits 8, 12 and 16 and the clamped count are kept, so other control bits do not split
    // pipelines. For example 0x12109 becomes 0x10100 | 8 = 0x10108: its count of 9 is held to 8
    // and bit 13 is dropped.
    out[34] = (c->w[52] & 0x11100u) | n;
    out[35] = c->w[53];
}

// The raw draw's part of the key: its program (with fetch specialisation the
// attribute formats too), or the fixed-function fetch constants.
void raw_key(const ml_vk_target *t, const ml_vk_raw_params *raw, ml_vk_pipeline_key *key)
{
    key->vertex_path = ML_VK_VERTEX_RAW;
    if (raw->program_length) {
        key->program_length = raw->program_length;
        // All 136 slots are copied and take part in the key comparison, so words beyond
        // program_length also tell two keys apart.
        memcpy(key->program, raw->program, sizeof key->program);
        // Without fetch specialisation the formats stay out of the key, and draws with different
        // vertex formats share one pipeline.
        if (t->specialize_fetch) {
            key->program_fetch = 1;
            memcpy(key->program_formats, raw->formats, sizeof key->program_formats);
        }
        // A program draw leaves all of fixed at 0. draw_full depends on this when it tests
        // fixed[0] to recognise specialised fixed-function draws.
        return;
    }
    if (!t->specialize_fetch)
        return;
    const nv2a_ffp_block *f = (const nv2a_ffp_block *)raw->ffp;
    uint32_t *c = key->fixed;
    // Marks the constants as valid, so a specialised key differs from an unspecialised one even
    // when every other setting is 0.
    c[0] = 1;
    for (uint32_t i = 0; i < 8; i++)
        c[1 + i] = raw->formats[i];
    c[9] = f->skin_mode;
    c[10] = f->composite_only;
    c[11] = f->lighting;
    c[12] = f->flip_normals;
    c[13] = f->has_normal;
    c[14] = f->has_color;
    c[15] = f->ambient_from_vertex;
    c[16] = f->diffuse_from_vertex;
    for (uint32_t s = 0; s < 4; s++) {
        c[17 + s] = f->texgen_needs_normal[s];
        c[21 + s] = f->texture_matrix_on[s];
    }
    // Two bits per light: mode 1 for light 0 and mode 3 for light 2 give 1 | (3 << 4) = 49. With
    // lighting off the word stays 0, so leftover light modes do not create more pipelines.
    if (f->lighting)
        for (uint32_t k = 0; k < 8; k++)
            c[25] |= (f->light_mode[k] & 3u) << (2 * k);
    // One bit per attribute whose offset and stride are both multiples of 4. Offset 12 with stride
    // 24 sets its bit, offset 6 does not. Without a snapshot no bit is set.
    if (raw->snapshot_bytes)
        for (uint32_t i = 0; i < 8; i++)
            if (raw->offsets[i] % 4 == 0 && raw->strides[i] % 4 == 0)
                c[26] |= 1u << i;
}

// Texture-coordinate use of a specialised combiner over fixed-function
// vertices: 16, plus the stages whose coordinates the program reads.
uint32_t texcoord_use(const ml_vk_combiner_state *combiner, ml_vk_texture *const *stages)
{
    // The base of 16 keeps the result non-zero even when no stage reads coordinates, so it differs
    // from the 0 of a key where this was not worked out.
    uint32_t use = 16;
    for (uint32_t s = 0; s < 4; s++) {
        // Each stage has a 5-bit mode. Mode 4 counts without a texture, modes 1 to 3 only when the
        // stage has one. The word 0x81 holds mode 1 for stage 0 and mode 4 for stage 1, so with a
        // texture at stage 0 the result is 16 | 1 | 2 = 19.
        const uint32_t mode = (combiner->w[53] >> (5 * s)) & 0x1F;
        if (mode == 4 || (mode >= 1 && mode <= 3 && stages && stages[s]))
            use |= 1u << s;
    }
    return use;
}

// MARLUNE_VULKAN_MERGE_DRAWS, read once: absent is on, else its number.
int s_merge_draws = -1;

int merge_draws_on(void)
{
    // A negative value means not read yet. Only the first draw that could merge pays for the
    // environment lookup, and ml_vk_merge_draws_reset brings this state back.
    if (s_merge_draws < 0) {
        const char *v = getenv("MARLUNE_VULKAN_MERGE_DRAWS");
        s_merge_draws = !v || atoi(v) != 0;
    }
    return s_merge_draws;
}

// The bytes a merged draw's storage descriptor may cover from its first
// vertex: the rest of the arena, never past the device's storage range.
uint64_t merge_range(const ml_vk_target *t, uint64_t vertex_offset)
{
    // vertex_offset must lie within the arena, or the subtraction wraps. A max_storage_range of 0
    // means that no limit is known, and the rest of the arena is used as it is.
    const uint64_t rest = t->geometry_capacity - vertex_offset;
    return t->max_storage_range && rest > t->max_storage_range ? t->max_storage_range : rest;
}

// A mergeable draw joins the open one when it repeats everything but its
// vertex bytes and those fit after the open draw's within the arena and the
// storage range its descriptor covers.
int merge_joins(const ml_vk_target *t, const ml_vk_merge_open *draw)
{
    // Compares the candidate in merge_next with the open draw in merge. Equal slots stand for an
    // equal pipeline key, so only what the key leaves out is checked below. Floats are compared as
    // bytes: 0.0 and -0.0 do not merge, which costs a draw but never gives a wrong one.
    const ml_vk_merge_open *m = &t->merge;
    if (!t->record.open || !t->record.mergeable)
        return 0;
    if (draw->slot != m->slot || draw->texture != m->texture || draw->vertex_count != m->vertex_count ||
        draw->index_count != m->index_count || draw->stencil_reference != m->stencil_reference ||
        memcmp(draw->blend_constants, m->blend_constants, sizeof m->blend_constants) != 0 ||
        memcmp(draw->push, m->push, sizeof m->push) != 0 || draw->combiner_present != m->combiner_present ||
        (m->combiner_present && memcmp(draw->combiner, m->combiner, sizeof m->combiner) != 0) ||
        memcmp(draw->stages, m->stages, sizeof m->stages) != 0 || draw->vertex_bytes != m->vertex_bytes)
        return 0;
    // The shader finds each instance's vertices by position, so they must follow the earlier ones
    // without a gap. A cursor that has moved on means something else was placed after the open
    // draw. The last test measures from the first draw's vertices, because the one bound
    // descriptor starts there.
    if (t->geometry_cursor != m->next_vertex || m->next_vertex + draw->vertex_bytes > t->geometry_capacity ||
        m->next_vertex + draw->vertex_bytes - m->vertex_offset > merge_range(t, m->vertex_offset))
        return 0;
    // The sizes are compared first because params is not cleared past params_size, and the index
    // counts were found equal above, so both comparisons read only bytes that were filled in.
    return draw->params_size == m->params_size && memcmp(draw->params, m->params, m->params_size) == 0 &&
           memcmp(draw->indices, m->indices, (size_t)m->index_count * 2) == 0;
}

// Flushes [offset, offset + size) of a non-coherent arena.
void arena_flush(ml_vk_target *t, uint64_t offset, uint64_t size)
{
    if (t->geometry_coherent)
        return;
    VkMappedMemoryRange range = {};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = t->geometry_memory;
    // Vulkan requires flushed ranges of non-coherent memory to line up with the device's atom
    // size, so the range is widened to it and kept within the arena's capacity.
    ml_vk_atom_range(offset, size, t->atom_size, t->geometry_capacity, &range.offset, &range.size);
    fn(t)->FlushMappedMemoryRanges(t->device, 1, &range);
}

// The recipe that builds a key's pipeline for this target again.
void target_recipe(const ml_vk_target *t, const ml_vk_pipeline_key *key, ml_vk_recipe *out)
{
    ml_vk_recipe_make(out, t->width, t->height, t->depth_format, t->input_passes ? 1 : 0, key);
}

// Builds the key's pipeline into the slot (evicting what it held).
int slot_build(ml_vk_target *t, ml_vk_pipeline_slot *slot, const ml_vk_pipeline_key *key)
{
    // The pipeline being replaced may still be used by recorded or submitted batches; ring_mask
    // says whether it is. Those batches are finished first, because destroying a pipeline that the
    // GPU still uses is invalid. Replacing an empty slot skips both the wait and the eviction
    // count.
    if (slot->pipeline) {
        if (slot->ring_mask) {
            const int r = finish_batch_with_copy(t, ML_VK_READ_NONE, "draw_full", nullptr, nullptr, 0);
            if (r)
                return r;
        }
        t->resource_stats[ML_VK_STAT_PIPELINE_EVICTIONS]++;
    }
    // pipeline_count is a high-water mark, not a count of live pipelines. slot_find and the
    // next_set resets go no further than it, so a slot must be covered before it is filled.
    const uint32_t index = (uint32_t)(slot - t->pipelines);
    if (t->pipeline_count < index + 1)
        t->pipeline_count = index + 1;
    if (t->last_pipeline == slot)
        t->last_pipeline = nullptr;
    destroy_pipeline(t, slot);
    t->last_pipeline = slot;
    if (env_on("MARLUNE_VULKAN_PIPELINE_LOG")) {
        fprintf(stderr,
                "[Vulkan pipeline begin] target=%ux%u shader=%u fixed=%u vertex_program=%u specialized=%u alpha=%u "
                "control=%08x stage_program=%08x cull=%u front=%u key=%016llx\n",
                t->width, t->height, key->fragment_kind, key->vertex_path, key->program_length, key->specialized,
                key->alpha_test, key->combiner[34],
                t->draw_combiner ? ((const ml_vk_combiner_state *)t->draw_combiner)->w[53] : 0u, key->cull_mode,
                key->front_face,
                (unsigned long long)key_identity(0, t->depth_format, 0, key));
        // Flushed before the driver is called, so that the line with the key is already out if the
        // build takes long or never returns.
        fflush(stderr);
    }
    const uint64_t start = ml_vk_now_ns();
    // From here on each step runs only if the ones before it succeeded. The order follows their
    // needs: the inline quantiser and the pipeline use load_pass, the descriptor sets use the set
    // layout, and the pipeline uses the layout and the cache.
    VkResult r = ml_vk_target_passes_create(t);
    if (r == VK_SUCCESS && t->input_passes && !t->quant_inline)
        r = (VkResult)ml_vk_depth_quant_create_inline(t->device, t->depth_image, t->depth_view, t->width, t->height,
                                                      t->load_pass, &t->quant_inline);
    if (r == VK_SUCCESS)
        r = pipeline_layout_create(t->device, key->fragment_kind, key->vertex_path, &slot->set_layout,
                                   &slot->pipeline_layout);
    // Plain and effect draws with CPU vertices bind nothing, so they get no pool, and draw_record
    // skips both taking and writing a set for them.
    slot->has_descriptors = key->vertex_path == ML_VK_VERTEX_RAW || key->fragment_kind == ML_VK_FRAGMENT_TEXTURED ||
                            key->fragment_kind == ML_VK_FRAGMENT_COMBINER;
    if (r == VK_SUCCESS && slot->has_descriptors)
        r = slot_descriptors_create(t, slot, key);
    // A target that was given no cache makes one of its own at its first build and keeps it for
    // later builds.
    if (r == VK_SUCCESS && !t->pipeline_cache) {
        VkPipelineCacheCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        r = fn(t)->CreatePipelineCache(t->device, &info, nullptr, &t->pipeline_cache);
        if (r != VK_SUCCESS)
            t->pipeline_cache = VK_NULL_HANDLE;
    }
    if (r == VK_SUCCESS)
        r = pipeline_build(t->device, t->pipeline_cache, t->load_pass, slot->pipeline_layout, key, t->width,
                           &slot->pipeline);
    // A failed build fails the whole target: later draws return ML_VK_BAD at their first check
    // instead of trying again.
    if (r != VK_SUCCESS) {
        t->failed = 1;
        return (int)r;
    }
    // The time covers passes, layouts, descriptor pool and cache as well as the pipeline itself,
    // so the first build on a target also carries the one-time work.
    const uint64_t took = ml_vk_now_ns() - start;
    t->resource_stats[ML_VK_STAT_PIPELINE_NS_TOTAL] += took;
    if (took > t->resource_stats[ML_VK_STAT_PIPELINE_NS_MAX])
        t->resource_stats[ML_VK_STAT_PIPELINE_NS_MAX] = took;
    if (env_on("MARLUNE_VULKAN_PIPELINE_LOG"))
        fprintf(stderr, "[Vulkan pipeline end] %.3fms\n", (double)took / 1e6);
    // Written only after success, so that a slot with a pipeline always holds the key it was built
    // from; slot_find trusts this pair.
    slot->key = *key;
    // Recorded for the next run's precompilation (once per pipeline).
    ml_vk_recipe recipe;
    target_recipe(t, key, &recipe);
    ml_vk_recipes_note(t->device, &recipe);
    t->resource_stats[ML_VK_STAT_PIPELINE_BUILDS]++;
    if (!key->alpha_test)
        t->resource_stats[ML_VK_STAT_ALPHA_FREE_BUILDS]++;
    if (key->specialized)
        t->resource_stats[ML_VK_STAT_SPECIALIZED_BUILDS]++;
    return 0;
}

// Finds the key's pipeline slot (a hit) or builds into the least recently
// used one. Every draw of every kind gets its pipeline here. On a miss a
// specialised key may go to the background builder (may_defer): the draw
// then goes on with the generic key, or, for a vertex program, is left out
// (0 with *out null) until the builder has put the pipeline into the cache.
int slot_find(ml_vk_target *t, const ml_vk_pipeline_key *key, ml_vk_pipeline_slot **out, int may_defer)
{
    *out = nullptr;
    // Most lookups can end here when consecutive draws share their state. The comparison covers
    // all 2,680 bytes including padding, so callers must clear a key before filling it. A hit here
    // does not count in the alpha-free and specialised hit statistics.
    ml_vk_pipeline_slot *cur = t->last_pipeline;
    if (cur && cur->pipeline && memcmp(&cur->key, key, sizeof *key) == 0) {
        t->resource_stats[ML_VK_STAT_PIPELINE_HITS]++;
        t->resource_stats[ML_VK_STAT_REPEAT_HITS]++;
        *out = cur;
        return 0;
    }
    // One slot when nothing is reused, 32 normally, and 128 with specialised combiners, since
    // specialising multiplies the number of distinct keys.
    const uint32_t table = t->reuse_resources ? (t->specialize_rc ? 128u : 32u) : 1u;
    // One slot past the high-water mark is included to offer an empty one: with 5 slots used out
    // of 32, slots 0 to 5 are scanned. A full table is scanned only to its end.
    const uint32_t scan = t->pipeline_count + 1 < table ? t->pipeline_count + 1 : table;
    ml_vk_pipeline_slot *victim = nullptr;
    for (uint32_t i = 0; i < scan; i++) {
        ml_vk_pipeline_slot *s = &t->pipelines[i];
        // The last pipeline was compared above. Skipping it also keeps it from being chosen as
        // victim while there is another slot to take.
        if (s == cur)
            continue;
        t->resource_stats[ML_VK_STAT_ENTRIES_SCANNED]++;
        if (s->pipeline && memcmp(&s->key, key, sizeof *key) == 0) {
            t->resource_stats[ML_VK_STAT_PIPELINE_HITS]++;
            if (!key->alpha_test)
                t->resource_stats[ML_VK_STAT_ALPHA_FREE_HITS]++;
            if (key->specialized)
                t->resource_stats[ML_VK_STAT_SPECIALIZED_HITS]++;
            t->last_pipeline = s;
            *out = s;
            return 0;
        }
        // An empty slot counts as stamp 0, while draws hand out stamps from 1 upwards, so an empty
        // slot is preferred and otherwise the one unused for longest. On a tie the lower index
        // stays.
        const uint64_t stamp = s->pipeline ? s->stamp : 0;
        if (!victim || stamp < (victim->pipeline ? victim->stamp : 0))
            victim = s;
    }
    // Draws that count samples are never deferred: leaving one out or drawing it with another
    // pipeline could change the count its caller waits for. This is why draw_full sets occlusion
    // before it calls here.
    if (may_defer && !t->occlusion) {
        ml_vk_recipe recipe;
        target_recipe(t, key, &recipe);
        const int defer = ml_vk_recipes_defer(t->device, &recipe);
        if (defer == ML_VK_DEFER_SKIP)
            return 0;
        if (defer == ML_VK_DEFER_GENERIC) {
            ml_vk_pipeline_key generic = *key;
            ml_vk_pipeline_key_generic(&generic);
            // The second search may not defer again, so the recursion is one level deep and ends
            // with a found or built generic pipeline. The specialised key is looked up afresh on
            // the next draw that uses it.
            return slot_find(t, &generic, out, 0);
        }
    }
    // Only reached when the scan saw no slot but the last one, as with a table of one; that slot
    // is then rebuilt.
    if (!victim)
        victim = cur ? cur : &t->pipelines[0];
    const int r = slot_build(t, victim, key);
    if (r)
        return r;
    *out = victim;
    return 0;
}

// Declared ahead because draw_full calls it before its definition.
int draw_record(ml_vk_target *t, ml_vk_pipeline_slot *slot, const ml_vk_pipeline_key *key_in,
                const ml_vk_merge_open *draw, int batched, const float *clear_color, const void *vertices,
                uint32_t vertex_count, uint64_t vertex_bytes, const uint16_t *indices, uint32_t index_count,
                uint64_t param_bytes, ml_vk_texture *texture, int32_t *occlusion, const ml_vk_combiner_state *combiner,
                uint32_t fog_color, ml_vk_texture *const *stage_textures, const ml_vk_raw_params *raw,
                const float *constants, uint32_t stencil_reference, uint8_t *dst, size_t length, uint64_t record_start);

} // namespace

// Records an optional clear, an optional indexed draw and the colour readback into one command
// buffer, submits it and waits. Flag bits 1, 2 and 4 clear colour, depth and stencil. A null
// vertex_buffer means no draw. For a draw, the pipeline, descriptor set, vertex offset, blend
// constants, stencil reference and push block are taken from the target, where draw_record has put
// them.
int render_read(ml_vk_target *t, const float *clear_color, uint32_t flags, float depth, uint32_t stencil,
                VkBuffer vertex_buffer, uint64_t index_offset, uint32_t index_count, uint8_t *dst, size_t length)
{
    if (!t || t->failed || !dst || length < t->color_bytes)
        return ML_VK_BAD;
    if (flags & 2) {
        // NaN is refused explicitly because both comparisons of the clamp are false for it and
        // would let it through to the clear.
        if (std::isnan(depth))
            return ML_VK_BAD;
        depth = depth < 0.0f ? 0.0f : depth > 1.0f ? 1.0f : depth;
    }
    // Without a colour clear the target must already have contents. With one, a colour is
    // required, and an uninitialised target must have all three aspects cleared at once: flags 3
    // on a new target fail, 7 pass. Otherwise undefined depth or stencil would be read.
    if (!(flags & 1) ? !t->initialised : (!clear_color || (!t->initialised && (flags & 7) != 7)))
        return ML_VK_BAD;
    const int drawing = vertex_buffer != VK_NULL_HANDLE;
    ml_vk_pipeline_slot *slot = t->last_pipeline;
    if (drawing && (!slot || !slot->pipeline))
        return ML_VK_BAD;
    // Draws still waiting in a batch come before this one, so they are finished first; the
    // synchronous commands would otherwise overtake them.
    int r = finish_batch_with_copy(t, ML_VK_READ_NONE, "render_read", nullptr, nullptr, 0);
    if (r) {
        t->failed = 1;
        return r;
    }
    const ml_vk_fn *vk = fn(t);
    const uint64_t start = t->profiling ? ml_vk_now_ns() : 0;
    r = ml_vk_begin_main(t, 1);
    if (r)
        return r;
    VkCommandBuffer cb = t->command_buffer;
    // The queries must be reset before they are written. Query 0 marks the start and query 1 the
    // end, the pair that sync_timing subtracts.
    if (t->timestamp_pool) {
        vk->CmdResetQueryPool(cb, t->timestamp_pool, 0, 3);
        t->timestamps_complete = 0;
        vk->CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, t->timestamp_pool, 0);
    }
    // With neither a draw nor a colour clear the image simply stays in the transfer source layout,
    // ready for the readback.
    const int color_barrier = drawing || (flags & 1);
    if (color_barrier) {
        // A new image has no earlier access to wait for and nothing to keep. Afterwards it rests
        // in the transfer source layout between submissions, so the barrier waits for transfer
        // reads.
        const int fresh = t->color_image_layout == VK_IMAGE_LAYOUT_UNDEFINED;
        ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT,
                            fresh ? VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT : VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, fresh ? 0 : VK_ACCESS_TRANSFER_READ_BIT,
                            VK_ACCESS_TRANSFER_WRITE_BIT, (VkImageLayout)t->color_image_layout,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        if (flags & 1) {
            VkClearColorValue color;
            memcpy(color.float32, clear_color, sizeof color.float32);
            const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vk->CmdClearColorImage(cb, t->color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
        }
    }
    // The undefined old layout lets the driver discard the contents. That loses nothing, since the
    // check above made an uninitialised target clear both depth and stencil.
    ml_vk_image_barrier(t, cb, t->depth_image, DS_ASPECTS,
                        t->initialised ? FRAGMENT_TESTS : (VkPipelineStageFlags)VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, t->initialised ? DS_RW : 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                        t->initialised ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    if (flags & 6) {
        VkClearDepthStencilValue ds = {depth, stencil};
        // No quantising pass follows a clear in mode 5, because quantise_after ignores that mode,
        // so the clear value itself is put through the grid function.
        if (t->quant_mode == 5 && (flags & 2))
            ds.depth = ml_vk_depth_grid_clear(depth);
        // The depth and stencil flags have the values of Vulkan's aspect bits, 2 and 4, so they
        // serve as the mask directly and an aspect that is not cleared keeps its contents.
        const VkImageSubresourceRange range = {(VkImageAspectFlags)(flags & 6), 0, 1, 0, 1};
        vk->CmdClearDepthStencilImage(cb, t->depth_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &ds, 1, &range);
    }
    ml_vk_image_barrier(t, cb, t->depth_image, DS_ASPECTS, VK_PIPELINE_STAGE_TRANSFER_BIT | FRAGMENT_TESTS,
                        FRAGMENT_TESTS, VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                        DS_RW, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    // Depth counts as drawn only when both the test and the write are on, since Vulkan writes no
    // depth while the test is off.
    const int depth_drawn = drawing && slot->key.depth.depth_test && slot->key.depth.depth_write;
    if (drawing) {
        ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        // A query pool can only be reset outside a render pass, so this has to come before the
        // pass begins.
        if (t->occlusion)
            vk->CmdResetQueryPool(cb, t->occlusion_pool, 0, 1);
        // The pass starts without clears of its own, because they were already recorded as
        // transfer commands.
        ml_vk_begin_pass(t, 0, nullptr);
        vk->CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, slot->pipeline);
        const VkViewport viewport = {0, 0, (float)t->width, (float)t->height, 0, 1};
        const VkRect2D scissor = {{0, 0}, {t->width, t->height}};
        vk->CmdSetViewport(cb, 0, 1, &viewport);
        vk->CmdSetScissor(cb, 0, 1, &scissor);
        vk->CmdSetBlendConstants(cb, t->blend_constants);
        if (slot->key.depth.stencil_test)
            vk->CmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, t->stencil_reference);
        if (slot->has_descriptors && slot->current_set)
            vk->CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, slot->pipeline_layout, 0, 1,
                                      &slot->current_set, 0, nullptr);
        vk->CmdPushConstants(cb, slot->pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 80, t->push_block);
        const VkDeviceSize offset = t->draw_vertex_offset;
        vk->CmdBindVertexBuffers(cb, 0, 1, &vertex_buffer, &offset);
        vk->CmdBindIndexBuffer(cb, vertex_buffer, index_offset, VK_INDEX_TYPE_UINT16);
        // The precise flag asks for the exact number of passed samples; without it any non-zero
        // value would be a valid answer.
        if (t->occlusion)
            vk->CmdBeginQuery(cb, t->occlusion_pool, 0, VK_QUERY_CONTROL_PRECISE_BIT);
        const ml_vk_raw_params *raw = (const ml_vk_raw_params *)t->draw_raw;
        // View kinds 1 and 2 draw everything twice, one instance for each eye.
        const uint32_t views = raw && (raw->view_kind == 1 || raw->view_kind == 2) ? 2u : 1u;
        vk->CmdDrawIndexed(cb, index_count, views, 0, 0, 0);
        if (t->occlusion)
            vk->CmdEndQuery(cb, t->occlusion_pool, 0);
        // The inline step is part of this render pass, so it must be recorded before the pass
        // ends. quantise_after runs after it for the same reason turned round.
        if (t->quant_mode == 4 && ((flags & 2) || depth_drawn) && t->quant_inline)
            ml_vk_depth_quant_record_inline(t->quant_inline, cb);
        vk->CmdEndRenderPass(cb);
    }
    quantise_after(t, cb, (flags & 2) != 0, depth_drawn);
    // Whichever branch is taken, the colour image is in the transfer source layout afterwards,
    // which the readback and the next submission both expect. The last branch only counts the two
    // transitions that were not needed.
    if (drawing)
        ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT,
                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    else if (color_barrier)
        ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    else
        t->resource_stats[ML_VK_STAT_SAVED_BARRIERS] += 2;
    if (!t->defer_color_readback)
        record_color_read(t, 0);
    if (t->timestamp_pool)
        vk->CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, t->timestamp_pool, 1);
    VkResult v = vk->EndCommandBuffer(cb);
    // The command buffer holds an ownership acquire. The owner is told before submission, and only
    // once recording has succeeded; then the target no longer counts as released.
    if (v == VK_SUCCESS && t->acquire_recorded) {
        if (t->claim_callback)
            t->claim_callback(t->claim_user, t);
        t->released = 0;
        t->acquire_recorded = 0;
    }
    if (v == VK_SUCCESS)
        v = ml_vk_submit(t, cb, t->fence);
    // The wait has a limit, and running into it yields VK_TIMEOUT, which is not VK_SUCCESS and so
    // fails the target below like any other error.
    if (v == VK_SUCCESS)
        v = vk->WaitForFences(t->device, 1, &t->fence, VK_TRUE, ML_VK_FENCE_WAIT_NS);
    if (v == VK_SUCCESS && t->timestamp_pool && t->profiling)
        sync_timing(t, start);
    if (v == VK_SUCCESS && drawing && t->occlusion) {
        uint64_t passed = 0;
        v = vk->GetQueryPoolResults(t->device, t->occlusion_pool, 0, 1, sizeof passed, &passed, sizeof passed,
                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        t->occlusion_passed = passed;
    }
    if (v != VK_SUCCESS) {
        ml_vk_target_fail(t);
        return (int)v;
    }
    // The tracked layout and the initialised flag change only after the work has completed, so a
    // failed submission does not claim contents that were never drawn.
    t->color_image_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    t->initialised = 1;
    // The GPU has finished with the sets of this submission, so every pipeline may start again
    // from its first one.
    for (uint32_t i = 0; i < t->pipeline_count && i < ML_VK_PIPELINE_SLOTS; i++)
        t->pipelines[i].next_set = 0;
    // With a deferred readback no copy was recorded, and dst is left as it was although the call
    // succeeds.
    if (t->defer_color_readback)
        return 0;
    void *mapped = nullptr;
    r = map_readback(t, 0, &mapped);
    // In the swizzled layout the result lies one image further on in the staging buffer, after
    // color_bytes; in the other layouts it starts at 0.
    const uint64_t offset = t->color_layout == 2 ? t->color_bytes : 0;
    if (r == 0)
        r = maintain_staging(t, 0, 0, offset, t->color_bytes);
    if (r) {
        ml_vk_target_fail(t);
        return r;
    }
    memcpy(dst, (const uint8_t *)mapped + offset, t->color_bytes);
    return 0;
}

// Checks the draw, decides whether it can be batched, builds its pipeline key and finds the
// pipeline, then joins it to the open draw or hands it to draw_record. A draw left out while its
// pipeline is built in the background also returns 0, so success does not prove that anything was
// drawn.
int draw_full(ml_vk_target *t, const float *clear_color, const float *vertices, uint32_t vertex_count,
              const uint16_t *indices, uint32_t index_count, const ml_vk_draw_state *state, ml_vk_texture *texture,
              int32_t *occlusion, const ml_vk_combiner_state *combiner, uint32_t fog_color,
              ml_vk_texture *const *stage_textures,
              const ml_vk_effect *effect, uint32_t panel, uint8_t *dst, size_t length, ml_vk_raw_params *raw)
{
    // Indices form a triangle list, hence the multiple of 3. dst must be valid and large enough
    // even for a batched draw that will not write to it.
    if (!t || !vertices || !indices || vertex_count == 0 || index_count == 0 || index_count % 3 || t->failed || !dst ||
        length < t->color_bytes || !state)
        return ML_VK_BAD;
    if (t->depth_dependent || t->lazy_submitted) {
        const int r = retire_in_flight(t);
        if (r)
            return r;
    }
    // Every index is checked on the host, since an index past the vertices would make the GPU read
    // other bytes of the arena.
    for (uint32_t i = 0; i < index_count; i++)
        if (indices[i] >= vertex_count)
            return ML_VK_BAD;
    // Combiner draws take their textures from stage_textures, so a single texture as well has no
    // binding to go to. Sample counting needs the query pool.
    if ((occlusion && !t->occlusion_pool) || (combiner && texture))
        return ML_VK_UNSUPPORTED;
    push_block push = {};
    if (effect) {
        if (effect->kind < 1 || effect->kind > 3 || combiner || texture)
            return ML_VK_UNSUPPORTED;
    } else if (ml_vk_texture_is_cube(texture)) {
        return ML_VK_UNSUPPORTED;
    }
    int r = ml_vk_draw_state_check(state);
    if (r)
        return r;
    VkCullModeFlags cull;
    VkFrontFace front;
    ml_vk_cull_state(state, &cull, &front);
    VkPipelineColorBlendAttachmentState blend;
    VkPipelineDepthStencilStateCreateInfo ds;
    float constants[4];
    ml_vk_depth_state(state, &ds);
    ml_vk_blend_state(state, &blend, constants);
    const uint64_t record_start = t->profiling ? ml_vk_now_ns() : 0;
    // Raw draws: the vertex snapshot, or fixed-size expanded vertices; the
    // parameter area is the combiner block's room and the raw block.
    const uint64_t vertex_bytes = !raw                 ? (uint64_t)vertex_count * ML_VK_DRAW_VERTEX_BYTES
                                  : raw->snapshot_bytes ? (uint64_t)raw->snapshot_bytes
                                                        : (uint64_t)vertex_count * ml_vk_raw_vertex_stride(raw);
    const uint64_t index_bytes = (uint64_t)index_count * 2;
    // For raw draws this is 256 bytes for the combiner block plus the raw block rounded up to 256:
    // a block of 7,200 gives 7,711 / 256 * 256 = 7,680, which is 256 + 7,424. Multiples of 256
    // satisfy the largest offset alignment Vulkan lets a device demand.
    const uint64_t param_bytes = raw ? ((uint64_t)ml_vk_raw_params_size(raw) + 511) / 256 * 256 : combiner ? 256 : 0;
    t->draw_uniform_size = param_bytes;
    if (combiner) {
        if (t->failed)
            return ML_VK_BAD;
        r = placeholders_create(t);
        if (r)
            return r;
    }
    t->occlusion = occlusion != nullptr;

    // A batched draw is not finished on return, so anything needed at once rules it out: pixels in
    // dst or a sample count. A clear goes through the synchronous road, and without
    // reuse_resources the arena would not outlive this call.
    const int batched = t->batching && t->reuse_resources && t->defer_color_readback && !occlusion && !clear_color &&
                        t->initialised;
    // A full batch is ended before this draw. A synchronous draw ends any open batch too, so that
    // the order of drawing is kept.
    if (batched && t->batch_draws >= (uint32_t)t->batch_limit) {
        r = t->ring_enabled ? finish_batch_with_copy(t, ML_VK_READ_NONE, "batch_limit", nullptr, nullptr, 1)
                            : finish_batch_with_copy(t, ML_VK_READ_NONE, "draw_full", nullptr, nullptr, 0);
    } else if (!batched && t->batch_draws > 0) {
        r = finish_batch_with_copy(t, ML_VK_READ_NONE, "draw_full", nullptr, nullptr, 0);
    }
    if (r) {
        // draw_cleanup destroys the arena of a failed target, so the queue has to be idle before
        // it is called.
        if (t->failed)
            fn(t)->QueueWaitIdle(t->queue);
        return draw_cleanup(t, r);
    }

    push.enabled = state->alpha_test_enable;
    push.func = state->alpha_func;
    push.reference = (float)state->alpha_ref;
    if (effect) {
        t->effect = 1;
        memcpy(&push.effect_kind, effect, sizeof *effect);
    } else {
        t->effect = 0;
    }
    memcpy(t->push_block, &push, sizeof push);

    ml_vk_pipeline_key key;
    // Keys are compared as bytes, so every field that does not apply to this draw, and the
    // padding, must be 0.
    memset(&key, 0, sizeof key);
    if (panel && blend.blendEnable) {
        // The colour factors stay, but alpha now accumulates coverage: with an add operation, 0.5
        // drawn over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
        blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    }
    memcpy(&key.blend, &blend, sizeof key.blend);
    memcpy(&key.depth, &ds, sizeof key.depth);
    key.depth.next = 0;
    // The stencil reference is dynamic state. Taking it out of the key lets draws that differ only
    // in it share a pipeline; the front value is then set for both faces.
    const uint32_t stencil_reference = key.depth.front.reference;
    key.depth.front.reference = key.depth.back.reference = 0;
    key.cull_mode = cull;
    key.front_face = front;
    key.fragment_kind = effect     ? ML_VK_FRAGMENT_EFFECT
                        : combiner ? ML_VK_FRAGMENT_COMBINER
                        : texture  ? ML_VK_FRAGMENT_TEXTURED
                                   : ML_VK_FRAGMENT_PLAIN;
    key.vertex_path = ML_VK_VERTEX_CPU;
    if (raw)
        raw_key(t, raw, &key);
    // The module without the alpha test is chosen only when the target allows it and the test is
    // off; otherwise the test stays in and the push block turns it on or off.
    key.alpha_test = state->alpha_test_enable || !t->noat;
    key.depth_output = t->quant_mode == 5 && key.depth.depth_test;
    if (combiner && t->specialize_rc) {
        key.specialized = 1;
        combiner_constants(combiner, key.combiner);
        if (t->specialize_fetch) {
            key.combiner_fetch = 1;
            key.combiner_stages = stage_kinds(stage_textures);
            // fixed[0] is 1 only for fixed-function vertices with specialised fetch, the one case
            // in which the generated coordinates depend on the combiner.
            if (key.fixed[0])
                key.fixed[27] = texcoord_use(combiner, stage_textures);
        }
    }
    // These are the caller's pointers, kept for the length of this draw: slot_build logs from
    // draw_combiner and render_read takes the view kind from draw_raw.
    t->draw_combiner = (void *)combiner;
    t->draw_stage_textures = (void *)stage_textures;
    t->draw_raw = raw;

    ml_vk_pipeline_slot *slot = nullptr;
    r = slot_find(t, &key, &slot, 1);
    // A null slot with result 0 means that the draw is left out until the background builder has
    // its pipeline.
    if (r || !slot)
        return draw_cleanup(t, r);

    // Small raw draws with a vertex snapshot that repeat the open draw in
    // everything but their vertices become one more instance of it.
    const int mergeable = batched && raw && raw->snapshot_bytes && index_count <= 64 &&
                          (t->quant_mode == 0 || t->quant_mode == 5) && merge_draws_on();
    ml_vk_merge_open *draw = nullptr;
    // The other quantising modes need a step after each depth-writing draw, so only modes 0 and 5
    // can merge. The limit of 64 indices is the size of the indices array.
    if (mergeable) {
        draw = &t->merge_next;
        // Clears only up to params, to avoid wiping 7,200 bytes for each small draw; params_size
        // bounds every later use of that array.
        memset(draw, 0, offsetof(ml_vk_merge_open, params));
        draw->slot = slot;
        draw->texture = texture;
        for (uint32_t k = 0; k < 4 && stage_textures; k++)
            draw->stages[k] = stage_textures[k];
        draw->stencil_reference = stencil_reference;
        memcpy(draw->blend_constants, constants, sizeof constants);
        memcpy(draw->push, t->push_block, sizeof draw->push);
        draw->combiner_present = combiner != nullptr;
        if (combiner)
            combiner_block(combiner, fog_color, stage_textures, draw->combiner);
        draw->vertex_count = vertex_count;
        draw->index_count = index_count;
        memcpy(draw->indices, indices, index_bytes);
        draw->params_size = ml_vk_raw_params_size(raw);
        memcpy(draw->params, raw, draw->params_size);
        draw->vertex_bytes = vertex_bytes;
        // Joining writes only the vertices: no descriptor set, parameters, indices or commands.
        // The instance count is still open because the draw has not been recorded yet. batch_draws
        // does not grow, so joined draws do not use up the batch limit.
        if (merge_joins(t, draw)) {
            ml_vk_merge_open *m = &t->merge;
            memcpy((uint8_t *)t->geometry_mapped + m->next_vertex, vertices, vertex_bytes);
            arena_flush(t, m->next_vertex, vertex_bytes);
            t->record.merged++;
            m->next_vertex += vertex_bytes;
            t->geometry_cursor = m->next_vertex;
            t->batch_merged++;
            t->timing.batch_draws++;
            t->timing.merged_draws++;
            return draw_cleanup(t, 0);
        }
    }
    r = draw_record(t, slot, &key, draw, batched, clear_color, vertices, vertex_count, vertex_bytes, indices,
                    index_count, param_bytes, texture, occlusion, combiner, fog_color, stage_textures, raw, constants,
                    stencil_reference, dst, length, record_start);
    return draw_cleanup(t, r);
}

namespace {

// Records a draw that did not join an open one: its place in the arena, its
// descriptors, then the synchronous draw or the batch's commands.
int draw_record(ml_vk_target *t, ml_vk_pipeline_slot *slot, const ml_vk_pipeline_key *key_in,
                const ml_vk_merge_open *draw, int batched, const float *clear_color, const void *vertices,
                uint32_t vertex_count, uint64_t vertex_bytes, const uint16_t *indices, uint32_t index_count,
                uint64_t param_bytes, ml_vk_texture *texture, int32_t *occlusion, const ml_vk_combiner_state *combiner,
                uint32_t fog_color, ml_vk_texture *const *stage_textures, const ml_vk_raw_params *raw,
                const float *constants, uint32_t stencil_reference, uint8_t *dst, size_t length, uint64_t record_start)
{
    (void)vertex_count;
    const ml_vk_pipeline_key &key = *key_in;
    const uint64_t index_bytes = (uint64_t)index_count * 2;
    int r = 0;
    // The stamp drives the choice of victim in slot_find. It is set after the pipeline is known,
    // so a fresh slot counts as the most recent one.
    slot->stamp = ++t->pipeline_clock;
    t->last_pipeline = slot;
    memcpy(t->blend_constants, constants, sizeof t->blend_constants);
    t->stencil_reference = stencil_reference;

    // The parameter area, the vertices right after it, the indices right
    // after them; a mergeable draw has its indices first and its vertices at
    // the next multiple of 256, where merged vertices can follow them.
    const uint64_t head = draw ? round_up(param_bytes + index_bytes, 256) : param_bytes;
    // With 7,680 parameter bytes and 6 indices, a mergeable draw has a head of round_up(7,692,
    // 256) = 7,936; with 480 vertex bytes it needs 8,416 in all.
    const uint64_t need = head + vertex_bytes + (draw ? 0 : index_bytes);
    uint64_t p = 0;
    if (t->batch_draws > 0) {
        p = round_up(t->geometry_cursor, 256);
        // Rounding up can only give a smaller value when it wrapped.
        if (p < t->geometry_cursor)
            return ML_VK_NO_MEMORY;
        // A draw that does not fit ends the batch instead of growing the arena, because growing
        // would destroy the buffer that the recorded draws still read from.
        if ((t->geometry_cursor != 0 && t->geometry_capacity < p + need) ||
            (t->geometry_cursor == 0 && !t->ring_enabled && t->geometry_capacity < need)) {
            r = (t->ring_enabled && t->batching)
                    ? finish_batch_with_copy(t, ML_VK_READ_NONE, "geometry_full", nullptr, nullptr, 1)
                    : finish_batch_with_copy(t, ML_VK_READ_NONE, "draw_full", nullptr, nullptr, 0);
            if (r)
                return r;
            p = 0;
        }
        if (t->batch_draws == 0)
            p = 0;
    }
    // Repeated here because the batch may have just been finished above. It must come before
    // slot_take_set, which would otherwise go on counting from the old batch's sets.
    if (t->batch_draws == 0)
        for (uint32_t i = 0; i < t->pipeline_count && i < ML_VK_PIPELINE_SLOTS; i++)
            t->pipelines[i].next_set = 0;
    if (slot->has_descriptors) {
        r = slot_take_set(t, slot);
        if (r)
            return r;
    }
    const uint64_t end = p + need;
    // Growing replaces the buffer, so it has to happen before the descriptors are written and the
    // buffers are bound; both name geometry_buffer.
    if (t->geometry_capacity < end) {
        r = arena_grow(t, end);
        if (r)
            return r;
    }
    const uint64_t vertex_offset = p + head;
    const uint64_t index_offset = draw ? p + param_bytes : vertex_offset + vertex_bytes;
    uint8_t *arena = (uint8_t *)t->geometry_mapped;
    if (combiner)
        combiner_block(combiner, fog_color, stage_textures, arena + p);
    if (raw)
        memcpy(arena + p + 256, raw, ml_vk_raw_params_size(raw));
    // A set must not change once recorded commands use it, so a mergeable draw's storage range
    // already covers the room where later vertices may be appended. Other draws cover just their
    // own bytes.
    if (slot->has_descriptors)
        write_descriptors(t, slot, texture, stage_textures, p, raw, vertex_offset,
                          draw ? merge_range(t, vertex_offset) : vertex_bytes);
    memcpy(arena + vertex_offset, vertices, vertex_bytes);
    memcpy(arena + index_offset, indices, index_bytes);
    // One flush covers parameters, vertices and indices, since they lie in a single stretch of
    // need bytes from p.
    arena_flush(t, p, need);
    t->draw_vertex_offset = vertex_offset;

    if (!batched) {
        // A clear colour always brings a full clear with it: flags 7, depth 1.0 and stencil 0.
        // Without one nothing is cleared.
        r = render_read(t, clear_color, clear_color ? 7u : 0u, 1.0f, 0, t->geometry_buffer, index_offset, index_count,
                        dst, length);
        if (r == 0 && occlusion)
            *occlusion = (int32_t)t->occlusion_passed;
        if (r == 0) {
            t->resource_stats[ML_VK_STAT_DRAWS]++;
        }
        return r;
    }

    r = begin_batch_clear(t, 0, nullptr);
    if (r) {
        t->failed = 1;
        t->geometry_cursor = end;
        // The target is now failed, so draw_cleanup will destroy the arena; the queue must be idle
        // by then.
        fn(t)->QueueWaitIdle(t->queue);
        return r;
    }
    const ml_vk_fn *vk = fn(t);
    VkCommandBuffer cb = t->command_buffer;
    ml_vk_record_state *rec = &t->record;
    const int stencil = slot->key.depth.stencil_test != 0;
    // The record remembers what the command buffer has bound, so repeated state is not recorded
    // again. Anything that binds behind its back must invalidate it, as the quantising step below
    // does.
    if (slot->pipeline != rec->bound_pipeline) {
        vk->CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, slot->pipeline);
        const VkViewport viewport = {0, 0, (float)t->width, (float)t->height, 0, 1};
        const VkRect2D scissor = {{0, 0}, {t->width, t->height}};
        vk->CmdSetViewport(cb, 0, 1, &viewport);
        vk->CmdSetScissor(cb, 0, 1, &scissor);
        rec->bound_pipeline = slot->pipeline;
        t->resource_stats[ML_VK_STAT_PIPELINE_BINDS]++;
        // The remembered reference is dropped with the old pipeline, so a pipeline without stencil
        // cannot leave a value that a later one would take as still set.
        rec->stencil_valid = 0;
        if (stencil) {
            vk->CmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, t->stencil_reference);
            rec->stencil_reference = t->stencil_reference;
            rec->stencil_valid = 1;
        }
    } else if (stencil && (!rec->stencil_valid || rec->stencil_reference != t->stencil_reference)) {
        vk->CmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, t->stencil_reference);
        rec->stencil_reference = t->stencil_reference;
        rec->stencil_valid = 1;
    }
    if (!rec->blend_valid || memcmp(rec->blend_constants, t->blend_constants, sizeof t->blend_constants) != 0) {
        vk->CmdSetBlendConstants(cb, t->blend_constants);
        memcpy(rec->blend_constants, t->blend_constants, sizeof t->blend_constants);
        rec->blend_valid = 1;
        t->resource_stats[ML_VK_STAT_BLEND_SETS]++;
    }
    // Not cached, because each recorded draw has a set of its own.
    if (slot->has_descriptors)
        vk->CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, slot->pipeline_layout, 0, 1,
                                  &slot->current_set, 0, nullptr);
    // Push constants depend on the layout they were pushed with, so a different layout forces a
    // push even when the 80 bytes are equal.
    if (rec->pushed_layout != slot->pipeline_layout || memcmp(rec->pushed, t->push_block, 80) != 0) {
        vk->CmdPushConstants(cb, slot->pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 80, t->push_block);
        rec->pushed_layout = slot->pipeline_layout;
        memcpy(rec->pushed, t->push_block, 80);
        t->resource_stats[ML_VK_STAT_PUSHES]++;
    }
    const VkDeviceSize voff = vertex_offset;
    vk->CmdBindVertexBuffers(cb, 0, 1, &t->geometry_buffer, &voff);
    vk->CmdBindIndexBuffer(cb, t->geometry_buffer, index_offset, VK_INDEX_TYPE_UINT16);
    const uint32_t view_kind = raw ? raw->view_kind & 3u : 0u;
    // No draw command is issued yet. State and buffers are bound and the draw stays open, so that
    // later draws can raise merged; one that cannot merge is closed at once.
    rec->open = 1;
    rec->mergeable = draw != nullptr;
    rec->index_count = index_count;
    rec->views = view_kind == 1 || view_kind == 2 ? 2u : 1u;
    rec->merged = 1;
    // Packs the draw's kind: 0 fixed-function, 1 vertex program or 2 CPU vertices from bit 4, the
    // fragment kind from bit 2, the view kind below. A vertex program with a combiner and view
    // kind 1 gives 16 + 8 + 1 = 25.
    rec->kind = ((raw ? (raw->program_length ? 1u : 0u) : 2u) << 4) | (key.fragment_kind << 2) | view_kind;
    if (!draw)
        close_draw(t);
    const int depth_drawn = slot->key.depth.depth_test && slot->key.depth.depth_write;
    if (t->quant_mode >= 1 && t->quant_mode <= 4 && depth_drawn) {
        // The quantiser binds its own pipeline and state in this command buffer, so the remembered
        // state no longer holds and the next draw must set everything again.
        rec->bound_pipeline = VK_NULL_HANDLE;
        rec->pushed_layout = VK_NULL_HANDLE;
        rec->blend_valid = 0;
        t->resource_stats[ML_VK_STAT_DEPTH_QUANT_DRAWS]++;
        if (t->quant_mode == 4) {
            if (t->quant_inline)
                ml_vk_depth_quant_record_inline(t->quant_inline, cb);
        } else {
            ml_vk_depth_quant *q =
                t->quant_mode == 1 ? t->quant_compute : t->quant_mode == 2 ? t->quant_draw : t->quant_input;
            // These converters work outside a render pass, so the pass is ended and a loading one
            // begun afterwards. The barrier between them makes the colour written so far visible
            // to the new pass.
            vk->CmdEndRenderPass(cb);
            if (q)
                ml_vk_depth_quant_record(q, cb, t->depth_image, t->width, t->height);
            ml_vk_memory_barrier(t, cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                 VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
            ml_vk_begin_pass(t, 0, nullptr);
        }
    }
    // Marks the pipeline as used by this ring slot's batch; slot_build looks at the mask before it
    // destroys a pipeline.
    slot->ring_mask |= 1u << t->ring_index;
    t->resource_stats[ML_VK_STAT_DRAWS]++;
    t->timing.batch_draws++;
    t->batch_draws++;
    if (t->profiling)
        t->timing.batch_record_ns += ml_vk_now_ns() - record_start;
    t->geometry_cursor = end;
    if (draw) {
        // Copies the fields before params and only the filled part of params. The three vertex
        // fields lie behind that array, outside the copied range, and are therefore set one by
        // one.
        memcpy(&t->merge, draw, offsetof(ml_vk_merge_open, params) + draw->params_size);
        t->merge.vertex_bytes = draw->vertex_bytes;
        t->merge.vertex_offset = vertex_offset;
        // A mergeable draw has its vertices last, so end is both the place for the next instance
        // and the arena's cursor; merge_joins requires the two to be equal.
        t->merge.next_vertex = end;
    }
    return 0;
}

} // namespace

// Makes the next draw that could merge read MARLUNE_VULKAN_MERGE_DRAWS again.
void ml_vk_merge_draws_reset(void) { s_merge_draws = -1; }
