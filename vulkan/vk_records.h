// The renderer's shared records, in one place because every part of the
// renderer reads them: the attach configuration (624 bytes, built by the
// runtime and copied whole by the back end), the pipeline key (2,680 bytes,
// compared byte for byte, hashed and written to the recipe file), the retire
// item, the batch slot, the pipeline slot and the render target record.
//
// The configuration and the key have fixed layouts checked below; the target
// record's layout is free (nothing stores it), but its fields are the ones
// every target operation and the draw recorder share.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

struct nv2a_texture_desc;
struct nv2a_surface_desc;
struct ml_guest_write_watch;
struct ml_vk_texture;
struct ml_vk_target;
struct ml_vk_frame_info;
struct ml_vk_depth_quant;
struct ml_vk_depth_pack;
struct ml_vk_image_read;
struct ml_vk_color_pack;
struct ml_vk_fn;
struct zel_vr_view;
struct ml_vk_immersive_frame;

// ---- Result codes ------------------------------------------------------------------------------

enum {
    ML_VK_OK = 0,
    ML_VK_NO_MEMORY = -1,
    ML_VK_BAD = -3,          // bad argument, uninitialised or failed object
    ML_VK_NO_ENTRY = -7,     // a device entry point is missing
    ML_VK_UNSUPPORTED = -8,  // not supported by the device or in this state
    ML_VK_BAD_FORMAT = -11,  // format not supported or failed decode
    ML_VK_OTHER_PATH = 1,    // not served this way; the caller takes its other path
};

// ---- Attach configuration ----------------------------------------------------------------------

// Host callbacks take the host user data (host_user_data) as their first argument.
typedef void (*ml_vk_host_lock_fn)(uint64_t user);
typedef int (*ml_vk_decode_texture_fn)(const nv2a_texture_desc *texture, uint32_t *argb);
typedef int (*ml_vk_present_fn)(uint64_t user, const ml_vk_frame_info *frame, const void *pixels, uint64_t bytes);
typedef int (*ml_vk_present_target_fn)(uint64_t user, const ml_vk_frame_info *frame, ml_vk_target *target);
typedef int (*ml_vk_immersive_view_fn)(uint64_t user, zel_vr_view *view);
typedef int (*ml_vk_immersive_present_fn)(uint64_t user, const nv2a_surface_desc *surface, ml_vk_target *eyes,
                                          ml_vk_target *hud, ml_vk_target *lens, const ml_vk_immersive_frame *frame);
typedef uint32_t (*ml_vk_lens_surface_fn)(void);
typedef int (*ml_vk_lens_callback_fn)(void *out);
typedef int (*ml_vk_wide_view_fn)(uint64_t user);
typedef float (*ml_vk_display_scale_fn)(uint64_t user);
typedef void (*ml_vk_fatal_fn)(int32_t result, const char *what);
typedef void (*ml_vk_host_hook_fn)(void); // host hooks; none is installed in this program

struct ml_vk_zone {
    float x0, y0, x1, y1;
    int32_t side; // -1 left, 0 centre, 1 right
};

