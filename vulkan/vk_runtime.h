// Vulkan runtime start-up and shut-down: the renderer's root. Start creates
// the instance and device (offscreen only; or takes those that prepare began
// making on a thread while the rest of the program started), fills the attach configuration
// from the device, the game profile and the environment, and creates the back
// end. Stop tears everything down in a fixed order.
//
// The back end is registered with the GPU front end at start (Vulkan then
// draws and presents every frame); MARLUNE_VULKAN_BACKEND "0" leaves it
// unregistered and the front end's CPU rasteriser draws every frame. A start
// without a usable Vulkan device fails with one line naming the cause, and
// the guest is not started. MARLUNE_VULKAN_VALIDATION set
// (not "0") turns the validation layer with synchronization validation on and
// prints the count of its messages at stop.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "vulkan/vk_records.h"

struct plat_fault_record;
struct ml_vk_backend;

// Starts making the instance and the device on a thread of their own, so that
// the driver's loading overlaps the rest of the start-up; the start joins it
// and uses what it made (its failure is reported there, as without it).
// 1 when the thread runs; 0 and nothing done when a runtime or a host
// configuration exists, a device is already being made, or the validation
// layer is asked for but missing (the start then says so).
int ml_vk_runtime_prepare(void);
// 1 when the back end is made (and attached when asked), 0 on failure (then
// the guest is not started). 0 and nothing done when a runtime already exists.
int ml_vk_runtime_start(void);
// Devices made so far by the runtime (early or at start), for the tests.
uint32_t ml_vk_runtime_devices_made(void);
// Tears down whatever exists (joining an early device thread first); safe
// after a failed start.
void ml_vk_runtime_stop(void);
// Installs a host configuration before start (null clears it); 0 when refused.
int ml_vk_runtime_configure(const ml_vk_attach_config *config);
// Nonzero when the renderer's write watch handled the fault.
int ml_vk_runtime_write_fault(void *host_address, const plat_fault_record *record);

// The runtime's fatal hook: "[Vulkan] fatal %s: VkResult=%d, frame=%llu", then abort.
[[noreturn]] void ml_vk_runtime_fatal(int32_t result, const char *what);

// The runtime block (zero when stopped).
struct ml_vk_runtime_state {
    VkInstance instance;
    VkDevice device;
    VkPhysicalDevice physical_device;
    VkQueue queue;
    uint32_t queue_family;
    ml_vk_backend *backend;
    VkPipelineCache pipeline_cache;
    VkDevice cache_device;
    char *cache_path;
    char *recipe_path;
    void *write_watch;
    uint64_t publish_ns;
    uint8_t *bgra;
    uint64_t bgra_capacity;
    uint8_t *capture;
    uint64_t capture_capacity;
    uint64_t frame;
    uint32_t attached;    // the back end is registered with the front end
    uint32_t validation;  // the validation layer is on
};
const ml_vk_runtime_state *ml_vk_runtime(void);
// The same block for the presentation, which keeps the frame counter and its
// buffers there.
ml_vk_runtime_state *ml_vk_runtime_block(void);
// The installed host configuration, or null.
const ml_vk_attach_config *ml_vk_runtime_host_config(void);

// ---- The pieces of attach, for the runtime and its tests ------------------------------------------

// Reads the attach switches from the environment into the record (compute:
// the queue family has the compute bit) and prints their lines in order.
// -3 for a value the switches refuse (nothing printed after it).
int ml_vk_attach_switches(ml_vk_attach_config *config, int compute);
// The stereo test's eye size "%ux%u" (null: 1024 x 1024), each side 256..4096; -3 otherwise.
int ml_vk_immersive_test_size(const char *text, uint32_t *width, uint32_t *height);
// Completes the record (guest memory, write watch, switches, callbacks) and
// creates the back end into *backend; registers it when register_backend is set.
int ml_vk_attach(ml_vk_attach_config *config, int compute, int register_backend, ml_vk_backend **backend);
