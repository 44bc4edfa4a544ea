/*
 * Encodes push-buffer words into a growing vector and, for checking, decodes such words back into
 * triples. The method-group helpers choose method numbers, pack fields and append through
 * pb_method or pb_method_noninc, which put one header before the data. Words gather in call order,
 * which is the order a straight read meets them, so state has to be appended before the draw that
 * uses it.
 */
#include "support/pb_builder.h"

#include <algorithm>
#include <cstring>

uint32_t pb_header(uint32_t subchannel, uint32_t method, uint32_t count, bool noninc)
{
    // Masks keep a field from spilling into its neighbour. A count above 2047 would lose its high
    // bits, so long data has to be split first. Four words for method 0x1518 on subchannel 0 give
    // 0x00101518, or 0x40101518 when non-increasing.
    return (noninc ? 0x40000000u : 0) | (count & 0x7FF) << 18 | (subchannel & 7) << 13 | (method & 0x1FFC);
}
// For target 0x1000 the new jump, old jump and call words are 0x20001000, 0x00001001 and
// 0x00001002. The new form keeps only 29 address bits.
uint32_t pb_jump_word(uint32_t target) { return 0x20000000u | (target & 0x1FFFFFFCu); }
uint32_t pb_jump_old_word(uint32_t target) { return (target & 0xFFFFFFFCu) | 1; }
uint32_t pb_call_word(uint32_t target) { return (target & 0xFFFFFFFCu) | 2; }

// With base 0x1000 and three words written this is 0x100C; taken before appending, it serves as a
// jump target.
uint32_t pb_here(const pb_builder &b) { return b.base + 4 * (uint32_t)b.words.size(); }
void pb_word(pb_builder &b, uint32_t w) { b.words.push_back(w); }

void pb_method(pb_builder &b, uint32_t subchannel, uint32_t method, const std::vector<uint32_t> &data)
{
    b.words.push_back(pb_header(subchannel, method, (uint32_t)data.size()));
    b.words.insert(b.words.end(), data.begin(), data.end());
}
void pb_method(pb_builder &b, uint32_t method, std::initializer_list<uint32_t> data)
{
    pb_method(b, 0, method, std::vector<uint32_t>(data));
}
void pb_method_noninc(pb_builder &b, uint32_t subchannel, uint32_t method, const std::vector<uint32_t> &data)
{
    b.words.push_back(pb_header(subchannel, method, (uint32_t)data.size(), true));
    b.words.insert(b.words.end(), data.begin(), data.end());
}
void pb_jump(pb_builder &b, uint32_t target) { b.words.push_back(pb_jump_word(target)); }
void pb_jump_old(pb_builder &b, uint32_t target) { b.words.push_back(pb_jump_old_word(target)); }
void pb_call(pb_builder &b, uint32_t target) { b.words.push_back(pb_call_word(target)); }
void pb_return(pb_builder &b) { b.words.push_back(PB_RETURN_WORD); }

std::vector<pb_triple> pb_expected_triples(const std::vector<uint32_t> &words)
{
    std::vector<pb_triple> out;
    for (size_t i = 0; i < words.size();) {
        const uint32_t w = words[i++];
        // Jumps, calls and returns carry no data words, so only the word itself is skipped.
        const bool command = (w & 0xE0000003u) == 0x20000000u || (w & 3) != 0 || (w & 0xFFFF0003u) == 0x00020000u ||
                             (w & 0x00030003u) != 0;
        if (command)
            continue;
        const uint32_t count = (w >> 18) & 0x7FF, subch = (w >> 13) & 7, method = w & 0x1FFC;
        const bool noninc = (w & 0xE0000000u) == 0x40000000u;
        // A run cut short by the end of the words yields only the data present. Header 0x00080200
        // with data 5 and 6 gives {0, 0x200, 5} and {0, 0x204, 6}.
        for (uint32_t k = 0; k < count && i < words.size(); ++k, ++i)
            out.push_back({subch, noninc ? method : method + 4 * k, words[i]});
    }
    return out;
}