struct ml_vk_attach_config {
    VkPhysicalDevice physical_device;
    VkDevice device;
    VkQueue queue;
    uint32_t queue_family;
    uint32_t pad0;
    VkPipelineCache pipeline_cache;
    ml_vk_host_lock_fn host_lock;
    ml_vk_host_lock_fn host_unlock;
    uint64_t reserved0;
    uint8_t *guest_base;
    uint64_t guest_span;
    ml_guest_write_watch *write_watch;
    ml_vk_decode_texture_fn decode_texture;
    uint32_t precise_occlusion;
    uint32_t gpu_texture_decode;
    uint32_t gpu_morton_color;
    uint32_t gpu_color_pack;
    uint32_t size_aware_eviction;
    uint32_t gpu_morton_depth;
    uint32_t gpu_depth_pack;
    uint32_t gpu_transforms;
    uint32_t resident_color;
    uint32_t resident_depth;
    uint32_t multiple_depth;
    uint32_t reuse_clean_depth;
    uint32_t depth_gpu_copy_off;
    uint32_t depth_clear_skip_off;
    uint32_t quantized_depth;
    uint32_t depth_quant_draw;
    uint32_t depth_quant_fragment;
    uint32_t depth_quant_inline;
    uint32_t depth_packed_off;
    uint32_t batch_draws;
    uint32_t batch_limit;
    uint32_t texture_write_watch_off;
    uint32_t texture_cache;
    uint32_t gpu_render_textures;
    uint32_t lazy_completion;
    uint32_t lazy_flip;
    uint32_t completion_keeps_depth;
    uint32_t texture_cache_entries;
    uint64_t texture_cache_budget;
    ml_vk_host_hook_fn host_raw_observer;
    uint64_t host_user_data;
    ml_vk_host_hook_fn host_color_coherence;
    ml_vk_host_hook_fn host_clear_routing;
    ml_vk_host_hook_fn host_draw_routing;
    ml_vk_host_hook_fn host_frame_presented;
    ml_vk_present_target_fn present_target;
    ml_vk_present_fn present;
    ml_vk_present_fn present_bgra;
    ml_vk_immersive_view_fn immersive_view;
    ml_vk_immersive_present_fn immersive_present;
    uint32_t eye_width, eye_height;
    float lens_focal;
    uint32_t reserved1;
    ml_vk_lens_surface_fn lens_surface;
    ml_vk_lens_callback_fn lens_callbacks[2];
    float lens_scale;
    float lens_parameters[5];
    float extent_bound;
    uint32_t lens_switches[3];
    uint64_t reserved2;
    ml_vk_wide_view_fn wide_view;
    ml_vk_display_scale_fn display_scale;
    ml_vk_zone zones[10];
    uint32_t zone_count;
    uint32_t pad1;
    ml_vk_fatal_fn fatal;
};

static_assert(sizeof(ml_vk_zone) == 20, "zone");
static_assert(sizeof(ml_vk_attach_config) == 624, "attach configuration is 624 bytes");
static_assert(offsetof(ml_vk_attach_config, pipeline_cache) == 32, "config pipeline cache");
static_assert(offsetof(ml_vk_attach_config, guest_base) == 64, "config guest base");
static_assert(offsetof(ml_vk_attach_config, decode_texture) == 88, "config texture decode");
static_assert(offsetof(ml_vk_attach_config, precise_occlusion) == 96, "config first switch");
static_assert(offsetof(ml_vk_attach_config, batch_limit) == 176, "config batch limit");
static_assert(offsetof(ml_vk_attach_config, texture_cache_budget) == 208, "config texture budget");
static_assert(offsetof(ml_vk_attach_config, present) == 272, "config present");
static_assert(offsetof(ml_vk_attach_config, eye_width) == 304, "config eye size");
static_assert(offsetof(ml_vk_attach_config, lens_surface) == 320, "config lens surface");
static_assert(offsetof(ml_vk_attach_config, extent_bound) == 368, "config extent bound");
static_assert(offsetof(ml_vk_attach_config, wide_view) == 392, "config wide view");
static_assert(offsetof(ml_vk_attach_config, zones) == 408, "config zones");
static_assert(offsetof(ml_vk_attach_config, zone_count) == 608, "config zone count");
static_assert(offsetof(ml_vk_attach_config, fatal) == 616, "config fatal");

// ---- Pipeline key ------------------------------------------------------------------------------

// The colour blend attachment, in the layout of VkPipelineColorBlendAttachmentState.
struct ml_vk_key_blend {
    uint32_t blend_enable;
    uint32_t src_color, dst_color, color_op;
    uint32_t src_alpha, dst_alpha, alpha_op;
    uint32_t write_mask;
};

struct ml_vk_key_stencil {
    uint32_t fail_op, pass_op, depth_fail_op, compare_op;
    uint32_t compare_mask, write_mask, reference;
};

// The depth-stencil state, in the layout of VkPipelineDepthStencilStateCreateInfo.
// Its structure type, next pointer and flags are stored as the key builder
// wrote them and are not hashed; the pipeline builder never passes these bytes on.
struct ml_vk_key_depth {
    uint32_t s_type; // 25, VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO
    uint32_t pad;
    uint64_t next;   // 0
    uint32_t flags;  // 0
    uint32_t depth_test, depth_write, depth_compare, bounds_test, stencil_test;
    ml_vk_key_stencil front, back; // reference fields 0 in the key
    float min_bounds, max_bounds;
};

