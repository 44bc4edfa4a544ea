// The per-device function tables: a device opened by the renderer has its
// own table, filled with the loader's functions; an unknown device answers
// the loader's table; a test's replacement reaches the renderer's own calls
// (here a failing fence creation makes target creation fail cleanly). And
// no source of the renderer or the views calls a device function past the
// table: only the instance's and physical devices' functions, and the
// device's own creation and destruction, stay with the loader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/vk_fixture.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_target.h"

namespace {

TEST(VkFn, RegistryPlaces)
{
    VkDevice fake = (VkDevice)(uintptr_t)0x1234;
    EXPECT_EQ(ml_vk_fn_of(fake), ml_vk_fn_loader());
    EXPECT_EQ(ml_vk_fn_of(VK_NULL_HANDLE), ml_vk_fn_loader());
    EXPECT_EQ(ml_vk_fn_edit(fake), nullptr);
    ASSERT_EQ(ml_vk_fn_register(fake), 0);
    ml_vk_fn *table = ml_vk_fn_edit(fake);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(ml_vk_fn_of(fake), table);
    EXPECT_EQ(table->QueueSubmit, ml_vk_fn_loader()->QueueSubmit);
    table->QueueSubmit = nullptr;
    ASSERT_EQ(ml_vk_fn_register(fake), 0); // again: the table is the loader's once more
    EXPECT_EQ(table->QueueSubmit, ml_vk_fn_loader()->QueueSubmit);
    ml_vk_fn_forget(fake);
    EXPECT_EQ(ml_vk_fn_edit(fake), nullptr);
    EXPECT_EQ(ml_vk_fn_of(fake), ml_vk_fn_loader());
    // The places run out rather than growing.
    int taken = 0;
    while (ml_vk_fn_register((VkDevice)(uintptr_t)(0x9000 + 8 * taken)) == 0)
        taken++;
    EXPECT_GE(taken, 8);
    EXPECT_LT(taken, 64);
    for (int i = 0; i < taken; i++)
        ml_vk_fn_forget((VkDevice)(uintptr_t)(0x9000 + 8 * i));
}

class VkFnDevice : public VkTest {};

int g_fences;
VKAPI_ATTR VkResult VKAPI_CALL refuse_second_fence(VkDevice d, const VkFenceCreateInfo *info,
                                                   const VkAllocationCallbacks *a, VkFence *fence)
{
    if (++g_fences == 2)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return ml_vk_fn_loader()->CreateFence(d, info, a, fence);
}

TEST_F(VkFnDevice, TheRenderersOwnCallsGoThroughTheTable)
{
    ml_vk_fn *table = ml_vk_fn_edit(dev.device);
    ASSERT_NE(table, nullptr);
    EXPECT_NE(table, ml_vk_fn_loader());
    g_fences = 0;
    table->CreateFence = refuse_second_fence;
    ml_vk_target *t = (ml_vk_target *)(uintptr_t)1;
    // The second fence is a ring slot's: creation fails, frees what it made, answers the error.
    EXPECT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, 8, 8, &t),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(g_fences, 2);
    *table = *ml_vk_fn_loader();
    ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, 8, 8, &t), 0);
    ml_vk_target_destroy(t);
}

// The test setting that gives the renderer's fence waits room: a bounded
// wait lasts at least the room, a poll stays a poll, and a value out of range
// leaves the loader's wait in the table.
TEST_F(VkFnDevice, FenceRoomStretchesBoundedWaitsOnly)
{
    const char *before = getenv("MARLUNE_VULKAN_FENCE_TIMEOUT_MS");
    const std::string kept = before ? before : "";
    for (const char *refused : {"0", "-5", "abc", "3600001", "", "12x"}) {
        setenv("MARLUNE_VULKAN_FENCE_TIMEOUT_MS", refused, 1);
        ASSERT_EQ(ml_vk_fn_register(dev.device), 0);
        EXPECT_EQ(ml_vk_fn_of(dev.device)->WaitForFences, ml_vk_fn_loader()->WaitForFences) << "'" << refused << "'";
    }
    setenv("MARLUNE_VULKAN_FENCE_TIMEOUT_MS", "300", 1);
    ASSERT_EQ(ml_vk_fn_register(dev.device), 0);
    const ml_vk_fn *vk = ml_vk_fn_of(dev.device);
    EXPECT_NE(vk->WaitForFences, ml_vk_fn_loader()->WaitForFences);

    VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence unsignalled = VK_NULL_HANDLE, signalled = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(dev.device, &info, nullptr, &unsignalled), VK_SUCCESS);
    info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    ASSERT_EQ(vkCreateFence(dev.device, &info, nullptr, &signalled), VK_SUCCESS);
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
    };
    clock::time_point t0 = clock::now();
    EXPECT_EQ(vk->WaitForFences(dev.device, 1, &unsignalled, VK_TRUE, 1000), VK_TIMEOUT);
    EXPECT_GE(ms_since(t0), 290) << "a 1 us wait did not get the room";
    t0 = clock::now();
    EXPECT_EQ(vk->WaitForFences(dev.device, 1, &unsignalled, VK_TRUE, 0), VK_TIMEOUT);
    EXPECT_LT(ms_since(t0), 290) << "a poll was stretched";
    EXPECT_EQ(vk->WaitForFences(dev.device, 1, &signalled, VK_TRUE, 1000), VK_SUCCESS);
    vkDestroyFence(dev.device, unsignalled, nullptr);
    vkDestroyFence(dev.device, signalled, nullptr);

    if (before)
        setenv("MARLUNE_VULKAN_FENCE_TIMEOUT_MS", kept.c_str(), 1);
    else
        unsetenv("MARLUNE_VULKAN_FENCE_TIMEOUT_MS");
    ASSERT_EQ(ml_vk_fn_register(dev.device), 0);
}

