// A guest that never acknowledges the controller's interrupt: the controller
// thread stops after the 200th delivery of the same status.
#include <gtest/gtest.h>

#include <string>

#include "ohci_driver.h"

using namespace ohci_test;

TEST(OhciStop, UnacknowledgedStatusStopsTheThreadAfter200Repeats)
{
    std::string log;
    testing::internal::CaptureStderr();
    const int ok = start_usb(&log);
    ASSERT_EQ(1, ok) << log;
    ASSERT_TRUE(ohci_thread_running());
    const uint32_t hc = OHCI_HC0_PAGE;
    wr(hc, OHCI_INT_ENABLE, 0x80000040);  // root-hub change only, never acknowledged
    wr(hc, OHCI_CONTROL, 0x80);
    const bool stopped = wait_for([] { return !ohci_thread_running(); }, 10000);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped) << err;
    EXPECT_NE(std::string::npos, err.find("[OHCI0] status 00000040 delivered 200 times with no acknowledgement; stopping"))
        << err;
    // The guest never wrote the status; the thread left it as it was.
    EXPECT_EQ(0u, ohci_get(0)->acks);
    const uint32_t status = rd(hc, OHCI_INT_STATUS);
    EXPECT_EQ(0x44u, status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status, rd(hc, OHCI_INT_STATUS));
}