enum {
    ML_VK_FRAGMENT_PLAIN = 0,
    ML_VK_FRAGMENT_TEXTURED = 1,
    ML_VK_FRAGMENT_COMBINER = 2,
    ML_VK_FRAGMENT_EFFECT = 3,
    ML_VK_VERTEX_CPU = 0,
    ML_VK_VERTEX_RAW = 1,
    ML_VK_PROGRAM_SLOTS = 136,
    ML_VK_COMBINER_CONSTANTS = 36,
    ML_VK_FIXED_CONSTANTS = 28,
};

struct ml_vk_pipeline_key {
    ml_vk_key_blend blend;          // 0
    ml_vk_key_depth depth;          // 32
    uint32_t cull_mode;             // 136: 0 none, 1 front, 2 back, 3 both
    uint32_t front_face;            // 140: 0 counter-clockwise, 1 clockwise
    uint32_t fragment_kind;         // 144: ML_VK_FRAGMENT_*
    uint32_t vertex_path;           // 148: ML_VK_VERTEX_*
    uint32_t alpha_test;            // 152: 1 the module with the alpha test, 0 the _noat one
    uint32_t specialized;           // 156: combiner words as constants
    uint32_t depth_output;          // 160: 1 the _depth module
    uint32_t combiner[ML_VK_COMBINER_CONSTANTS]; // 164: constants 0..35
    uint32_t combiner_fetch;        // 308: constant 100
    uint32_t combiner_stages;       // 312: constant 101, 2 bits per stage (0 none, 1 2D, 3 cube)
    uint32_t program_length;        // 316: 0..136
    uint32_t program[ML_VK_PROGRAM_SLOTS][4]; // 320
    uint32_t program_fetch;         // 2496
    uint32_t program_formats[16];   // 2500
    uint32_t fixed[ML_VK_FIXED_CONSTANTS]; // 2564: fixed-function fetch constants
    uint32_t pad;                   // 2676: not hashed
};

static_assert(sizeof(ml_vk_key_blend) == sizeof(VkPipelineColorBlendAttachmentState), "key blend layout");
static_assert(sizeof(ml_vk_key_depth) == sizeof(VkPipelineDepthStencilStateCreateInfo), "key depth layout");
static_assert(offsetof(ml_vk_key_depth, depth_test) == offsetof(VkPipelineDepthStencilStateCreateInfo, depthTestEnable),
              "key depth test");
static_assert(offsetof(ml_vk_key_depth, front) == offsetof(VkPipelineDepthStencilStateCreateInfo, front), "key front");
static_assert(offsetof(ml_vk_key_depth, back) == offsetof(VkPipelineDepthStencilStateCreateInfo, back), "key back");
static_assert(offsetof(ml_vk_key_depth, min_bounds) == offsetof(VkPipelineDepthStencilStateCreateInfo, minDepthBounds),
              "key bounds");
static_assert(sizeof(ml_vk_key_stencil) == sizeof(VkStencilOpState), "key stencil layout");
static_assert(sizeof(ml_vk_pipeline_key) == 2680, "pipeline key is 2,680 bytes");
static_assert(offsetof(ml_vk_pipeline_key, depth) == 32, "key depth block");
static_assert(offsetof(ml_vk_pipeline_key, cull_mode) == 136, "key cull mode");
static_assert(offsetof(ml_vk_pipeline_key, fragment_kind) == 144, "key fragment kind");
static_assert(offsetof(ml_vk_pipeline_key, vertex_path) == 148, "key vertex path");
static_assert(offsetof(ml_vk_pipeline_key, alpha_test) == 152, "key alpha variant");
static_assert(offsetof(ml_vk_pipeline_key, depth_output) == 160, "key depth variant");
static_assert(offsetof(ml_vk_pipeline_key, combiner) == 164, "key combiner constants");
static_assert(offsetof(ml_vk_pipeline_key, combiner_fetch) == 308, "key constant 100");
static_assert(offsetof(ml_vk_pipeline_key, combiner_stages) == 312, "key constant 101");
static_assert(offsetof(ml_vk_pipeline_key, program_length) == 316, "key program length");
static_assert(offsetof(ml_vk_pipeline_key, program) == 320, "key program");
static_assert(offsetof(ml_vk_pipeline_key, program_fetch) == 2496, "key program fetch");
static_assert(offsetof(ml_vk_pipeline_key, program_formats) == 2500, "key attribute formats");
static_assert(offsetof(ml_vk_pipeline_key, fixed) == 2564, "key fixed-function constants");
static_assert(offsetof(ml_vk_pipeline_key, pad) == 2676, "key padding");

