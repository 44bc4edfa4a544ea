// I/O manager exports. There is no driver stack here: the title's files go
// through the file exports, so these only keep its own driver-style code
// running. Device objects and IRPs are zeroed blocks from the guest heap,
// sending an IRP succeeds without doing anything, building one yields none,
// and queueing does nothing. Log lines go to the kernel log, category "IO".
#include <cstdio>
#include <cstring>

#include "guest/guest_vmem.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"

namespace {

enum : uint32_t {
    IO_STATUS_SUCCESS = 0,
    IO_STATUS_ACCESS_VIOLATION = 0xC0000005u,
    IO_STATUS_INVALID_PARAMETER = 0xC000000Du,
    IO_STATUS_INVALID_DEVICE_REQUEST = 0xC0000010u,
    IO_STATUS_INSUFFICIENT_RESOURCES = 0xC000009Au,
    IO_DEVICE_OBJECT_SIZE = 56,
    IO_IRP_HEADER = 40,
    IO_IRP_STACK_LOCATION = 32,
    IO_DEVICE_QUEUE_SIZE = 16,
    IO_HEAP_ALIGN = 16,
};

// A zeroed block from the guest heap; 0 when the heap refuses.
uint32_t io_block(uint64_t size)
{
    if (size == 0 || size > 0xFFFFFFFFull)
        return 0;
    const uint32_t va = xbox_HeapAlloc((uint32_t)size, IO_HEAP_ALIGN);
    if (va)
        memset(kernel_host(va), 0, (size_t)size);
    return va;
}

// Writes a guest IO_STATUS_BLOCK {status, information} when the pointer is given and usable.
void io_status_write(uint32_t iosb_va, uint32_t status, uint32_t information, const char *name)
{
    if (iosb_va && bridge_buf_ok(iosb_va, 8, name)) {
        kernel_wr32(iosb_va, status);
        kernel_wr32(iosb_va + 4, information);
    }
}

} // namespace