float pb_f(uint32_t w)
{
    float f;
    memcpy(&f, &w, 4);
    return f;
}
uint32_t pb_u(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

void pb_surface(pb_builder &b, uint32_t color_offset, uint32_t zeta_offset, uint32_t width, uint32_t height,
                uint32_t format, uint32_t color_pitch, uint32_t zeta_pitch)
{
    // One run covers 0x200 to 0x214. Sizes sit in the high halves: 640 x 480 with both pitches
    // 2560 gives 0x02800000, 0x01E00000 and pitch word 0x0A000A00.
    pb_method(b, 0x200, {width << 16, height << 16, format, (zeta_pitch << 16) | (color_pitch & 0xFFFF), color_offset,
                         zeta_offset});
}
void pb_clear(pb_builder &b, uint32_t flags, uint32_t color, uint32_t depth_stencil)
{
    // The flags land on 0x1D94, after both values they apply to.
    pb_method(b, 0x1D8C, {depth_stencil, color, flags});
}
void pb_clear_rect(pb_builder &b, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1)
{
    pb_method(b, 0x1D98, {x1 << 16 | x0, y1 << 16 | y0});
}
void pb_vertex_array(pb_builder &b, uint32_t slot, uint32_t offset, uint32_t type, uint32_t size, uint32_t stride)
{
    // Slot 3 uses 0x172C and 0x176C; type 2, size 3 and stride 12 pack to 0xC32.
    pb_method(b, 0x1720 + 4 * slot, {offset});
    pb_method(b, 0x1760 + 4 * slot, {type | size << 4 | stride << 8});
}
void pb_begin(pb_builder &b, uint32_t primitive) { pb_method(b, 0x17FC, {primitive}); }
void pb_end(pb_builder &b) { pb_method(b, 0x17FC, {0}); }
void pb_index16(pb_builder &b, const std::vector<uint16_t> &indices)
{
    std::vector<uint32_t> pairs;
    // The first index of a pair takes the low half: {1, 2, 3} sends 0x00020001, then 3 alone
    // through 0x1808. Testing i + 1 avoids an underflow on an empty list.
    for (size_t i = 0; i + 1 < indices.size(); i += 2)
        pairs.push_back((uint32_t)indices[i] | (uint32_t)indices[i + 1] << 16);
    // 2047 is the largest count a header can hold; a non-increasing run can be split without
    // changing its method.
    for (size_t i = 0; i < pairs.size(); i += 2047)
        pb_method_noninc(b, 0, 0x1800,
                         std::vector<uint32_t>(pairs.begin() + i, pairs.begin() + std::min(pairs.size(), i + 2047)));
    if (indices.size() & 1)
        pb_method(b, 0x1808, {indices.back()});
}
void pb_index32(pb_builder &b, const std::vector<uint32_t> &indices)
{
    for (size_t i = 0; i < indices.size(); i += 2047)
        pb_method_noninc(b, 0, 0x1808,
                         std::vector<uint32_t>(indices.begin() + i,
                                               indices.begin() + std::min(indices.size(), i + 2047)));
}
void pb_draw_arrays(pb_builder &b, uint32_t start, uint32_t count)
{
    std::vector<uint32_t> runs;
    while (count) {
        // The length field holds n - 1 in eight bits, hence at most 256. Start 10 and count 600
        // give runs of 256 from 10, 256 from 266 and 88 from 522.
        const uint32_t n = count > 256 ? 256 : count;
        runs.push_back((n - 1) << 24 | (start & 0xFFFFFF));
        start += n;
        count -= n;
    }
    pb_method_noninc(b, 0, 0x1810, runs);
}
void pb_inline_array(pb_builder &b, const std::vector<uint32_t> &words)
{
    for (size_t i = 0; i < words.size(); i += 2047)
        pb_method_noninc(b, 0, 0x1818,
                         std::vector<uint32_t>(words.begin() + i, words.begin() + std::min(words.size(), i + 2047)));
}
void pb_immediate_xyzw(pb_builder &b, float x, float y, float z, float w)
{
    pb_method(b, 0x1518, {pb_u(x), pb_u(y), pb_u(z), pb_u(w)});
}
void pb_texture_stage(pb_builder &b, uint32_t stage, const pb_texture &t)
{
    const uint32_t m = 0x1B00 + 0x40 * stage;
    pb_method(b, m, {t.offset, t.format, t.address, t.control0});
    pb_method(b, m + 0x10, {t.pitch_word, t.filter});
    // A separate run, because nothing is sent to offset 0x18.
    pb_method(b, m + 0x1C, {t.image_rect, t.palette, t.border});
}
void pb_combiner_stage(pb_builder &b, uint32_t stage, uint32_t color_in, uint32_t alpha_in, uint32_t color_out,
                       uint32_t alpha_out)
{
    // Each register group is indexed by stage in steps of 4: stage 2 writes 0xAC8, 0x268, 0x1E48
    // and 0xAA8.
    pb_method(b, 0xAC0 + 4 * stage, {color_in});
    pb_method(b, 0x260 + 4 * stage, {alpha_in});
    pb_method(b, 0x1E40 + 4 * stage, {color_out});
    pb_method(b, 0xAA0 + 4 * stage, {alpha_out});
}
void pb_combiner_final(pb_builder &b, uint32_t word0, uint32_t word1) { pb_method(b, 0x288, {word0, word1}); }
void pb_combiner_control(pb_builder &b, uint32_t control, uint32_t shader_program)
{
    pb_method(b, 0x1E60, {control});
    pb_method(b, 0x1E70, {shader_program});
}
void pb_vertex_program(pb_builder &b, uint32_t load_slot, const std::vector<uint32_t> &words, uint32_t start_slot)
{
    pb_method(b, 0x1E9C, {load_slot});
    // Each run restarts at 0xB00 and ends at 0xB7C at the latest; one more word would reach 0xB80,
    // where constants are loaded. The load slot is sent once, so later runs rely on the receiver
    // advancing it.
    for (size_t i = 0; i < words.size(); i += 32)
        pb_method(b, 0, 0xB00,
                  std::vector<uint32_t>(words.begin() + i, words.begin() + std::min(words.size(), i + 32)));
    pb_method(b, 0x1EA0, {start_slot});
}
void pb_vertex_constants(pb_builder &b, uint32_t index, const std::vector<float> &values)
{
    pb_method(b, 0x1EA4, {index});
    std::vector<uint32_t> words;
    for (float f : values)
        words.push_back(pb_u(f));
    // 32 words are eight registers of four floats; 40 floats go out as 32 and 8.
    for (size_t i = 0; i < words.size(); i += 32)
        pb_method(b, 0, 0xB80,
                  std::vector<uint32_t>(words.begin() + i, words.begin() + std::min(words.size(), i + 32)));
}
void pb_semaphore_release(pb_builder &b, uint32_t semaphore_offset, uint32_t value)
{
    pb_method(b, 0x1D6C, {semaphore_offset});
    pb_method(b, 0x1D70, {value});
}
void pb_report(pb_builder &b, uint32_t address, bool reset, bool pass_count)
{
    if (reset)
        pb_method(b, 0x17C8, {1});
    pb_method(b, 0x17CC, {pass_count ? 1u : 0u});
    // Address 0x03A01000 is sent as 0x00A01000, with the top byte clear.
    pb_method(b, 0x17D0, {address & 0xFFFFFF});
}
void pb_flip(pb_builder &b)
{
    pb_method(b, 0x12C, {0});
    pb_method(b, 0x130, {0});
}