// ---- Batches, retire items and pipeline slots ---------------------------------------------------

typedef void (*ml_vk_release_fn)(void *user, ml_vk_texture *texture);

// A texture sampled by a batch: released when the batch retires.
struct ml_vk_retire_item {
    ml_vk_texture *texture;
    ml_vk_release_fn release;
    void *user;
    uint32_t owned; // 1 destroy the texture, 0 hand it back through release
    uint32_t pad;
};
static_assert(sizeof(ml_vk_retire_item) == 32, "retire item is 32 bytes");

enum {
    ML_VK_RING_SLOTS = 8,
    ML_VK_RETIRE_ITEMS = 2560,
    ML_VK_PIPELINE_SLOTS = 128,
    ML_VK_BOUNDARY_KINDS = 32,
    ML_VK_DRAW_TIMING_QUERIES = 514,
    ML_VK_LIVE_SOURCES = 8,
    ML_VK_LENT_VIEWS = 8,
    ML_VK_RESOURCE_STATS = 42,
};

// One slot of a target's batch ring. The target's own current-batch fields
// hold the current slot's objects; a slot's record holds them while the slot
// is not current.
struct ml_vk_batch_slot {
    VkCommandBuffer command_buffer;
    VkFence fence;
    VkQueryPool timestamp_pool;
    VkBuffer geometry_buffer;
    VkDeviceMemory geometry_memory;
    void *geometry_mapped;
    uint64_t geometry_capacity;
    uint32_t geometry_coherent;
    uint32_t retire_count;
    ml_vk_retire_item *retire_items; // ML_VK_RETIRE_ITEMS entries
    uint32_t busy;                   // submitted, not retired
    int32_t boundary_kind;
    uint32_t timestamps_complete;
    uint64_t submit_time;
    uint64_t sequence;
};

struct ml_vk_pipeline_slot {
    ml_vk_pipeline_key key;
    uint64_t stamp;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool descriptor_pool;
    VkDescriptorSet current_set;
    VkDescriptorSet *sets;             // per ring slot, sets_per_slot each
    uint32_t sets_per_slot;
    uint32_t allocated[ML_VK_RING_SLOTS];
    uint32_t next_set;
    VkPipelineLayout pipeline_layout;
    VkPipeline pipeline;               // non-null: the slot is in use
    uint32_t has_descriptors;
    uint32_t ring_mask;                // ring slots whose batches use the pipeline
};

struct ml_vk_boundary_stat {
    const char *reason;
    uint32_t read_kind;
    uint64_t count;
    uint64_t wait_ns, gpu_ns, tail_ns;
};

// Per-draw GPU timing mark.
struct ml_vk_draw_mark {
    uint8_t kind;
    int32_t index_count;
};

// ---- The render target --------------------------------------------------------------------------

struct ml_vk_live_source {
    ml_vk_target *source;
    uint32_t barrier_recorded;
};

struct ml_vk_lent_view {
    uint8_t key[48];
    ml_vk_texture *view;
};

struct ml_vk_depth_split_args {
    void *depth, *stencil, *color;
    uint64_t depth_length, stencil_length, color_length;
    uint32_t packed;
};

// The timing block that ml_vk_target_timing_stats copies out after its two words.
struct ml_vk_target_timing {
    uint64_t sync_submits, sync_gpu_ns, sync_host_ns;
    uint64_t batch_submits, batch_draws, batch_gpu_ns, batch_record_ns, merged_draws;
    uint64_t finish_ns, submit_ns, wait_ns, retire_ns;
    uint64_t upload_wait_ns, depth_copy_ns, depth_copy_calls;
};
static_assert(8 + sizeof(ml_vk_target_timing) <= 128, "timing block");

