// The DSP replacement: doorbell acknowledgements (explicit guest RAM
// addresses, bounded to guest RAM, and the automatic doorbell found through
// the GP scratch page table, paused while GPRST holds the GP in reset), the
// mix-down of the 32 bins to 16-bit stereo, and one voice heard end to end:
// rendered by the frame thread's turns into the period handed to the output.
#include "apu_voice_world.h"

#include "audio/apu_dsp.h"

using namespace vpw;

namespace {

std::vector<int16_t> s_period;
int s_periods;

const apu_output k_fake = {
    [] { return 1; },
    [] { return 0; },
    [](void *, void *) { return 0; },
    [](const int16_t *f, uint32_t n) {
        s_period.assign(f, f + 2 * n);
        ++s_periods;
        return 1;
    },
    [] { return 512; },
    [] { return 4; },
};

class ApuDsp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mcpx_apu_set_output(&k_fake);
        start();
    }
    static void TearDownTestSuite()
    {
        stop();
        mcpx_apu_set_output(nullptr);
    }
    void SetUp() override
    {
        reset();
        unsetenv("RECOMP_APU_DSP_ACK");
        unsetenv("RECOMP_APU_MIXDOWN_ALL");
    }
    // A fresh configuration, read at the next poll.
    static std::string poll(const char *ack)
    {
        if (ack)
            setenv("RECOMP_APU_DSP_ACK", ack, 1);
        else
            unsetenv("RECOMP_APU_DSP_ACK");
        stderr_capture_begin();
        mcpx_apu_dsp_init(s_apu);
        mcpx_apu_dsp_ack_poll(s_apu);
        return stderr_capture_end();
    }
};

TEST_F(ApuDsp, ExplicitDoorbellsAreAcknowledgedInsideGuestRam)
{
    guest_world_wr32(0x14100, 0xC0DE0001u);
    guest_world_wr32(0x14200, 0xC0DE0002u);
    std::string log = poll("0x14100, 0x14200");
    EXPECT_NE(std::string::npos, log.find("[APU] DSP doorbell ack: 2 address(es), first 0x00014100\n")) << log;
    EXPECT_EQ(0u, guest_world_rd32(0x14100));
    EXPECT_EQ(0u, guest_world_rd32(0x14200));
    EXPECT_NE(std::string::npos, log.find("[APU] DSP doorbell 0x00014100: command 0xC0DE0001 acknowledged\n")) << log;
    // Only the first three per address are logged.
    stderr_capture_begin();
    for (int i = 0; i < 5; ++i) {
        guest_world_wr32(0x14100, 7);
        mcpx_apu_dsp_ack_poll(s_apu);
        EXPECT_EQ(0u, guest_world_rd32(0x14100));
    }
    log = stderr_capture_end();
    size_t n = 0;
    for (size_t p = log.find("doorbell 0x00014100"); p != std::string::npos; p = log.find("doorbell 0x00014100", p + 1))
        ++n;
    EXPECT_EQ(2u, n) << log;
    // Decimal, octal, a zero dropped, parsing stopping at the first non-number.
    guest_world_wr32(0x14100, 1);
    guest_world_wr32(0x14300, 1);
    log = poll("82176,0,050400x,0x14300");
    EXPECT_NE(std::string::npos, log.find("[APU] DSP doorbell ack: 2 address(es), first 0x00014100\n")) << log;
    EXPECT_EQ(1u, guest_world_rd32(0x14300));
    // Addresses past the end of guest RAM are refused at reading, with the reason.
    log = poll("0xFFFFFFF0,0x14100");
    EXPECT_NE(std::string::npos, log.find("[APU] DSP doorbell address 0xFFFFFFF0 lies outside guest RAM")) << log;
    EXPECT_NE(std::string::npos, log.find("[APU] DSP doorbell ack: 1 address(es), first 0x00014100\n")) << log;
    log = poll("0x1FFFFFFFF");
    EXPECT_NE(std::string::npos, log.find("lies outside guest RAM")) << log;
    EXPECT_EQ(std::string::npos, log.find("address(es)")) << log;
    // Off.
    for (const char *off : {"0", "off"}) {
        guest_world_wr32(0x14100, 9);
        log = poll(off);
        EXPECT_EQ(9u, guest_world_rd32(0x14100)) << off;
        EXPECT_EQ(std::string::npos, log.find("doorbell")) << log;
    }
}

