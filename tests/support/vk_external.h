// A second device of the fixture's instance with external memory through
// opaque file descriptors (so the validation layer watches it too), and the
// import of an exported colour image into such a device, read back as RGBA8
// bytes: the consumer's side of an export.
#pragma once
#include <cstdint>
#include <vector>
#include <vulkan/vulkan.h>

#include "vulkan/vk_device.h"
#include "vulkan/vk_target_texture.h"

struct ExternalDevice {
    ml_vk_device d = {};
    // False when the physical device offers no external memory through descriptors.
    bool make(const ml_vk_device &base);
    ~ExternalDevice();
};

// Imports the exported memory (the descriptor is consumed) as an image of
// the export's size on the device and answers its pixels; *result gets the
// first failing VkResult (the pixels are empty then).
std::vector<uint8_t> vk_external_import_pixels(const ml_vk_device &device, const ml_vk_memory_export &e,
                                               VkResult *result);
