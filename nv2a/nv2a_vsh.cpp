/*
 * Holds a vertex program and its 192 constants, and interprets that program on the CPU one vertex
 * at a time. Setters fill the store word by word or a slot at a time and raise dirty flags; the
 * next run or program query then decodes or hashes again. The run on the live store and the run on
 * a caller's copy share one interpreter, which loads three operands per slot, computes a MAC and
 * an ILU result from them, and writes temporaries, outputs or constants until a slot marked final.
 * The load slot or constant index has to be set before words are streamed, since each stream
 * advances its own cursor.
 */
#include "nv2a/nv2a_vsh.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t VSH_CONSTS = 192;
constexpr uint32_t VSH_SLOTS = 136;

// The constants and the program sit back to back, constants first: the draw
// code copies both through the accessors.
struct vsh_store {
    nv2a_vec4 c[VSH_CONSTS];
    uint32_t prog[VSH_SLOTS * 4];
};
vsh_store s_store;
// These references let the rest of the code index the two arrays by name while the storage stays
// one object.
nv2a_vec4 (&s_const)[VSH_CONSTS] = s_store.c;
uint32_t (&s_program)[VSH_SLOTS * 4] = s_store.prog;

// Streaming cursors: a slot or constant index plus the word (0..3) within it. The index moves on
// after the fourth word.
uint32_t s_load_slot, s_load_word;
uint32_t s_const_load, s_const_word;
uint32_t s_start_slot;
uint32_t s_cxt_write;
// Counts constant writes, including those dropped for a bad index, so an unchanged value means
// unchanged constants (until the counter wraps).
uint32_t s_const_gen;

// Starts at 1 so that the first query computes the length and hash. Cleared apart from
// s_decoded_dirty, because the hash and the decoded slots are refreshed by different callers.
int s_prog_dirty = 1;
uint32_t s_prog_len;
uint64_t s_prog_hash;

int s_dump = -1; // RECOMP_VSH_DUMP: unread, off, on
uint32_t s_dropped_printed;
uint32_t s_const_printed;
uint32_t s_listed[16];
uint32_t s_listed_count;

const char *const k_mac[16] = {"nop", "mov", "mul", "add", "mad", "dp3", "dph", "dp4",
                               "dst", "min", "max", "slt", "sge", "arl", "mac14", "mac15"};
const char *const k_ilu[8] = {"nop", "mov", "rcp", "rcc", "rsq", "exp", "log", "lit"};

// rcc keeps 1/x inside these magnitudes.
constexpr float RCC_MIN = 5.42101e-20f;
constexpr float RCC_MAX = 1.884467e19f;
// lit's exponent limit.
constexpr float LIT_POW_MAX = 127.9961f;
// a0.x is kept inside this range: with any value beyond it every relative
// index (0..255 plus a0.x) already falls outside the constants.
constexpr int A0_LIMIT = 256;

// The environment is read once, on the first call. The variable merely has to exist; its value is
// not looked at.
int dump_on(void)
{
    if (s_dump < 0)
        s_dump = getenv("RECOMP_VSH_DUMP") != nullptr;
    return s_dump;
}

// Decoded fields of one instruction.
struct vsh_insn {
    uint32_t ilu, mac, cidx, vin;
    uint32_t neg[3], swz[3], temp[3], sel[3];
    uint32_t mac_mask, temp_out, ilu_mask, out_mask, out_kind, out_index, out_ilu, relative, final_;
};

// The whole store decoded, rebuilt after any program word changes.
vsh_insn s_decoded[VSH_SLOTS];
int s_decoded_dirty = 1;