// ---- The sources ------------------------------------------------------------------------------------

// The Vulkan functions a source may call directly: the loader's instance
// functions, the physical devices' queries, and the device's creation and
// destruction (its table is registered after the one and forgotten before
// the other).
const std::set<std::string> k_loader_functions = {
    "vkCreateInstance",
    "vkDestroyInstance",
    "vkEnumerateInstanceExtensionProperties",
    "vkEnumerateInstanceLayerProperties",
    "vkGetInstanceProcAddr",
    "vkEnumeratePhysicalDevices",
    "vkEnumerateDeviceExtensionProperties",
    "vkGetPhysicalDeviceFeatures",
    "vkGetPhysicalDeviceFormatProperties",
    "vkGetPhysicalDeviceImageFormatProperties",
    "vkGetPhysicalDeviceMemoryProperties",
    "vkGetPhysicalDeviceProperties",
    "vkGetPhysicalDeviceQueueFamilyProperties",
    "vkCreateDevice",
    "vkDestroyDevice",
};

// Every name of the form vk<Capital>... that a C++ text uses outside
// comments, string and character literals, with its line: the loader's
// functions, called or taken as pointers.
std::vector<std::pair<int, std::string>> loader_names(const std::string &text)
{
    std::vector<std::pair<int, std::string>> found;
    int line = 1;
    size_t i = 0;
    const size_t n = text.size();
    auto ident = [](char c) { return isalnum((unsigned char)c) || c == '_'; };
    while (i < n) {
        const char c = text[i];
        if (c == '\n') {
            line++;
            i++;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n')
                i++;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            i += 2;
            while (i < n && !(text[i] == '*' && i + 1 < n && text[i + 1] == '/'))
                line += text[i++] == '\n';
            i += 2;
        } else if (c == '"' || c == '\'') {
            for (i++; i < n && text[i] != c; i++) {
                if (text[i] == '\\')
                    i++;
                else if (text[i] == '\n')
                    line++;
            }
            i++;
        } else if (ident(c)) {
            const size_t start = i;
            while (i < n && ident(text[i]))
                i++;
            const std::string word = text.substr(start, i - start);
            if (word.size() > 2 && word[0] == 'v' && word[1] == 'k' && isupper((unsigned char)word[2]))
                found.emplace_back(line, word);
        } else {
            i++;
        }
    }
    return found;
}

TEST(VkFnSources, TheScanFindsLoaderNamesOutsideCommentsAndLiterals)
{
    using names = std::vector<std::pair<int, std::string>>;
    const struct {
        const char *what, *text;
        names want;
    } cases[] = {
        {"a direct call", "vkQueueSubmit(q, 1, &s, f);", {{1, "vkQueueSubmit"}}},
        {"a call through the table", "ml_vk_fn_of(d)->QueueSubmit(q, 1, &s, f); vk->CmdDraw(cb, 3, 1, 0, 0);", {}},
        {"a function taken as a pointer", "PFN_vkQueueSubmit p = vkQueueSubmit;", {{1, "vkQueueSubmit"}}},
        {"comments", "// vkQueueSubmit\n/* vkCmdDraw\n vkCmdDraw */ int a;", {}},
        {"string literals", "f(\"vkGetMemoryFdKHR\", \"\\\" vkCmdDraw\");", {}},
        {"a quote in a character literal", "char q = '\"'; vkCmdDraw(cb, 3, 1, 0, 0);", {{1, "vkCmdDraw"}}},
        {"lines counted across comments", "/* a\n b */\n\nvkDeviceWaitIdle(d);", {{4, "vkDeviceWaitIdle"}}},
        {"types, macros and other names", "VkDevice d; VK_NULL_HANDLE; ml_vk_fn *vk; int vk2; vk##name", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(loader_names(c.text), c.want) << c.what;
}

// No file of the renderer or the views calls a device function, or takes
// one as a pointer, other than through the device's function table.
TEST(VkFnSources, EveryDeviceFunctionGoesThroughTheTable)
{
    namespace fs = std::filesystem;
    std::vector<std::string> direct;
    std::set<std::string> loader_used;
    int files = 0;
    for (const char *folder : {"vulkan", "views"}) {
        const fs::path root = fs::path(MARLUNE_SOURCE_DIR) / folder;
        ASSERT_TRUE(fs::is_directory(root)) << root;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".inc"))
                continue;
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            files++;
            for (const auto &[line, name] : loader_names(text.str())) {
                if (k_loader_functions.count(name))
                    loader_used.insert(name);
                else
                    direct.push_back(fs::relative(e.path(), MARLUNE_SOURCE_DIR).string() + ":" +
                                     std::to_string(line) + ": " + name);
            }
        }
    }
    EXPECT_GT(files, 40);
    EXPECT_TRUE(loader_used.count("vkCreateDevice")) << "the device's creation was not found: nothing was read";
    std::string list;
    for (const std::string &d : direct)
        list += "\n  " + d;
    EXPECT_TRUE(direct.empty()) << "device functions called past the table (use ml_vk_fn_of(device)->Name):" << list;
}

} // namespace
