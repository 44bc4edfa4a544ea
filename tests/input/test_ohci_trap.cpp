// A register page that cannot be trapped: the emulation stays off and the line
// names the host's reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "guest/guest_vmem.h"
#include "ohci_driver.h"
#include "platform/plat_vmem.h"

using namespace ohci_test;

TEST(OhciTrap, APageThatCannotBeTrappedIsReportedWithItsError)
{
    std::string log;
    testing::internal::CaptureStderr();
    // The second controller's page is taken away before the controllers start.
    const int ok = start_usb(&log, [] { plat_vmem_decommit(xbox_GetMemoryOffset() + OHCI_HC1_PAGE, 4096); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(1, ok) << log;
    char want[96];
    snprintf(want, sizeof want, "  OHCI: cannot trap 0xFED08000 (error %d); disabled\n", ENOMEM);
    EXPECT_NE(std::string::npos, err.find(want)) << err;
    EXPECT_FALSE(xbox_OhciOwnsAddress(OHCI_HC0_PAGE));
    EXPECT_FALSE(ohci_thread_running());
    EXPECT_EQ(PLAT_PROT_RW, plat_vmem_query_host(xbox_GetMemoryOffset() + OHCI_HC0_PAGE))
        << "the first page's trap is lifted again";
}