// Word 0 takes no part in decoding, though the hashes still cover it. Each operand is a negate
// bit, an 8-bit swizzle, a temporary number and a source selector.
void decode(const uint32_t *w, vsh_insn *d)
{
    d->ilu = (w[1] >> 25) & 7;
    d->mac = (w[1] >> 21) & 0xF;
    d->cidx = (w[1] >> 13) & 0xFF;
    d->vin = (w[1] >> 9) & 0xF;
    d->neg[0] = (w[1] >> 8) & 1;
    d->swz[0] = w[1] & 0xFF;
    d->temp[0] = (w[2] >> 28) & 0xF;
    d->sel[0] = (w[2] >> 26) & 3;
    d->neg[1] = (w[2] >> 25) & 1;
    d->swz[1] = (w[2] >> 17) & 0xFF;
    d->temp[1] = (w[2] >> 13) & 0xF;
    d->sel[1] = (w[2] >> 11) & 3;
    d->neg[2] = (w[2] >> 10) & 1;
    d->swz[2] = (w[2] >> 2) & 0xFF;
    // This field straddles two words: low bits 2 in word 2 and top bits 1 in word 3 give (2 << 2)
    // | 1 = R9.
    d->temp[2] = ((w[2] & 3) << 2) | (w[3] >> 30);
    d->sel[2] = (w[3] >> 28) & 3;
    d->mac_mask = (w[3] >> 24) & 0xF;
    d->temp_out = (w[3] >> 20) & 0xF;
    d->ilu_mask = (w[3] >> 16) & 0xF;
    d->out_mask = (w[3] >> 12) & 0xF;
    // 1 sends the result to an output register, 0 to a constant.
    d->out_kind = (w[3] >> 11) & 1;
    d->out_index = (w[3] >> 3) & 0xFF;
    d->out_ilu = (w[3] >> 2) & 1;
    d->relative = (w[3] >> 1) & 1;
    d->final_ = w[3] & 1;
}

// The constant an instruction reads. Any index outside 0..191 (also a
// negative one after adding a0.x) reads constant 0.
int const_index(const vsh_insn *d, int a0)
{
    const int idx = int(d->cidx) + (d->relative ? a0 : 0);
    return idx >= 0 && idx < int(VSH_CONSTS) ? idx : 0;
}

// Hashes whole 32-bit words from start through the first final slot, or to the end of the store if
// none is final. Used to recognise programs that were already listed.
uint32_t fnv1a32_program(uint32_t start)
{
    uint32_t h = 0x811C9DC5u;
    for (uint32_t slot = start; slot < VSH_SLOTS; slot++) {
        for (int i = 0; i < 4; i++) {
            h ^= s_program[slot * 4 + i];
            h *= 16777619u;
        }
        if (s_program[slot * 4 + 3] & 1)
            break;
    }
    return h;
}

// Selector 1 is a temporary, 2 a vertex input and anything else a constant, the same choice the
// interpreter makes.
void format_source(char *buf, size_t size, const vsh_insn *d, int which)
{
    static const char xyzw[] = "xyzw";
    const char *neg = d->neg[which] ? "-" : "";
    int n;
    if (d->sel[which] == 1)
        n = snprintf(buf, size, "%sR%u", neg, d->temp[which]);
    else if (d->sel[which] == 2)
        n = snprintf(buf, size, "%sv%u", neg, d->vin);
    else
        n = snprintf(buf, size, "%sc[%s%u]", neg, d->relative ? "a0.x+" : "", d->cidx);
    // snprintf returns the length it wanted, so a truncated result has to stop here: buf + n would
    // point past the buffer.
    if (n < 0 || size_t(n) >= size)
        return;
    const uint32_t s = d->swz[which];
    snprintf(buf + n, size - size_t(n), ".%c%c%c%c", xyzw[(s >> 6) & 3], xyzw[(s >> 4) & 3], xyzw[(s >> 2) & 3],
             xyzw[s & 3]);
}

