// The CRI middleware lock switched off (CRI_LOCK=0): the counter entries keep
// only the guest counters, the lock entries do nothing, and the scopes and the
// server guard still work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/cri_lock.h"
#include "kernel/kernel_thread.h"
#include "support/guest_window.h"
#include "support/xbe_tool.h"

namespace {

__attribute__((constructor)) void lock_off(void) { setenv("MARLUNE_CRI_LOCK", "0", 1); }

uint32_t rd32(const uint8_t *mem, uint32_t va)
{
    uint32_t v;
    memcpy(&v, mem + va, 4);
    return v;
}

TEST(cri_off, only_the_guest_counters_move)
{
    uint8_t *mem = guest_window_open(1u << 20, false);
    ASSERT_NE(mem, nullptr);
    stderr_capture_begin();
    ml_cri_counter_lock(0x1000, 0, 9);
    const std::string log = stderr_capture_end();
    EXPECT_NE(log.find("[CRI] middleware lock: off (CRI_LOCK=0)\n"), std::string::npos) << log;
    EXPECT_EQ(rd32(mem, 0x1000), 1u);
    ml_cri_counter_lock(0x1000, 0, 9);
    EXPECT_EQ(rd32(mem, 0x1000), 2u);
    ml_cri_lock(0, 9);
    ml_cri_lock(0, 9);
    ml_cri_snapshot s;
    ml_cri_snapshot_get(&s);
    EXPECT_EQ(s.enabled, 0);
    EXPECT_EQ(s.hold, 0);
    EXPECT_EQ(s.inside, 0);
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 0);
    ml_cri_unlock();
    ml_cri_counter_unlock(0x1000);
    ml_cri_counter_unlock(0x1000);
    ml_cri_counter_unlock(0x1000);
    EXPECT_EQ(rd32(mem, 0x1000), 0xFFFFFFFFu);
    ml_cri_snapshot_get(&s);
    EXPECT_EQ(s.hold, 0);

    // Scopes and the server guard are not part of the switch.
    EXPECT_EQ(ml_cri_scope_enter(0x1010), 1);
    memset(mem + 0x1010, 1, 1);
    EXPECT_EQ(ml_cri_scope_leave(0x1010), 1);
    EXPECT_EQ(ml_cri_server_enter(0x1020), 1);
    EXPECT_EQ(ml_cri_server_enter(0x1020), 0);
    ml_cri_server_leave(0x1020);
    EXPECT_EQ(ml_cri_server_enter(0x1020), 1);
    ml_cri_server_leave(0x1020);
    guest_window_close();
}

} // namespace
