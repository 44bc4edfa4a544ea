// The override rows of "The Gravemoor III": every row of the title's table is
// there once, names the replacement of its address, and each replacement
// keeps the replaced routine's stack contract: board services whose
// subsystems are not linked pop their argument bytes and answer success, the
// title hooks keep the contract of the translated bodies they run, the CRI
// rows reach the lock with the title's data words.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "title/brakk_overrides.h"
#include "guest/cri_lock.h"
#include "kernel/kernel_thread.h"
#include "input/baseboard.h"
#include "input/jvs.h"
#include "input/storage.h"
#include "platform/plat_time.h"
#include "support/guest_window.h"
#include "support/xbe_tool.h"

namespace {

constexpr uint32_t ESP = 0x00600000u;
constexpr uint32_t RETURN = 0x000B1234u;

struct row {
    uint32_t va;
    recomp_func replacement;
    recomp_func service;     // the subsystem's service, null while it is not linked
    uint32_t popped;         // bytes the replacement removes from the guest stack as a stand-in
    uint32_t eax;
};

// The title's rows as its overrides give them (CRI rows and the relaunch have their own tests).
const row k_rows[] = {
    {0x0016B2F0, sub_0016B2F0, marlune_backup_read, 20, 0},
    {0x0016B440, sub_0016B440, marlune_backup_write, 20, 0},
    {0x0016AF70, sub_0016AF70, marlune_eeprom_read, 20, 0},
    {0x0016B130, sub_0016B130, marlune_eeprom_write, 20, 0},
    {0x0016BB40, sub_0016BB40, marlune_rtc_read, 20, 0},
    {0x0016B670, sub_0016B670, marlune_jvs_send, 16, 0},
    {0x0016B590, sub_0016B590, marlune_jvs_receive, 16, 0},
    {0x00121FF0, sub_00121FF0, marlune_jvs_link_up, 4, 0},
    {0x0016A680, sub_0016A680, marlune_jamma_firmware_load, 8, 1},
    {0x0011CD10, sub_0011CD10, marlune_dip_switches, 4, 0},
    {0x0013BC20, sub_0013BC20, marlune_d3d_block_on_time, 12, 0},
    // The title hooks run the translated bodies, here the stand-in title's that
    // every test program links: the gun poll answers its count of polls, the
    // sphere test (one argument) finds a sphere of zeros not visible, the
    // target-list routine answers the empty list's count; the request worker
    // polls the stand-in's poll method until it answers 3 and pops its argument.
    {0x00079E80, sub_00079E80, nullptr, 4, 1},
    {0x00048F50, sub_00048F50, nullptr, 8, 0},
    {0x0007AF10, sub_0007AF10, nullptr, 8, 0},
    {0x00044C30, sub_00044C30, nullptr, 4, 0},
};

const row k_cri_rows[] = {
    {0x000B88D1, sub_000B88D1, nullptr, 0, 0}, {0x000BE6D0, sub_000BE6D0, nullptr, 0, 0},
    {0x000BE710, sub_000BE710, nullptr, 0, 0}, {0x000BFB00, sub_000BFB00, nullptr, 0, 0},
    {0x000BFB20, sub_000BFB20, nullptr, 0, 0}, {0x000C8260, sub_000C8260, nullptr, 0, 0},
    {0x000C8280, sub_000C8280, nullptr, 0, 0}, {0x000D3D20, sub_000D3D20, nullptr, 0, 0},
    {0x000D3D30, sub_000D3D30, nullptr, 0, 0}, {0x000BDE20, sub_000BDE20, nullptr, 0, 0},
    {0x000BFB30, sub_000BFB30, nullptr, 0, 0}, {0x000BE7B0, sub_000BE7B0, nullptr, 0, 0},
};

uint8_t *s_mem;

void wr32(uint32_t va, uint32_t v) { guest_window_wr32(va, v); }
uint32_t rd32(uint32_t va) { return guest_window_rd32(va); }

// A guest call: arguments pushed right to left, then the return address.
void guest_call(recomp_func f, std::initializer_list<uint32_t> args)
{
    guest_window_call(f, ESP, RETURN, args);
}

// Bytes the call left popped relative to the pushed return address.
uint32_t popped(uint32_t args) { return g_regs.esp - (ESP - 4 * args - 4); }

class brakk_overrides : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_mem = guest_window_open(8u << 20, false);
        ASSERT_NE(s_mem, nullptr);
        g_regs = k_guest_regs_template;
    }
    void TearDown() override { guest_window_close(); }
};

TEST(brakk_override_rows, every_row_once_with_its_replacement)
{
    std::set<uint32_t> seen;
    for (uint32_t i = 0; i < k_brakk_override_count; ++i) {
        const recomp_override_row &r = k_brakk_overrides[i];
        EXPECT_TRUE(seen.insert(r.guest_address).second) << std::hex << r.guest_address;
        EXPECT_NE(r.replacement, nullptr);
    }
    EXPECT_EQ(k_brakk_override_count, sizeof k_rows / sizeof k_rows[0] + sizeof k_cri_rows / sizeof k_cri_rows[0]);
    auto find = [](uint32_t va) -> recomp_func {
        for (uint32_t i = 0; i < k_brakk_override_count; ++i)
            if (k_brakk_overrides[i].guest_address == va)
                return k_brakk_overrides[i].replacement;
        return nullptr;
    };
    for (const row &r : k_rows)
        EXPECT_EQ(find(r.va), r.replacement) << std::hex << r.va;
    for (const row &r : k_cri_rows)
        EXPECT_EQ(find(r.va), r.replacement) << std::hex << r.va;
}

