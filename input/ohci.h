// The console's two OHCI USB host controllers. With RECOMP_USB their register
// pages (guest 0xFED00000 and 0xFED08000) are made inaccessible, so guest
// accesses fault into the register decoder (input/ohci_mmio_hook.h), which
// calls ohci_read / ohci_write here. One controller thread walks the served
// controller's periodic, bulk and control lists every 4 ms, completes the
// transfers against the emulated gamepads (usb_gamepad.h), keeps the frame
// number and done queue, and raises interrupt line 2 (vector 1).
#pragma once
#include <cstdint>

enum : uint32_t {
    OHCI_HC0_PAGE = 0xFED00000u,
    OHCI_HC1_PAGE = 0xFED08000u,
    OHCI_REGS = 25,          // operational registers at page offsets 0x00..0x60
};

struct ohci_controller {
    uint32_t page;           // guest address of the register page
    uint32_t regs[OHCI_REGS];
    uint32_t reads, writes, undecoded;
    uint32_t index;
    uint32_t logged_slot, logged_periodic;
    uint32_t acks;           // guest writes to HcInterruptStatus
};

// Register offsets.
enum : uint32_t {
    OHCI_REVISION = 0x00, OHCI_CONTROL = 0x04, OHCI_COMMAND_STATUS = 0x08, OHCI_INT_STATUS = 0x0C,
    OHCI_INT_ENABLE = 0x10, OHCI_INT_DISABLE = 0x14, OHCI_HCCA = 0x18, OHCI_PERIOD_CURRENT_ED = 0x1C,
    OHCI_CONTROL_HEAD_ED = 0x20, OHCI_CONTROL_CURRENT_ED = 0x24, OHCI_BULK_HEAD_ED = 0x28,
    OHCI_BULK_CURRENT_ED = 0x2C, OHCI_DONE_HEAD = 0x30, OHCI_FM_INTERVAL = 0x34, OHCI_FM_REMAINING = 0x38,
    OHCI_FM_NUMBER = 0x3C, OHCI_PERIODIC_START = 0x40, OHCI_LS_THRESHOLD = 0x44, OHCI_RH_DESCRIPTOR_A = 0x48,
    OHCI_RH_DESCRIPTOR_B = 0x4C, OHCI_RH_STATUS = 0x50, OHCI_RH_PORT_STATUS = 0x54,
};

void xbox_OhciInit(void);
// 1 when the emulation is on and the address lies in either register page.
int xbox_OhciOwnsAddress(uint32_t guest_address);
// Controller 0 or 1 (null otherwise).
ohci_controller *ohci_get(int index);

uint32_t ohci_read(ohci_controller *hc, uint32_t offset, int size);
void ohci_write(ohci_controller *hc, uint32_t offset, uint32_t value, int size);
// Also size 8: two dword accesses, the lower offset first.
uint64_t ohci_read_split(ohci_controller *hc, uint32_t offset, int size);
void ohci_write_split(ohci_controller *hc, uint32_t offset, uint64_t value, int size);

// The line-2 routine run on the dispatch-gate holder.
void ohci_isr_on_holder(void);
void xbox_OhciReport(void);
// Transfers completed against the pads since the start (or the last reset).
struct ohci_transfer_counts {
    uint32_t periodic;         // TDs retired from the periodic list
    unsigned long reports;     // input reports given (IN on endpoints 1 and up)
    unsigned long setups;      // SETUP packets taken
    unsigned long out0, out_n; // OUT transfers on endpoint 0 and on the others
};
ohci_transfer_counts ohci_counts(void);
// The RECOMP_USB_STATS line of a controller: the counts, its registers, the
// control list's first EDs and the distinct device EDs of its interrupt table
// (then the IRQL holders while a thread is raised). The thread prints it at
// most every 5 seconds while the periodic list runs.
void ohci_stats_print(int index);
// Zeroes the counts; the thread's next periodic pass prints the line (tests).
void ohci_stats_reset(void);
// 1 while the controller thread runs.
int ohci_thread_running(void);
