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
// - The instrumented program runs lavapipe's work slower; the renderer's
//   fence waits get the room every Vulkan test gives them (the fixture's
//   fence-room setting). Fence timeouts themselves are tested through the
//   fault seams.
#include <dlfcn.h>

#include <cstdio>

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

__attribute__((constructor)) void keep_driver_libraries(void)
{
    static const char *const libraries[] = {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"};
    for (const char *name : libraries)
        if (!dlopen(name, RTLD_NOW | RTLD_LOCAL))
            fprintf(stderr, "asan: cannot hold %s open: %s\n", name, dlerror());
}

} // namespace
