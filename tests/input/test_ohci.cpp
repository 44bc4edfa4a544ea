// The USB host controllers driven the way a guest driver drives them: through
// the trapped register pages, with endpoint and transfer descriptors in guest
// contiguous memory, enumerating the emulated gamepad and reading its reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <unistd.h>

#include "input/usb_gamepad.h"
#include "usb_descriptors.h"
#include "ohci_driver.h"

using namespace ohci_test;

using namespace usb_test;

namespace {

// Plays the guest's USB driver against two emulated OHCI controllers, with registers reached
// through rd and wr and descriptors kept in the one DMA block s_mem. The controllers start once
// for the suite, and their thread works on the same memory as the tests. HC1 serves for register
// behaviour, while HC0 has the pad and runs transfers. control queues the stages of one transfer,
// waits for the done queue and has take_done check and acknowledge it before the next. The closing
// statistics count the earlier transfers, so adding or removing one changes the expected numbers.
const uint32_t HC0 = OHCI_HC0_PAGE, HC1 = OHCI_HC1_PAGE;
// mkstemp writes the real name over the X's, so this must be a writable array, and the test and
// the teardown use it afterwards.
char s_live_path[] = "/tmp/ohci_live_XXXXXX";
// at() gives the bus address that descriptors and registers hold, get() and put() take offsets in
// the block, and host() gives a pointer for the test's own use.
dma s_mem;

// Offsets in the driver's DMA block.
enum : uint32_t {
    // OHCI keeps flags in the low bits of descriptor pointers, so endpoint and transfer
    // descriptors sit on multiples of 16. The HCCA fills the first 0x100 bytes, and the control
    // endpoint follows it directly.
    HCCA = 0x000, CED = 0x100, IED = 0x140, TD_SETUP = 0x200, TD_DATA = 0x210, TD_STATUS = 0x220, TD_TAIL = 0x230,
    TD_INT = 0x300, TD_INT_TAIL = 0x310, BUF_SETUP = 0x1000, BUF_DATA = 0x1100, BUF_INT = 0x1200,
};

class Ohci : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const int fd = mkstemp(s_live_path);
        ASSERT_GE(fd, 0);
        close(fd);
        // The variables are set before start_usb, as changing the environment while the controller
        // thread may read it is a race.
        setenv("RECOMP_PAD_SCRIPT", "0:a:600000", 1);
        setenv("RECOMP_PAD_LIVE", s_live_path, 1);
        setenv("RECOMP_USB_STATS", "1", 1);
        std::string log;
        testing::internal::CaptureStderr();
        const int ok = start_usb(&log);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(1, ok) << log;
        ASSERT_NE(std::string::npos, err.find("OHCI: two controllers at 0xFED00000 and 0xFED08000, 4 ports each"))
            << err;
        s_mem = dma_alloc(0x10000);
        ASSERT_NE(0u, s_mem.va);
        ASSERT_TRUE(ohci_thread_running()) << err;
    }
    static void TearDownTestSuite() { unlink(s_live_path); }
};

struct xfer {
    // Condition codes from the top four bits of each TD: 0 is no error, 4 a stall, 9 a data
    // underrun. After a halt cc_status means nothing, since the status TD never ran and holds what
    // td_fill put there.
    uint32_t cc_setup, cc_data, cc_status;
    int got;          // bytes in the data stage
    int halted;
    std::vector<uint8_t> data;
};

// Waits for the done queue, checks it holds the TDs given (last retired first) and acknowledges it.
void take_done(std::vector<uint32_t> tds)
{
    // Bit 1 of the interrupt status says that the done queue head has been written to the HCCA.
    ASSERT_TRUE(wait_for([] { return (rd(HC0, OHCI_INT_STATUS) & 2) != 0; })) << "no done queue";
    uint32_t d = s_mem.get(HCCA + 0x84);
    EXPECT_EQ(d, rd(HC0, OHCI_DONE_HEAD));
    // The queue is linked from the newest TD to the oldest, so the list is walked backwards:
    // setup, data, status are met as status, data, setup.
    for (size_t i = tds.size(); i-- > 0;) {
        EXPECT_EQ(s_mem.at(tds[i]), d);
        // The link is the TD's third word. d is a bus address, so the block's base comes off to
        // make an offset.
        d = s_mem.get(d - s_mem.bus() + 8);
    }
    // Writing the bit back clears it and lets the controller deliver the next done queue; without
    // this the following wait would see the old one.
    wr(HC0, OHCI_INT_STATUS, 2);
    EXPECT_EQ(0u, rd(HC0, OHCI_DONE_HEAD));
    EXPECT_EQ(0u, s_mem.get(HCCA + 0x84));
}

