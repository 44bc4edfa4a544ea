// The voice processor: front-end methods, the three voice lists and the
// rendering of their voices into the 32 mix bins.
//
// The title writes methods into the processor's method window and edits the
// 128-byte voice descriptors in its own memory (voice N at the descriptor
// base register + 128 x N). Once per frame the renderer walks the 2D, 3D and
// multipass lists, steps each active voice's envelopes, fetches its samples
// (PCM or IMA ADPCM, looping buffers through the page table or double-buffered
// stream segment lists), resamples them to 48 kHz by the voice's pitch, runs
// the filter and HRTF stages and adds them with ramped gains into its bins.
//
// Host-side records exist for voices 0..255 and HRTF entries 0..127; a voice
// number or link of 256 or more (other than 0xFFFF, the end of a list) and an
// HRTF index of 128 or more coming from the title get no host-side record: a
// list walk ends at such a link and such a method only edits guest memory.
#pragma once
#include <cstdint>

struct MCPXAPUState;

enum : uint32_t {
    APU_VP_VOICES = 256,
    APU_VP_HRTF_ENTRIES = 128,
    APU_VP_NONE = 0xFFFF,
    // Registers of the voice processor.
    APU_VP_CURRENT_VOICE = 0x1110,
    APU_VP_VOICE_ON_WORD = 0x1118,
    APU_VP_NOTIFIER_BASE = 0x115C,
    APU_VP_DESC_BASE = 0x202C,
    APU_VP_PAGE_TABLE = 0x2030,
    APU_VP_SEGMENT_TABLE = 0x2034,
    APU_VP_GPSADDR = 0x2040,
};

enum : int {
    APU_VP_BINS = 32,
    APU_VP_FRAME = 32,  // samples per frame
};

// Register triples (head, current, next) of the 2D, 3D and multipass lists.
extern const uint32_t voice_list_regs[3][3];

// One front-end method (number = offset in the method window). Records the
// number and parameter in FEDECMETH/FEDECPARAM first.
void fe_method(MCPXAPUState *s, uint32_t method, uint32_t param);
// Stops a voice: clears its active bit and signals its notifier.
void voice_off(MCPXAPUState *s, uint16_t voice);
// The stall dump: the front-end registers and every voice on the lists.
void mcpx_apu_vp_dump(MCPXAPUState *s);
// Start-up (reads RECOMP_APU_SOLO), reset of the host-side records, and the
// close of the diagnostics' files.
void mcpx_apu_vp_init(MCPXAPUState *s);
void mcpx_apu_vp_reset(MCPXAPUState *s);
void mcpx_apu_vp_finalize(void);

// Renders one frame into 32 bins x 32 samples (bin-major), on the frame
// thread under the device lock.
void mcpx_apu_vp_frame(MCPXAPUState *s, float *bins);
// Fetches up to count samples of a voice as stereo pairs, advancing its
// position and handling its end. -1 when paused, stopped or waiting for data.
int voice_get_samples(MCPXAPUState *s, uint32_t voice, float (*out)[2], int count);
// One frame's step of an envelope; the value for this frame (nominally 0..1).
float voice_step_envelope(MCPXAPUState *s, uint32_t voice, uint32_t attack_off, uint32_t decay_off,
                          uint32_t release_off, uint32_t level_off, uint32_t counter_mask, uint32_t state_mask);

// Decodes one IMA ADPCM block of 36 x channels bytes: 65 samples per channel
// (the header's predictor, then 64), channel-major into out[channel * 65 + i].
void apu_adpcm_decode_block(const uint8_t *block, int channels, int16_t *out);

// Idle-voice traps raised since start-up.
uint32_t mcpx_apu_vp_traps(void);
