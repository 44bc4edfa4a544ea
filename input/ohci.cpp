/*
 * Emulates two OHCI USB host controllers, with virtual gamepads on the root ports of one of them.
 * Guest accesses to two trapped pages reach ohci_read and ohci_write, which work on the register
 * files in s_hc. A host thread plays the hardware: it lets pads arrive, advances the frame number,
 * walks the guest's ED and TD lists, answers the transfers and publishes the retired TDs. It then
 * runs the guest's interrupt routine, whose acknowledgement through ohci_write allows the next
 * walk. xbox_OhciInit sets this up, and needs guest memory mapped first.
 */
#include "input/ohci.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_vmem.h"
#include "input/ohci_mmio_hook.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "input/usb_gamepad.h"
#include "input/xinput_device.h"
#include "kernel/kernel_irq.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"
#include "platform/plat_vmem.h"

namespace {

// Register and descriptor bits as OHCI lays them out, followed by this file's own limits.
// WALK_LIMIT bounds list walks, so that a list the guest linked into a loop cannot hang the
// thread. The _PASSES limits count thread passes of PASS_MS each: 500 held-off passes are at least
// 2 seconds.
enum : uint32_t {
    CTRL_PLE = 0x04, CTRL_CLE = 0x10, CTRL_BLE = 0x20, CTRL_HCFS = 0xC0, CTRL_OPERATIONAL = 0x80,
    CMD_HCR = 0x01, CMD_CLF = 0x02, CMD_BLF = 0x04,
    INT_WDH = 0x02, INT_SF = 0x04, INT_RHSC = 0x40, INT_MIE = 0x80000000u,
    PORT_CCS = 0x01, PORT_PES = 0x02, PORT_PRS = 0x10, PORT_PPS = 0x100, PORT_CSC = 0x10000, PORT_PRSC = 0x100000,
    ED_SKIP = 1u << 14, ED_HALTED = 1, ED_CARRY = 2,
    TD_ROUNDING = 1u << 18,
    CC_NOERROR = 0, CC_STALL = 4, CC_UNDERRUN = 9,
    WALK_LIMIT = 63, TRACE_REGS = 600, NOT_OPERATIONAL_PASSES = 1500, ACK_REPEATS = 200, HELD_OFF_PASSES = 500,
    ISR_LINES = 20, PASS_MS = 4,
};

// Both controllers have working registers, but the thread serves only s_hc[s_serve_hc].
ohci_controller s_hc[2];
int s_inited;
int s_enabled;
int s_trace;
int s_serve_hc;
int s_ports = 4;
int s_pads = 1;
std::atomic<int> s_thread_running{0};

// Per-pad control transfer state.
usb_setup_packet g_setup_[USB_GAMEPAD_MAX_PADS];
// Set by a SETUP TD, cleared by an OUT on endpoint 0 or by a stall. While it is 0, an IN on
// endpoint 0 is retired without data.
int g_setup_pending_[USB_GAMEPAD_MAX_PADS];
uint8_t g_ctrl_buf_[USB_GAMEPAD_MAX_PADS][64];
// Length of the answer in g_ctrl_buf_; -1 means the gamepad code has not been asked yet, or has
// refused the request.
int g_ctrl_len_[USB_GAMEPAD_MAX_PADS];
// Bytes of the answer already handed out, so that a long answer can span several IN TDs.
int g_ctrl_sent_[USB_GAMEPAD_MAX_PADS];
// Pads 0 to s_plugged_pads - 1 have arrived. Only these answer transfers.
int s_plugged_pads;
// Tells deliver_now, which takes no argument, which controller is raising the interrupt.
std::atomic<int> s_posting_hc{0};
uint32_t s_trace_tds, s_trace_eds;
// -1 until the environment is read for the first time.
int s_rumble = -1;
ohci_transfer_counts s_counts;
int s_stats = -1;            // RECOMP_USB_STATS, read once by the thread
std::atomic<int> s_stats_due{1};  // the next periodic pass prints the line
uint64_t s_stats_last_ns;

int on(const char *name)
{
    // Being set is enough: an empty value or "0" counts as on too.
    const char *v = getenv(name);
    return v != nullptr;
}

// Takes the register's byte offset, which must be a multiple of 4 to name one register.
uint32_t &reg(ohci_controller *hc, uint32_t offset) { return hc->regs[offset / 4]; }

// ---- Guest memory as the controller sees it -------------------------------------------------

uint32_t bus_resolve(uint32_t a)
{
    // Null stays null, so that an empty list pointer never turns into the start of the contiguous
    // window.
    if (a == 0)
        return 0;
    xbox_contig_stats st = {};
    xbox_ContiguousStats(&st);
    // Only addresses below the contiguous allocator's high-water mark can mean physical memory
    // here; anything higher is taken as a guest address already.
    if (a < st.high_water) {
        const uint32_t page = a >> 12;
        const uint8_t *image = xbox_PhysImageNameMap();
        const uint8_t *contig = xbox_ContiguousPageMap();
        // The image map is asked first, so a page marked in both maps resolves to the image. 32768
        // pages of 4 KB cover 128 MB.
        if (image && page < 32768 && image[page])
            return a;
        if (contig && page < 32768 && contig[page])
            return XBOX_CONTIG_VA + a;
        // A page in neither map goes to the window unless it lies within the image's range, where
        // the address is kept as it stands.
        if (a < g_xbox_image_lo || a >= g_xbox_image_hi)
            return XBOX_CONTIG_VA + a;
    }
    return a;
}

// Host pointer of length bytes at a resolved guest address, or null.
uint8_t *resolved_ptr(uint32_t g, uint32_t length)
{
    uint8_t *base = xbox_GetMemoryOffset();
    if (!g || !base)
        return nullptr;
    // Computed in 64 bits, so that an address near 4 GB plus the length cannot wrap round and pass
    // the range checks.
    const uint64_t end = (uint64_t)g + length;
    // The whole range must lie in one of two areas: the mapped memory from 0x10000 up, or the
    // contiguous window up to 0x84000000. A range that starts inside and runs over the end gives
    // null.
    if ((g >= 0x10000 && end <= xbox_GetMappedSize()) ||
        (g >= XBOX_CONTIG_VA && end <= 0x84000000ull))
        return base + g;
    return nullptr;
}

// Reads a guest word by bus address. An unmapped address reads as 0, which the list walks take as
// the end of a list.
uint32_t rd32(uint32_t bus)
{
    const uint8_t *p = resolved_ptr(bus_resolve(bus), 4);
    uint32_t v = 0;
    if (p)
        memcpy(&v, p, 4);
    return v;
}

// Writes a guest word by bus address; a write to an unmapped address is dropped.
void wr32(uint32_t bus, uint32_t v)
{
    uint8_t *p = resolved_ptr(bus_resolve(bus), 4);
    if (p)
        memcpy(p, &v, 4);
}

// Host pointer for a transfer buffer, or null unless all length bytes are mapped. Tracing prints
// how the address resolved, once for a run of calls with the same address.
uint8_t *guest_ptr(uint32_t bus, uint32_t length)
{
    static uint32_t s_last;
    const uint32_t g = bus_resolve(bus);
    uint8_t *p = resolved_ptr(g, length);
    if (p && s_trace && bus != s_last) {
        s_last = bus;
        fprintf(stderr, "  [OHCI] buffer %08X -> %s %08X\n", bus, g == bus ? "as is" : "window", g);
    }
    return p;
}

// Asks the same question as guest_ptr without the trace line, for descriptors rather than buffers.
int mapped(uint32_t bus, uint32_t length) { return resolved_ptr(bus_resolve(bus), length) != nullptr; }

// ---- Reset -------------------------------------------------------------------------------------

void hc_reset(ohci_controller *hc, uint32_t page, uint32_t index)
{
    // Wipes the access counters and the log-once flags along with the registers, so page and index
    // are set again afterwards.
    memset(hc, 0, sizeof *hc);
    hc->page = page;
    hc->index = index;
    reg(hc, OHCI_REVISION) = 0x10;
    reg(hc, OHCI_FM_INTERVAL) = 0x27782EDF;
    reg(hc, OHCI_PERIODIC_START) = 0x3E67;
    reg(hc, OHCI_LS_THRESHOLD) = 0x628;
    // The low byte is the number of ports, which ohci_write keeps from being changed by the guest.
    reg(hc, OHCI_RH_DESCRIPTOR_A) = (uint32_t)s_ports | 0x200;
    // Existing ports start powered and empty; the status words beyond s_ports stay 0.
    for (int p = 0; p < 4; ++p)
        reg(hc, OHCI_RH_PORT_STATUS + 4 * (uint32_t)p) = p < s_ports ? (uint32_t)PORT_PPS : 0u;
}

// ---- Register-file table for the decoder ---------------------------------------------------------

uint32_t regfile_read(void *device, uint32_t offset, int size)
{
    return ohci_read((ohci_controller *)device, offset, size);
}

void regfile_write(void *device, uint32_t offset, uint32_t value, int size)
{
    ohci_write((ohci_controller *)device, offset, value, size);
}

// Has static storage because the MMIO hook is given its address in xbox_OhciInit.
ohci_mmio_binding s_binding;

// ---- Transfers ---------------------------------------------------------------------------------

// The pad with this function address among those that arrived, or -1.
int pad_for_address(uint32_t address)
{
    // Pads that have not arrived are left out, so they cannot answer on the bus early.
    for (int k = 0; k < s_plugged_pads; ++k)
        if (usb_gamepad_address((uint32_t)k) == address)
            return k;
    return -1;
}

// Retires a TD onto the done queue.
void retire(uint32_t td, uint32_t cc, uint32_t *done)
{
    // The condition code goes into the top four bits: a stall (4) turns control 0x00140000 into
    // 0x40140000.
    const uint32_t control = rd32(td);
    wr32(td, (control & 0x0FFFFFFFu) | (cc << 28));
    // Each TD is linked in front of the one retired before it, so the guest finds the newest
    // first. This overwrites the TD's next pointer, which the caller must have read by now.
    wr32(td + 8, *done);
    *done = td;
}

int rumble_on(void)
{
    // Rumble is on by default; only a value that starts with "0" turns it off.
    if (s_rumble < 0) {
        const char *v = getenv("RECOMP_RUMBLE");
        s_rumble = !(v && v[0] == '0');
    }
    return s_rumble;
}

// Walks one ED's TDs. Returns the TDs retired.
int walk_tds(ohci_controller *hc, uint32_t ed, uint32_t info, uint32_t *done)
{
    // The ED's first word holds the function address in bits 0 to 6 and the endpoint number in
    // bits 7 to 10.
    const uint32_t fa = info & 0x7F, ep = (info >> 7) & 0xF;
    // The TD at the tail is a placeholder that is never processed: head equal to tail means an
    // empty queue.
    const uint32_t tail = rd32(ed + 4) & ~0xFu;
    uint32_t headp = rd32(ed + 8);
    uint32_t td = headp & ~0xFu;
    int retired = 0;
    for (int n = 0; n < (int)WALK_LIMIT && td != tail; ++n) {
        // Stops at a TD that cannot be read in full. The head written back below then still points
        // at it.
        if (td < 16 || !mapped(td, 16))
            break;
        // next has to be read before the TD is retired, because retire reuses that word as the
        // done-list link.
        const uint32_t control = rd32(td), cbp = rd32(td + 4), next = rd32(td + 8) & ~0xFu, be = rd32(td + 12);
        // Direction of the transfer: 0 is SETUP, 1 is OUT and 2 is IN.
        const uint32_t pid = (control >> 19) & 3;
        // be is the address of the last byte, so 0x1000 to 0x1007 makes 8 bytes. A cbp of 0 means
        // an empty buffer, and so does a cbp just past be, such as 0x1008.
        const int length = (cbp != 0 && cbp - 1 < be) ? (int)(be - cbp + 1) : 0;
        const int pad = pad_for_address(fa);
        uint32_t cc = CC_NOERROR;
        int halt = 0;
        if (s_trace && s_trace_tds < 80) {
            ++s_trace_tds;
            fprintf(stderr, "  [OHCI%u] TD %08X dp=%u ep=%u cbp=%08X be=%08X len=%d\n", hc->index, td, pid, ep, cbp,
                    be, length);
            fflush(stderr);
        }
        if (pad >= 0) {
            if (pid == 0) {
                const uint8_t *p = length >= 8 ? guest_ptr(cbp, 8) : nullptr;
                if (p) {
                    memcpy(&g_setup_[pad], p, 8);
                    ++s_counts.setups;
                    // A new SETUP replaces whatever request was under way. The length of -1 makes
                    // the first IN that follows ask the gamepad code for the answer.
                    g_setup_pending_[pad] = 1;
                    g_ctrl_len_[pad] = -1;
                    g_ctrl_sent_[pad] = 0;
                    const usb_setup_packet &s = g_setup_[pad];
                    if (s_trace)
                        fprintf(stderr, "  [OHCI%u] SETUP %02X %02X value %04X index %04X len %u\n", hc->index,
                                s.request_type, s.request, s.value, s.index, s.length);
                    // A cbp of 0 tells the guest's driver that the whole buffer was used, which is
                    // the case for a SETUP of exactly 8 bytes.
                    wr32(td + 4, length > 8 ? cbp + 8 : 0);
                }
            } else if (pid == 2) {
                // Stays -1 when no request is pending. The TD is then retired without error and
                // its cbp is left alone.
                int given = -1;
                // Endpoints other than 0 carry the input report, built anew for each TD and cut to
                // the size of the buffer.
                if (ep >= 1) {
                    xid_gamepad_report r;
                    usb_gamepad_report((uint32_t)pad, &r, sizeof r);
                    ++s_counts.reports;
                    given = length < (int)sizeof r ? length : (int)sizeof r;
                    uint8_t *dst = given > 0 ? guest_ptr(cbp, (uint32_t)given) : nullptr;
                    if (dst)
                        memcpy(dst, &r, (size_t)given);
                    else
                        given = 0;
                } else if (g_setup_pending_[pad]) {
                    // The request is run once, on its first IN. Later INs continue from the stored
                    // answer, so an 18-byte answer read through 8-byte TDs goes out as 8, 8 and 2
                    // bytes.
                    if (g_ctrl_len_[pad] < 0)
                        g_ctrl_len_[pad] =
                            usb_gamepad_control((uint32_t)pad, &g_setup_[pad], g_ctrl_buf_[pad], sizeof g_ctrl_buf_[pad]);
                    if (g_ctrl_len_[pad] < 0) {
                        const usb_setup_packet &s = g_setup_[pad];
                        fprintf(stderr, "  [OHCI%u] STALL: unhandled control request %02X %02X value %04X index %04X len %u\n",
                                hc->index, s.request_type, s.request, s.value, s.index, s.length);
                        // An unknown request ends here: the TD gets the stall code and the ED is
                        // halted, as a real device's refusal would do.
                        g_setup_pending_[pad] = 0;
                        cc = CC_STALL;
                        halt = 1;
                    } else {
                        int n = g_ctrl_len_[pad] - g_ctrl_sent_[pad];
                        // The rest of the answer stays in g_ctrl_buf_ for the next IN TD.
                        if (n > length)
                            n = length;
                        uint8_t *dst = n > 0 ? guest_ptr(cbp, (uint32_t)n) : nullptr;
                        if (dst)
                            memcpy(dst, g_ctrl_buf_[pad] + g_ctrl_sent_[pad], (size_t)n);
                        else
                            n = 0;
                        g_ctrl_sent_[pad] += n;
                        given = n;
                        if (s_trace)
                            fprintf(stderr, "  [OHCI%u] IN ep0 %d bytes (%d/%d)\n", hc->index, n, g_ctrl_sent_[pad],
                                    g_ctrl_len_[pad]);
                    }
                }
                if (given >= 0) {
                    if (given < length) {
                        // After a short transfer cbp points just past the last byte stored, from
                        // which the driver works out the length received: 2 bytes into a buffer at
                        // 0x1000 leave 0x1002.
                        wr32(td + 4, cbp + (uint32_t)given);
                        // A short packet is an error only if the TD does not allow it through its
                        // rounding bit. The ED is then halted, so that the TDs behind it are not
                        // filled with data meant for this one.
                        if (!(control & TD_ROUNDING)) {
                            cc = CC_UNDERRUN;
                            halt = 1;
                        }
                    } else {
                        wr32(td + 4, 0);
                    }
                }
            } else if (pid == 1) {
                ++(ep == 0 ? s_counts.out0 : s_counts.out_n);
                const uint8_t *p = length >= 6 ? guest_ptr(cbp, 6) : nullptr;
                const usb_setup_packet &s = g_setup_[pad];
                // Rumble arrives either on an OUT endpoint or as the data of a HID SET_REPORT
                // request (0x21, 0x09) on endpoint 0. The output report starts with a 0 and its
                // length of at least 6, followed by two 16-bit motor values, left then right.
                if (p && (ep != 0 || (g_setup_pending_[pad] && s.request_type == 0x21 && s.request == 0x09)) &&
                    rumble_on() && p[0] == 0 && p[1] >= 6) {
                    uint16_t motors[2];
                    memcpy(motors, p + 2, 4);
                    xbox_InputSetState((uint32_t)pad, motors);
                    if (s_trace)
                        fprintf(stderr, "  [OHCI%u] rumble pad %d left %u right %u (ep %u)\n", hc->index, pad,
                                motors[0], motors[1], ep);
                }
                // The OUT ends the control transfer, whether it carried data or was the status
                // stage of a read. An IN that follows finds nothing pending and completes empty.
                if (ep == 0)
                    g_setup_pending_[pad] = 0;
                wr32(td + 4, 0);
            }
        }
        retire(td, cc, done);
        ++retired;
        // The low bits of the head word are flags. The toggle carry is kept as the guest left it,
        // and only the address moves on.
        headp = (headp & ED_CARRY) | next;
        if (halt) {
            // ohci_walk_eds passes over a halted ED until the guest's driver clears this bit.
            headp |= ED_HALTED;
            break;
        }
        td = next;
    }
    // Written once after the loop, also when nothing was retired.
    wr32(ed + 8, headp);
    return retired;
}

// Walks a chain of EDs from head and adds their retired TDs to *done. Returns how many there were.
// The chain ends at a null link, at an unmapped ED or after WALK_LIMIT EDs.
int ohci_walk_eds(ohci_controller *hc, uint32_t head, uint32_t *done)
{
    int retired = 0;
    uint32_t ed = head & ~0xFu;
    for (int n = 0; n < (int)WALK_LIMIT && ed != 0 && mapped(ed, 16); ++n) {
        const uint32_t info = rd32(ed), headp = rd32(ed + 8);
        if (s_trace && s_trace_eds < 60) {
            ++s_trace_eds;
            fprintf(stderr, "  [OHCI%u] ED %08X info=%08X head=%08X tail=%08X next=%08X\n", hc->index, ed, info, headp,
                    rd32(ed + 4), rd32(ed + 12));
        }
        // Skipped and halted EDs are passed over, but their next link is still followed.
        if (!(info & ED_SKIP) && !(headp & ED_HALTED))
            retired += walk_tds(hc, ed, info, done);
        ed = rd32(ed + 12) & ~0xFu;
    }
    return retired;
}

// ---- Interrupt delivery --------------------------------------------------------------------------

std::atomic<uint32_t> s_isr_lines{0};
std::atomic<uint32_t> s_untranslated_said{0};  // the routine last reported without a translation
std::atomic<int> s_last_isr{-1};

const char *isr_word(int r)
{
    return r == IRQ_ISR_CLAIMED ? "claimed it" : r == IRQ_ISR_DECLINED ? "declined it" : "not callable";
}

// Runs the guest's interrupt routine on the current thread. It is reached through
// deliver_on_worker, or through ohci_isr_on_holder after a post.
void deliver_now(void)
{
    const int hc = s_posting_hc.load();
    if (!xbox_GetConnectedInterrupt(IRQ_VECTOR_USB))
        return;
    const int r = xbox_IrqCallGuestIsr(IRQ_VECTOR_USB, 0xDEADBEEFu);
    s_last_isr.store(r);
    if (r == IRQ_ISR_UNTRANSLATED) {
        // Printed again only when the routine changes, not at every delivery.
        const uint8_t *object = resolved_ptr(xbox_GetConnectedInterrupt(IRQ_VECTOR_USB), 4);
        // The first word of the interrupt object is the address of the guest routine; 0 is
        // reported if the object cannot be read.
        uint32_t routine = 0;
        if (object)
            memcpy(&routine, object, 4);
        // exchange returns the address reported last, so an unchanged routine prints nothing.
        if (s_untranslated_said.exchange(routine) != routine)
            fprintf(stderr, "  [OHCI%d] ISR 0x%08X has no translation\n", hc, routine);
    }
    const int callable = r == IRQ_ISR_CLAIMED || r == IRQ_ISR_DECLINED;
    // The line budget is only charged when the first test holds, so without tracing, calls to an
    // untranslated routine do not use it up.
    if ((s_trace || callable) && s_isr_lines.fetch_add(1) < ISR_LINES)
        fprintf(stderr, "  [OHCI%d] raised %08X -> ISR %s\n", hc, reg(&s_hc[hc], OHCI_INT_STATUS), isr_word(r));
}

// Delivers from the controller thread on a worker stack.
void deliver_on_worker(int hc)
{
    if (!xbox_GetConnectedInterrupt(IRQ_VECTOR_USB))
        return;
    if (!xbox_IrqRunOnWorkerStack(deliver_now))
        fprintf(stderr, "  [OHCI%d] no worker stack for the ISR\n", hc);
}

// What deliver remembers from pass to pass: the last state delivered, to notice a guest that never
// acknowledges, and how long the guest's IRQL has held delivery off.
struct delivery_state {
    uint32_t last_pending;
    uint32_t last_acks;
    uint32_t repeats;
    uint32_t held_off;
    int held_logged, forced_logged;
};
delivery_state s_dlv;

// 0: go on; 1: the thread stops.
int deliver(ohci_controller *hc, uint32_t pending)
{
    // Handler and controller index are in place before the post, since the handler may run on
    // another thread and takes its index from s_posting_hc.
    xbox_IrqSetHandler(IRQ_LINE_OHCI, ohci_isr_on_holder);
    s_posting_hc.store((int)hc->index);
    int entered = 0;
    if (xbox_IrqSafePointsOn()) {
        const int r = xbox_IrqPost(IRQ_LINE_OHCI);
        // With 0 this thread has nothing left to deliver, and the repeat check below is passed
        // over as well.
        if (r == 0)
            return 0;
        // After a result of 2 the gate is not held, so it must not be left below; the remaining
        // results count as having entered it.
        if (r == 2)
            xbox_IrqNoteUngated(IRQ_LINE_OHCI);
        else
            entered = 1;
    } else {
        int held = 0;
        if (xbox_DispatchGateOn()) {
            if (xbox_DispatchGateTryEnter())
                entered = 1;
            else
                held = 1;
        } else if (xbox_IrqlBlocksInterrupts()) {
            held = 1;
        }
        if (held) {
            if (!s_dlv.held_logged) {
                s_dlv.held_logged = 1;
                fprintf(stderr, "  [OHCI%u] irq held off by guest IRQL (depth %d, status=0x%02X)\n", hc->index,
                        xbox_IrqlRaisedCount(), reg(hc, OHCI_INT_STATUS));
            }
            // The first 500 held-off passes only wait. From the next one on delivery goes ahead
            // without the gate, and it keeps doing so until a pass that is not held off resets the
            // count.
            if (++s_dlv.held_off <= HELD_OFF_PASSES)
                return 0;
            if (!s_dlv.forced_logged) {
                s_dlv.forced_logged = 1;
                fprintf(stderr, "  [OHCI%u] guest IRQL never dropped (depth %d); delivering anyway\n", hc->index,
                        xbox_IrqlRaisedCount());
            }
        } else {
            s_dlv.held_off = 0;
        }
    }
    // The same status with no write to the interrupt status register in between means the guest
    // did not react. The first delivery sets the count to 0, the 200th brings it to 199, and the
    // attempt after that stops the thread.
    if (pending == s_dlv.last_pending && hc->acks == s_dlv.last_acks) {
        if (++s_dlv.repeats >= ACK_REPEATS) {
            fprintf(stderr, "  [OHCI%u] status %08X delivered 200 times with no acknowledgement; stopping\n",
                    hc->index, pending);
            // The gate has to be left on this path too, or guest code waiting for it would never
            // get in.
            if (entered)
                xbox_DispatchGateLeave();
            return 1;
        }
    } else {
        s_dlv.repeats = 0;
    }
    s_dlv.last_pending = pending;
    s_dlv.last_acks = hc->acks;
    deliver_on_worker((int)hc->index);
    if (entered)
        xbox_DispatchGateLeave();
    return 0;
}

// ---- Controller thread ---------------------------------------------------------------------------

void port_connect(ohci_controller *hc, int port)
{
    // Raises both the connected bit and its change bit, and the root hub interrupt that makes the
    // guest's driver look at the ports.
    reg(hc, OHCI_RH_PORT_STATUS + 4 * (uint32_t)port) |= PORT_CCS | PORT_CSC;
    reg(hc, OHCI_INT_STATUS) |= INT_RHSC;
}

// At most every 5 seconds (RECOMP_USB_STATS) the statistics line.
void stats_tick(ohci_controller *hc)
{
    if (s_stats < 0)
        s_stats = on("RECOMP_USB_STATS");
    if (!s_stats)
        return;
    const uint64_t now = plat_time_now_ns();
    // ohci_stats_reset sets the flag, which lets the next call print without waiting out the 5
    // seconds.
    if (!s_stats_due.exchange(0) && now - s_stats_last_ns < 5000000000ull)
        return;
    s_stats_last_ns = now;
    ohci_stats_print((int)hc->index);
}

int ohci_thread(void *)
{
    const uint32_t tib = xbox_AllocThreadTib();
    if (!tib) {
        fprintf(stderr, "  [OHCI0] no TIB for the controller thread; not delivering interrupts\n");
        s_thread_running.store(0);
        return 0;
    }
    // Guest code reaches its thread block through fs, so this has to be set before anything is
    // delivered.
    g_regs.fs_base = tib;
    uint32_t not_operational = 0, wait_passes = 0;
    int first_port = 0;
    for (;;) {
        ohci_controller *hc = &s_hc[s_serve_hc];
        plat_time_sleep_ms(PASS_MS);
        if ((reg(hc, OHCI_CONTROL) & CTRL_HCFS) != CTRL_OPERATIONAL) {
            // The count is never reset, so it adds up the passes spent outside the operational
            // state. At 1500, at least 6 seconds, the thread ends.
            if (++not_operational >= NOT_OPERATIONAL_PASSES)
                break;
            continue;
        }
        // Without the master interrupt enable the pass ends here: no pad arrives, no frame is
        // counted and no list is walked.
        if (!(reg(hc, OHCI_INT_ENABLE) & INT_MIE))
            continue;
        if (s_plugged_pads == 0) {
            // The first pad waits until the guest listens for root hub changes, so that its
            // arrival raises an interrupt.
            if (reg(hc, OHCI_INT_ENABLE) & INT_RHSC) {
                const char *v = getenv("RECOMP_USB_PORT");
                // The setting counts ports from 0. Without it the pad goes to port 2 of four, or
                // to port 0 if there are fewer; a number out of range picks the last port.
                int p = v ? atoi(v) : (s_ports < 4 ? 0 : 2);
                if (p < 0 || p >= s_ports)
                    p = s_ports - 1;
                first_port = p;
                s_plugged_pads = 1;
                port_connect(hc, p);
                fprintf(stderr, "  [OHCI0] operational after %u ms; device arriving on port %u\n",
                        not_operational * 20, (unsigned)p + 1);
            }
        } else if (s_plugged_pads < s_pads && usb_gamepad_configured((uint32_t)s_plugged_pads - 1)) {
            // A further pad arrives only after the one before it is configured and 51 more passes
            // have gone by. A new USB device answers at address 0, so two must not be in that
            // state together.
            if (++wait_passes > 50) {
                wait_passes = 0;
                const int k = s_plugged_pads++;
                // Ports are taken in turn from the first one: with four ports and first_port 2,
                // the pads land on 2, 3, 0 and 1.
                const int port = (k + first_port) % s_ports;
                port_connect(hc, port);
                fprintf(stderr, "  [OHCI0] pad %d arriving on port %u\n", k + 1, (unsigned)port + 1);
            }
        }
        // Four frames of 1 ms for a pass of 4 ms. The counter has 16 bits, so 0xFFFC is followed
        // by 0.
        const uint32_t fn = (reg(hc, OHCI_FM_NUMBER) + 4) & 0xFFFF;
        reg(hc, OHCI_FM_NUMBER) = fn;
        const uint32_t hcca = reg(hc, OHCI_HCCA);
        if (hcca)
            wr32(hcca + 0x80, fn);
        reg(hc, OHCI_INT_STATUS) |= INT_SF;
        // While the guest has not acknowledged the last done list, no list is walked, because a
        // new done head would overwrite the one it has yet to read.
        if (!(reg(hc, OHCI_INT_STATUS) & INT_WDH)) {
            uint32_t done = 0;
            int retired = 0;
            const uint32_t ctl = reg(hc, OHCI_CONTROL);
            if ((ctl & CTRL_PLE) && hcca) {
                if (!hc->logged_periodic) {
                    hc->logged_periodic = 1;
                    fprintf(stderr, "  [OHCI%u] periodic list enabled (HcControl=%08X HCCA=%08X)\n", hc->index, ctl,
                            hcca);
                }
                // A pass covers the whole interrupt table instead of the one slot a real
                // controller serves per frame. An ED linked from several slots is visited again,
                // but its head has already moved past the retired TDs.
                for (uint32_t slot = 0; slot < 32; ++slot) {
                    const uint32_t ed = rd32(hcca + slot * 4);
                    if (ed <= 15)
                        continue;
                    if (!hc->logged_slot) {
                        hc->logged_slot = 1;
                        fprintf(stderr, "  [OHCI%u] periodic slot %u -> ED %08X info=%08X\n", hc->index, slot, ed,
                                rd32(ed & ~0xFu));
                    }
                    const int n = ohci_walk_eds(hc, ed, &done);
                    s_counts.periodic += (uint32_t)n;
                    retired += n;
                }
                stats_tick(hc);
            }
            if (ctl & CTRL_BLE) {
                // The walk depends on the enable bit alone. The filled flag is cleared only once a
                // TD has been retired.
                if (ohci_walk_eds(hc, reg(hc, OHCI_BULK_HEAD_ED), &done) > 0) {
                    reg(hc, OHCI_COMMAND_STATUS) &= ~CMD_BLF;
                    retired = 1 + retired;
                }
            }
            if (ctl & CTRL_CLE) {
                if (ohci_walk_eds(hc, reg(hc, OHCI_CONTROL_HEAD_ED), &done) > 0) {
                    reg(hc, OHCI_COMMAND_STATUS) &= ~CMD_CLF;
                    retired = 1 + retired;
                }
            }
            // The list is stored in the HCCA and the register before WDH is raised, since that bit
            // tells the guest to go and read it.
            if (retired) {
                if (hcca)
                    wr32(hcca + 0x84, done);
                reg(hc, OHCI_DONE_HEAD) = done;
                reg(hc, OHCI_INT_STATUS) |= INT_WDH;
            }
        }
        // Bits 0 to 6 are the event bits. The mask leaves out the master enable, which is no cause
        // of its own.
        const uint32_t pending = reg(hc, OHCI_INT_ENABLE) & reg(hc, OHCI_INT_STATUS) & 0x7F;
        if (pending && deliver(hc, pending))
            break;
    }
    s_thread_running.store(0);
    return 0;
}

// An unset or empty variable and a number outside lo to hi give def, so a limit is not clamped: 5
// for a range of 1 to 4 with default 1 gives 1.
int setting_in(const char *name, int lo, int hi, int def)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return def;
    const int n = atoi(v);
    return n >= lo && n <= hi ? n : def;
}

} // namespace

