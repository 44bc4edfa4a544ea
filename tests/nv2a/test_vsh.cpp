// The vertex-program store and its interpreter: uploads and their cursors,
// the program description, every MAC operation against a plain float model,
// every ILU operation and its special values against libm (in double
// precision), addressing, write masks and the listing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <limits>
#include <random>
#include <string>

#include "nv2a/nv2a_vsh.h"

namespace {

// Two bits per destination lane, x in the top pair, with lanes numbered x=0 to w=3. 0x1B is 00 01
// 10 11, the identity; 0xE4 is 11 10 01 00, which reads wzyx.
constexpr uint32_t SWZ_XYZW = 0x1B;

// One operand: source select (1 temporary, 2 input, 0 constant), temporary,
// negate, swizzle.
struct src {
    // temp counts for select 1. Input and constant operands take their register number from the
    // instruction's shared vin and cidx fields instead. The tests also use select 3, which reads a
    // constant just as 0 does.
    uint32_t sel, temp, neg, swz;
};

// One instruction in unpacked form, with a MAC half and an ILU half that run together. Tests fill
// in the fields by name and encode() packs them into the four words the store takes.
struct insn {
    uint32_t mac, ilu;
    src a, b, c;
    // There is one constant index and one input index for all three operands, so two different v
    // registers cannot be read by the same instruction. rel adds a0.x to cidx.
    uint32_t cidx, vin, rel;
    // The masks hold x in bit 3 down to w in bit 0, so 0xA is xz and 0x3 is zw. out_kind 1 selects
    // an output register and 0 a constant; out_ilu chooses the ILU result over the MAC result for
    // that write; final_ ends the program.
    uint32_t mac_mask, temp_out, ilu_mask, out_mask, out_kind, out_index, out_ilu, final_;
};

// Packs the fields by shifting and or-ing without masking them. A value wider than its field would
// spill into the neighbouring one, so callers must keep registers within 4 bits, swizzles and
// indexes within 8.
void encode(const insn &i, uint32_t w[4])
{
    // No field lives in the first word; it is written as zero so that the array is fully set.
    w[0] = 0;
    w[1] = i.ilu << 25 | i.mac << 21 | i.cidx << 13 | i.vin << 9 | i.a.neg << 8 | i.a.swz;
    // C's temporary number straddles two words: its upper two bits end this word and its lower two
    // start the next. R13 (binary 1101) puts 3 here and 1 in bits 30 and 31 of w[3].
    w[2] = i.a.temp << 28 | i.a.sel << 26 | i.b.neg << 25 | i.b.swz << 17 | i.b.temp << 13 | i.b.sel << 11 |
           i.c.neg << 10 | i.c.swz << 2 | i.c.temp >> 2;
    w[3] = (i.c.temp & 3) << 30 | i.c.sel << 28 | i.mac_mask << 24 | i.temp_out << 20 | i.ilu_mask << 16 |
           i.out_mask << 12 | i.out_kind << 11 | i.out_index << 3 | i.out_ilu << 2 | i.rel << 1 | i.final_;
}

src in(uint32_t swz = SWZ_XYZW, uint32_t neg = 0) { return src{2, 0, neg, swz}; }
src tmp(uint32_t r, uint32_t swz = SWZ_XYZW, uint32_t neg = 0) { return src{1, r, neg, swz}; }
src cst(uint32_t swz = SWZ_XYZW, uint32_t neg = 0) { return src{0, 0, neg, swz}; }

// An instruction that writes nothing anywhere, to be filled in.
insn blank(void)
{
    // Value initialisation zeroes the opcodes and the masks, and it is the zero masks that make
    // the instruction write nothing. The operands become unswizzled v[vin] reads, so a test that
    // sets just an opcode and vin already has valid A, B and C.
    insn i{};
    i.a = i.b = i.c = in();
    return i;
}

// out <- MAC or ILU result, whole register, output kind 1.
insn to_output(insn i, uint32_t index, uint32_t ilu)
{
    // i is a by-value copy, so the caller's instruction stays as it was. Indexes used below: 0 is
    // the position, 3 diffuse, 4 specular, 5 fog, and 9 to 12 are tex[0] to tex[3].
    i.out_kind = 1;
    i.out_index = index;
    i.out_mask = 0xF;
    i.out_ilu = ilu;
    return i;
}

// A program of n instructions at slot `start`, the last one final.
void load_program(uint32_t start, const insn *prog, uint32_t n)
{
    for (uint32_t k = 0; k < n; k++) {
        insn i = prog[k];
        // The final bit is set from the position in the array, overriding whatever the caller left
        // there. It is set on the local copy, so prog itself can be edited and loaded again.
        i.final_ = k + 1 == n;
        uint32_t w[4];
        encode(i, w);
        nv2a_vsh_set_instruction(start + k, w);
    }
    // Slots outside the loaded range keep their old contents. The start slot decides where the run
    // begins and the final bit where it ends, so leftovers from a longer program do no harm.
    nv2a_vsh_set_start_slot(start);
}

// The store is global and outlives a test, so state is reset here. The two load cursors are not
// reset; a test that uploads word by word must set its cursor first.
void clear_store(void)
{
    const uint32_t zero[4] = {0, 0, 0, 0};
    // An all-zero instruction has no final bit, so after this loop no start slot leads to a
    // runnable program until a test loads one.
    for (uint32_t s = 0; s < 136; s++)
        nv2a_vsh_set_instruction(s, zero);
    const nv2a_vec4 z{0, 0, 0, 0};
    for (uint32_t c = 0; c < 192; c++)
        nv2a_vsh_set_constant(c, &z);
    // Turned off again because a test that enables constant writes leaves the switch on.
    nv2a_vsh_set_cxt_write(0);
    nv2a_vsh_set_start_slot(0);
}

// Wraps the sixteen input registers so that a function can return them by value, which a bare
// array cannot do. The v member is what nv2a_vsh_run takes.
struct inputs16 {
    float v[16][4];
};

inputs16 zero_inputs(void)
{
    inputs16 in{};
    return in;
}

// NaN matches NaN here, unlike with ==. Zeros of either sign match each other, so the sign of a
// zero result goes unchecked.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void expect_vec(const nv2a_vec4 &v, float x, float y, float z, float w, const char *what)
{
    EXPECT_TRUE(same(v.x, x)) << what << " x " << v.x << " want " << x;
    EXPECT_TRUE(same(v.y, y)) << what << " y " << v.y << " want " << y;
    EXPECT_TRUE(same(v.z, z)) << what << " z " << v.z << " want " << z;
    EXPECT_TRUE(same(v.w, w)) << what << " w " << v.w << " want " << w;
}

// Within `ulps` units in the last place of the expected value rounded to
// float (exact for zero and infinities, NaN for NaN).
bool near_ulps(float got, double want, int ulps)
{
    // Rounding to float comes first, so a double result too small for float is expected as zero
    // and one too large as infinity, and those cases then need an exact match.
    const float wf = float(want);
    if (std::isnan(wf) || std::isinf(wf) || wf == 0.0f)
        return same(got, wf);
    // The spacing is taken just above |wf|, so it follows the magnitude: 2^-23 for 1.0, 2^-25 for
    // 0.25, and it still works for denormals. With ulps 0 the test demands equality, and a NaN
    // result fails because the comparison is false.
    const float ulp = std::nextafter(std::fabs(wf), INFINITY) - std::fabs(wf);
    return std::fabs(double(got) - double(wf)) <= ulps * double(ulp);
}

class Vsh : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so tests may run in any order or alone.
    void SetUp() override { clear_store(); }
};

