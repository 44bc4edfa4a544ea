/*
 * Three calls hand function pointers downward, so that the layout, the call resolver and the CRI
 * lock reach kernel code through callbacks.
 */
#include "kernel/kernel_plug.h"

#include "guest/cri_lock.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_thread.h"

void kernel_plug(void)
{
    xbox_LayoutSetKernelThunks(xbox_kernel_set_thunk_address);
    recomp_set_kernel_thunks(KERNEL_THUNK_VA_BASE, KERNEL_SLOT_COUNT, kernel_thunk_dispatch);
    ml_cri_set_priorities(xbox_GuestThreadBasePriority, xbox_GuestThreadSetBasePriority);
}
