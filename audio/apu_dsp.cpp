/*
 * Answers guest DSP commands and turns each frame's mix bins into 16-bit stereo. The first poll
 * reads the environment and picks a mode: automatic mode follows the GP scratch table on each
 * poll, while list mode visits fixed RAM addresses. Writes of GPRST feed a flag that pauses only
 * automatic mode. Init and finalize set the mode back to unread, so the next poll reads the
 * configuration again.
 */
#include "audio/apu_dsp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/apu_core.h"
#include "audio/apu_voice.h"
#include "guest/xbox_memory_layout.h"

namespace {

constexpr int MAX_DOORBELLS = 8;
constexpr uint32_t DOORBELL_OFFSET = 0x810;

enum { MODE_UNREAD = -1, MODE_OFF = 0, MODE_AUTO = 1, MODE_LIST = 2 };

int s_mode = MODE_UNREAD;
uint32_t s_addr[MAX_DOORBELLS];
int s_count;
int s_logged[MAX_DOORBELLS];
int s_auto_logged;
uint32_t s_page;        // page found last by automatic mode
int s_gp_reset;         // GP held in reset (GPRST)
int s_mixdown = -1;     // -1 unread

uint64_t ram_size(void) { return g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram; }

// Parses the address list up to the first item that is not a number and keeps what came before it:
// "0x1000,,0x2000" yields only 0x1000. A zero is passed over without a message, and a list with no
// usable address ends as off.
void read_config(void)
{
    const char *v = getenv("RECOMP_APU_DSP_ACK");
    s_count = 0;
    memset(s_logged, 0, sizeof s_logged);
    s_auto_logged = 0;
    s_page = 0;
    if (v && (!strcmp(v, "0") || !strcmp(v, "off"))) {
        s_mode = MODE_OFF;
        return;
    }
    if (!v || !v[0] || !strcmp(v, "auto")) {
        s_mode = MODE_AUTO;
        fprintf(stderr, "[APU] DSP doorbell ack: auto (GP scratch page 0 + 0x%X, from GPSADDR)\n", DOORBELL_OFFSET);
        return;
    }
    const char *p = v;
    const uint64_t limit = ram_size();
    while (s_count < MAX_DOORBELLS) {
        while (*p == ' ' || *p == '\t')
            ++p;
        char *end = nullptr;
        errno = 0;
        const unsigned long long a = strtoull(p, &end, 0);
        // strtoull accepts a sign and would wrap "-4" to a huge value, so signed items stop the
        // parse here.
        if (end == p || *p == '-' || *p == '+')
            break;
        p = end;
        // The 32-bit test comes before a + 4, so the sum cannot wrap. With a limit of 0x4000000
        // the highest accepted address is 0x3FFFFFC.
        if (a != 0) {
            // The word is read and cleared in guest RAM: it must lie inside it.
            if (errno == ERANGE || a > 0xFFFFFFFFull || a + 4 > limit)
                fprintf(stderr, "[APU] DSP doorbell address 0x%llX lies outside guest RAM (0x%llX bytes); ignored\n",
                        a, (unsigned long long)limit);
            else
                s_addr[s_count++] = (uint32_t)a;
        }
        if (*p != ',')
            break;
        ++p;
    }
    s_mode = s_count ? MODE_LIST : MODE_OFF;
    if (s_count)
        fprintf(stderr, "[APU] DSP doorbell ack: %d address(es), first 0x%08X\n", s_count, s_addr[0]);
}

int mixdown_all(void)
{
    if (s_mixdown < 0) {
        const char *v = getenv("RECOMP_APU_MIXDOWN_ALL");
        s_mixdown = (!v || !v[0]) ? 1 : strtol(v, nullptr, 10) != 0;
    }
    return s_mixdown;
}

// Limits the value before the cast, because converting a float outside the int16_t range is
// undefined. The scale is symmetric: -1.0 becomes -32767, and 0.5 becomes 16383 after truncation.
inline int16_t to_s16(float v)
{
    if (v > 1.0f)
        return 32767;
    if (v < -1.0f)
        v = -1.0f;
    return (int16_t)(v * 32767.0f);
}

// memcpy allows addresses that are not 4-byte aligned.
inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace

void mcpx_apu_dsp_init(MCPXAPUState *)
{
    s_mode = MODE_UNREAD;
    s_gp_reset = 0;
    s_mixdown = -1;
    fprintf(stderr, "[APU] DSP GP/EP initialized (STUBBED - passthrough mode)\n");
}

void mcpx_apu_dsp_finalize(MCPXAPUState *)
{
    s_mode = MODE_UNREAD;
    s_count = 0;
}

void mcpx_apu_dsp_gprst_write(MCPXAPUState *, uint32_t value)
{
    // Both low bits must be set for the GP to run: 1 or 2 means reset, 3 or 7 means running.
    const int reset = (value & 3) != 3;
    if (reset == s_gp_reset)
        return;
    s_gp_reset = reset;
    if (s_mode == MODE_AUTO)
        fprintf(stderr, "[APU] GPRST 0x%X: GP %s; DSP doorbell ack %s\n", value, reset ? "held in reset" : "running",
                reset ? "paused" : "resumed");
}

void mcpx_apu_dsp_ack_poll(MCPXAPUState *s)
{
    uint8_t *ram = mcpx_apu_ram();
    if (!s || !ram)
        return;
    if (s_mode == MODE_UNREAD)
        read_config();
    if (s_mode == MODE_AUTO) {
        const uint32_t gpsaddr = mcpx_apu_regs(s)[APU_VP_GPSADDR];
        // Nothing in guest memory is touched before the table address is set or while the GP is in
        // reset.
        if (!gpsaddr || s_gp_reset)
            return;
        uint32_t page;
        mcpx_apu_phys_read(gpsaddr, &page, 4);
        // The first word of the table must be a non-zero, 4 KiB aligned page address; otherwise
        // this poll does nothing and the next one looks again.
        if (!page || (page & 0xFFF))
            return;
        // s_page only limits the log to changes. The table is read on each poll, so a remapped
        // page takes effect at once.
        if (page != s_page) {
            s_page = page;
            fprintf(stderr,
                    "[APU] DSP doorbell: GP scratch SGE table 0x%08X maps page 0x%08X (%s); doorbell at physical "
                    "0x%08X\n",
                    gpsaddr, page, mcpx_apu_phys_class(page), page + DOORBELL_OFFSET);
        }
        uint32_t cmd;
        mcpx_apu_phys_read(page + DOORBELL_OFFSET, &cmd, 4);
        if (cmd) {
            const uint32_t zero = 0;
            mcpx_apu_phys_write(page + DOORBELL_OFFSET, &zero, 4);
            // Only the message stops after three; the clearing goes on.
            if (s_auto_logged < 3) {
                s_auto_logged++;
                fprintf(stderr, "[APU] DSP doorbell (auto): command 0x%08X acknowledged\n", cmd);
            }
        }
    } else if (s_mode == MODE_LIST) {
        const uint64_t limit = ram_size();
        for (int i = 0; i < s_count; ++i) {
            // The limit is taken afresh on each poll, and the 64-bit sum keeps an address near 4
            // GiB from wrapping past the test.
            if ((uint64_t)s_addr[i] + 4 > limit)
                continue;
            uint8_t *p = ram + s_addr[i];
            const uint32_t cmd = rd32(p);
            if (!cmd)
                continue;
            memset(p, 0, 4);
            if (s_logged[i] < 3) {
                s_logged[i]++;
                fprintf(stderr, "[APU] DSP doorbell 0x%08X: command 0x%08X acknowledged\n", s_addr[i], cmd);
            }
        }
    }
}

void apu_dsp_mix(const float *bins, int all_bins, int16_t *out)
{
    for (int i = 0; i < APU_VP_FRAME; ++i) {
        float l = 0.0f, r = 0.0f;
        if (all_bins) {
            for (int b = 0; b < APU_VP_BINS; b += 2) {
                l += bins[b * APU_VP_FRAME + i];
                r += bins[(b + 1) * APU_VP_FRAME + i];
            }
        } else {
            l = bins[i];
            r = bins[APU_VP_FRAME + i];
        }
        out[2 * i] = to_s16(l);
        out[2 * i + 1] = to_s16(r);
    }
}

void mcpx_apu_dsp_frame(MCPXAPUState *s, const float *bins) { apu_dsp_mix(bins, mixdown_all(), mcpx_apu_monitor_slot(s)); }