// Null for an index other than 0 or 1.
ohci_controller *ohci_get(int index) { return index == 0 || index == 1 ? &s_hc[index] : nullptr; }

int ohci_thread_running(void) { return s_thread_running.load(); }

// Register read of 1, 2 or 4 bytes. The count it keeps also drives the two timing registers below.
uint32_t ohci_read(ohci_controller *hc, uint32_t offset, int size)
{
    ++hc->reads;
    // The register file ends at 0x64, after the fourth port's status; reads beyond it give 0.
    if (offset >= 0x64)
        return 0;
    const uint32_t r = offset & ~3u;
    uint32_t v;
    // Both frame registers are derived from the read count, so a guest that polls them in a loop
    // sees them move even between passes. The frame number goes up by one every 8 reads.
    if (r == OHCI_FM_NUMBER)
        v = (hc->reads >> 3) & 0xFFFF;
    else if (r == OHCI_FM_REMAINING)
        v = (hc->reads * 977u) & 0x3FFF;
    else
        v = reg(hc, r);
    if (s_trace && hc->reads <= TRACE_REGS)
        fprintf(stderr, "  [OHCI%u] read  +0x%02X = %08X\n", hc->index, offset, v);
    // Narrow reads take their bytes out of the aligned word: a byte read at offset 0x0D returns
    // bits 8 to 15 of register 0x0C.
    if (size == 1)
        return (v >> ((offset & 3) * 8)) & 0xFF;
    if (size == 2)
        return (v >> ((offset & 3) * 8)) & 0xFFFF;
    return v;
}