// buffer_len is the size of the data TD and defaults to length, the size named in the request; a
// larger one makes the reply fall short. round set to 0 turns such a short reply into an error.
xfer control(uint32_t address, uint8_t type, uint8_t req, uint16_t value, uint16_t length, uint32_t buffer_len = 0,
             int round = 1)
{
    if (!buffer_len)
        buffer_len = length;
    // The USB setup packet with value and length low byte first, so 0x0100 goes out as 00 01. The
    // index is always 0.
    const uint8_t setup[8] = {type, req, (uint8_t)value, (uint8_t)(value >> 8), 0, 0, (uint8_t)length,
                              (uint8_t)(length >> 8)};
    memcpy(s_mem.host(BUF_SETUP), setup, 8);
    // Bytes the controller does not write keep 0xEE.
    memset(s_mem.host(BUF_DATA), 0xEE, 64);
    // Bit 7 of the request type means data flows to the host. The status stage runs the other way.
    const int to_host = type & 0x80;
    std::vector<uint32_t> chain = {TD_SETUP};
    // Without a data stage the setup TD links straight to the status TD.
    td_fill(s_mem, TD_SETUP, PID_SETUP, s_mem.at(BUF_SETUP), 8, s_mem.at(buffer_len ? TD_DATA : TD_STATUS), 0);
    if (buffer_len) {
        td_fill(s_mem, TD_DATA, to_host ? PID_IN : PID_OUT, s_mem.at(BUF_DATA), buffer_len, s_mem.at(TD_STATUS), round);
        chain.push_back(TD_DATA);
    }
    td_fill(s_mem, TD_STATUS, to_host ? PID_OUT : PID_IN, 0, 0, s_mem.at(TD_TAIL), 0);
    chain.push_back(TD_STATUS);
    // Endpoint 0 at this address with 8-byte packets, so the 18-byte device descriptor takes
    // packets of 8, 8 and 2.
    s_mem.put(CED, address | (8u << 16));
    s_mem.put(CED + 4, s_mem.at(TD_TAIL));
    s_mem.put(CED + 12, 0);
    // The head goes in last: once it differs from the tail the controller may take the queue, so
    // the TDs and the tail must already be in place.
    s_mem.put(CED + 8, s_mem.at(TD_SETUP));
    // Tells the controller that the control list has work.
    wr(HC0, OHCI_COMMAND_STATUS, 2);
    // ASSERT_TRUE can only return from a void function, so the wait below sits in a lambda; after
    // a timeout control itself carries on.
    xfer x = {};
    ([&] { ASSERT_TRUE(wait_for([] { return (rd(HC0, OHCI_INT_STATUS) & 2) != 0; })); })();
    const uint32_t head = s_mem.get(CED + 8);
    // Bit 0 of the endpoint's head pointer is the halted flag.
    x.halted = head & 1;
    // On a halt the queue holds only what was retired.
    std::vector<uint32_t> retired;
    // In an underrun the setup TD has code 0 and the data TD 9, so the loop stops after the data
    // TD and the status TD is not expected in the done queue.
    for (uint32_t td : chain) {
        retired.push_back(td);
        if (x.halted && (s_mem.get(td) >> 28) != 0)
            break;
    }
    take_done(retired);
    x.cc_setup = s_mem.get(TD_SETUP) >> 28;
    x.cc_data = buffer_len ? s_mem.get(TD_DATA) >> 28 : 0;
    x.cc_status = s_mem.get(TD_STATUS) >> 28;
    if (buffer_len) {
        // The TD's buffer pointer is 0 when the whole buffer was used, otherwise it points at the
        // next free byte: after 9 bytes of 64 it is the start plus 9.
        const uint32_t cbp = s_mem.get(TD_DATA + 4);
        x.got = cbp == 0 ? (int)buffer_len : (int)(cbp - s_mem.at(BUF_DATA));
        x.data.assign(s_mem.host(BUF_DATA), s_mem.host(BUF_DATA) + x.got);
    }
    // Setting head to tail drops the status TD that never ran as well as the halted bit.
    if (x.halted)
        s_mem.put(CED + 8, s_mem.at(TD_TAIL));  // the driver clears the halt
    return x;
}