// ---- Store and uploads ------------------------------------------------------------------------

TEST_F(Vsh, ProgramWordsFollowTheCursorAndDropPastTheLastSlot)
{
    nv2a_vsh_set_load_slot(134);
    for (uint32_t k = 0; k < 12; k++) // slots 134, 135, then 136 (dropped)
        nv2a_vsh_program_word(0x1000 + k);
    const uint32_t *p = nv2a_vsh_program_words();
    for (uint32_t k = 0; k < 8; k++)
        EXPECT_EQ(0x1000 + k, p[134 * 4 + k]);
    // Nothing lands behind the program: the store ends at slot 135.
    nv2a_vsh_set_load_slot(0x7FFFFFFF);
    // Has no check of its own beyond surviving the call: the slot is far outside the store, and
    // four times it no longer fits in 32 bits.
    nv2a_vsh_program_word(0xDEAD);
    // Re-setting the slot restarts at word 0.
    nv2a_vsh_set_load_slot(3);
    nv2a_vsh_program_word(0xA);
    nv2a_vsh_program_word(0xB);
    nv2a_vsh_set_load_slot(3);
    nv2a_vsh_program_word(0xC);
    // Slot 3 begins at word 12. The second visit overwrites word 0 of the slot with 0xC, while
    // word 1 keeps the 0xB from the first visit.
    EXPECT_EQ(0xCu, p[12]);
    EXPECT_EQ(0xBu, p[13]);
}

TEST_F(Vsh, ConstantsAndProgramAreOneContiguousBlock)
{
    // 192 constants of 16 bytes put the program 3072 bytes after the first constant. This pins the
    // layout for code that treats the two arrays as one block.
    EXPECT_EQ(reinterpret_cast<const char *>(nv2a_vsh_constants()) + 192 * 16,
              reinterpret_cast<const char *>(nv2a_vsh_program_words()));
    EXPECT_EQ(nv2a_vsh_constants(), nv2a_vsh_constant(0));
    EXPECT_EQ(nv2a_vsh_constants() + 191, nv2a_vsh_constant(191));
    // Reading with an index past 191 yields a pointer to constant 0, not null. 192 is the first
    // such index, and 0xFFFFFFFF covers an index of -1 seen as unsigned.
    for (uint32_t idx : {192u, 200u, 255u, 0xFFFFFFFFu})
        EXPECT_EQ(nv2a_vsh_constants(), nv2a_vsh_constant(idx)) << idx;
}

