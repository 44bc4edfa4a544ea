// Runs one of the raw-transform debug modules (the vertex transform of the
// raw vertex modules as a compute pass) over prepared raw draws on the test
// device and reads back every transformed vertex. One pipeline serves every
// draw given to it (the loop module reads the program from the parameter
// block, so a table of programs compiles once).
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "vulkan/vk_device.h"
#include "vulkan/vk_fixed.h"

struct raw_xf_gpu_vertex {
    float pos[4], diffuse[4], specular[4], fog[4], tex[4][4];
    float ok, fog_factor; // ok 1.0 when the module gave a valid vertex
    float clip[2];        // clip distances: w = 0.001, the near plane
};

struct raw_xf_gpu {
    const ml_vk_device *dev;
    VkShaderModule module;
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    VkPipeline pipeline;
};

// module: "raw_xf_fixed_debug", "raw_xf_program_s16_debug" or
// "raw_xf_program_loop_debug"; spec: count constants, id k at offset 4k (null
// for none).
VkResult raw_xf_gpu_open(raw_xf_gpu *g, const ml_vk_device *dev, const char *module, const uint32_t *spec,
                         uint32_t spec_count);
// out: prepared->vertex_count vertices. The parameter block is uploaded whole
// (7,200 bytes), the vertex data as the preparation laid it out.
VkResult raw_xf_gpu_transform(raw_xf_gpu *g, const ml_vk_raw_prepared *prepared, raw_xf_gpu_vertex *out);
void raw_xf_gpu_close(raw_xf_gpu *g);