// The draw recorder's state (the open merged draw and the cache of bound
// state). The draw recorder owns it; the record only reserves its place.
struct ml_vk_record_state {
    VkPipeline bound_pipeline;
    VkPipelineLayout pushed_layout;
    uint8_t pushed[80];
    float blend_constants[4];
    uint32_t blend_valid;
    uint32_t stencil_reference;
    uint32_t stencil_valid;
    uint32_t open;            // a draw is recorded as pending (bound, not yet drawn)
    uint32_t mergeable;       // the open draw may take later draws as instances
    uint32_t index_count;     // of the open draw
    uint32_t views;           // instances per draw (2 for the eye views)
    uint32_t merged;          // draws merged into the open one (1 = itself)
    uint32_t kind;            // the draw-kind byte of the timing statistics
};

// What a later raw draw must repeat to join the open mergeable draw as one
// more instance (everything but its vertex bytes), and where its vertices go.
struct ml_vk_merge_open {
    ml_vk_pipeline_slot *slot;
    ml_vk_texture *texture;
    ml_vk_texture *stages[4];
    uint32_t stencil_reference;
    float blend_constants[4];
    uint8_t push[80];
    uint32_t combiner_present;
    uint8_t combiner[256];
    uint32_t vertex_count;
    uint32_t index_count;
    uint16_t indices[64];
    uint32_t params_size;
    uint8_t params[7200];
    uint64_t vertex_bytes;   // per merged draw
    uint64_t vertex_offset;  // of the first draw's vertices
    uint64_t next_vertex;    // where the next merged draw's vertices go
};

struct ml_vk_target {
    // Identity and passes.
    uint32_t queue_family;
    VkPhysicalDevice physical_device;
    VkRenderPass load_pass;
    VkRenderPass clear_passes[8];      // by aspect mask; only 1, 3 and 7 are made
    int32_t pass_deferred;
    uint32_t pass_clear_mask;
    VkClearValue clear_values[2];
    VkImageView color_view;
    VkFramebuffer framebuffer;
    VkImage rate_images[4];
    VkDeviceMemory rate_memory[4];
    VkImageView rate_views[4];
    VkFramebuffer rate_framebuffers[4]; // entry 0 is framebuffer
    void *draw_stage_textures;
    void *draw_combiner;
    void *draw_raw;
    uint64_t draw_uniform_size;
    ml_vk_texture *placeholder_2d;
    ml_vk_texture *placeholder_cube;
    uint8_t push_block[80];
    uint32_t effect;

    // Pipelines.
    ml_vk_pipeline_slot pipelines[ML_VK_PIPELINE_SLOTS];
    ml_vk_pipeline_slot *last_pipeline;
    uint32_t pipeline_count;
    VkPipelineCache pipeline_cache;
    uint32_t pipeline_cache_shared;
    float blend_constants[4];
    uint32_t stencil_reference;
    uint64_t pipeline_clock;
    uint32_t reuse_resources, noat, specialize_rc;

    // Geometry of the current batch (swapped with the ring slots).
    VkBuffer geometry_buffer;
    VkDeviceMemory geometry_memory;
    void *geometry_mapped;
    uint64_t geometry_capacity;
    uint32_t geometry_coherent;
    uint64_t atom_size;

    // Statistics.
    uint64_t resource_stats[ML_VK_RESOURCE_STATS];

    // Device and images.
    VkDevice device;
    VkQueue queue;
    VkImage depth_image;
    uint32_t depth_format; // 129 D24_UNORM_S8_UINT or 130 D32_SFLOAT_S8_UINT
    ml_vk_depth_quant *quant_compute, *quant_draw, *quant_input, *quant_inline;
    int32_t quant_mode;
    uint32_t input_passes;
    uint32_t input_depth;
    std::atomic<int32_t> depth_packed_transfer;
    uint32_t morton_depth;
    ml_vk_depth_pack *depth_pack;
    ml_vk_image_read *depth_read, *color_read, *color_read_paired, *depth_color_read;
    uint32_t direct_color_read;
    int32_t color_sampled;
    int32_t direct_depth_read;
    ml_vk_color_pack *color_pack, *color_pack_paired;
    uint32_t specialize_fetch;
    uint32_t color_layout; // 0 RGBA, 1 BGRA, 2 swizzled
    VkDeviceMemory depth_memory;
    VkImageView depth_view;
    VkImage color_image;
    VkDeviceMemory color_memory;
    VkDeviceMemory staging_memory, paired_memory;
    void *staging_mapped, *paired_mapped;
    uint64_t staging_size, paired_size;
    uint32_t staging_coherent, paired_coherent;
    VkBuffer paired_buffer, staging_buffer;
    VkCommandPool command_pool;
    VkCommandBuffer command_buffer;
    VkFence fence;
    VkCommandBuffer upload_command_buffer;
    VkFence upload_fence;
    int32_t upload_pending;
    uint32_t async_depth_uploads, async_depth_copies;

