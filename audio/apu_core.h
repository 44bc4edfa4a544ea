// The audio processor: register file, frame thread and interrupts.
#pragma once

struct MCPXAPUState;

extern MCPXAPUState *g_apu_state;

MCPXAPUState *mcpx_apu_init_standalone(void *guest_ram);
