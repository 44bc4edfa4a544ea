#include "audio/apu_core.h"

#include <cstdio>

struct MCPXAPUState {
    void *guest_ram;
};

MCPXAPUState *g_apu_state;

// The audio processor arrives with its own issue; until then nothing is
// emulated: start-up is told so (null state) and the title runs without it.
MCPXAPUState *mcpx_apu_init_standalone(void *guest_ram)
{
    (void)guest_ram;
    fprintf(stderr, "[BOOT] audio processor not built yet: the title runs without sound\n");
    return nullptr;
}
