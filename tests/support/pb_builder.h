// A push-buffer builder for tests of the GPU front end: command words as the
// title's Direct3D code writes them, and helpers for the usual method groups.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

// Method header: count << 18 | subchannel << 13 | method, with 0x40000000 for
// a non-increasing run.
uint32_t pb_header(uint32_t subchannel, uint32_t method, uint32_t count, bool noninc = false);
// Jump and call words (targets are DMA offsets).
uint32_t pb_jump_word(uint32_t target);     // new form
uint32_t pb_jump_old_word(uint32_t target); // old form
uint32_t pb_call_word(uint32_t target);
inline constexpr uint32_t PB_RETURN_WORD = 0x00020000u;

// One (subchannel, method, data) triple as the executor receives it.
struct pb_triple {
    uint32_t subchannel, method, data;
    bool operator==(const pb_triple &o) const
    {
        return subchannel == o.subchannel && method == o.method && data == o.data;
    }
};

struct pb_builder {
    std::vector<uint32_t> words;
    uint32_t base = 0; // DMA offset of words[0]
};

// DMA offset of the next word.
uint32_t pb_here(const pb_builder &b);
void pb_word(pb_builder &b, uint32_t w);
// An increasing run: data[i] goes to method + 4i.
void pb_method(pb_builder &b, uint32_t subchannel, uint32_t method, const std::vector<uint32_t> &data);
void pb_method(pb_builder &b, uint32_t method, std::initializer_list<uint32_t> data); // subchannel 0
// A non-increasing run: every word goes to the same method.
void pb_method_noninc(pb_builder &b, uint32_t subchannel, uint32_t method, const std::vector<uint32_t> &data);
void pb_jump(pb_builder &b, uint32_t target);
void pb_jump_old(pb_builder &b, uint32_t target);
void pb_call(pb_builder &b, uint32_t target);
void pb_return(pb_builder &b);

// The triples a walker gives for these words, read straight (no jumps followed).
std::vector<pb_triple> pb_expected_triples(const std::vector<uint32_t> &words);

// ---- Method groups (subchannel 0) --------------------------------------------------------------

float pb_f(uint32_t w);
uint32_t pb_u(float f);

// Colour and zeta surface: clip, format, pitches (colour low, zeta high), offsets.
void pb_surface(pb_builder &b, uint32_t color_offset, uint32_t zeta_offset, uint32_t width, uint32_t height,
                uint32_t format, uint32_t color_pitch, uint32_t zeta_pitch);
// Clear: colour value, depth-stencil value, then CLEAR_SURFACE with the flags.
void pb_clear(pb_builder &b, uint32_t flags, uint32_t color, uint32_t depth_stencil);
void pb_clear_rect(pb_builder &b, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1);
// Vertex attribute slot: offset and format word (type | size << 4 | stride << 8).
void pb_vertex_array(pb_builder &b, uint32_t slot, uint32_t offset, uint32_t type, uint32_t size, uint32_t stride);
void pb_begin(pb_builder &b, uint32_t primitive);
void pb_end(pb_builder &b);
// Index forms between begin and end.
void pb_index16(pb_builder &b, const std::vector<uint16_t> &indices); // pairs, odd last one as 32-bit
void pb_index32(pb_builder &b, const std::vector<uint32_t> &indices);
void pb_draw_arrays(pb_builder &b, uint32_t start, uint32_t count); // split into runs of at most 256
void pb_inline_array(pb_builder &b, const std::vector<uint32_t> &words);
// Immediate vertex: attribute 0 as four floats (0x1518..0x1524).
void pb_immediate_xyzw(pb_builder &b, float x, float y, float z, float w);
// Texture stage words (0x1B00 + 0x40 stage).
struct pb_texture {
    uint32_t offset, format, address, control0, pitch_word, filter, image_rect, palette, border;
};
void pb_texture_stage(pb_builder &b, uint32_t stage, const pb_texture &t);
// One general combiner stage, the final combiner, control and the shader-stage program.
void pb_combiner_stage(pb_builder &b, uint32_t stage, uint32_t color_in, uint32_t alpha_in, uint32_t color_out,
                       uint32_t alpha_out);
void pb_combiner_final(pb_builder &b, uint32_t word0, uint32_t word1);
void pb_combiner_control(pb_builder &b, uint32_t control, uint32_t shader_program);
// Vertex program: load slot, then instructions of four words in runs of 32 words.
void pb_vertex_program(pb_builder &b, uint32_t load_slot, const std::vector<uint32_t> &words, uint32_t start_slot);
// Constants from register index on (the cursor is the raw register number).
void pb_vertex_constants(pb_builder &b, uint32_t index, const std::vector<float> &values);
void pb_semaphore_release(pb_builder &b, uint32_t semaphore_offset, uint32_t value);
void pb_report(pb_builder &b, uint32_t address, bool reset = true, bool pass_count = true);
// Flip: write buffer index, then the flip increment and the stall.
void pb_flip(pb_builder &b);