TEST_F(Vsh, ConstantUploadsCountAndDropOutOfRange)
{
    const float vals[8] = {1.5f, -2.0f, 3.25f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
    // The generation counter is compared as a difference, since clear_store() and earlier tests
    // may already have moved it.
    uint32_t g = nv2a_vsh_const_gen();
    nv2a_vsh_set_constant_load(190);
    for (int k = 0; k < 8; k++) {
        uint32_t bits;
        memcpy(&bits, &vals[k], 4);
        nv2a_vsh_constant_word(bits);
    }
    // The counter moves once per word uploaded, not once per completed vector: eight words add 8
    // although they fill two constants.
    EXPECT_EQ(g + 8, nv2a_vsh_const_gen());
    expect_vec(*nv2a_vsh_constant(190), 1.5f, -2.0f, 3.25f, 4.0f, "c190");
    expect_vec(*nv2a_vsh_constant(191), 5.0f, 6.0f, 7.0f, 8.0f, "c191");

    // c[192] and past are dropped but counted; constant 0 is untouched.
    g = nv2a_vsh_const_gen();
    // The cursor stands at c[192] after the eight words above, so these uploads continue from
    // there without a new load address.
    for (int k = 0; k < 4; k++)
        nv2a_vsh_constant_word(0x3F800000);
    EXPECT_EQ(g + 4, nv2a_vsh_const_gen());
    expect_vec(*nv2a_vsh_constant(0), 0, 0, 0, 0, "c0");

    // Component writes: counted in any case, stored only in range.
    g = nv2a_vsh_const_gen();
    nv2a_vsh_constant_component(7, 2, 0x40000000);
    // Component 4 does not exist. The check on c8 below shows that the write is dropped instead of
    // running on into the x of the next constant.
    nv2a_vsh_constant_component(7, 4, 0x40400000);
    nv2a_vsh_constant_component(192, 0, 0x40400000);
    EXPECT_EQ(g + 3, nv2a_vsh_const_gen());
    expect_vec(*nv2a_vsh_constant(7), 0, 0, 2.0f, 0, "c7");
    expect_vec(*nv2a_vsh_constant(8), 0, 0, 0, 0, "c8");

    const nv2a_vec4 v{9, 8, 7, 6};
    // Reads past the end fall back to constant 0, but writes must not: storing 192 there would
    // corrupt a constant that programs use.
    nv2a_vsh_set_constant(192, &v);
    expect_vec(*nv2a_vsh_constant(0), 0, 0, 0, 0, "c0 after set 192");
    const uint32_t words[4] = {1, 2, 3, 4};
    // Likewise slot 136 must be dropped and not wrap round to slot 0, whose first word is still
    // zero from clear_store().
    nv2a_vsh_set_instruction(136, words);
    EXPECT_EQ(0u, nv2a_vsh_program_words()[0]);
}

// ---- Program description ----------------------------------------------------------------------

// The expected hash comes from this snippet, written apart from the code:
//   words = [0x00000000, 0x0020001B, 0x0836106C, 0x2070F800,
//            0x00000000, 0x002008FF, 0x0C36106C, 0x2070F818,
//            0x00000000, 0x00200A1B, 0x0836106C, 0x2070F801]
//   h = 0xCBF29CE484222325
//   for w in words + [5]: h ^= w; h = (h * 0x100000001B3) & (2**64 - 1)
//   print(hex(h))   # 0xbdca92085ef2b056
TEST_F(Vsh, ProgramDescriptionHashIsStable)
{
    // Three instructions. Bit 0 of the fourth word of an instruction is the final bit: it is clear
    // in 0x2070F800 and 0x2070F818 and set in 0x2070F801, which gives the length of 3 expected
    // below.
    const uint32_t words[12] = {0x00000000, 0x0020001B, 0x0836106C, 0x2070F800, 0x00000000, 0x002008FF,
                                0x0C36106C, 0x2070F818, 0x00000000, 0x00200A1B, 0x0836106C, 0x2070F801};
    nv2a_vsh_set_load_slot(5);
    for (uint32_t w : words)
        nv2a_vsh_program_word(w);
    nv2a_vsh_set_start_slot(5);
    uint32_t start = 0, len = 0;
    uint64_t hash = 0;
    ASSERT_EQ(1, nv2a_vsh_program_info(&start, &len, &hash));
    EXPECT_EQ(5u, start);
    EXPECT_EQ(3u, len);
    EXPECT_EQ(0xbdca92085ef2b056ull, hash);

    // Cached until a program word or the start slot changes.
    uint64_t again = 0;
    // Null is accepted for results the caller does not want.
    nv2a_vsh_program_info(nullptr, nullptr, &again);
    EXPECT_EQ(hash, again);
    nv2a_vsh_set_load_slot(6);
    nv2a_vsh_program_word(1);
    nv2a_vsh_program_info(nullptr, nullptr, &again);
    EXPECT_NE(hash, again);
    // Putting the old word back must bring the old hash back, so the hash depends on the program's
    // contents and start slot and not on how often the store was written.
    nv2a_vsh_set_load_slot(6);
    nv2a_vsh_program_word(0);
    nv2a_vsh_program_info(nullptr, nullptr, &again);
    EXPECT_EQ(hash, again);
    // Starting one slot later leaves two instructions before the same final bit. The words hashed
    // and the start slot both differ, so the hash must change too.
    nv2a_vsh_set_start_slot(6);
    ASSERT_EQ(1, nv2a_vsh_program_info(&start, &len, &again));
    EXPECT_EQ(2u, len);
    EXPECT_NE(hash, again);
}

TEST_F(Vsh, NoFinalInstructionMeansNoProgram)
{
    // Slots 130 to 135 are all zero, so the search for a final bit reaches the end of the store
    // without finding one. The length starts at 99 to prove that it is set to 0 on failure.
    nv2a_vsh_set_start_slot(130);
    uint32_t len = 99;
    EXPECT_EQ(0, nv2a_vsh_program_info(nullptr, &len, nullptr));
    EXPECT_EQ(0u, len);
    nv2a_xf_vertex v;
    inputs16 inp = zero_inputs();
    EXPECT_EQ(0, nv2a_vsh_run(inp.v, &v));
    // 136 is one past the last slot, so there is nothing to search at all; both calls must still
    // report failure.
    nv2a_vsh_set_start_slot(136);
    EXPECT_EQ(0, nv2a_vsh_program_info(nullptr, &len, nullptr));
    EXPECT_EQ(0, nv2a_vsh_run(inp.v, &v));
}

TEST_F(Vsh, FinalBitInTheLastSlotRuns)
{
    // The final bit sits in the very last slot, the boundary where a search that stopped one slot
    // early would find no program.
    insn i = to_output(blank(), 9, 0);
    i.mac = 1;
    i.vin = 1;
    load_program(135, &i, 1);
    uint32_t len = 0;
    EXPECT_EQ(1, nv2a_vsh_program_info(nullptr, &len, nullptr));
    EXPECT_EQ(1u, len);
    inputs16 inp = zero_inputs();
    inp.v[1][0] = 4;
    inp.v[1][3] = -2;
    nv2a_xf_vertex v;
    ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
    expect_vec(v.tex[0], 4, 0, 0, -2, "tex0");
}

// ---- MAC operations against a plain float model ------------------------------------------------

void mac_model(uint32_t op, const float *a, const float *b, const float *c, float *r)
{
    // A is the starting value, and opcodes without a case below keep it. So 0, 14 and 15 are
    // expected to hand A to the output just as 1 (mov) does.
    for (int k = 0; k < 4; k++)
        r[k] = a[k];
    switch (op) {
    case 2:
        for (int k = 0; k < 4; k++)
            r[k] = a[k] * b[k];
        break;
    case 3:
        for (int k = 0; k < 4; k++)
            r[k] = a[k] + c[k];
        break;
    case 4:
        for (int k = 0; k < 4; k++)
            r[k] = a[k] * b[k] + c[k];
        break;
    case 5:
        r[0] = r[1] = r[2] = r[3] = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        break;
    case 6:
        // B's w is added as it stands, as if A's w were 1; A's w plays no part.
        r[0] = r[1] = r[2] = r[3] = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + b[3];
        break;
    case 7:
        r[0] = r[1] = r[2] = r[3] = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
        break;
    case 8:
        r[0] = 1;
        r[1] = a[1] * b[1];
        r[2] = a[2];
        r[3] = b[3];
        break;
    case 9:
        for (int k = 0; k < 4; k++)
            r[k] = std::fmin(a[k], b[k]);
        break;
    case 10:
        for (int k = 0; k < 4; k++)
            r[k] = std::fmax(a[k], b[k]);
        break;
    case 11:
        for (int k = 0; k < 4; k++)
            r[k] = a[k] < b[k] ? 1.0f : 0.0f;
        break;
    case 12:
        for (int k = 0; k < 4; k++)
            r[k] = a[k] >= b[k] ? 1.0f : 0.0f;
        break;
    default:
        break;
    }
}

TEST_F(Vsh, EveryMacOperationMatchesAFloatModel)
{
    std::mt19937 rng(27);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    // A in v0 (swizzled wzyx), B in c[3], C in R7 (loaded from v2 first).
    for (uint32_t op = 0; op < 16; op++) {
        if (op == 13)
            continue; // arl writes the address register, below
        // The tested instruction spends its single vin on v0 for A, so C cannot come from v2
        // directly. A mov into R7 beforehand brings it in as a temporary.
        insn load = blank();
        load.mac = 1;
        load.vin = 2;
        load.temp_out = 7;
        load.mac_mask = 0xF;
        insn i = to_output(blank(), 10, 0);
        i.mac = op;
        i.vin = 0;
        i.a = in(0xE4); // wzyx
        i.b = cst();
        i.cidx = 3;
        i.c = tmp(7);
        const insn prog[2] = {load, i};
        load_program(20, prog, 2);
        for (int trial = 0; trial < 200; trial++) {
            inputs16 inp = zero_inputs();
            nv2a_vec4 b;
            for (int k = 0; k < 4; k++) {
                inp.v[0][k] = dist(rng);
                inp.v[2][k] = dist(rng);
            }
            b = {dist(rng), dist(rng), dist(rng), dist(rng)};
            // Random floats hardly ever coincide. A's lane 1 is v0.z because of the wzyx swizzle,
            // so copying v0.z into b.y makes that lane equal in every seventh trial, where slt
            // must give 0 and sge 1.
            if (trial % 7 == 0)
                b.y = inp.v[0][2]; // equal lanes for slt/sge/min/max
            nv2a_vsh_set_constant(3, &b);
            // Applies the wzyx swizzle by hand, since the model knows nothing of operand fields.
            const float a[4] = {inp.v[0][3], inp.v[0][2], inp.v[0][1], inp.v[0][0]};
            const float bb[4] = {b.x, b.y, b.z, b.w};
            float want[4];
            mac_model(op, a, bb, inp.v[2], want);
            nv2a_xf_vertex v;
            ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
            const float got[4] = {v.tex[1].x, v.tex[1].y, v.tex[1].z, v.tex[1].w};
            for (int k = 0; k < 4; k++)
                ASSERT_TRUE(same(got[k], want[k])) << "mac " << op << " lane " << k << " got " << got[k] << " want "
                                                   << want[k];
        }
    }
}

// ---- ILU operations against libm ---------------------------------------------------------------

struct ilu_want {
    double v[4];
    int ulps;
};

ilu_want ilu_libm(uint32_t op, const float c[4])
{
    const double x = c[0];
    // Starts as a copy of C with no tolerance. Opcodes 0 and 1 have no case below, so both are
    // expected to return C exactly.
    ilu_want w{{c[0], c[1], c[2], c[3]}, 0};
    auto all = [&w](double v) { w.v[0] = w.v[1] = w.v[2] = w.v[3] = v; };
    switch (op) {
    case 2:
        // Tested with == so that -0 also gives +infinity, where a plain division would give
        // -infinity.
        all(x == 0 ? INFINITY : 1.0 / x);
        break;
    case 3: {
        double r = x == 0 ? INFINITY : 1.0 / x;
        // The magnitude is clamped first and the sign put back after, so -1e30 gives -5.42101e-20
        // and not the positive bound. The bounds are float constants widened to double, so they
        // match the float values exactly.
        double m = std::fmin(std::fmax(std::fabs(r), double(5.42101e-20f)), double(1.884467e19f));
        // fmin and fmax ignore a NaN argument and would turn it into a bound, hence the separate
        // path.
        all(std::isnan(r) ? r : std::copysign(m, r));
        break;
    }
    case 4:
        all(1.0 / std::sqrt(std::fabs(x)));
        w.ulps = 1;
        break;
    case 5:
        // x = -1.5 has floor -2, which gives 0.25 for the whole part, 0.5 for the fraction and
        // 2^-1.5 in z. An infinite x makes the fraction infinity minus infinity, a NaN that
        // near_ulps() then requires.
        w.v[0] = std::exp2(std::floor(x));
        w.v[1] = x - std::floor(x);
        w.v[2] = std::exp2(x);
        w.v[3] = 1;
        w.ulps = 1;
        break;
    case 6:
        // Zero needs its own values: the general path would divide 0 by 2^-infinity, which is 0/0,
        // while the expected mantissa is 1.
        if (x == 0) {
            w.v[0] = -INFINITY;
            w.v[1] = 1;
            w.v[2] = -INFINITY;
        } else {
            // The sign is dropped. For -8 the exponent is 3, the mantissa 8/8 = 1 and the
            // logarithm 3; for 0.75 they are -1, 1.5 and about -0.415.
            const double e = std::floor(std::log2(std::fabs(x)));
            w.v[0] = e;
            w.v[1] = std::fabs(x) / std::exp2(e);
            w.v[2] = std::log2(std::fabs(x));
        }
        w.v[3] = 1;
        w.ulps = 1;
        break;
    case 7: {
        // The exponent comes from w and is held within the limits in both directions. The base, y,
        // is raised to at least 0 below, so pow never sees a negative base.
        const double e = std::fmin(std::fmax(double(c[3]), -double(127.9961f)), double(127.9961f));
        w.v[0] = 1;
        w.v[1] = std::fmax(x, 0.0);
        w.v[2] = x > 0 ? std::pow(std::fmax(double(c[1]), 0.0), e) : 0.0;
        w.v[3] = 1;
        w.ulps = 2;
        break;
    }
    default:
        break;
    }
    return w;
}

TEST_F(Vsh, EveryIluOperationMatchesLibm)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Chosen for the edges: both zeros, values whose reciprocal passes the rcc clamp, neighbours
    // of 8 where the floor of the logarithm steps from 2 to 3, and 126.5 and -126.5 near the ends
    // of the float exponent range.
    const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 0.75f, -8.0f, 3.0f, 1e-30f, -1e-30f, 1e30f, -1e30f,
                            1e-40f /* denormal */, 7.999999f, 8.000001f, -1.5f, 0.001f, 100.25f, 126.5f, -126.5f,
                            inf, -inf, 12345.678f};
    std::mt19937 rng(105);
    std::uniform_real_distribution<float> dist(-40.0f, 40.0f);
    for (uint32_t op = 0; op < 8; op++) {
        insn i = to_output(blank(), 11, 1);
        i.ilu = op;
        i.vin = 4;
        i.c = in();
        load_program(0, &i, 1);
        const size_t n = sizeof values / sizeof values[0];
        // The fixed values come first, with y = 2 and w = 10, then 100 random ones. Random y is
        // scaled to -4..4 and w stays in -40..40, which keeps lit's power within float range for a
        // nonzero base.
        for (size_t t = 0; t < n + 100; t++) {
            inputs16 inp = zero_inputs();
            inp.v[4][0] = t < n ? values[t] : dist(rng);
            inp.v[4][1] = t < n ? 2.0f : dist(rng) * 0.1f;
            inp.v[4][2] = -3.0f;
            inp.v[4][3] = t < n ? 10.0f : dist(rng);
            const ilu_want w = ilu_libm(op, inp.v[4]);
            nv2a_xf_vertex v;
            ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
            const float got[4] = {v.tex[2].x, v.tex[2].y, v.tex[2].z, v.tex[2].w};
            for (int k = 0; k < 4; k++)
                EXPECT_TRUE(near_ulps(got[k], w.v[k], w.ulps))
                    << "ilu " << op << " x=" << inp.v[4][0] << " lane " << k << " got " << got[k] << " want " << w.v[k];
        }
    }
}