// Called for each vertex while dumping is on, so a program whose hash is already recorded prints
// nothing. After 16 different programs the listing falls silent.
void list_program(void)
{
    const uint32_t h = fnv1a32_program(s_start_slot);
    for (uint32_t i = 0; i < s_listed_count; i++)
        if (s_listed[i] == h)
            return;
    if (s_listed_count >= 16)
        return;
    s_listed[s_listed_count++] = h;
    fprintf(stderr, "  [VSH] program at slot %u:\n", s_start_slot);
    for (uint32_t slot = s_start_slot; slot < VSH_SLOTS; slot++) {
        vsh_insn d;
        // Decodes from the raw words because this runs before nv2a_vsh_run refreshes s_decoded.
        decode(&s_program[slot * 4], &d);
        char a[32], b[32], c[32];
        format_source(a, sizeof a, &d, 0);
        format_source(b, sizeof b, &d, 1);
        format_source(c, sizeof c, &d, 2);
        fprintf(stderr, "  [VSH] %3u %-4s %-4s A=%s B=%s C=%s  R%u mac%X ilu%X out%s%u m%X%s%s\n", slot, k_mac[d.mac],
                k_ilu[d.ilu], a, b, c, d.temp_out, d.mac_mask, d.ilu_mask, d.out_kind ? "o" : "c", d.out_index,
                d.out_mask, d.out_ilu ? " ilu" : " mac", d.final_ ? " FINAL" : "");
        if (d.final_)
            break;
    }
}

void count_const_write(void) { s_const_gen++; }

// The mask runs from x in bit 3 to w in bit 0: 0xE writes x, y and z and leaves w as it was.
void write_masked(float *dst, const float *src, uint32_t mask)
{
    if (mask & 8)
        dst[0] = src[0];
    if (mask & 4)
        dst[1] = src[1];
    if (mask & 2)
        dst[2] = src[2];
    if (mask & 1)
        dst[3] = src[3];
}

// Two bits per component, x in the top pair: 0x1B (00 01 10 11) is the identity .xyzw and 0x00 is
// .xxxx. Negation comes after the swizzle.
void load_operand(float *out, const float *src, uint32_t swz, uint32_t neg)
{
    out[0] = src[(swz >> 6) & 3];
    out[1] = src[(swz >> 4) & 3];
    out[2] = src[(swz >> 2) & 3];
    out[3] = src[swz & 3];
    if (neg)
        for (int i = 0; i < 4; i++)
            out[i] = -out[i];
}

// Converts arl's floor(x + 0.001) to the address register. NaN gives 0 and
// anything beyond the limit is held at it, so the conversion is always
// defined and the relative reads still land on constant 0 as they would.
int address_from(float v)
{
    // The small bias lifts values just under an integer: 2.9995 becomes 3.0005 and gives 3, while
    // 2.5 gives 2.
    const float f = std::floor(v + 0.001f);
    if (!(f == f))
        return 0;
    if (f < float(-A0_LIMIT))
        return -A0_LIMIT;
    if (f > float(A0_LIMIT))
        return A0_LIMIT;
    return int(f);
}

void set4(float *r, float v)
{
    r[0] = r[1] = r[2] = r[3] = v;
}

