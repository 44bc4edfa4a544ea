// A recording back end for tests of the GPU front end: every call is copied
// whole (records, vertices, raw-draw streams, program and constants) so a
// test can look at it after the front end has moved on. Policies decide how
// raw draws are answered and how slowly the back end works.
#pragma once
#include <cstdint>
#include <vector>

#include "nv2a/nv2a_backend.h"

enum rec_kind { REC_CLEAR, REC_DRAW, REC_FLIP, REC_DRAW_RAW, REC_FLIP_NOWAIT, REC_FLUSH };

struct rec_raw_copy {
    nv2a_raw_draw draw;               // pointers inside still name the front end's memory
    std::vector<uint16_t> indices;
    std::vector<uint8_t> streams[16]; // span bytes from each stream's host address
    bool has_ffp;
    nv2a_ffp_block ffp;
    std::vector<uint32_t> program;    // 136 slots of 4 words
    std::vector<float> constants;     // 192 x 4
    bool has_check;                   // a check capture was asked for
};

struct rec_call {
    rec_kind kind;
    nv2a_surface_desc surface;
    bool has_state;
    nv2a_render_state state;
    uint32_t flags, color, depth_stencil; // clears
    std::vector<nv2a_batch_vertex> vertices;
    std::vector<nv2a_batch_vertex_ext> ext_vertices;
    bool has_texture;
    nv2a_texture_desc texture;
    bool has_combiners;
    nv2a_combiner_regs combiners;
    bool has_stage[4];
    nv2a_texture_desc stages[4];
    uint32_t fog_color;
    bool has_pass_counter;
    bool has_raw;
    rec_raw_copy raw;
    int answer; // what on_draw_raw returned
};

struct rec_policy {
    bool accept_raw;        // on_draw_raw answers 1 (drawn) or 0 (declined)
    bool raw_slot;          // false: the table has no on_draw_raw at all
    bool fill_check;        // a checked draw gets its capture filled and its counter set
    uint32_t delay_us;      // every call sleeps this long before it returns
    uint32_t pass_samples;  // added to the pass counter of every draw
    bool nowait_slot;       // the table has on_flip_nowait (answering 1)
    bool flush_slot;        // the table has on_flush
    // Fills a check capture of count vertices; null: vertex i gets position (i, i, 0, 1).
    void (*fill)(const nv2a_raw_draw *draw, nv2a_check_vertex *out, uint32_t count);
};

// The default policy: raw draws accepted, checks filled, no delay, every slot present.
rec_policy rec_default_policy(void);
// Forgets the recorded calls and sets the policy; returns the table to register.
nv2a_backend *rec_start(const rec_policy &policy);
// A copy of the calls so far (safe while the front end keeps calling).
std::vector<rec_call> rec_calls(void);
size_t rec_count(rec_kind kind);