TEST_F(Vsh, IluSpecialValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    // These expectations are written out by hand instead of coming from ilu_libm(), so a mistake
    // shared by the model and the interpreter would still show. The unused z input stays zero.
    const struct {
        uint32_t op;
        float x, y, w;
        float want[4];
    } cases[] = {
        {2, 0.0f, 0, 0, {inf, inf, inf, inf}},
        {2, -0.0f, 0, 0, {inf, inf, inf, inf}},
        {3, 0.0f, 0, 0, {1.884467e19f, 1.884467e19f, 1.884467e19f, 1.884467e19f}},
        {3, 1e-30f, 0, 0, {1.884467e19f, 1.884467e19f, 1.884467e19f, 1.884467e19f}},
        {3, -1e-30f, 0, 0, {-1.884467e19f, -1.884467e19f, -1.884467e19f, -1.884467e19f}},
        {3, 1e30f, 0, 0, {5.42101e-20f, 5.42101e-20f, 5.42101e-20f, 5.42101e-20f}},
        {3, -1e30f, 0, 0, {-5.42101e-20f, -5.42101e-20f, -5.42101e-20f, -5.42101e-20f}},
        {3, 4.0f, 0, 0, {0.25f, 0.25f, 0.25f, 0.25f}},
        {4, 0.0f, 0, 0, {inf, inf, inf, inf}},
        {4, -4.0f, 0, 0, {0.5f, 0.5f, 0.5f, 0.5f}},
        {5, -1.5f, 0, 0, {0.25f, 0.5f, std::exp2(-1.5f), 1}},
        {5, 3.0f, 0, 0, {8, 0, 8, 1}},
        {6, 0.0f, 0, 0, {-inf, 1, -inf, 1}},
        {6, -8.0f, 0, 0, {3, 1, 3, 1}},
        {6, 0.75f, 0, 0, {-1, 1.5f, std::log2(0.75f), 1}},
        {7, -1.0f, 2, 3, {1, 0, 0, 1}},
        {7, 0.0f, 2, 3, {1, 0, 0, 1}},
        {7, 0.5f, 2, 3, {1, 0.5f, 8, 1}},
        {7, 0.5f, -2, 3, {1, 0.5f, 0, 1}},
        {7, 0.5f, 2, 200, {1, 0.5f, std::pow(2.0f, 127.9961f), 1}},
        {7, 0.5f, 2, -200, {1, 0.5f, std::pow(2.0f, -127.9961f), 1}},
    };
    for (const auto &c : cases) {
        // blank() already makes C an unswizzled input read, so setting vin is enough to feed the
        // ILU.
        insn i = to_output(blank(), 12, 1);
        i.ilu = c.op;
        i.vin = 0;
        load_program(0, &i, 1);
        inputs16 inp = zero_inputs();
        inp.v[0][0] = c.x;
        inp.v[0][1] = c.y;
        inp.v[0][3] = c.w;
        nv2a_xf_vertex v;
        ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
        const float got[4] = {v.tex[3].x, v.tex[3].y, v.tex[3].z, v.tex[3].w};
        for (int k = 0; k < 4; k++)
            EXPECT_TRUE(near_ulps(got[k], c.want[k], 1))
                << "ilu " << c.op << " x=" << c.x << " lane " << k << " got " << got[k] << " want " << c.want[k];
    }
}