// Register write with the side effects of the hardware. It runs on the guest's side while the
// controller thread works on the same registers.
void ohci_write(ohci_controller *hc, uint32_t offset, uint32_t value, int size)
{
    ++hc->writes;
    if (offset >= 0x64)
        return;
    if (s_trace && hc->writes <= TRACE_REGS)
        fprintf(stderr, "  [OHCI%u] write +0x%02X = %08X\n", hc->index, offset, value);
    const uint32_t r = offset & ~3u;
    const uint32_t shift = (offset & 3) * 8;
    // Moves a narrow value to its place in the word; the other bits are 0, which changes nothing
    // in the registers where ones set or clear bits.
    if (size == 1)
        value = (value & 0xFF) << shift;
    else if (size == 2)
        value = (value & 0xFFFF) << shift;
    switch (r) {
    case OHCI_REVISION:
    case OHCI_FM_REMAINING:
    case OHCI_FM_NUMBER:
        return;
    case OHCI_COMMAND_STATUS:
        reg(hc, r) |= value;
        // The reset is done at once and the request bit drops again, so a guest that waits for it
        // sees it finished. Clearing HCFS takes the controller out of the operational state, and
        // the thread stops serving lists until the guest sets it again.
        if (value & CMD_HCR) {
            reg(hc, OHCI_CONTROL) &= ~CTRL_HCFS;
            reg(hc, r) &= ~CMD_HCR;
            reg(hc, OHCI_INT_STATUS) = 0;
            reg(hc, OHCI_INT_ENABLE) = 0;
        }
        return;
    case OHCI_INT_STATUS:
        // The old done head is cleared before WDH is. The other way round, the thread could
        // publish a new list in between, and this code would wipe it.
        if (value & reg(hc, r) & INT_WDH) {
            const uint32_t hcca = reg(hc, OHCI_HCCA);
            if (hcca)
                wr32(hcca + 0x84, 0);
            reg(hc, OHCI_DONE_HEAD) = 0;
        }
        // Writing a 1 clears that bit, and zeros leave their bits pending.
        reg(hc, r) &= ~value;
        // Counted for each write here, as deliver only needs to see that the guest reacted.
        ++hc->acks;
        return;
    case OHCI_INT_ENABLE:
        reg(hc, r) |= value;
        return;
    case OHCI_INT_DISABLE:
        // Enable and disable are two views of one mask, which is kept in the enable register.
        reg(hc, OHCI_INT_ENABLE) &= ~value;
        return;
    case OHCI_RH_DESCRIPTOR_A:
        // The port count in the low byte is read-only: writing 0x1201 over 0x0204 gives 0x1204.
        reg(hc, r) = (reg(hc, r) & 0xFF) | (value & ~0xFFu);
        return;
    default:
        break;
    }
    if (r >= OHCI_RH_PORT_STATUS) {
        // Bits written here are commands, not values. The upper half clears change bits, so
        // writing 0x10000 acknowledges a connect change.
        uint32_t &ps = reg(hc, r);
        ps &= ~(value & 0xFFFF0000u);
        if (value & 0x01)
            ps &= ~PORT_PES;
        // An empty port cannot be enabled.
        if ((value & 0x02) && (ps & PORT_CCS))
            ps |= PORT_PES;
        if (value & 0x100)
            ps |= PORT_PPS;
        if (value & 0x200)
            ps &= ~PORT_PPS;
        // A port reset finishes within the write: the reset bit is never shown as set, a connected
        // port comes out enabled, and the change bit and interrupt report the end. This comes
        // after the change bits were cleared above, so the new one survives.
        if (value & PORT_PRS) {
            if (ps & PORT_CCS)
                ps |= PORT_PES;
            ps |= PORT_PRSC;
            reg(hc, OHCI_INT_STATUS) |= INT_RHSC;
        }
        return;
    }
    if (size == 4) {
        reg(hc, r) = value;
    } else {
        // Narrow writes to plain registers keep the bytes they do not cover.
        const uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
        reg(hc, r) = (reg(hc, r) & ~mask) | value;
    }
}

