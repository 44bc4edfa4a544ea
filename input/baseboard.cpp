// The board's firmware-load, DIP-switch and development-unit services.
#include "input/baseboard.h"

#include <cstdio>
#include <cstdlib>

#include "guest/marlune_profile.h"
#include "kernel/kernel_guest.h"

namespace {

int s_dip_logged;

} // namespace

void marlune_jamma_firmware_load(void)
{
    // The return address is still on the stack: argument 1 is the first.
    fprintf(stderr, "[MARLUNE] JammaFirmwareLoad(%u): no board, reporting loaded\n", kernel_arg(1));
    g_regs.eax = 1;
    // Pops the return address and the one argument, 4 bytes each.
    g_regs.esp += 8;
}

uint32_t marlune_dip_value(void)
{
    // Base 0 lets the text choose: "0x10" is 16, "010" is 8 and "10" is ten.
    if (const char *dip = ml_env("DIP"))
        return (uint32_t)strtoul(dip, nullptr, 0);
    return (uint32_t)marlune_display_option()->dip_value;
}

void marlune_dip_switches(void)
{
    const uint32_t v = marlune_dip_value();
    if (!s_dip_logged) {
        s_dip_logged = 1;
        // The index comes from the inverted word, so a word of 0 prints 11.
        fprintf(stderr, "[MARLUNE] DIP switches 0x%08X (display index %u)\n", v, (~v >> 1) & 0xB);
    }
    g_regs.eax = v;
    g_regs.esp += 4;
}

void marlune_devunit_probe(void)
{
    const uint32_t flag = marlune_profile()->devunit_flag;
    // A profile whose address is 0 has no flag, and bridge_buf_ok must accept the four bytes
    // before they are written.
    if (flag && bridge_buf_ok(flag, 4, "devunit probe"))
        kernel_wr32(flag, 1);
    g_regs.esp += 4;
}