// ---- Operands, addressing and writes ----------------------------------------------------------

TEST_F(Vsh, SwizzleNegateAndSources)
{
    inputs16 inp = zero_inputs();
    // The value spells its origin: 152 is v15, lane z. A wrong register or lane can be read
    // straight from the failure message.
    for (int r = 0; r < 16; r++)
        for (int k = 0; k < 4; k++)
            inp.v[r][k] = float(r * 10 + k);
    // Halves cannot be confused with the whole numbers in the input registers.
    const nv2a_vec4 c9{0.5f, 1.5f, 2.5f, 3.5f};
    nv2a_vsh_set_constant(9, &c9);
    // Load R0 = v5, R3 = c9, then read them back through every source kind.
    insn p[6] = {blank(), blank(), blank(), blank(), blank(), blank()};
    p[0].mac = 1, p[0].vin = 5, p[0].temp_out = 0, p[0].mac_mask = 0xF;
    // Only this program's first two instructions write temporaries, so the later reads of R3 and
    // R0 have known contents: c9 and 50 to 53.
    p[1].mac = 1, p[1].a = cst(), p[1].cidx = 9, p[1].temp_out = 3, p[1].mac_mask = 0xF;
    // o9 = -v15.yzwx
    p[2] = to_output(blank(), 9, 0), p[2].mac = 1, p[2].vin = 15, p[2].a = in(0x6C /* y z w x */, 1);
    // o10 = R3.wwxy
    p[3] = to_output(blank(), 10, 0), p[3].mac = 1, p[3].a = tmp(3, 0xF1);
    // o11 = -R14, which reads R0
    p[4] = to_output(blank(), 11, 0), p[4].mac = 1, p[4].a = tmp(14, SWZ_XYZW, 1);
    // o12 = c[9] through source select 3
    p[5] = to_output(blank(), 12, 0), p[5].mac = 1, p[5].a = src{3, 0, 0, 0x1B}, p[5].cidx = 9;
    load_program(40, p, 6);
    nv2a_xf_vertex v;
    ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
    expect_vec(v.tex[0], -151, -152, -153, -150, "-v15.yzwx");
    expect_vec(v.tex[1], 3.5f, 3.5f, 0.5f, 1.5f, "R3.wwxy");
    expect_vec(v.tex[2], -50, -51, -52, -53, "-R14 = -R0");
    expect_vec(v.tex[3], 0.5f, 1.5f, 2.5f, 3.5f, "sel 3 = constant");
}

