// The indirect-call resolver's kernel question (registered with it by
// kernel_plug): a synthetic kernel-call address (0xFE000000 + 4 x slot, slots
// 0..377) answers the kernel call dispatcher, with the slot noted for this thread.
#include "kernel/kernel_bridge.h"

recomp_func recomp_lookup_kernel(uint32_t guest_address) { return kernel_dispatch_for_address(guest_address); }
