// The switches of the NV2A register threads: RECOMP_FLUSH_ACK_US "0" starts
// no flush thread ("00" starts one that does not sleep), RECOMP_ACK_IDLE_US
// above 2000 falls back to 100. The threads are looked up by name in /proc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nv2a/xbox_devices.h"
#include "support/guest_world.h"
#include "support/proc_threads.h"

namespace {

TEST(DeviceSwitches, FlushThreadFollowsItsVariable)
{
    const struct {
        const char *value; // null: unset
        int threads;
    } cases[] = {{"0", 0}, {"00", 1}, {nullptr, 1}, {"5000", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("RECOMP_FLUSH_ACK_US", c.value, 1);
        else
            unsetenv("RECOMP_FLUSH_ACK_US");
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
        EXPECT_EQ(1, proc_threads_named("nv2a exec"));
        EXPECT_EQ(c.threads, proc_threads_named("nv2a flush ack"));
        guest_world_stop();
        EXPECT_EQ(0, proc_threads_named("nv2a exec")) << "stopped with the address space";
        EXPECT_EQ(0, proc_threads_named("nv2a flush ack")) << "stopped with the address space";
    }
    unsetenv("RECOMP_FLUSH_ACK_US");
}

TEST(DeviceSwitches, ParsedValues)
{
    const struct {
        const char *value;
        int idle, flush;
    } cases[] = {
        {nullptr, 100, 50}, {"0", 0, -1},   {"00", 0, 0},      {"5000", 100, 1000},
        {"2000", 2000, 1000}, {"250", 250, 250}, {"-3", 100, 50},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(c.idle, xbox_Nv2aIdleUs(c.value));
        EXPECT_EQ(c.flush, xbox_Nv2aFlushPeriodUs(c.value));
    }
}

} // namespace