// The result starts as a copy of A, which is already the answer for mov and for the operations
// without a case. r must not overlap the operands.
void run_mac(uint32_t op, const float *a, const float *b, const float *c, float *r, int *a0)
{
    memcpy(r, a, 16);
    switch (op) {
    case 2:
        for (int i = 0; i < 4; i++)
            r[i] = a[i] * b[i];
        break;
    case 3:
        // add takes its second operand from C, not B.
        for (int i = 0; i < 4; i++)
            r[i] = a[i] + c[i];
        break;
    case 4:
        for (int i = 0; i < 4; i++)
            r[i] = a[i] * b[i] + c[i];
        break;
    case 5:
        set4(r, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
        break;
    case 6:
        // dph treats A's w as 1, so B's w is added unscaled.
        set4(r, a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + b[3]);
        break;
    case 7:
        set4(r, a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]);
        break;
    case 8:
        r[0] = 1.0f;
        r[1] = a[1] * b[1];
        r[2] = a[2];
        r[3] = b[3];
        break;
    case 9:
        // A comparison with NaN is false, so min and max give B when either side is NaN, and slt
        // and sge give 0.
        for (int i = 0; i < 4; i++)
            r[i] = a[i] < b[i] ? a[i] : b[i];
        break;
    case 10:
        for (int i = 0; i < 4; i++)
            r[i] = a[i] > b[i] ? a[i] : b[i];
        break;
    case 11:
        for (int i = 0; i < 4; i++)
            r[i] = a[i] < b[i] ? 1.0f : 0.0f;
        break;
    case 12:
        for (int i = 0; i < 4; i++)
            r[i] = a[i] >= b[i] ? 1.0f : 0.0f;
        break;
    case 13:
        *a0 = address_from(a[0]);
        break;
    default: // nop, mov, 14 and 15 keep A
        break;
    }
}

// Works on operand C alone. Most cases take the scalar from its first component after swizzling;
// lit also uses y and w.
void run_ilu(uint32_t op, const float *c, float *r)
{
    const float x = c[0];
    memcpy(r, c, 16);
    switch (op) {
    case 2:
        // Negative zero also equals 0.0f, so both zeros give positive infinity.
        set4(r, x == 0.0f ? INFINITY : 1.0f / x);
        break;
    case 3: {
        const float v = x == 0.0f ? INFINITY : 1.0f / x;
        // The magnitude is limited and the sign put back: an input of 0 gives +RCC_MAX, a negative
        // infinity gives -RCC_MIN.
        float m = std::fabs(v);
        if (m < RCC_MIN)
            m = RCC_MIN;
        else if (m > RCC_MAX)
            m = RCC_MAX;
        set4(r, std::copysign(m, v));
        break;
    }
    case 4:
        set4(r, 1.0f / std::sqrt(std::fabs(x)));
        break;
    case 5: {
        // For x = 2.5 this gives (4, 0.5, 5.657, 1): the power of the whole part, the fraction,
        // and the full power.
        const float f = std::floor(x);
        r[0] = std::exp2(f);
        r[1] = x - f;
        r[2] = std::exp2(x);
        r[3] = 1.0f;
        break;
    }
    case 6: {
        const float ax = std::fabs(x);
        if (ax == 0.0f) {
            r[0] = -INFINITY;
            r[1] = 1.0f;
            r[2] = -INFINITY;
        } else if (std::isfinite(ax)) {
            // frexp gives the exponent and mantissa exactly, where rounding
            // log2 first could step over a power of two.
            int e = 0;
            const float m = std::frexp(ax, &e);
            // frexp returns a mantissa in [0.5, 1), so both parts are shifted by one to bring it
            // into [1, 2). For 10 it gives 0.625 and 4, hence exponent 3 and mantissa 1.25.
            r[0] = float(e - 1);
            r[1] = m * 2.0f;
            r[2] = std::log2(ax);
        } else {
            const float l = std::log2(ax);
            r[0] = std::floor(l);
            r[1] = ax / std::exp2(r[0]);
            r[2] = l;
        }
        r[3] = 1.0f;
        break;
    }
    case 7: {
        float e = c[3];
        if (e < -LIT_POW_MAX)
            e = -LIT_POW_MAX;
        else if (e > LIT_POW_MAX)
            e = LIT_POW_MAX;
        r[0] = 1.0f;
        r[1] = x > 0.0f ? x : 0.0f;
        // x is the diffuse term, y the specular base and w the exponent: C = (0.5, 0.5, 0, 2)
        // gives (1, 0.5, 0.25, 1). With x at or below 0 the specular term is 0 as well.
        r[2] = x > 0.0f ? std::pow(c[1] > 0.0f ? c[1] : 0.0f, e) : 0.0f;
        r[3] = 1.0f;
        break;
    }
    default: // nop and mov keep C
        break;
    }
}

