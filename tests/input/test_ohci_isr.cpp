// The controller's interrupt reaching a guest routine that has no translated
// body: the line names the routine once, and delivery goes on (the thread
// stops after the 200 unacknowledged repeats, as without a routine).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "kernel/kernel_irq.h"
#include "ohci_driver.h"
#include "support/guest_space.h"
#include "support/kernel_call.h"

using namespace ohci_test;

namespace {
enum : uint32_t { ORD_KeConnectInterrupt = 98 };
}

TEST(OhciIsr, ARoutineWithoutATranslationIsNamedOnce)
{
    ASSERT_TRUE(kernel_call_boot()) << standin_image_missing();
    ASSERT_NE(0u, kernel_call_bind_all());
    kernel_call_reset_stack();
    ASSERT_EQ(1, plat_fault_install());
    plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_DEVICE, device_fault, nullptr);
    // An interrupt object for vector 1 whose routine lies in no translated function.
    uint32_t routine = 0x00FF0000u;
    ASSERT_EQ(nullptr, recomp_lookup(routine));
    const uint32_t object = xbox_HeapAlloc(64, 16);
    ASSERT_NE(0u, object);
    memset(g_xbox_mem_offset + object, 0, 64);
    memcpy(g_xbox_mem_offset + object, &routine, 4);
    const uint32_t vector = 1;
    memcpy(g_xbox_mem_offset + object + 8, &vector, 4);
    ASSERT_EQ(1u, kernel_call(ORD_KeConnectInterrupt, {object}));
    ASSERT_EQ(object, xbox_GetConnectedInterrupt(1));

    testing::internal::CaptureStderr();
    setenv("RECOMP_USB", "1", 1);
    xbox_OhciInit();
    const bool running = ohci_thread_running();
    if (running) {
        wr(OHCI_HC0_PAGE, OHCI_INT_ENABLE, 0x80000040);  // root-hub change, never acknowledged
        wr(OHCI_HC0_PAGE, OHCI_CONTROL, 0x80);
    }
    const bool stopped = running && wait_for([] { return !ohci_thread_running(); }, 10000);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(running) << err;
    ASSERT_TRUE(stopped) << err;
    EXPECT_NE(std::string::npos, err.find("  [OHCI0] ISR 0x00FF0000 has no translation\n")) << err;
    EXPECT_EQ(err.find("has no translation"), err.rfind("has no translation")) << "once for the routine\n" << err;
}
