// The DSP replacement: no DSP code runs. The title's commands to the global
// processor are acknowledged by clearing their doorbell words in guest
// memory, and the 32 mix bins go straight to stereo 16-bit samples.
//
// RECOMP_APU_DSP_ACK: unset, empty or "auto" finds the doorbell through the
// GP scratch page table (GPSADDR), "0" or "off" answers nothing, otherwise a
// comma-separated list of up to 8 guest RAM addresses. RECOMP_APU_MIXDOWN_ALL
// (on unless a decimal 0): even bins to the left, odd to the right; off: bins 0 and 1.
#pragma once
#include <cstdint>

struct MCPXAPUState;

void mcpx_apu_dsp_init(MCPXAPUState *s);
void mcpx_apu_dsp_finalize(MCPXAPUState *s);
// A write of GPRST: the GP runs while bits 0 and 1 are both set.
void mcpx_apu_dsp_gprst_write(MCPXAPUState *s, uint32_t value);
// Answers the doorbells; once per frame-thread turn.
void mcpx_apu_dsp_ack_poll(MCPXAPUState *s);
// Mixes the frame's bins (32 x 32 floats, bin-major) into the monitor slot.
void mcpx_apu_dsp_frame(MCPXAPUState *s, const float *bins);
// The same mix into 32 stereo frames.
void apu_dsp_mix(const float *bins, int all_bins, int16_t *out);
