#include "audio/apu_core.h"

#include <cstdio>

struct MCPXAPUState {
    void *guest_ram;
};

MCPXAPUState *g_apu_state;

// The audio processor arrives with its own issue; until then start-up gets a
// state record that drives nothing.
MCPXAPUState *mcpx_apu_init_standalone(void *guest_ram)
{
    static MCPXAPUState state;
    state.guest_ram = guest_ram;
    fprintf(stderr, "[BOOT] mcpx_apu_init_standalone (audio processor not built yet)\n");
    return &state;
}