// Testing v > 0 first also turns NaN into 0.
float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

nv2a_vec4 vec_of(const float *r) { return nv2a_vec4{r[0], r[1], r[2], r[3]}; }

nv2a_vec4 clamped_of(const float *r) { return nv2a_vec4{clamp01(r[0]), clamp01(r[1]), clamp01(r[2]), clamp01(r[3])}; }

} // namespace

void nv2a_vsh_set_load_slot(uint32_t slot)
{
    s_load_slot = slot;
    s_load_word = 0;
}

void nv2a_vsh_program_word(uint32_t w)
{
    // Words for slots past the end are dropped, but the cursor still advances below, so the
    // four-word grouping holds.
    if (s_load_slot < VSH_SLOTS)
        s_program[s_load_slot * 4 + s_load_word] = w;
    s_prog_dirty = 1;
    s_decoded_dirty = 1;
    if (++s_load_word == 4) {
        s_load_word = 0;
        s_load_slot++;
    }
}

void nv2a_vsh_set_start_slot(uint32_t slot)
{
    s_start_slot = slot;
    // The hash covers the start slot, so it goes stale here. The decoded slots do not, since the
    // whole store is decoded regardless of the start.
    s_prog_dirty = 1;
}

void nv2a_vsh_set_cxt_write(uint32_t on) { s_cxt_write = on; }

void nv2a_vsh_set_constant_load(uint32_t index)
{
    s_const_load = index;
    s_const_word = 0;
    if (dump_on())
        fprintf(stderr, "  [VSH] constant load -> c[%u]\n", index);
}

void nv2a_vsh_constant_word(uint32_t w)
{
    count_const_write();
    const uint32_t index = s_const_load;
    if (index < VSH_CONSTS) {
        // memcpy keeps the exact bit pattern. The indexing relies on nv2a_vec4 being four
        // consecutive 32-bit floats.
        memcpy(reinterpret_cast<uint32_t *>(&s_const[index]) + s_const_word, &w, 4);
    } else if (dump_on() && s_dropped_printed < 8) {
        s_dropped_printed++;
        fprintf(stderr, "  [VSH] constant write DROPPED (c[%u] >= %u)\n", index, VSH_CONSTS);
    }
    if (++s_const_word < 4)
        return;
    s_const_word = 0;
    s_const_load++;
    // index was taken before the cursor moved, so it still names the constant just completed.
    if (dump_on() && index >= 64 && index < VSH_CONSTS && s_const_printed < 96) {
        s_const_printed++;
        const nv2a_vec4 &c = s_const[index];
        fprintf(stderr, "  [VSH] c[%u] = %.6g %.6g %.6g %.6g\n", index, c.x, c.y, c.z, c.w);
    }
}

void nv2a_vsh_constant_component(uint32_t index, uint32_t component, uint32_t bits)
{
    count_const_write();
    if (index < VSH_CONSTS && component <= 3)
        memcpy(reinterpret_cast<uint32_t *>(&s_const[index]) + component, &bits, 4);
}

void nv2a_vsh_set_constant(uint32_t index, const nv2a_vec4 *v)
{
    count_const_write();
    if (index < VSH_CONSTS)
        s_const[index] = *v;
}

void nv2a_vsh_set_instruction(uint32_t slot, const uint32_t words[4])
{
    if (slot < VSH_SLOTS)
        memcpy(&s_program[slot * 4], words, 16);
    s_prog_dirty = 1;
    s_decoded_dirty = 1;
}

// An index out of range reads constant 0, the same rule const_index applies.
const nv2a_vec4 *nv2a_vsh_constant(uint32_t index) { return &s_const[index < VSH_CONSTS ? index : 0]; }
const nv2a_vec4 *nv2a_vsh_constants(void) { return s_const; }
const uint32_t *nv2a_vsh_program_words(void) { return s_program; }
uint32_t nv2a_vsh_const_gen(void) { return s_const_gen; }
uint32_t nv2a_vsh_cxt_write(void) { return s_cxt_write; }

