// Voice-processor diagnostics, each off unless its switch is set; none of
// them changes what is rendered:
// - RECOMP_APU_VOICE_LOG (present, any value): "[VOICE]" event lines, 4,000 per run;
// - RECOMP_APU_VSTAT / RECOMP_APU_TRACE: "[APU-VSTAT]" per-voice statistics
//   each second of audio (TRACE adds voice positions every 60 frames);
// - RECOMP_APU_VOICE_DUMP (a voice number or "all") with
//   RECOMP_APU_VOICE_DUMP_FILE: raw stereo 16-bit dumps of fetched samples;
// - RECOMP_APU_RING: "[APU-RING]" detection of looping buffers whose
//   contents the title stopped refilling.
#pragma once
#include <cstdint>

struct MCPXAPUState;

// Reads the switches (once, on first need) and opens the one-voice dump.
void vp_stat_init(void);
// Hash of 1,024 bytes of a voice buffer at base + offset, through the page table.
uint64_t ring_hash_block(MCPXAPUState *s, uint32_t base, uint32_t offset);

// ---- Hooks of the method interpreter and the renderer --------------------------------------
// 1 while the event log is on and within its budget.
int vp_log_on(void);
// One "[VOICE] frame %u: " line with the rest formatted.
void vp_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vp_diag_voice_on(MCPXAPUState *s, uint32_t voice, uint32_t insertion_word);
void vp_diag_stream_set(uint32_t voice, int list, uint32_t base, uint32_t count, uint32_t playing, uint32_t seg);
// A stream list finished: done is the list that finished, next_count the other's segments.
void vp_diag_stream_done(uint32_t voice, uint32_t done, uint32_t next_count);
// A fetch that delivered samples: the guest physical address of its first
// frame, the format word, the position of the first sample delivered, the
// frame bytes, loop and buffer base, ring end.
struct vp_fetch_info {
    uint32_t addr, fmt, pos, frame_bytes, base, end;
    int looping_buffer;  // looping, not a stream, not ADPCM
};
void vp_diag_fetch(MCPXAPUState *s, uint32_t voice, const vp_fetch_info *f, const float (*out)[2], int got);
// The values a mixed voice used this frame.
void vp_diag_mixed(uint32_t voice, float env, float rate, uint32_t att0, uint32_t att1, uint32_t bin0, uint32_t bin1);
// Walk counts of one frame, per list: voices seen, inactive ones; idle voices
// not trapped because the front end already was; a list cut off (its voice
// and link) or -1.
struct vp_walk_counts {
    int seen[3], idle[3], deferred;
};
void vp_diag_cut_off(int list, int entries, uint32_t voice, uint32_t link);
// After each frame's walk: counts the frame, logs the periodic lines and reports.
void vp_diag_frame_end(MCPXAPUState *s, const vp_walk_counts *c);
// 1 when any per-fetch diagnostic is on (statistics, dumps or ring check).
int vp_diag_fetch_on(void);
