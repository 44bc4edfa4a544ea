// The precompile threads, the background builder and the appends of the
// drawing threads together under ThreadSanitizer: 16 workers build a few
// hundred recipes while two drawing threads note new pipelines, defer
// specialised ones to the background builder and read the counters; then a
// start that is stopped at once. The device is a stand-in whose table
// answers every creation with a new handle, so no driver code runs
// uninstrumented beside ours (built from the recipe modules alone; see
// tests.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_time.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_raw.h"
#include "vulkan/vk_recipes.h"
#include "vulkan/vk_shaders.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"

// Stand-ins for the modules the recipe code reaches beyond the pipeline builder.
ml_vk_progress_fn ml_vk_target_recipes_progress;
int ml_vk_target_foveated(VkDevice, uint32_t) { return 0; }

namespace {
// Vertex programs build their compact loop modules here, as the program does
// with MARLUNE_VULKAN_VP_LOOP set.
const int s_loop_on = (setenv("MARLUNE_VULKAN_VP_LOOP", "1", 1), ml_vk_vertex_program_loop_init(), 1);

std::atomic<uint64_t> s_handles{0x1000};
std::atomic<int> s_pipelines_alive{0};

template <class T> T next_handle() { return (T)(uintptr_t)s_handles.fetch_add(1); }

VkResult VKAPI_CALL fake_layout(VkDevice, const VkPipelineLayoutCreateInfo *, const VkAllocationCallbacks *,
                                VkPipelineLayout *out)
{
    *out = next_handle<VkPipelineLayout>();
    return VK_SUCCESS;
}
VkResult VKAPI_CALL fake_set_layout(VkDevice, const VkDescriptorSetLayoutCreateInfo *, const VkAllocationCallbacks *,
                                    VkDescriptorSetLayout *out)
{
    *out = next_handle<VkDescriptorSetLayout>();
    return VK_SUCCESS;
}
VkResult VKAPI_CALL fake_pipelines(VkDevice, VkPipelineCache, uint32_t n, const VkGraphicsPipelineCreateInfo *,
                                   const VkAllocationCallbacks *, VkPipeline *out)
{
    for (uint32_t i = 0; i < n; i++)
        out[i] = next_handle<VkPipeline>();
    s_pipelines_alive += (int)n;
    plat_time_sleep_ns(200000);
    return VK_SUCCESS;
}
void VKAPI_CALL fake_destroy_pipeline(VkDevice, VkPipeline p, const VkAllocationCallbacks *)
{
    if (p)
        s_pipelines_alive--;
}
void VKAPI_CALL fake_destroy_layout(VkDevice, VkPipelineLayout, const VkAllocationCallbacks *) {}
void VKAPI_CALL fake_destroy_set_layout(VkDevice, VkDescriptorSetLayout, const VkAllocationCallbacks *) {}
void VKAPI_CALL fake_destroy_pass(VkDevice, VkRenderPass, const VkAllocationCallbacks *) {}
void VKAPI_CALL fake_destroy_module(VkDevice, VkShaderModule, const VkAllocationCallbacks *) {}

} // namespace

VkResult ml_vk_shader_module_create(VkDevice, const char *, VkShaderModule *out)
{
    *out = next_handle<VkShaderModule>();
    return VK_SUCCESS;
}

VkResult target_pass(VkDevice, uint32_t, int, uint32_t, uint32_t, VkRenderPass *out)
{
    *out = next_handle<VkRenderPass>();
    return VK_SUCCESS;
}

namespace {

const VkDevice k_device = (VkDevice)(uintptr_t)0x7E570001;
const VkPipelineCache k_cache = (VkPipelineCache)(uintptr_t)0x7E570002;

ml_vk_recipe recipe(uint32_t i, bool specialised)
{
    ml_vk_pipeline_key key;
    ml_vk_pipeline_key_default(&key);
    key.blend.write_mask = 1 + i % 15;
    key.cull_mode = (i / 15) % 4;
    key.program_formats[0] = i; // many distinct keys
    if (specialised) {
        key.vertex_path = 1;
        key.fixed[0] = 1;
        key.fixed[1] = i;
    }
    ml_vk_recipe r;
    ml_vk_recipe_make(&r, 640, 480, VK_FORMAT_D32_SFLOAT_S8_UINT, 0, &key);
    return r;
}

TEST(VkRecipesThreads, WorkersBuilderAndDrawsShareTheStateWithoutRaces)
{
    ASSERT_EQ(ml_vk_fn_register(k_device), 0);
    ml_vk_fn *t = ml_vk_fn_edit(k_device);
    t->CreatePipelineLayout = fake_layout;
    t->CreateDescriptorSetLayout = fake_set_layout;
    t->CreateGraphicsPipelines = fake_pipelines;
    t->DestroyPipeline = fake_destroy_pipeline;
    t->DestroyPipelineLayout = fake_destroy_layout;
    t->DestroyDescriptorSetLayout = fake_destroy_set_layout;
    t->DestroyRenderPass = fake_destroy_pass;
    t->DestroyShaderModule = fake_destroy_module;

    char dir[] = "/tmp/marlune-tsan-recipes-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/vulkan-pipelines.recipes";
    const uint32_t N = 400;
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (uint32_t i = 0; i < N; i++) {
            const ml_vk_recipe r = recipe(i, false);
            fwrite(&r, sizeof r, 1, f);
        }
        fclose(f);
    }

    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(ml_vk_target_recipes_start(k_device, k_cache, path.c_str(), 16), 0);
        std::atomic<int> noted{0}, deferred{0};
        auto draw = [&](uint32_t base) {
            for (uint32_t i = 0; i < 60; i++) {
                const ml_vk_recipe plain = recipe(base + i, false);
                noted += ml_vk_recipes_note(k_device, &plain);
                const ml_vk_recipe special = recipe(base + i, true);
                deferred += ml_vk_recipes_defer(k_device, &special) != ML_VK_DEFER_NONE;
                ml_vk_recipes_status s;
                ml_vk_recipes_status_get(&s);
            }
        };
        std::thread a(draw, 10000 + round * 1000), b(draw, 20000 + round * 1000);
        const uint32_t built = ml_vk_target_recipes_wait();
        a.join();
        b.join();
        ml_vk_recipes_status s;
        ml_vk_recipes_status_get(&s);
        EXPECT_EQ(s.threads, 16u);
        EXPECT_EQ(s.finished, 16u);
        EXPECT_EQ(built + s.failed, s.count);
        EXPECT_EQ(s.failed, 0u);
        EXPECT_EQ(noted.load(), 120);
        EXPECT_GT(deferred.load(), 0);
        ml_vk_target_recipes_stop();
    }

    // Stopped while the workers run.
    ASSERT_EQ(ml_vk_target_recipes_start(k_device, k_cache, path.c_str(), 16), 0);
    ml_vk_target_recipes_stop();
    EXPECT_EQ(s_pipelines_alive.load(), 0) << "every built pipeline is destroyed again";

    ml_vk_fn_forget(k_device);
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