    // Links and states.
    ml_vk_target *depth_source;
    ml_vk_target *depth_dependent;
    int32_t lazy_submitted;
    uint32_t split_read_pending, split_read_submitted;
    uint8_t *split_read_dst;
    uint32_t width, height;
    uint64_t color_bytes;
    uint32_t color_image_layout; // VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL between batches
    VkQueryPool occlusion_pool;
    VkQueryPool timestamp_pool;
    float timestamp_period;
    uint32_t timestamp_bits;
    ml_vk_target_timing timing;
    ml_vk_target_timing timing_reported;
    uint64_t timing_report_ns;
    uint64_t depth_uploads, depth_upload_ns;
    ml_vk_record_state record;
    uint32_t defer_color_readback;
    int32_t submitted;
    uint32_t depth_split_pending;
    std::atomic<uint32_t> depth_split_queued;
    uint64_t batch_start_time;
    ml_vk_depth_split_args depth_split_args;
    uint32_t batching;
    int32_t batch_limit;
    uint32_t batch_draws;
    uint32_t batch_merged;
    ml_vk_merge_open merge;       // the open mergeable draw (record.mergeable)
    ml_vk_merge_open merge_next;  // the mergeable draw being recorded
    uint64_t max_storage_range;   // the device's maxStorageBufferRange
    uint32_t retire_count;
    ml_vk_retire_item *retire_items;
    uint64_t geometry_cursor;
    int32_t ring_enabled;
    uint32_t ring_index;
    ml_vk_batch_slot ring[ML_VK_RING_SLOTS];
    uint64_t ring_sequence;
    int32_t profiling;
    int32_t initialised;
    uint32_t failed;
    ml_vk_boundary_stat boundaries[ML_VK_BOUNDARY_KINDS];
    uint32_t timestamps_complete;
    int32_t boundary_kind;
    VkQueryPool draw_timing_pools[ML_VK_RING_SLOTS];
    uint32_t draw_timing_counts[ML_VK_RING_SLOTS];
    ml_vk_draw_mark draw_marks[ML_VK_RING_SLOTS][ML_VK_DRAW_TIMING_QUERIES];
    ml_vk_target *live_reader;
    ml_vk_live_source live_sources[ML_VK_LIVE_SOURCES];
    uint32_t live_source_count;
    ml_vk_lent_view lent_views[ML_VK_LENT_VIEWS];
    uint32_t lent_view_count;
    uint64_t id;
    int32_t exportable;
    uint32_t export_dedicated;
    uint32_t export_memory_type;
    uint64_t export_size;
    uint32_t export_usage;
    uint32_t released;
    uint32_t acquire_recorded;
    void (*claim_callback)(void *user, ml_vk_target *target);
    void *claim_user;
    VkCommandBuffer reclaim_command_buffer;
    VkFence reclaim_fence;

    // The batch code's and the draw recorder's own.
    const ml_vk_fn *vk;           // the device's function table
    uint64_t draw_vertex_offset;  // where the draw being recorded has its vertices in the arena
    uint64_t submit_time;         // when the current batch was submitted (ns)
    int32_t occlusion;            // the draw being recorded counts passed samples
    uint64_t occlusion_passed;    // the last synchronous draw's passed samples
    uint64_t sync_window_gpu_ns, sync_window_host_ns, sync_window_count, sync_report_ns;
    uint64_t sync_host_total_ns;
    uint64_t sync_pair_count, sync_pair_gpu_ns; // for the back end's statistics
};