void bridge_IoCreateDevice(void)
{
    const uint32_t driver = kernel_arg(0), extension_size = kernel_arg(1), device_type = kernel_arg(3);
    const uint32_t out_va = kernel_arg(5);
    if (!out_va) {
        g_regs.eax = IO_STATUS_INVALID_PARAMETER;
        return;
    }
    if (!bridge_buf_ok(out_va, 4, "IoCreateDevice")) {
        g_regs.eax = IO_STATUS_ACCESS_VIOLATION;
        return;
    }
    // 64-bit: an extension size near 4 GiB must not wrap into a small block.
    const uint64_t size = (uint64_t)IO_DEVICE_OBJECT_SIZE + extension_size;
    const uint32_t va = io_block(size);
    if (!va) {
        xbox_log(XBOX_LOG_WARN, "IO", "IoCreateDevice: %llu bytes refused", (unsigned long long)size);
        g_regs.eax = IO_STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    kernel_wr16(va + 2, IO_DEVICE_OBJECT_SIZE);
    kernel_wr32(va + 4, 1);
    kernel_wr32(va + 8, driver);
    kernel_wr32(va + 24, extension_size ? va + IO_DEVICE_OBJECT_SIZE : 0);
    kernel_wr8(va + 28, (uint8_t)device_type);
    kernel_wr8(va + 29, 1);
    kernel_wr32(out_va, va);
    xbox_log(XBOX_LOG_TRACE, "IO", "IoCreateDevice: type=%u ext_size=%u -> 0x%08X", device_type, extension_size, va);
    g_regs.eax = IO_STATUS_SUCCESS;
}

// Gives the block of the first argument back to the guest heap (the heap ignores 0).
static void give_back_first_argument(void)
{
    xbox_HeapFree(kernel_arg(0));
    g_regs.eax = 0;
}

void bridge_IoDeleteDevice(void) { give_back_first_argument(); }

void bridge_IoAllocateIrp(void)
{
    // The stack size is a CCHAR: only its low byte counts.
    const uint32_t stack_size = kernel_arg(0) & 0xFFu;
    const uint32_t size = stack_size * IO_IRP_STACK_LOCATION + IO_IRP_HEADER;
    const uint32_t va = io_block(size);
    if (!va)
        fprintf(stderr, "  [KERNEL] IoAllocateIrp: %u bytes REFUSED\n", size);
    g_regs.eax = va;
}

void bridge_IoFreeIrp(void) { give_back_first_argument(); }

void bridge_IoInitializeIrp(void)
{
    const uint32_t irp = kernel_arg(0), packet_size = kernel_arg(1) & 0xFFFFu;
    if (irp && bridge_buf_ok(irp, packet_size, "IoInitializeIrp"))
        memset(kernel_host(irp), 0, packet_size);
    g_regs.eax = 0;
}

void bridge_IofCallDriver(void)
{
    xbox_log(XBOX_LOG_TRACE, "IO", "IofCallDriver: device=%p irp=%p (stubbed)", (void *)(uintptr_t)g_regs.ecx,
             (void *)(uintptr_t)g_regs.edx);
    g_regs.eax = IO_STATUS_SUCCESS;
}

void bridge_IofCompleteRequest(void) { g_regs.eax = 0; }

void bridge_IoSynchronousFsdRequest(void)
{
    xbox_log(XBOX_LOG_TRACE, "IO", "IoSynchronousFsdRequest: major=%u device=%p (stubbed)", kernel_arg(0),
             (void *)(uintptr_t)kernel_arg(1));
    g_regs.eax = IO_STATUS_SUCCESS;
}

void bridge_IoSynchronousDeviceIoControlRequest(void)
{
    const uint32_t code = kernel_arg(0), device = kernel_arg(1), returned_va = kernel_arg(6);
    if (returned_va && bridge_buf_ok(returned_va, 4, "IoSynchronousDeviceIoControlRequest"))
        kernel_wr32(returned_va, 0);
    xbox_log(XBOX_LOG_TRACE, "IO", "IoSynchronousDeviceIoControlRequest: ioctl=0x%08X device=%p (stubbed)", code,
             (void *)(uintptr_t)device);
    g_regs.eax = IO_STATUS_SUCCESS;
}

void bridge_IoBuildSynchronousFsdRequest(void)
{
    const uint32_t major = kernel_arg(0), length = kernel_arg(3), iosb_va = kernel_arg(6);
    io_status_write(iosb_va, 0, 0, "IoBuildSynchronousFsdRequest");
    xbox_log(XBOX_LOG_WARN, "IO", "IoBuildSynchronousFsdRequest: major=%u len=%u - no driver stack, returning NULL",
             major, length);
    g_regs.eax = 0;
}

void bridge_IoBuildDeviceIoControlRequest(void)
{
    io_status_write(kernel_arg(8), 0, 0, "IoBuildDeviceIoControlRequest");
    g_regs.eax = 0;
}

void bridge_IoBuildAsynchronousFsdRequest(void) { g_regs.eax = 0; }

void bridge_IoSetIoCompletion(void)
{
    const uint32_t completion = kernel_arg(0), status = kernel_arg(3);
    xbox_log(XBOX_LOG_TRACE, "IO", "IoSetIoCompletion: completion=%p status=0x%08X (stubbed)",
             completion ? (void *)kernel_host(completion) : nullptr, status);
    g_regs.eax = 0;
}

void bridge_IoStartPacket(void) { g_regs.eax = 0; }
void bridge_IoStartNextPacket(void) { g_regs.eax = 0; }
void bridge_IoStartNextPacketByKey(void) { g_regs.eax = 0; }
void bridge_IoMarkIrpMustComplete(void) { g_regs.eax = 0; }
void bridge_IoInvalidDeviceRequest(void) { g_regs.eax = IO_STATUS_INVALID_DEVICE_REQUEST; }
void bridge_IoQueryFileInformation(void) { g_regs.eax = IO_STATUS_INVALID_PARAMETER; }
void bridge_IoCheckShareAccess(void) { g_regs.eax = 0; }
// Share access is not tracked; eax is left as it was.
void bridge_IoSetShareAccess(void) {}
void bridge_IoRemoveShareAccess(void) {}

void bridge_KeInitializeDeviceQueue(void)
{
    const uint32_t queue = kernel_arg(0);
    if (queue && bridge_buf_ok(queue, IO_DEVICE_QUEUE_SIZE, "KeInitializeDeviceQueue"))
        memset(kernel_host(queue), 0, IO_DEVICE_QUEUE_SIZE);
    g_regs.eax = 0;
}
