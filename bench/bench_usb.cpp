// Cost of one access to a USB controller's trapped register page (the host
// fault, the decoder and the OHCI register file), next to a plain store to
// guest memory in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "audio/apu_mmio_hook.h"
#include "guest/xbox_memory_layout.h"
#include "input/ohci.h"
#include "platform/plat_fault.h"
#include "support/guest_world.h"

namespace {

int device_fault(plat_fault_record *r, void *)
{
    return xbox_VehMmioFault(r) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

// A guest world with the USB emulation on, once per process.
bool setup(void)
{
    static int s_state;
    if (s_state)
        return s_state > 0;
    s_state = -1;
    std::string log;
    if (plat_fault_install() != 1 || guest_world_start(&log) != 1)
        return false;
    if (!plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_DEVICE, device_fault, nullptr))
        return false;
    setenv("RECOMP_USB", "1", 1);
    xbox_OhciInit();
    if (!xbox_OhciOwnsAddress(OHCI_HC1_PAGE))
        return false;
    s_state = 1;
    return true;
}

void run(benchmark::State &state, uint32_t guest_address, int store)
{
    volatile uint32_t *reg = (volatile uint32_t *)guest_world_host(guest_address);
    uint32_t v = 0;
    for (auto _ : state) {
        if (store)
            *reg = ++v & ~0xFFu;
        else
            v += *reg;
    }
    benchmark::DoNotOptimize(v);
}

void BM_UsbPlainStore(benchmark::State &state)
{
    if (!setup())
        return state.SkipWithError("no guest world with USB");
    run(state, 0x14010, 1);
}

// The second controller's HcHCCA: a plain stored register (the thread serves the first).
void BM_UsbRegisterStore(benchmark::State &state)
{
    if (!setup())
        return state.SkipWithError("no guest world with USB");
    run(state, OHCI_HC1_PAGE + OHCI_HCCA, 1);
}

void BM_UsbRegisterLoad(benchmark::State &state)
{
    if (!setup())
        return state.SkipWithError("no guest world with USB");
    run(state, OHCI_HC1_PAGE + OHCI_HCCA, 0);
}

BENCHMARK(BM_UsbPlainStore);
BENCHMARK(BM_UsbRegisterStore);
BENCHMARK(BM_UsbRegisterLoad);

} // namespace