TEST_F(Vsh, DefaultOutputsAndColourClamp)
{
    insn p[3] = {blank(), blank(), blank()};
    // o3 = v1 (diffuse, clamped), o4 = v2 (specular), o5 = v1 (fog, not clamped)
    p[0] = to_output(blank(), 3, 0), p[0].mac = 1, p[0].vin = 1;
    // With just x written, the other lanes show the defaults. The 2 is clamped to 1 and w keeps
    // its initial 1.
    p[1] = to_output(blank(), 4, 0), p[1].mac = 1, p[1].vin = 2, p[1].out_mask = 0x8; // x only
    p[2] = to_output(blank(), 5, 0), p[2].mac = 1, p[2].vin = 1;
    load_program(0, p, 3);
    inputs16 inp = zero_inputs();
    // Covers both sides of the clamp and a NaN: -0.5 becomes 0, 7 becomes 1 and NaN becomes 0 in
    // diffuse, while fog passes the same four values through.
    inp.v[1][0] = -0.5f, inp.v[1][1] = 0.25f, inp.v[1][2] = 7, inp.v[1][3] = NAN;
    inp.v[2][0] = 2;
    nv2a_xf_vertex v;
    ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
    expect_vec(v.diffuse, 0, 0.25f, 1, 0, "diffuse");
    expect_vec(v.specular, 1, 0, 0, 1, "specular keeps w = 1");
    expect_vec(v.fog, -0.5f, 0.25f, 7, NAN, "fog");
    // The program does not write the position or the texture outputs, so these are their starting
    // values: zero in every lane of the position, but w = 1 for textures.
    expect_vec(v.pos, 0, 0, 0, 0, "position");
    for (int t = 0; t < 4; t++)
        expect_vec(v.tex[t], 0, 0, 0, 1, "texture");
}

TEST_F(Vsh, RelativeConstantsAndTheAddressRegister)
{
    for (uint32_t c = 0; c < 192; c++) {
        // x holds the constant's own index, so the value read names the slot that was hit; y is
        // offset by 0.25 to show that the whole vector came from the same place.
        const nv2a_vec4 v{float(c), float(c) + 0.25f, 0, 1};
        nv2a_vsh_set_constant(c, &v);
    }
    // arl a0.x = v0.x, then o9 = c[a0.x + idx] with idx from the case.
    const struct {
        float a;
        uint32_t idx;
        float want;
    } cases[] = {
        {3.0f, 10, 13},
        {2.9995f, 10, 13},           // floor(x + 0.001)
        {-1.5f, 10, 8},              // negative offsets
        {0.0f, 191, 191},
        {1.0f, 191, 0},              // 192 reads constant 0
        {0.0f, 200, 0},              // so does a plain index past the end
        {-11.0f, 10, 0},             // below the array: constant 0, never memory before it
        {-300.0f, 255, 0},           // far below
        {1e30f, 0, 0},               // huge
        {-1e30f, 255, 0},            // huge negative
        {NAN, 7, 7},                 // NaN gives a0.x = 0
        {INFINITY, 0, 0},
        {-INFINITY, 100, 0},
        {-255.0f, 255, 0},
        {-64.0f, 255, 191},
    };
    for (const auto &c : cases) {
        insn p[2] = {blank(), blank()};
        p[0].mac = 13, p[0].vin = 0;
        // rel is set in all cases, so even the cases with a0.x = 0 go through relative addressing.
        // arl must come first, as the mov reads the register it sets.
        p[1] = to_output(blank(), 9, 0), p[1].mac = 1, p[1].a = cst(), p[1].cidx = c.idx, p[1].rel = 1;
        load_program(0, p, 2);
        inputs16 inp = zero_inputs();
        inp.v[0][0] = c.a;
        nv2a_xf_vertex v;
        ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
        EXPECT_EQ(c.want, v.tex[0].x) << "a0 from " << c.a << " idx " << c.idx;
        EXPECT_EQ(c.want + 0.25f, v.tex[0].y) << "a0 from " << c.a << " idx " << c.idx;
    }
}

