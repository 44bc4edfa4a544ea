// Guest setjmp and longjmp: the per-thread slots that pair a guest jmp_buf
// and the guest stack position with a host jmp_buf. Each case runs on a
// thread of its own, so it starts with no slots.
#include <gtest/gtest.h>

#include <csetjmp>
#include <thread>

#include "guest/recomp.h"
#include "standin/standin_guest.h"
#include "support/guest_space.h"

enum : uint32_t { JB_A = 0x00023800, JB_B = 0x00023840, TOP = 0x00F7F000 };

class RecompSetjmp : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(guest_space_load_standin()); }
    void TearDown() override { guest_space_unload(); }
    static void on_fresh_thread(void (*fn)(void))
    {
        std::thread t(fn);
        t.join();
    }
};

// The guest's own setjmp fills {Ebp, Ebx, Edi, Esi, Esp at its return address}.
static void guest_jmp_buf(uint32_t buf, uint32_t esp_at_call, uint32_t ebp, uint32_t ebx, uint32_t edi, uint32_t esi)
{
    sg_wr32(buf + 0, ebp);
    sg_wr32(buf + 4, ebx);
    sg_wr32(buf + 8, edi);
    sg_wr32(buf + 12, esi);
    sg_wr32(buf + 16, esp_at_call - 4);
}

TEST_F(RecompSetjmp, SlotsAreReusedOnlyForTheSameFrame)
{
    on_fresh_thread([] {
        EXPECT_EQ(recomp_setjmp_depth(), 0);
        jmp_buf *a = recomp_setjmp_slot(JB_A, TOP);
        EXPECT_EQ(recomp_setjmp_slot(JB_A, TOP), a);  // the same setjmp again (a loop)
        EXPECT_EQ(recomp_setjmp_depth(), 1);
        // The same jmp_buf from deeper frames: a slot each, nothing shared.
        jmp_buf *deeper = recomp_setjmp_slot(JB_A, TOP - 0x40);
        jmp_buf *deepest = recomp_setjmp_slot(JB_A, TOP - 0x80);
        EXPECT_NE(deeper, a);
        EXPECT_NE(deepest, deeper);
        EXPECT_EQ(recomp_setjmp_depth(), 3);
        // Another buffer in the deepest frame.
        EXPECT_NE(recomp_setjmp_slot(JB_B, TOP - 0x80), deepest);
        EXPECT_EQ(recomp_setjmp_depth(), 4);
        // Back in the middle frame: the deeper frames have returned.
        EXPECT_EQ(recomp_setjmp_slot(JB_A, TOP - 0x40), deeper);
        EXPECT_EQ(recomp_setjmp_depth(), 2);
        // A shallower frame than all of them drops every slot.
        recomp_setjmp_slot(JB_B, TOP + 0x40);
        EXPECT_EQ(recomp_setjmp_depth(), 1);
    });
}

TEST_F(RecompSetjmp, The33rdLiveSetjmpOverwritesTheTopSlot)
{
    on_fresh_thread([] {
        jmp_buf *bufs[32];
        for (uint32_t i = 0; i < 32; ++i)
            bufs[i] = recomp_setjmp_slot(JB_A + 0x40 * (i % 4), TOP - 0x20 * i);
        EXPECT_EQ(recomp_setjmp_depth(), 32);
        jmp_buf *extra = recomp_setjmp_slot(JB_B + 0x400, TOP - 0x20 * 32);
        EXPECT_EQ(extra, bufs[31]);
        EXPECT_EQ(recomp_setjmp_depth(), 32);
        // The 32nd setjmp is gone: a longjmp to it finds nothing.
        const uint32_t lost_buf = JB_A + 0x40 * (31 % 4);
        guest_jmp_buf(lost_buf, TOP - 0x20 * 31, 1, 2, 3, 4);
        EXPECT_EQ(recomp_guest_longjmp(lost_buf, 5), 0);
        // The 31st is still there.
        EXPECT_EQ(recomp_setjmp_slot(JB_A + 0x40 * (30 % 4), TOP - 0x20 * 30), bufs[30]);
    });
}

TEST_F(RecompSetjmp, LongjmpRestoresTheGuestFrameAndValueZeroGivesOne)
{
    on_fresh_thread([] {
        guest_jmp_buf(JB_A, TOP, 0x00EB0EB0, 0xB0B0, 0xD1D1, 0x5151);
        g_regs.esp = TOP;
        volatile int calls = 0;
        const int r = setjmp(*recomp_setjmp_slot(JB_A, TOP));
        if (r == 0) {
            calls = calls + 1;
            // Deeper frames with setjmps of their own, then the longjmp.
            g_regs.esp = TOP - 0x100;
            g_regs.ebx = g_regs.esi = g_regs.edi = 0;
            g_regs.ebp = g_regs.ebp_entry = 0;
            recomp_setjmp_slot(JB_B, TOP - 0x40);
            recomp_setjmp_slot(JB_B, TOP - 0x80);
            EXPECT_EQ(recomp_setjmp_depth(), 3);
            recomp_guest_longjmp(JB_A, 0);
            ADD_FAILURE() << "longjmp returned";
            return;
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(g_regs.esp, (uint32_t)TOP);
        EXPECT_EQ(g_regs.ebx, 0xB0B0u);
        EXPECT_EQ(g_regs.edi, 0xD1D1u);
        EXPECT_EQ(g_regs.esi, 0x5151u);
        EXPECT_EQ(g_regs.ebp, 0x00EB0EB0u);
        EXPECT_EQ(g_regs.ebp_entry, 0x00EB0EB0u);
        EXPECT_EQ(recomp_setjmp_depth(), 1);  // the slots above it are dropped
    });
}

TEST_F(RecompSetjmp, LongjmpWithoutItsSetjmpReturnsZero)
{
    on_fresh_thread([] {
        guest_jmp_buf(JB_A, TOP, 1, 2, 3, 4);
        g_regs.esp = TOP - 0x10;
        EXPECT_EQ(recomp_guest_longjmp(JB_A, 3), 0);  // no slots at all
        recomp_setjmp_slot(JB_A, TOP - 0x20);          // same buffer, another frame
        EXPECT_EQ(recomp_guest_longjmp(JB_A, 3), 0);
        EXPECT_EQ(g_regs.esp, (uint32_t)(TOP - 0x10));
        EXPECT_EQ(recomp_setjmp_depth(), 1);
    });
}