// Splits an 8-byte access into two register reads, low word first, which also count as two reads.
uint64_t ohci_read_split(ohci_controller *hc, uint32_t offset, int size)
{
    if (size == 8)
        return ohci_read(hc, offset, 4) | ((uint64_t)ohci_read(hc, offset + 4, 4) << 32);
    return ohci_read(hc, offset, size);
}

// The low word is written first, so its side effects come before those of the high word.
void ohci_write_split(ohci_controller *hc, uint32_t offset, uint64_t value, int size)
{
    if (size == 8) {
        ohci_write(hc, offset, (uint32_t)value, 4);
        ohci_write(hc, offset + 4, (uint32_t)(value >> 32), 4);
        return;
    }
    ohci_write(hc, offset, (uint32_t)value, size);
}

// The handler deliver registers for the OHCI interrupt line.
void ohci_isr_on_holder(void) { deliver_now(); }

int xbox_OhciOwnsAddress(uint32_t g)
{
    // The subtraction is unsigned, so an address below a page wraps to a huge number and fails the
    // test. Nothing is owned until both pages are trapped.
    return s_enabled && (g - OHCI_HC0_PAGE < 4096 || g - OHCI_HC1_PAGE < 4096);
}

void xbox_OhciReport(void)
{
    for (int i = 0; i < 2; ++i) {
        ohci_controller *hc = &s_hc[i];
        uint64_t undecoded = 0;
        xbox_OhciMmioCounts(i, nullptr, nullptr, &undecoded);
        hc->undecoded = (uint32_t)undecoded;
        fprintf(stderr, "  [OHCI%d] %u reads, %u writes, %u undecoded; HcControl=%08X HcIntStatus=%08X port1=%08X\n",
                i, hc->reads, hc->writes, hc->undecoded, reg(hc, OHCI_CONTROL), reg(hc, OHCI_INT_STATUS),
                reg(hc, OHCI_RH_PORT_STATUS));
    }
    fflush(stderr);
}

