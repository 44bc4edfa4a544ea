#include "vulkan/vk_runtime.h"

#include <cstdio>

int ml_vk_runtime_start(void)
{
    fprintf(stderr, "[BOOT] ml_vk_runtime_start (renderer not built yet)\n");
    return 1;
}

void ml_vk_runtime_stop(void) { fprintf(stderr, "[BOOT] ml_vk_runtime_stop\n"); }

int ml_vk_runtime_write_fault(void *, const plat_fault_record *) { return 0; }
