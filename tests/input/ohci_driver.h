// A small guest USB driver for the controller tests: endpoint and transfer
// descriptors in guest contiguous memory, registers through the trapped pages.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/apu_mmio_hook.h"
#include "guest/guest_vmem.h"
#include "input/ohci.h"
#include "platform/plat_fault.h"
#include "guest/xbox_memory_layout.h"
#include "support/guest_world.h"
#include "support/xbe_tool.h"

namespace ohci_test {

inline int device_fault(plat_fault_record *r, void *)
{
    return xbox_VehMmioFault(r) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

// Starts a guest world with the USB emulation on; 1 on success. before_init
// runs after the address space exists and before the controllers start.
inline int start_usb(std::string *log, void (*before_init)(void) = nullptr)
{
    if (plat_fault_install() != 1)
        return 0;
    // The controller thread needs a thread information block: an image with TLS.
    const xbe_tool_result img = xbe_tool_run("base 0x10000\nentry 0x11000\ntitle \"USB World\"\n"
                                             "section .text 0x11000 0x2000 exec preload\nfill 0xCC 0x2000\n"
                                             "section .data 0x14000 0x3000 write\ntls_directory\ntls_begin\n"
                                             "u32 0x11111111\ntls_end\ntls_zero_fill 0x10\n");
    if (img.status != 0 || img.image.empty()) {
        *log = "image tool failed: " + img.error;
        return 0;
    }
    stderr_capture_begin();
    const int ok = xbox_MemoryLayoutInit(img.image.data(), img.image.size());
    *log = stderr_capture_end();
    if (ok != 1)
        return 0;
    plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_DEVICE, device_fault, nullptr);
    setenv("RECOMP_USB", "1", 1);
    if (before_init)
        before_init();
    xbox_OhciInit();
    return 1;
}

inline volatile uint32_t *hc_reg(uint32_t page, uint32_t offset)
{
    return (volatile uint32_t *)guest_world_host(page + offset);
}
inline uint32_t rd(uint32_t page, uint32_t offset) { return *hc_reg(page, offset); }
inline void wr(uint32_t page, uint32_t offset, uint32_t v) { *hc_reg(page, offset) = v; }

template <class F> bool wait_for(F cond, int ms = 3000)
{
    for (int i = 0; i < ms; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Guest contiguous memory: guest address and the bus (physical) address.
struct dma {
    uint32_t va;
    uint32_t bus() const { return va - 0x80000000u; }
    uint32_t at(uint32_t off) const { return bus() + off; }
    uint32_t get(uint32_t off) const { return guest_world_rd32(va + off); }
    void put(uint32_t off, uint32_t v) const { guest_world_wr32(va + off, v); }
    uint8_t *host(uint32_t off) const { return guest_world_host(va + off); }
};

inline dma dma_alloc(uint32_t size)
{
    dma d = {xbox_ContiguousAlloc(size, 4096)};
    return d;
}

enum : uint32_t { PID_SETUP = 0, PID_OUT = 1, PID_IN = 2, TD_ROUND = 1u << 18 };

inline void td_fill(const dma &m, uint32_t td, uint32_t pid, uint32_t buf, uint32_t len, uint32_t next, int round)
{
    m.put(td, (pid << 19) | (round ? (uint32_t)TD_ROUND : 0u) | (0xFu << 28));
    m.put(td + 4, len ? buf : 0);
    m.put(td + 8, next);
    m.put(td + 12, len ? buf + len - 1 : 0);
}

} // namespace ohci_test