ohci_transfer_counts ohci_counts(void) { return s_counts; }

void ohci_stats_reset(void)
{
    // Also makes the next periodic pass print, so that fresh counts show up without a wait.
    s_counts = {};
    s_stats_due.store(1);
}

// Prints the counters, the main registers and the descriptors within reach as one line; only bit 0
// of index is used.
void ohci_stats_print(int index)
{
    ohci_controller *hc = &s_hc[index & 1];
    char line[1024];
    int len = snprintf(line, sizeof line,
                       "  [OHCI%d] stats: %u periodic transfers; reports %lu setups %lu out0 %lu outN %lu; ctl=%08X "
                       "ien=%08X ists=%08X irql-depth=%d cmd=%08X ctlhead=%08X",
                       index & 1, s_counts.periodic, s_counts.reports, s_counts.setups, s_counts.out0, s_counts.out_n,
                       reg(hc, OHCI_CONTROL), reg(hc, OHCI_INT_ENABLE), reg(hc, OHCI_INT_STATUS),
                       xbox_IrqlRaisedCount(), reg(hc, OHCI_COMMAND_STATUS), reg(hc, OHCI_CONTROL_HEAD_ED));
    auto add = [&](const char *fmt, uint32_t ed) {
        // snprintf returns the length it wanted, so len can pass the buffer size. Later entries
        // are then skipped and the line stays cut but terminated.
        if (len >= 0 && len < (int)sizeof line)
            len += snprintf(line + len, sizeof line - (size_t)len, fmt, ed, rd32(ed), rd32(ed + 8), rd32(ed + 4));
    };
    uint32_t ed = reg(hc, OHCI_CONTROL_HEAD_ED) & ~0xFu;
    for (int n = 0; n < 4 && ed && mapped(ed, 16); ++n, ed = rd32(ed + 12) & ~0xFu)
        add(" [cED %08X info=%08X head=%08X tail=%08X]", ed);
    // The device EDs reachable from the interrupt table, each once.
    uint32_t seen[8], count = 0;
    const uint32_t hcca = reg(hc, OHCI_HCCA);
    for (uint32_t slot = 0; hcca && slot < 32 && count < 8; ++slot) {
        ed = rd32(hcca + slot * 4) & ~0xFu;
        for (int n = 0; n < (int)WALK_LIMIT && ed > 15 && mapped(ed, 16) && count < 8; ++n, ed = rd32(ed + 12) & ~0xFu) {
            const uint32_t info = rd32(ed);
            bool known = false;
            for (uint32_t i = 0; i < count; ++i)
                known |= seen[i] == ed;
            // Leaves out EDs already listed and those with address 0 and endpoint 0, which belong
            // to no device.
            if (known || ((info & 0x7F) == 0 && ((info >> 7) & 0xF) == 0))
                continue;
            seen[count++] = ed;
            add(" | ED %08X info=%08X head=%08X tail=%08X", ed);
        }
    }
    fprintf(stderr, "%s\n", line);
    if (xbox_IrqlRaisedCount() > 0)
        xbox_IrqlDumpHolders();
}