TEST_F(brakk_overrides, stand_ins_pop_their_arguments_and_answer_success)
{
    stderr_capture_begin();
    for (const row &r : k_rows) {
        if (r.service)
            continue;  // the subsystem is linked: its own tests cover it
        SCOPED_TRACE(testing::Message() << std::hex << "row 0x" << r.va);
        g_regs.eax = 0xDEADBEEF;
        const uint32_t args = (r.popped - 4) / 4;
        g_regs.esp = ESP;
        for (uint32_t i = 0; i < args; ++i) {
            g_regs.esp -= 4;
            wr32(g_regs.esp, 0);
        }
        g_regs.esp -= 4;
        wr32(g_regs.esp, RETURN);
        r.replacement();
        EXPECT_EQ(g_regs.esp, ESP);
        EXPECT_EQ(g_regs.eax, r.eax);
    }
    const std::string log = stderr_capture_end();
    if (!marlune_d3d_block_on_time) {
        EXPECT_NE(log.find("[STUB] marlune_d3d_block_on_time is not built yet: popped 8 argument bytes, eax = 0\n"),
                  std::string::npos);
    }
}

TEST_F(brakk_overrides, cri_rows_reach_the_lock_with_the_title_words)
{
    wr32(BRAKK_CRI_GATE_PRIORITY_VA, 2);
    wr32(BRAKK_CRI_TAKE_PRIORITY_VA, 7);
    guest_call(sub_000BE6D0, {});
    EXPECT_EQ(popped(0), 4u);
    ml_cri_snapshot s;
    ml_cri_snapshot_get(&s);
    EXPECT_EQ(s.hold, 1);
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 7);
    guest_call(sub_000BFB00, {});
    guest_call(sub_000C8260, {});
    EXPECT_EQ(rd32(BRAKK_CRI_COUNTER_VA), 1u);
    EXPECT_EQ(rd32(BRAKK_CRI_COUNTER2_VA), 1u);
    ml_cri_snapshot_get(&s);
    EXPECT_EQ(s.hold, 3);
    guest_call(sub_000C8280, {});
    guest_call(sub_000BFB20, {});
    EXPECT_EQ(popped(0), 4u);
    guest_call(sub_000BE710, {});
    EXPECT_EQ(popped(0), 4u);
    ml_cri_snapshot_get(&s);
    EXPECT_EQ(s.hold, 0);
    EXPECT_EQ(rd32(BRAKK_CRI_COUNTER_VA), 0u);
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 0);
}

TEST_F(brakk_overrides, cri_scope_with_a_positive_word_calls_no_guest_code)
{
    wr32(BRAKK_CRI_SCOPE_WORD_VA, 3);
    g_regs.ecx = 0;
    guest_call(sub_000D3D20, {});
    EXPECT_EQ(g_regs.eax, 1u);
    EXPECT_EQ(g_regs.ecx, 3u);
    EXPECT_EQ(popped(0), 4u);
    wr32(BRAKK_CRI_SCOPE_WORD_VA, 0);   // changed in between: leave answers as enter did
    guest_call(sub_000D3D30, {});
    EXPECT_EQ(g_regs.eax, 1u);
    EXPECT_EQ(g_regs.ecx, 0u);
    EXPECT_EQ(popped(0), 4u);
    ml_cri_snapshot s;
    ml_cri_snapshot_get(&s);
    EXPECT_EQ(s.scope_depth, 0);
}

TEST_F(brakk_overrides, cri_server_keeps_a_second_thread_out_and_errors_carry_on)
{
    wr32(BRAKK_CRI_SERVER_VA, 0);
    ASSERT_EQ(ml_cri_server_enter(BRAKK_CRI_SERVER_VA), 1);   // another thread runs the server
    stderr_capture_begin();
    guest_call(sub_000BDE20, {});
    EXPECT_EQ(g_regs.eax, 1u);
    EXPECT_EQ(popped(0), 4u);
    wr32(BRAKK_CRI_SERVER_VA, 9);
    guest_call(sub_000BDE20, {});
    EXPECT_EQ(g_regs.eax, 9u);
    ml_cri_server_leave(BRAKK_CRI_SERVER_VA);

    // The error handler is cdecl: only the return address goes.
    guest_call(sub_000BFB30, {0x1234, (uint32_t)-5});
    EXPECT_EQ(popped(2), 4u);
    const std::string log = stderr_capture_end();
    EXPECT_NE(log.find("[CRI] error -5 (arg 1234): the console would halt here; carrying on ("), std::string::npos)
        << log;
}

TEST_F(brakk_overrides, cri_routine_waits_until_the_middleware_started)
{
    wr32(BRAKK_CRI_STARTED_VA, 0);
    std::thread starter([] {
        plat_time_sleep_ns(70 * 1000 * 1000);
        __atomic_store_n((uint32_t *)(s_mem + BRAKK_CRI_STARTED_VA), 1u, __ATOMIC_RELEASE);
    });
    const uint64_t t0 = plat_time_now_ns();
    stderr_capture_begin();
    guest_call(sub_000BE7B0, {});
    stderr_capture_end();
    const uint64_t waited = plat_time_now_ns() - t0;
    starter.join();
    EXPECT_GE(waited, 60u * 1000 * 1000);
    // Without the title's translated body in this build the routine is skipped after the wait.
    EXPECT_EQ(popped(0), 4u);
}

} // namespace