TEST_F(ApuDsp, AutomaticDoorbellFollowsTheScratchPageAndGprst)
{
    const uint32_t page = phys(DATA + 0x3000);
    memcpy(host(SCRATCH), &page, 4);
    const uint32_t cmd = 0x00A1B2C3u;
    memcpy(host(DATA + 0x3000 + 0x810), &cmd, 4);
    auto bell = [&] {
        uint32_t w;
        memcpy(&w, host(DATA + 0x3000 + 0x810), 4);
        return w;
    };
    // No GPSADDR yet: waits.
    mcpx_apu_regs(s_apu)[APU_VP_GPSADDR] = 0;
    std::string log = poll(nullptr);
    EXPECT_NE(std::string::npos, log.find("[APU] DSP doorbell ack: auto (GP scratch page 0 + 0x810, from GPSADDR)\n"))
        << log;
    EXPECT_EQ(cmd, bell());
    mcpx_apu_regs(s_apu)[APU_VP_GPSADDR] = phys(SCRATCH);
    // Held in reset: nothing; running again: acknowledged.
    stderr_capture_begin();
    mcpx_apu_mmio_write(s_apu, APU_GPRST, 1, 4);  // beyond the trapped part of the window
    mcpx_apu_dsp_ack_poll(s_apu);
    const uint32_t held = bell();
    mcpx_apu_mmio_write(s_apu, APU_GPRST, 3, 4);
    mcpx_apu_dsp_ack_poll(s_apu);
    log = stderr_capture_end();
    EXPECT_EQ(cmd, held);
    EXPECT_EQ(0u, bell());
    EXPECT_NE(std::string::npos, log.find("[APU] GPRST 0x1: GP held in reset; DSP doorbell ack paused\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[APU] GPRST 0x3: GP running; DSP doorbell ack resumed\n")) << log;
    char line[200];
    snprintf(line, sizeof line,
             "[APU] DSP doorbell: GP scratch SGE table 0x%08X maps page 0x%08X (win); doorbell at physical 0x%08X\n",
             phys(SCRATCH), page, page + 0x810);
    EXPECT_NE(std::string::npos, log.find(line)) << log;
    EXPECT_NE(std::string::npos, log.find("[APU] DSP doorbell (auto): command 0x00A1B2C3 acknowledged\n")) << log;
    // A page entry that is not page-aligned makes it wait.
    const uint32_t odd = page + 4;
    memcpy(host(SCRATCH), &odd, 4);
    memcpy(host(DATA + 0x3000 + 0x810), &cmd, 4);
    mcpx_apu_dsp_ack_poll(s_apu);
    EXPECT_EQ(cmd, bell());
}

TEST_F(ApuDsp, MixDownOfTheBins)
{
    struct {
        float bin0, bin1, bin2, bin3;
        int all;
        int16_t left, right;
    } const cases[] = {
        {0.25f, 0, 1.5f, 0, 1, 32767, 0},
        {0.25f, -0.5f, -2.0f, 0, 1, -32767, -16383},
        {0.5f, 0.25f, 0.25f, 0.5f, 1, 24575, 24575},
        {0.5f, 0.25f, 0.25f, 0.5f, 0, 16383, 8191},
        {-1.0f, 1.0f, 0, 0, 1, -32767, 32767},
    };
    for (const auto &c : cases) {
        float bins[32 * 32] = {};
        for (int i = 0; i < 32; ++i) {
            bins[0 * 32 + i] = c.bin0;
            bins[1 * 32 + i] = c.bin1;
            bins[2 * 32 + i] = c.bin2;
            bins[3 * 32 + i] = c.bin3;
        }
        int16_t out[64];
        apu_dsp_mix(bins, c.all, out);
        for (int i = 0; i < 32; ++i) {
            ASSERT_EQ(c.left, out[2 * i]) << c.bin0 << " " << c.bin2 << " " << c.all;
            ASSERT_EQ(c.right, out[2 * i + 1]) << c.bin1 << " " << c.bin3 << " " << c.all;
        }
    }
}

TEST_F(ApuDsp, AVoiceReachesTheOutputThroughTheFrameTurns)
{
    for (const char *all : {"", "0"}) {
        reset();
        setenv("RECOMP_APU_MIXDOWN_ALL", all, 1);
        stderr_capture_begin();
        mcpx_apu_dsp_init(s_apu);
        stderr_capture_end();
        for (int i = 0; i < 512; ++i)
            put16(DATA + 2 * i, (int16_t)(i * 40 - 10000));
        buffer_voice(100, 0x50000000u | (1u << 25), 0, 511, 0);
        // output 1 into bin 3 instead of bin 1: heard on the right only when every bin is mixed
        method(0x300, 0u | (3u << 5) | (31u << 10) | (31u << 16) | (31u << 21) | (31u << 26));
        voice_on(100);
        // Running engine without the start check: the frame thread stays parked, the test turns.
        mcpx_apu_regs(s_apu)[APU_SECTL] = 0x18;
        stderr_capture_begin();
        while (mcpx_apu_frames(s_apu) % 8)
            mcpx_apu_turn(s_apu);
        const int before = s_periods;
        for (int i = 0; i < 8; ++i)
            mcpx_apu_turn(s_apu);
        stderr_capture_end();
        mcpx_apu_regs(s_apu)[APU_SECTL] = 0;
        ASSERT_EQ(before + 1, s_periods);
        ASSERT_EQ(512u, s_period.size());
        int bad = 0;
        for (int i = 0; i < 256; ++i) {
            const int16_t want = (int16_t)((float)(int16_t)(i * 40 - 10000) / 32768.0f * 32767.0f);
            bad += s_period[2 * i] != want;
            bad += s_period[2 * i + 1] != (all[0] ? 0 : want);
        }
        EXPECT_EQ(0, bad) << "RECOMP_APU_MIXDOWN_ALL=" << all;
    }
}

} // namespace