void xbox_OhciInit(void)
{
    if (s_inited)
        return;
    // Set before anything can fail, so a failed start is not tried again.
    s_inited = 1;
    if (!on("RECOMP_USB"))
        return;
    s_trace = on("RECOMP_USB_TRACE");
    const char *hcv = getenv("RECOMP_USB_HC");
    s_serve_hc = hcv && atoi(hcv) == 1 ? 1 : 0;
    s_ports = setting_in("RECOMP_USB_NDP", 1, 4, 4);
    s_pads = setting_in("RECOMP_USB_PADS", 1, 4, 1);
    // There must be a port for every pad, or two pads would arrive on the same one.
    if (s_ports < s_pads)
        s_ports = s_pads;
    for (int k = 0; k < USB_GAMEPAD_MAX_PADS; ++k)
        g_ctrl_len_[k] = -1;
    hc_reset(&s_hc[0], OHCI_HC0_PAGE, 0);
    hc_reset(&s_hc[1], OHCI_HC1_PAGE, 1);
    uint8_t *base = xbox_GetMemoryOffset();
    if (!base) {
        fprintf(stderr, "  OHCI: guest memory not mapped yet; disabled\n");
        return;
    }
    s_binding.enabled = 1;
    for (int i = 0; i < 2; ++i) {
        s_binding.page[i] = s_hc[i].page;
        s_binding.regs[i] = {regfile_read, regfile_write, &s_hc[i]};
    }
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        // With access removed, a guest access to the page faults, which is what lets the MMIO hook
        // decode it and call regfile_read or regfile_write.
        if (plat_vmem_watch(base + s_hc[i].page, 4096, PLAT_PROT_NONE) != 1) {
            const unsigned long err = (unsigned long)errno;
            fprintf(stderr, "  OHCI: cannot trap 0x%08X (error %lu); disabled\n", s_hc[i].page, err);
            // The two pages are trapped together or not at all, so the first is given back if the
            // second fails.
            if (i == 1)
                plat_vmem_unwatch(base + s_hc[0].page, 4096);
            return;
        }
    }
    s_enabled = 1;
    xbox_OhciMmioAttach(&s_binding);
    fprintf(stderr, "  OHCI: two controllers at 0x%08X and 0x%08X, %d ports each, one device on HC0 port 1\n",
            OHCI_HC0_PAGE, OHCI_HC1_PAGE, 4);
    // Set before the thread exists, because the thread clears it when it ends; setting it
    // afterwards could hide an early exit.
    s_thread_running.store(1);
    plat_thread t;
    if (!plat_thread_create(&t, "ohci", 0, PLAT_THREAD_DETACHED, ohci_thread, nullptr))
        s_thread_running.store(0);
}
