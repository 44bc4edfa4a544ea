// Vulkan runtime start-up and shut-down.
#pragma once

struct plat_fault_record;

int ml_vk_runtime_start(void);
void ml_vk_runtime_stop(void);
// Nonzero when the renderer's write watch handled the fault.
int ml_vk_runtime_write_fault(void *host_address, const plat_fault_record *record);
