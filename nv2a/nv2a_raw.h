// Raw GPU-transform draws: a batch handed to the back end untransformed, or
// else transformed on the CPU.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_vsh.h"

// The whole transform road of one batch: the raw attempt, then the CPU road.
void raster_batch_program(void);
// -1 with the rebased list, 0 when the primitive or count does not allow it,
// 1 when the index range exceeds 16 bits.
int raw_indices(uint16_t *out, uint32_t *topology, uint32_t *count, uint32_t *base, uint32_t *max);
// The switches the fixed-function parameters depend on (RECOMP_FFP_CMAT_METHODS,
// RECOMP_FFP_SKIN starting with '0', RECOMP_FFP_MVP, RECOMP_FFP_FLIP_NORMALS).
struct nv2a_ffp_switches {
    int cmat_methods, skin_off, mvp, flip_normals;
};
// The fixed-function parameters of the current state (inline_draw: attribute
// offsets are inline-buffer bytes), as a raw draw carries them and as the CPU
// transform reads them.
void raw_ffp_block(nv2a_ffp_block *b, int inline_draw, const nv2a_ffp_switches *switches);
int raw_extent(const nv2a_raw_draw *draw, float out[8]);
int raw_check_snapshot(nv2a_raw_draw *draw);
void raw_check(const nv2a_raw_draw *draw, const nv2a_surface_desc *surface, const nv2a_check_vertex *capture);

// Why a batch did not go raw (the report prints them in this order).
enum {
    RAW_DECLINE_POINTS,
    RAW_DECLINE_RANGE,
    RAW_DECLINE_SPAN,
    RAW_DECLINE_BACKEND,
    RAW_DECLINE_PROGRAM,
    RAW_DECLINE_COUNT
};
extern const char *const k_raw_decline[RAW_DECLINE_COUNT];

struct nv2a_raw_stats {
    uint32_t ffp_batches, ffp_triangles, ffp_vertices, ffp_cpu;
    uint32_t vp_batches, vp_triangles, vp_vertices, vp_cpu;
    uint32_t vp_screen; // raw program batches whose first vertex has w = 1.0
    uint32_t extent_requests, extent_vertices;
    uint32_t checked_screen, checked_behind;
    float max_pos_diff, max_pos_at, max_col_diff, max_col_at, max_tex_diff, max_tex_at;
    uint32_t vp_checked_batches, vp_checked_vertices;
    uint32_t vp_diff_batches, vp_diff_vertices;
    uint32_t declines[RAW_DECLINE_COUNT];
    uint32_t check_batches, check_vertices, check_diff_batches, check_diff_vertices;
    uint32_t check_dropped, check_eye_plane;
    uint32_t check_no_capture; // accepted checked draws the back end left without a capture
    uint32_t serial;           // vertex-program raw draws prepared
    uint32_t extent_serial, extent_result;
    float extent_bounds[8];
    uint64_t prof_first_xf_ns; // RECOMP_PROF: CPU transform of first vertices
};
const nv2a_raw_stats *raw_stats(void);

// Services this road takes from draw assembly and the CPU transform; tests
// replace them.
struct nv2a_raw_hooks {
    int (*transform)(uint32_t index, nv2a_xf_vertex *out); // transform_vertex
    void (*cpu_road)(void);                                // xf_batch_cpu
    int (*mode_bits)(void);        // raw_mode_bits: 1 fixed function, 2 vertex programs; null: 0
    int (*inline_active)(void);    // 1 while an inline or immediate draw runs; null: 0
    void (*note_state)(void);      // batch_note_state, or null
    void (*note_drawn)(void);      // note_drawn, or null
};
nv2a_raw_hooks *raw_hooks(void);
// The draw whose streams stand in for the attribute slots while a check
// transforms it again on the CPU, else null (the attribute fetch reads it).
const nv2a_raw_draw *raw_check_replay(void);
// Forgets statistics, caches and switches (read again at the next batch) and
// restores the default services (tests).
void raw_reset(void);
