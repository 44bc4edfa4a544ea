// Push-buffer commands of the stand-in's drawing scenarios (see standin_pb.h).
#include "standin/standin_pb.h"

#include <cstring>

#include "standin/standin_guest.h"

namespace {

enum : uint32_t {
    ATTR_OFF = 2,  // a slot's format word with size 0
    DEPTH_LESS = 0x201,
};

// count words of values to methods m, m + 4, ...
void put_run(uint32_t m, const uint32_t *values, uint32_t count)
{
    // A null values still sends count zero words, since the header has already promised that many;
    // too few would make later headers be taken as data.
    standin_pb_method(m, count);
    for (uint32_t i = 0; i < count; i++)
        standin_pb_put(values ? values[i] : 0);
}

} // namespace

// Nothing here checks the room left, so edi must already point into a stretch large enough for all
// that follows.
void standin_pb_put(uint32_t w)
{
    sg_wr32(g_regs.edi, w);
    g_regs.edi += 4;
}

// The float's bits go out unconverted: 1.0f becomes 0x3F800000.
void standin_pb_put_f(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    standin_pb_put(w);
}

void standin_pb_method(uint32_t m, uint32_t count) { standin_pb_put(count << 18 | m); }

void standin_pb_set(uint32_t m, uint32_t v)
{
    standin_pb_method(m, 1);
    standin_pb_put(v);
}

void standin_pb_matrix(uint32_t m, const float mat[16])
{
    standin_pb_method(m, 16);
    for (int i = 0; i < 16; i++)
        standin_pb_put_f(mat[i]);
}

// Offsets go out only for the listed slots, but formats go out for all 16, so an empty list (null,
// 0) switches every array off.
void standin_pb_arrays(const standin_pb_attr *slots, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        standin_pb_set(0x1720 + 4 * slots[i].slot, standin_pb_phys(slots[i].va));
    standin_pb_method(0x1760, 16);
    for (uint32_t s = 0; s < 16; s++) {
        uint32_t w = ATTR_OFF;
        // No early exit: if a slot is listed twice, the last entry wins, as it does for the
        // offsets above.
        for (uint32_t i = 0; i < count; i++)
            if (slots[i].slot == s)
                w = slots[i].format;
        standin_pb_put(w);
    }
}

void standin_pb_draw_arrays(uint32_t primitive, uint32_t first, uint32_t count)
{
    standin_pb_set(0x17FC, primitive);
    // The count is stored less one in the top byte, so it must be 1 to 256; 0 would wrap to 256.
    // Four vertices from 8 give 0x03000008.
    standin_pb_set(0x1810, (count - 1) << 24 | first);
    standin_pb_set(0x17FC, 0);
}

void standin_pb_plain_state(void)
{
    standin_pb_set(0x1E94, 0);  // fixed function
    standin_pb_set(0x300, 0);   // alpha test
    standin_pb_set(0x304, 0);   // blend
    standin_pb_set(0x308, 0);   // cull
    standin_pb_set(0x30C, 0);   // depth test
    standin_pb_set(0x314, 0);   // lighting
    standin_pb_set(0x328, 0);   // no skinning
    standin_pb_set(0x354, DEPTH_LESS);
    standin_pb_set(0x358, 0x01010101);
    standin_pb_set(0x35C, 0);   // depth writes
    standin_pb_set(0x2A4, 0);   // fog
    put_run(0xA20, nullptr, 4);  // no viewport offset
    put_run(0x3C0, nullptr, 8);  // no texture generation on stages 0 and 1
    put_run(0x420, nullptr, 2);  // no texture matrices
    standin_pb_set(0x1B00, 0);  // no textures
    standin_pb_set(0x1B0C, 0);
    standin_pb_set(0x1B4C, 0);
}

// One stage multiplies v0 by one, colour and alpha apart (input words 0x04200000 and 0x14200000);
// the final words then read RC_S0.
const standin_rc_program k_standin_rc_vertex_colour = {
    1, 0, {rc_in(RC_V0, RC_ONE, 0, 0)}, {0xC0}, {rc_in(RC_V0 | RC_A, RC_ONE, 0, 0)}, {0xC0}, RC_S0, (RC_S0 | RC_A) << 8};

void standin_pb_combiners(const standin_rc_program &p)
{
    // The arrays hold three stages, so the low byte of control must not exceed 3. Stages beyond it
    // are not sent.
    const uint32_t stages = p.control & 0xFF;
    put_run(0xAC0, p.color_in, stages);
    put_run(0x1E40, p.color_out, stages);
    put_run(0x260, p.alpha_in, stages);
    put_run(0xAA0, p.alpha_out, stages);
    const uint32_t final[2] = {p.final0, p.final1};
    put_run(0x288, final, 2);
    standin_pb_set(0x1E60, p.control);
    standin_pb_set(0x1E70, p.stage_modes);
}

// Fields are ORed in unmasked, so each must fit its width and final_ must be 0 or 1.
void standin_pb_instruction(const standin_vsh_op &i, uint32_t final_)
{
    const uint32_t out_kind = i.out_mask ? 1 : 0;
    standin_pb_put(0);
    standin_pb_put(i.ilu << 25 | i.mac << 21 | i.cidx << 13 | i.vin << 9 | i.a.swz);
    // c.temp straddles two words: 5 puts 1 at the bottom of this one and 1 in the top two bits of
    // the next.
    standin_pb_put(i.a.temp << 28 | i.a.sel << 26 | i.b.swz << 17 | i.b.temp << 13 | i.b.sel << 11 | i.c.swz << 2 |
                   i.c.temp >> 2);
    standin_pb_put((i.c.temp & 3) << 30 | i.c.sel << 28 | i.mac_mask << 24 | i.temp_out << 20 | i.ilu_mask << 16 |
                   i.out_mask << 12 | out_kind << 11 | i.out_index << 3 | i.out_ilu << 2 | final_);
}

void standin_pb_program(uint32_t slot, const standin_vsh_op *ops, uint32_t count)
{
    standin_pb_set(0x1E9C, slot);
    for (uint32_t i = 0; i < count; i++) {
        // Ten instructions go as runs of 32 and 8 words, each run starting again at 0xB00.
        if (i % 8 == 0)  // the upload window takes 8 instructions a run
            standin_pb_method(0xB00, 4 * (count - i < 8 ? count - i : 8));
        standin_pb_instruction(ops[i], i + 1 == count);
    }
    standin_pb_set(0x1EA0, slot);
}
