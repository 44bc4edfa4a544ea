// Decoding of host instructions that touch the USB controllers' trapped
// register pages: the same decoder as the audio window (apu_mmio_hook.h) over
// the two OHCI controllers' register files.
#pragma once
#include <cstdint>

#include "audio/apu_mmio_hook.h"

struct plat_fault_record;

enum { OHCI_MMIO_CONTROLLERS = 2, OHCI_MMIO_PAGE = 4096 };

// What the USB emulation gives the decoder: whether it is on, the guest
// address of each controller's 4 KiB register page and its register file.
struct ohci_mmio_binding {
    int enabled;
    uint32_t page[OHCI_MMIO_CONTROLLERS];
    mmio_regfile regs[OHCI_MMIO_CONTROLLERS];
};

// Attaches the USB controllers (the input module does this when it makes
// their pages inaccessible; null detaches).
void xbox_OhciMmioAttach(const ohci_mmio_binding *binding);

// Performs a faulting access at guest address G of a controller's page. 1 when
// performed; 0 when USB is off, G is outside both pages, or the instruction is
// not decoded (one line for each controller's first 20).
int xbox_OhciHandleMmio(plat_fault_record *record, uint32_t guest_address);

// Counts of one controller: reads, writes and undecoded accesses.
void xbox_OhciMmioCounts(int controller, uint64_t *reads, uint64_t *writes, uint64_t *undecoded);