TEST_F(Vsh, WriteMasksAndTheDualWrite)
{
    inputs16 inp = zero_inputs();
    inp.v[0][0] = 2, inp.v[0][1] = 3, inp.v[0][2] = 4, inp.v[0][3] = 5;
    inp.v[1][0] = 16, inp.v[1][1] = 1, inp.v[1][2] = 1, inp.v[1][3] = 1;
    // mad R5.xz = v0 * v0 + v0 and rsq R1.yw = 1/sqrt(|v0.x|) in one instruction.
    insn p[4] = {blank(), blank(), blank(), blank()};
    // The MAC half writes temp_out, here R5, but a paired ILU half writes R1 whatever temp_out
    // says. The MAC gives (6, 12, 20, 30) and mask 0xA keeps x and z.
    p[0].mac = 4, p[0].ilu = 4, p[0].vin = 0, p[0].temp_out = 5, p[0].mac_mask = 0xA, p[0].ilu_mask = 0x5;
    p[1] = to_output(blank(), 9, 0), p[1].mac = 1, p[1].a = tmp(5);
    p[2] = to_output(blank(), 10, 0), p[2].mac = 1, p[2].a = tmp(1);
    // MAC nop: the ILU result goes to the register field (the position here).
    p[3].ilu = 2, p[3].vin = 1, p[3].temp_out = 12, p[3].ilu_mask = 0xC;
    load_program(0, p, 4);
    nv2a_xf_vertex v;
    ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
    expect_vec(v.tex[0], 6, 0, 20, 0, "mad to R5.xz");
    const float r = 1.0f / std::sqrt(2.0f);
    expect_vec(v.tex[1], 0, r, 0, r, "rsq to R1.yw");
    expect_vec(v.pos, 1.0f / 16, 1.0f / 16, 0, 0, "rcp alone to the position");

    // arl: no temporary from the MAC, the ILU result goes to R1.
    insn q[2] = {blank(), blank()};
    // temp_out and mac_mask name R4 in full, yet arl must not write it. The next instruction adds
    // R4 and R1, so the sum equals v0 only if R4 is still zero and R1 received the ILU's copy.
    q[0].mac = 13, q[0].ilu = 1, q[0].vin = 0, q[0].temp_out = 4, q[0].mac_mask = 0xF, q[0].ilu_mask = 0xF;
    q[1] = to_output(blank(), 9, 0), q[1].mac = 3, q[1].a = tmp(4), q[1].c = tmp(1);
    load_program(0, q, 2);
    ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
    expect_vec(v.tex[0], 2, 3, 4, 5, "R4 untouched, R1 = v0");

    // A register field above 12 writes no temporary; output indexes above 12 are ignored.
    insn s[3] = {blank(), blank(), blank()};
    s[0].mac = 1, s[0].vin = 0, s[0].temp_out = 13, s[0].mac_mask = 0xF;
    s[0].out_kind = 1, s[0].out_index = 13, s[0].out_mask = 0xF;
    s[1] = to_output(blank(), 9, 0), s[1].mac = 1, s[1].a = tmp(0);
    s[2] = to_output(blank(), 0, 0), s[2].mac = 1, s[2].vin = 1, s[2].out_mask = 0x3;
    load_program(0, s, 3);
    ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
    expect_vec(v.tex[0], 0, 0, 0, 0, "R0 still zero");
    // x and y are 0 although the first program in this test left 1/16 there, so a run must not
    // inherit registers from the one before.
    expect_vec(v.pos, 0, 0, 1, 1, "o0.zw is the position");
}

TEST_F(Vsh, ProgramConstantWritesNeedTheContextSwitch)
{
    insn p[2] = {blank(), blank()};
    // out_kind 0 sends the result to constant 60, and mask 0x9 keeps x and w. The second
    // instruction reads that constant back within the same run.
    p[0].mac = 1, p[0].vin = 0, p[0].out_kind = 0, p[0].out_index = 60, p[0].out_mask = 0x9;
    p[1] = to_output(blank(), 9, 0), p[1].mac = 1, p[1].a = cst(), p[1].cidx = 60;
    load_program(0, p, 2);
    inputs16 inp = zero_inputs();
    inp.v[0][0] = 7, inp.v[0][1] = 8, inp.v[0][2] = 9, inp.v[0][3] = 10;
    nv2a_xf_vertex v;
    uint32_t g = nv2a_vsh_const_gen();
    ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
    // A suppressed write must leave the generation alone too, otherwise unchanged constants would
    // look changed.
    EXPECT_EQ(g, nv2a_vsh_const_gen());
    expect_vec(*nv2a_vsh_constant(60), 0, 0, 0, 0, "c60 while off");
    expect_vec(v.tex[0], 0, 0, 0, 0, "read back while off");

    nv2a_vsh_set_cxt_write(1);
    EXPECT_EQ(1u, nv2a_vsh_cxt_write());
    ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
    // A write from a program counts once per instruction, not once per lane: two lanes are stored
    // here and the counter moves by 1.
    EXPECT_EQ(g + 1, nv2a_vsh_const_gen());
    expect_vec(*nv2a_vsh_constant(60), 7, 0, 0, 10, "c60.xw");
    expect_vec(v.tex[0], 7, 0, 0, 10, "the next instruction sees it");

    // An output index past the constants is dropped, nothing else changes.
    p[0].out_index = 200;
    load_program(0, p, 2);
    g = nv2a_vsh_const_gen();
    ASSERT_EQ(1, nv2a_vsh_run(inp.v, &v));
    EXPECT_EQ(g, nv2a_vsh_const_gen());
    expect_vec(*nv2a_vsh_constant(0), 0, 0, 0, 0, "c0");
}

