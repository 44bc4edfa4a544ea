// Without RECOMP_USB nothing is emulated: no page is claimed, no thread runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "input/ohci.h"

TEST(OhciOff, WithoutTheSwitchNothingIsEmulated)
{
    unsetenv("RECOMP_USB");
    testing::internal::CaptureStderr();
    xbox_OhciInit();
    xbox_OhciInit();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_FALSE(xbox_OhciOwnsAddress(OHCI_HC0_PAGE));
    EXPECT_FALSE(xbox_OhciOwnsAddress(OHCI_HC1_PAGE + 0x10));
    EXPECT_FALSE(ohci_thread_running());
}