// Returns 1 when a final instruction is found from the start slot on; otherwise the length is 0.
// Each out pointer may be null. With start 10 and the final bit in slot 14 the length is 5.
int nv2a_vsh_program_info(uint32_t *start, uint32_t *length, uint64_t *hash)
{
    if (s_prog_dirty) {
        uint64_t h = 0xCBF29CE484222325ull;
        uint32_t len = 0;
        for (uint32_t slot = s_start_slot; slot < VSH_SLOTS; slot++) {
            for (int i = 0; i < 4; i++) {
                h ^= s_program[slot * 4 + i];
                h *= 0x100000001B3ull;
            }
            if (s_program[slot * 4 + 3] & 1) {
                len = slot - s_start_slot + 1;
                break;
            }
        }
        // Mixing in the start slot separates identical instructions placed at different slots.
        h ^= s_start_slot;
        h *= 0x100000001B3ull;
        s_prog_len = len;
        s_prog_hash = h;
        s_prog_dirty = 0;
    }
    if (start)
        *start = s_start_slot;
    if (length)
        *length = s_prog_len;
    if (hash)
        *hash = s_prog_hash;
    return s_prog_len != 0;
}

namespace {

// One vertex through the decoded program from slot start on, reading the
// constants c; a program that writes constants writes them to c_out (null:
// such writes are dropped).
int vsh_exec(const vsh_insn *decoded, uint32_t start, const nv2a_vec4 *c, nv2a_vec4 *c_out,
             const float inputs[16][4], nv2a_xf_vertex *out)
{
    // R0-R11 and the position (R12 = o0) zero; o1..o12 zero but for w = 1
    // in the colours and the texture coordinates.
    struct vsh_state {
        float r[13][4];
        float o[13][4];
    };
    static const vsh_state k_start = {
        {},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0},
         {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}},
    };
    vsh_state st;
    // Each vertex starts from the same register contents, so nothing carries over from the
    // previous one except constants the program wrote.
    memcpy(&st, &k_start, sizeof st);
    float(*r)[4] = st.r;
    float(*o)[4] = st.o;
    int a0 = 0;

    for (uint32_t slot = start; slot < VSH_SLOTS; slot++) {
        const vsh_insn &d = decoded[slot];

        // Operands are copied out before anything is written, so the MAC and ILU halves of one
        // instruction both see the old register values.
        float src[3][4];
        for (int k = 0; k < 3; k++) {
            const float *reg;
            if (d.sel[k] == 1)
                reg = r[d.temp[k] <= 12 ? d.temp[k] : 0];
            else if (d.sel[k] == 2)
                reg = inputs[d.vin];
            else
                reg = &c[const_index(&d, a0)].x;
            load_operand(src[k], reg, d.swz[k], d.neg[k]);
        }

        float mac[4], ilu[4];
        // arl sets a0 after this slot's operands were loaded, so its new value takes effect from
        // the next slot.
        run_mac(d.mac, src[0], src[1], src[2], mac, &a0);
        // Also runs for an ILU nop whose result is selected for output, since ilu would otherwise
        // be read unset; the nop passes C through.
        if (d.ilu != 0 || d.out_ilu)
            run_ilu(d.ilu, src[2], ilu);

        // Temporaries: a lone ILU writes the register field, next to a MAC
        // operation it writes R1; arl writes no temporary of its own.
        if (d.mac == 0) {
            if (d.ilu != 0 && d.temp_out <= 12)
                write_masked(r[d.temp_out], ilu, d.ilu_mask);
        } else {
            if (d.mac != 13 && d.temp_out <= 12)
                write_masked(r[d.temp_out], mac, d.mac_mask);
            // Written after the MAC result, so if both target R1 the ILU wins in the components
            // its mask covers.
            if (d.ilu != 0)
                write_masked(r[1], ilu, d.ilu_mask);
        }

        const float *res = d.out_ilu ? ilu : mac;
        if (d.out_kind) {
            // Output 0 is stored in R12, so later instructions can read the position back as a
            // temporary.
            if (d.out_index == 0)
                write_masked(r[12], res, d.out_mask);
            else if (d.out_index <= 12)
                write_masked(o[d.out_index], res, d.out_mask);
        } else if (c_out && d.out_index < VSH_CONSTS && d.out_mask) {
            // In a live run c_out and c are the same array, so later slots and later vertices read
            // the new value.
            write_masked(&c_out[d.out_index].x, res, d.out_mask);
            count_const_write();
        }

        if (d.final_) {
            // Only the two colours are clamped to 0..1; position, fog and texture coordinates
            // leave unclamped.
            out->pos = vec_of(r[12]);
            out->diffuse = clamped_of(o[3]);
            out->specular = clamped_of(o[4]);
            out->fog = vec_of(o[5]);
            for (int t = 0; t < 4; t++)
                out->tex[t] = vec_of(o[9 + t]);
            return 1;
        }
    }
    // The store ended without a final instruction; *out has not been touched.
    return 0;
}

