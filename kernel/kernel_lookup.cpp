// The kernel layer's answer for a synthetic kernel-call address (0xFE000000 +
// 4 x slot, slots 0..377): the kernel call dispatcher, with the slot noted for
// this thread. kernel_plug registers the same range with the indirect-call
// resolver, which asks it in line.
#include "kernel/kernel_bridge.h"

recomp_func recomp_lookup_kernel(uint32_t guest_address) { return kernel_dispatch_for_address(guest_address); }