TEST_F(Ohci, RegisterFileResetValuesCommandsAndPorts)
{
    // HC1 has register semantics only; its reset values first.
    struct row {
        uint32_t offset, value;
    } resets[] = {{OHCI_REVISION, 0x10},     {OHCI_CONTROL, 0},          {OHCI_FM_INTERVAL, 0x27782EDF},
                  {OHCI_PERIODIC_START, 0x3E67}, {OHCI_LS_THRESHOLD, 0x628}, {OHCI_RH_DESCRIPTOR_A, 0x204},
                  {OHCI_RH_PORT_STATUS, 0x100},  {OHCI_RH_PORT_STATUS + 12, 0x100}, {OHCI_HCCA, 0}, {0x64, 0},
                  {0xFFC, 0}};
    // This has to come first, as the writes below change several of these registers.
    for (const row &r : resets)
        EXPECT_EQ(r.value, rd(HC1, r.offset)) << std::hex << r.offset;
    // Frame number and remaining time follow the read count.
    const uint32_t a = rd(HC1, OHCI_FM_NUMBER), b = rd(HC1, OHCI_FM_NUMBER);
    // Eight register reads make one frame. The two reads just done are taken off again: a count of
    // 24 gives 22 >> 3, frame 2.
    EXPECT_EQ(a, (ohci_get(1)->reads - 2) >> 3 & 0xFFFF);
    EXPECT_LE(a, b);
    // The frame number cannot be written, and neither can the revision.
    wr(HC1, OHCI_FM_NUMBER, 0x1234);
    EXPECT_NE(0x1234u, rd(HC1, OHCI_FM_NUMBER));
    wr(HC1, OHCI_REVISION, 0x99);
    EXPECT_EQ(0x10u, rd(HC1, OHCI_REVISION));
    // Enable and disable; write-one-to-clear status; the host controller reset.
    wr(HC1, OHCI_CONTROL, 0x80 | 0x10);
    wr(HC1, OHCI_INT_ENABLE, 0x80000042);
    // Enable writes add bits and disable writes remove them: 0x80000042 with 4 added and 0x40
    // removed is 0x80000006.
    wr(HC1, OHCI_INT_ENABLE, 0x4);
    wr(HC1, OHCI_INT_DISABLE, 0x40);
    EXPECT_EQ(0x80000006u, rd(HC1, OHCI_INT_ENABLE));
    wr(HC1, OHCI_RH_PORT_STATUS + 4, 0x10);  // reset an empty port
    // Port power 0x100 plus the reset-change bit 0x100000; the change also raises the root hub bit
    // 0x40 in the interrupt status.
    EXPECT_EQ(0x100100u, rd(HC1, OHCI_RH_PORT_STATUS + 4));
    EXPECT_EQ(0x40u, rd(HC1, OHCI_INT_STATUS) & 0x40);
    wr(HC1, OHCI_RH_PORT_STATUS + 4, 0x100000);
    EXPECT_EQ(0x100u, rd(HC1, OHCI_RH_PORT_STATUS + 4));
    wr(HC1, OHCI_RH_PORT_STATUS + 4, 0x2);   // no enable without a device
    EXPECT_EQ(0x100u, rd(HC1, OHCI_RH_PORT_STATUS + 4));
    // Writing 0x200 takes the port's power away and writing 0x100 brings it back.
    wr(HC1, OHCI_RH_PORT_STATUS + 4, 0x200);
    EXPECT_EQ(0u, rd(HC1, OHCI_RH_PORT_STATUS + 4));
    wr(HC1, OHCI_RH_PORT_STATUS + 4, 0x100);
    wr(HC1, OHCI_INT_STATUS, 0x40);
    EXPECT_EQ(0u, rd(HC1, OHCI_INT_STATUS));
    wr(HC1, OHCI_RH_DESCRIPTOR_A, 0x1201);
    // The low byte is the port count and stays 4, while the power bits above it take the written
    // value.
    EXPECT_EQ(0x1204u, rd(HC1, OHCI_RH_DESCRIPTOR_A));
    // Byte and word accesses.
    wr(HC1, OHCI_HCCA, 0x11223344);
    // Narrow reads are little-endian: byte 2 of 0x11223344 is 0x22, and the half word there is
    // 0x1122.
    EXPECT_EQ(0x22u, *(volatile uint8_t *)guest_world_host(HC1 + OHCI_HCCA + 2));
    EXPECT_EQ(0x1122u, *(volatile uint16_t *)guest_world_host(HC1 + OHCI_HCCA + 2));
    *(volatile uint8_t *)guest_world_host(HC1 + OHCI_HCCA + 1) = 0xAB;
    // The byte store changes 0x33 to 0xAB and leaves the other three bytes alone.
    EXPECT_EQ(0x1122AB44u, rd(HC1, OHCI_HCCA));
    *(volatile uint64_t *)guest_world_host(HC1 + OHCI_HCCA) = 0x0000000511112222ull;
    // A 64-bit store covers two registers, its low half landing in this one and its high half in
    // the next.
    EXPECT_EQ(0x11112222u, rd(HC1, OHCI_HCCA));
    EXPECT_EQ(0x5u, rd(HC1, OHCI_PERIOD_CURRENT_ED));
    wr(HC1, OHCI_HCCA, 0);
    wr(HC1, OHCI_COMMAND_STATUS, 0x4);
    // Status bits clear only where a 1 is written, so this 0 changes nothing.
    wr(HC1, OHCI_INT_STATUS, 0);
    wr(HC1, OHCI_COMMAND_STATUS, 0x1);
    // The reset takes the state bits 0xC0 out of control, leaving 0x10 of the 0x90 set above. The
    // 4 in the command register survives, the reset bit reads back as 0, and both interrupt
    // registers are empty.
    EXPECT_EQ(0u, rd(HC1, OHCI_CONTROL) & 0xC0);
    EXPECT_EQ(0x10u, rd(HC1, OHCI_CONTROL));
    EXPECT_EQ(0x4u, rd(HC1, OHCI_COMMAND_STATUS));
    EXPECT_EQ(0u, rd(HC1, OHCI_INT_STATUS));
    EXPECT_EQ(0u, rd(HC1, OHCI_INT_ENABLE));
    EXPECT_TRUE(xbox_OhciOwnsAddress(HC1 + 0xFFF));
    // A controller owns one 4096-byte page, so 0xFFF is its last byte.
    EXPECT_FALSE(xbox_OhciOwnsAddress(HC1 + 0x1000));
    EXPECT_TRUE(xbox_OhciOwnsAddress(HC0));
}