// A copy of a program (a raw draw's), decoded once while its words stay the same.
struct vsh_foreign {
    uint32_t words[VSH_SLOTS * 4];
    vsh_insn decoded[VSH_SLOTS];
    uint32_t start, end; // slots decoded: start..end - 1 (end 0: none)
};
// One entry, replaced whenever another program arrives. It starts zeroed, and end is at least 1
// for a real program, so the first call always decodes.
vsh_foreign s_foreign;

// Slots from start up to and including the first final instruction.
uint32_t program_end(const uint32_t (*program)[4], uint32_t start)
{
    for (uint32_t slot = start; slot < VSH_SLOTS; slot++)
        if (program[slot][3] & 1)
            return slot + 1;
    // Without a final bit all remaining slots count, so the interpreter never reaches a slot that
    // was not decoded.
    return VSH_SLOTS;
}

} // namespace

int nv2a_vsh_run(const float inputs[16][4], nv2a_xf_vertex *out)
{
    if (s_start_slot >= VSH_SLOTS)
        return 0;
    if (dump_on())
        list_program();
    if (s_decoded_dirty) {
        for (uint32_t slot = 0; slot < VSH_SLOTS; slot++)
            decode(&s_program[slot * 4], &s_decoded[slot]);
        s_decoded_dirty = 0;
    }
    // Passing null makes the interpreter drop constant writes while the context write switch is
    // off.
    return vsh_exec(s_decoded, s_start_slot, s_const, s_cxt_write ? s_const : nullptr, inputs, out);
}

int nv2a_vsh_run_program(const uint32_t (*program)[4], uint32_t start, const float (*constants)[4],
                         const float inputs[16][4], nv2a_xf_vertex *out)
{
    if (!program || !constants || start >= VSH_SLOTS)
        return 0;
    const uint32_t end = program_end(program, start);
    vsh_foreign &f = s_foreign;
    // The range is compared before the words, so memcmp looks at slots that the cached copy really
    // holds. A match skips decoding for the further vertices of a draw.
    if (f.start != start || f.end != end || memcmp(&f.words[start * 4], program[start], (end - start) * 16) != 0) {
        memcpy(&f.words[start * 4], program[start], (end - start) * 16);
        for (uint32_t slot = start; slot < end; slot++)
            decode(&f.words[slot * 4], &f.decoded[slot]);
        f.start = start;
        f.end = end;
    }
    // The caller's constants are read in place and not written, and s_const and its generation
    // count stay as they are.
    return vsh_exec(f.decoded, start, reinterpret_cast<const nv2a_vec4 *>(constants), nullptr, inputs, out);
}