// A copy of the store (as a raw draw carries it) runs as the store does; a
// changed word in the copy is decoded again; constant writes are dropped.
TEST_F(Vsh, CopiedProgramRunsLikeTheStore)
{
    insn p[4] = {blank(), blank(), blank(), blank()};
    p[0].mac = 4, p[0].vin = 2, p[0].a = in(), p[0].b = cst(), p[0].cidx = 20, p[0].c = in(0x1B), p[0].temp_out = 1,
    p[0].mac_mask = 0xF;                                                  // R1 = v2 * c20 + v2
    p[1] = to_output(blank(), 0, 0), p[1].mac = 1, p[1].a = tmp(1);       // oPos = R1
    p[2] = to_output(blank(), 9, 1), p[2].ilu = 2, p[2].c = tmp(1, 0x55); // oT0 = rcp R1.y
    p[3].mac = 1, p[3].vin = 0, p[3].out_kind = 0, p[3].out_index = 21, p[3].out_mask = 0xF; // c21 = v0
    load_program(30, p, 4);
    nv2a_vsh_set_cxt_write(1);
    const nv2a_vec4 c20{2, 3, -1, 0.5f};
    nv2a_vsh_set_constant(20, &c20);
    inputs16 inp = zero_inputs();
    for (int k = 0; k < 4; k++)
        inp.v[2][k] = 1.0f + (float)k, inp.v[0][k] = 9.0f;
    // The copies are taken after the program and c20 are in place but before the first run. That
    // run writes c21 in the store, so the copy still holds 0 there.
    std::vector<uint32_t> prog(nv2a_vsh_program_words(), nv2a_vsh_program_words() + 136 * 4);
    std::vector<float> consts(&nv2a_vsh_constants()[0].x, &nv2a_vsh_constants()[0].x + 192 * 4);
    const auto *words = (const uint32_t(*)[4])prog.data();
    const auto *cs = (const float(*)[4])consts.data();
    nv2a_xf_vertex store, copy;
    ASSERT_EQ(1, nv2a_vsh_run(inp.v, &store));
    ASSERT_EQ(1, nv2a_vsh_run_program(words, 30, cs, inp.v, &copy));
    // A byte comparison of the whole vertex, stricter than expect_vec(): even the sign of a zero
    // would count.
    EXPECT_EQ(0, memcmp(&store, &copy, sizeof store));
    expect_vec(copy.pos, 3, 8, 0, 6, "v2 * c20 + v2");
    expect_vec(*nv2a_vsh_constant(21), 9, 9, 9, 9, "the store's run writes c21");
    EXPECT_EQ(0.0f, consts[21 * 4]) << "the copy's run writes no constant";
    // Another word at the same place: decoded again (R1 = v2 * c20 - v2).
    p[0].c = in(0x1B, 1);
    uint32_t w[4];
    encode(p[0], w);
    memcpy(&prog[30 * 4], w, 16);
    ASSERT_EQ(1, nv2a_vsh_run_program(words, 30, cs, inp.v, &copy));
    expect_vec(copy.pos, 1, 4, -6, -2, "v2 * c20 - v2");
    // Another start slot without a final instruction after it: nothing runs.
    prog.assign(136 * 4, 0);
    // The words are all zero now, so slot 31 leads to no final bit. Slot 136 is past the end, and
    // a null program is refused as well.
    EXPECT_EQ(0, nv2a_vsh_run_program(words, 31, cs, inp.v, &copy));
    EXPECT_EQ(0, nv2a_vsh_run_program(words, 136, cs, inp.v, &copy));
    EXPECT_EQ(0, nv2a_vsh_run_program(nullptr, 0, cs, inp.v, &copy));
}

// ---- Listing ----------------------------------------------------------------------------------

// The switch is read once per process, so the listing runs in a child.
void listing_child(void)
{
    // Must come before the first call into the store, because the value is kept once read.
    // clear_store() and load_program() run before the capture, so anything they print stays out of
    // the comparison.
    setenv("RECOMP_VSH_DUMP", "1", 1);
    clear_store();
    insn p[2] = {blank(), blank()};
    p[0] = to_output(blank(), 3, 0), p[0].mac = 1, p[0].vin = 3;
    // Sets a different value in nearly every field so that a mix-up shows in the text: negation, a
    // reversed swizzle, a relative constant, R13 split across two words, and an ILU result bound
    // for a constant.
    p[1].mac = 4, p[1].ilu = 4, p[1].a = tmp(2, 0xE4, 1), p[1].b = cst(0x00), p[1].cidx = 5, p[1].rel = 1;
    p[1].c = tmp(13, SWZ_XYZW), p[1].temp_out = 6, p[1].mac_mask = 0xF, p[1].ilu_mask = 0x8;
    p[1].out_kind = 0, p[1].out_index = 70, p[1].out_mask = 0x3, p[1].out_ilu = 1;
    load_program(17, p, 2);
    inputs16 inp = zero_inputs();
    nv2a_xf_vertex v;
    testing::internal::CaptureStderr();
    // Eight words from c[191]: the first four fill it and print one line, the other four fall on
    // c[192] and print one DROPPED line each.
    nv2a_vsh_set_constant_load(191);
    for (int k = 0; k < 8; k++)
        nv2a_vsh_constant_word(0x3F800000);
    nv2a_vsh_run(inp.v, &v);
    nv2a_vsh_run(inp.v, &v); // the same program is listed once
    const std::string got = testing::internal::GetCapturedStderr();
    const std::string want = "  [VSH] constant load -> c[191]\n"
                             "  [VSH] c[191] = 1 1 1 1\n"
                             "  [VSH] constant write DROPPED (c[192] >= 192)\n"
                             "  [VSH] constant write DROPPED (c[192] >= 192)\n"
                             "  [VSH] constant write DROPPED (c[192] >= 192)\n"
                             "  [VSH] constant write DROPPED (c[192] >= 192)\n"
                             "  [VSH] program at slot 17:\n"
                             "  [VSH]  17 mov  nop  A=v3.xyzw B=v3.xyzw C=v3.xyzw  R0 mac0 ilu0 outo3 mF mac\n"
                             "  [VSH]  18 mad  rsq  A=-R2.wzyx B=c[a0.x+5].xxxx C=R13.xyzw  R6 mac"
                             "F ilu8 outc70 m3 ilu FINAL\n";
    if (got != want) {
        // The capture has ended, so this reaches the real stderr. The exit code carries the
        // verdict to the parent, which expects 0.
        fprintf(stderr, "listing differs:\n%s---- want:\n%s", got.c_str(), want.c_str());
        exit(1);
    }
    exit(0);
}

TEST(VshListing, PrintsEachProgramOnceWithItsSources)
{
    // The threadsafe style starts the test binary afresh for the child instead of just forking, so
    // a switch value already read by earlier tests in this process is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(listing_child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
