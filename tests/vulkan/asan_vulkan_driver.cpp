// Part of the AddressSanitizer build of the target-texture and texture-cache
// tests only: the sanitizer's options and the leaks it leaves to the Vulkan
// driver, built into the program so that it runs the same from ctest and by
// hand.
// - Fault signals stay with the platform layer's handler (the guest write
//   watch), leaks are checked at exit and any report fails the program.
// - Lavapipe (with its LLVM) and the validation layer keep some
//   allocations of their own until the process ends. A leak is suppressed only
//   when its allocation stack passes through one of those libraries; a stack
//   of ours alone is always reported.
// - The loader unloads the driver and the layer when an instance goes away,
//   and a leak allocated under a library no longer mapped cannot be named at
//   the end: one reference to each, taken at the start, keeps them mapped.
// - The instrumented program runs lavapipe's work slower, and on a loaded
//   machine the renderer's fence waits of a few seconds ran out before the
//   driver finished: every device registered with the function table
//   (ml_vk_fn_register, wrapped at link time) gets a WaitForFences entry
//   that waits twelve times as long. Fence timeouts themselves are tested in
//   the plain build through the fault seams.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>

#include "vulkan/vk_fn.h"

extern "C" const char *__asan_default_options(void)
{
    return "handle_segv=0:allow_user_segv_handler=1:detect_leaks=1:halt_on_error=1:exitcode=66";
}

extern "C" const char *__lsan_default_suppressions(void)
{
    return "leak:libVkLayer_khronos_validation.so\n"
           "leak:libvulkan_lvp.so\n"
           "leak:libLLVM-15.so\n";
}

namespace {

std::atomic<PFN_vkWaitForFences> s_wait_for_fences;

VKAPI_ATTR VkResult VKAPI_CALL patient_wait(VkDevice device, uint32_t count, const VkFence *fences, VkBool32 all,
                                            uint64_t timeout)
{
    const uint64_t longer = timeout > UINT64_MAX / 12 ? UINT64_MAX : timeout * 12;
    return s_wait_for_fences.load()(device, count, fences, all, longer);
}

__attribute__((constructor)) void keep_driver_libraries(void)
{
    static const char *const libraries[] = {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"};
    for (const char *name : libraries)
        if (!dlopen(name, RTLD_NOW | RTLD_LOCAL))
            fprintf(stderr, "asan: cannot hold %s open: %s\n", name, dlerror());
}

} // namespace

// ml_vk_fn_register(VkDevice), under its linker name.
extern "C" int __real__Z17ml_vk_fn_registerP10VkDevice_T(VkDevice device);
extern "C" int __wrap__Z17ml_vk_fn_registerP10VkDevice_T(VkDevice device)
{
    const int r = __real__Z17ml_vk_fn_registerP10VkDevice_T(device);
    ml_vk_fn *f = r == 0 ? ml_vk_fn_edit(device) : nullptr;
    if (f && f->WaitForFences != patient_wait) {
        s_wait_for_fences.store(f->WaitForFences);
        f->WaitForFences = patient_wait;
    }
    return r;
}