TEST_F(Ohci, GuestDriverEnumeratesThePadAndReadsReports)
{
    // The reset stops list processing, so the memory can be rebuilt without the controller walking
    // it.
    wr(HC0, OHCI_COMMAND_STATUS, 1);
    for (uint32_t off = HCCA; off < 0x400; off += 4)
        s_mem.put(off, 0);
    // Interrupt ED in slot 0 of the table: address 1, endpoint 1, no TDs yet.
    s_mem.put(IED, 1u | (1u << 7) | (32u << 16));
    // Equal head and tail mean an empty queue; the control endpoint starts the same way.
    s_mem.put(IED + 4, s_mem.at(TD_INT_TAIL));
    s_mem.put(IED + 8, s_mem.at(TD_INT_TAIL));
    // The other 31 slots of the interrupt table stay 0, so the endpoint is reached through slot 0
    // alone.
    s_mem.put(HCCA, s_mem.at(IED));
    s_mem.put(CED + 4, s_mem.at(TD_TAIL));
    s_mem.put(CED + 8, s_mem.at(TD_TAIL));
    wr(HC0, OHCI_HCCA, s_mem.bus());
    wr(HC0, OHCI_CONTROL_HEAD_ED, s_mem.at(CED));
    wr(HC0, OHCI_INT_ENABLE, 0x80000042);
    // Operational state, control list and periodic list, 0x94 together. This starts the walk, so
    // the HCCA and list pointers must be written before it.
    wr(HC0, OHCI_CONTROL, 0x80 | 0x10 | 0x04);
    // The pad arrives on port 3 (four ports).
    ASSERT_TRUE(wait_for([] { return (rd(HC0, OHCI_RH_PORT_STATUS + 8) & 1) != 0; }));
    // Connected 1, powered 0x100 and connect change 0x10000. The port reset below adds enabled 2
    // and reset change 0x100000.
    EXPECT_EQ(0x10101u, rd(HC0, OHCI_RH_PORT_STATUS + 8));
    EXPECT_EQ(0x40u, rd(HC0, OHCI_INT_STATUS) & 0x40);
    wr(HC0, OHCI_INT_STATUS, 0x40);
    wr(HC0, OHCI_RH_PORT_STATUS + 8, 0x10);
    EXPECT_EQ(0x110103u, rd(HC0, OHCI_RH_PORT_STATUS + 8));
    wr(HC0, OHCI_RH_PORT_STATUS + 8, 0x110000);
    wr(HC0, OHCI_INT_STATUS, 0x40);
    // The frame number runs in the HCCA.
    const uint32_t f0 = s_mem.get(HCCA + 0x80);
    ASSERT_TRUE(wait_for([&] { return s_mem.get(HCCA + 0x80) != f0; }));
    // The number moves on in steps of four, one step for each pass of the controller thread.
    EXPECT_EQ(0u, s_mem.get(HCCA + 0x80) % 4);

    xfer x = control(0, 0x80, 6, 0x0100, 18);
    EXPECT_EQ(0u, x.cc_setup);
    EXPECT_EQ(0u, x.cc_data);
    EXPECT_EQ(0u, x.cc_status);
    EXPECT_EQ(k_device, x.data);
    EXPECT_EQ(0, x.halted);
    x = control(0, 0x00, 5, 1, 0);
    EXPECT_EQ(0u, x.cc_status);
    // The new address counts from the end of the status stage, so later requests go to address 1.
    EXPECT_EQ(1, usb_gamepad_address(0));
    // Address 0 is nobody now: a transfer there is retired untouched.
    x = control(0, 0x80, 6, 0x0100, 18);
    EXPECT_EQ(0u, x.cc_data);
    EXPECT_EQ(0, x.got);
    EXPECT_EQ(0xEE, s_mem.host(BUF_DATA)[0]);
    // Replies are clamped to the request's length; a short reply with buffer rounding is fine.
    x = control(1, 0x80, 6, 0x0200, 9);
    EXPECT_EQ(std::vector<uint8_t>(k_config.begin(), k_config.begin() + 9), x.data);
    x = control(1, 0x80, 6, 0x0200, 255, 64);
    EXPECT_EQ(0u, x.cc_data);
    EXPECT_EQ(k_config, x.data);
    // A 64-byte IN for a 9-byte request without buffer rounding: underrun and a halted ED.
    x = control(1, 0x80, 6, 0x0200, 9, 64, 0);
    EXPECT_EQ(9u, x.cc_data);
    EXPECT_EQ(9, x.got);
    EXPECT_EQ(1, x.halted);
    EXPECT_EQ(std::vector<uint8_t>(k_config.begin(), k_config.begin() + 9), x.data);
    // A string descriptor stalls.
    testing::internal::CaptureStderr();
    x = control(1, 0x80, 6, 0x0301, 255, 64);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(4u, x.cc_data);
    EXPECT_EQ(1, x.halted);
    EXPECT_NE(std::string::npos, err.find("[OHCI0] STALL: unhandled control request 80 06 value 0301 index 0000 len 255"))
        << err;
    x = control(1, 0x00, 9, 1, 0);
    EXPECT_EQ(1, usb_gamepad_configured(0));
    x = control(1, 0xC1, 6, 0x4200, 16);
    EXPECT_EQ(k_xid, x.data);
    x = control(1, 0xC1, 1, 0x0200, 6);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF}), x.data);
    // Reads back the configuration number that was set to 1 a few requests earlier.
    x = control(1, 0x80, 8, 0, 1);
    EXPECT_EQ(std::vector<uint8_t>{1}, x.data);
    // GET_REPORT with length 8: the first 8 bytes of the scripted report (A held).
    x = control(1, 0xA1, 1, 0x0100, 8, 8);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x14, 0, 0, 0xFF, 0, 0, 0}), x.data);

    // Interrupt IN reports through the periodic list.
    auto read_report = [&](std::vector<uint8_t> *out) {
        // The fill is longer than the 20-byte report, so a write past its end would show at byte
        // 20.
        memset(s_mem.host(BUF_INT), 0xEE, 32);
        td_fill(s_mem, TD_INT, PID_IN, s_mem.at(BUF_INT), 20, s_mem.at(TD_INT_TAIL), 0);
        // The TD goes live with this write, so it has to be filled in first.
        s_mem.put(IED + 8, s_mem.at(TD_INT));
        ASSERT_TRUE(wait_for([] { return (rd(HC0, OHCI_INT_STATUS) & 2) != 0; }));
        EXPECT_EQ(s_mem.at(TD_INT), s_mem.get(HCCA + 0x84));
        EXPECT_EQ(0u, s_mem.get(TD_INT) >> 28);
        EXPECT_EQ(0u, s_mem.get(TD_INT + 4));
        EXPECT_EQ(s_mem.at(TD_INT_TAIL), s_mem.get(IED + 8));
        out->assign(s_mem.host(BUF_INT), s_mem.host(BUF_INT) + 20);
        // Acknowledged last, because the done head in the HCCA is checked above and the next call
        // waits for a fresh interrupt.
        wr(HC0, OHCI_INT_STATUS, 2);
    };
    std::vector<uint8_t> r;
    read_report(&r);
    EXPECT_EQ(0x00, r[0]);
    EXPECT_EQ(0x14, r[1]);
    EXPECT_EQ(0xFF, r[4]);  // scripted A
    EXPECT_EQ(0x00, r[5]);
    EXPECT_EQ(0xEE, s_mem.host(BUF_INT)[20]);
    // A line appended to the live file shows up in a later report.
    FILE *f = fopen(s_live_path, "ab");
    ASSERT_NE(nullptr, f);
    fputs("b+start:600000\n", f);
    fclose(f);
    bool seen = false;
    // The appended line need not be in the very next report, so up to 100 are read until B is
    // pressed and start is set.
    for (int i = 0; i < 100 && !seen; ++i) {
        read_report(&r);
        seen = r[5] == 0xFF && r[2] == 0x10;
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(ohci_thread_running());

    // The statistics: what the driver did above, the registers and the lists.
    const ohci_transfer_counts n = ohci_counts();
    // There were twelve control transfers, and the one to the abandoned address 0 does not count.
    EXPECT_EQ(11ul, n.setups) << "every control transfer to a pad that was there";
    // The two set requests end with an IN status and two reads halted, which leaves 7 of the 11.
    EXPECT_EQ(7ul, n.out0) << "the status stages of the reads that did not halt";
    EXPECT_EQ(0ul, n.out_n);
    EXPECT_GE(n.reports, 2ul);
    EXPECT_EQ(n.reports + 0u, n.periodic) << "every periodic TD was a report";
    testing::internal::CaptureStderr();
    ohci_stats_reset();  // the thread's next pass prints, into the capture
    const uint32_t f1 = s_mem.get(HCCA + 0x80);
    // Four frames a pass make twelve frames three passes, enough for the line to be printed before
    // the capture ends.
    wait_for([&] { return s_mem.get(HCCA + 0x80) - f1 >= 12; });  // three passes
    const std::string stats = testing::internal::GetCapturedStderr();
    char head[200];
    snprintf(head, sizeof head,
             "  [OHCI0] stats: 0 periodic transfers; reports 0 setups 0 out0 0 outN 0; ctl=00000094 ien=80000042 ists=");
    EXPECT_NE(std::string::npos, stats.find(head)) << stats;
    char eds[200];
    snprintf(eds, sizeof eds, " ctlhead=%08X [cED %08X info=", s_mem.at(CED), s_mem.at(CED));
    EXPECT_NE(std::string::npos, stats.find(eds)) << stats;
    // 00200081 is the interrupt endpoint as set up above: address 1, endpoint 1 in bit 7, 32-byte
    // packets. Head equals tail because the last report used up its TD.
    snprintf(eds, sizeof eds, " | ED %08X info=00200081 head=%08X tail=%08X\n", s_mem.at(IED), s_mem.at(TD_INT_TAIL),
             s_mem.at(TD_INT_TAIL));
    EXPECT_NE(std::string::npos, stats.find(eds)) << stats;
    // The first and last match being at the same place means the text occurs once.
    EXPECT_EQ(stats.find("stats:"), stats.rfind("stats:")) << "at most one line in five seconds";
}

} // namespace
