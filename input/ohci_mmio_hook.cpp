/*
 * Routes a faulting guest access to the controller whose register page it hit, lets mmio_perform
 * carry it out, and counts the outcome for that controller. A binding must be attached first:
 * without one, or with it disabled, the handler returns 0 and counts nothing.
 */
#include "input/ohci_mmio_hook.h"

#include <atomic>

#include "guest/xbox_memory_layout.h"
#include "platform/plat_fault.h"
#include "platform/plat_log.h"

namespace {

enum { FAIL_LINES = 20 };

struct controller_counts {
    std::atomic<uint64_t> reads, writes, undecoded;
};

std::atomic<const ohci_mmio_binding *> s_binding{nullptr};
ohci_mmio_binding s_binding_copy;
controller_counts s_counts[OHCI_MMIO_CONTROLLERS];

} // namespace

void xbox_OhciMmioAttach(const ohci_mmio_binding *b)
{
    // Cleared before the copy is rewritten, so a fault that starts meanwhile finds no binding
    // rather than a half-written one.
    s_binding.store(nullptr);
    if (!b)
        return;
    s_binding_copy = *b;
    s_binding.store(&s_binding_copy);
}

void xbox_OhciMmioCounts(int c, uint64_t *reads, uint64_t *writes, uint64_t *undecoded)
{
    if (c < 0 || c >= OHCI_MMIO_CONTROLLERS)
        return;
    if (reads)
        *reads = s_counts[c].reads.load();
    if (writes)
        *writes = s_counts[c].writes.load();
    if (undecoded)
        *undecoded = s_counts[c].undecoded.load();
}

// Runs inside the fault handler (see apu_mmio_hook.cpp).
int xbox_OhciHandleMmio(plat_fault_record *r, uint32_t g)
{
    const ohci_mmio_binding *b = s_binding.load();
    uint8_t *base = xbox_GetMemoryOffset();
    if (!b || !b->enabled || !base)
        return 0;
    int c = 0;
    // The unsigned difference wraps for addresses below the page, so one comparison checks both
    // ends. 0xFED08010 less 0xFED00000 is 0x8010, too large; less 0xFED08000 it is 0x10, so c is
    // 1.
    while (c < OHCI_MMIO_CONTROLLERS && g - b->page[c] >= OHCI_MMIO_PAGE)
        ++c;
    if (c == OHCI_MMIO_CONTROLLERS)
        return 0;
    uint32_t offset = g - b->page[c];
    if (mmio_perform(r, &b->regs[c], base + b->page[c], OHCI_MMIO_PAGE, &offset)) {
        (r->is_write ? s_counts[c].writes : s_counts[c].reads).fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    if (s_counts[c].undecoded.fetch_add(1) < FAIL_LINES) {
        const uint8_t *p = (const uint8_t *)(uintptr_t)r->rip;
        plat_write_fd(2, "  [OHCI%d] undecoded access at +0x%03X: %02X %02X %02X %02X %02X %02X\n", c, offset, p[0],
                      p[1], p[2], p[3], p[4], p[5]);
    }
    return 0;
}
