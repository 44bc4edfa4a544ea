// The decoder of trapped device-register accesses, against the real CPU: every
// instruction form it handles is assembled here, run once on plain guest
// memory and once on the trapped audio-processor window whose fake register
// file holds the same bytes, and the two outcomes (general and XMM registers,
// memory, CF ZF SF OF) must agree. Each decoded length is checked against an
// independent disassembler when it is installed. Forms outside the table end
// in the failure line and then the crash report.
#include <gtest/gtest.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "audio/apu_mmio_hook.h"
#include "startup/boot.h"
#include "input/ohci_mmio_hook.h"
#include "guest/xbox_memory_layout.h"
#include "platform/plat_fault.h"
#include "platform/plat_vmem.h"
#include "support/fork_child.h"
#include "support/guest_world.h"
#include "support/xbe_tool.h"

#ifdef MARLUNE_HAVE_ZYDIS
#include <Zydis/Zydis.h>
#endif

namespace {

constexpr uint32_t TRAPPED_VA = 0xFE800000u;  // the audio processor's trapped window
// Lies above the trapped range, which ends at 0xFE82FFFF, so accesses here reach real memory and
// give the reference result.
constexpr uint32_t PLAIN_VA = 0xFE840000u;    // plain memory of the same aperture
constexpr uint32_t WINDOW = 0x80000u;
constexpr uint64_t FLAGS4 = PLAT_EFLAGS_CF | PLAT_EFLAGS_ZF | PLAT_EFLAGS_SF | PLAT_EFLAGS_OF;
// The two extra flags are compared only for instructions that are not arithmetic, see the flag
// check in the main test.
constexpr uint64_t FLAGS6 = FLAGS4 | 0x04 /*PF*/ | 0x10 /*AF*/;

// ---- The fake register file ---------------------------------------------------------------

struct access {
    uint32_t offset;
    int size;
    int write;
};

// Stands in for the device. The log keeps the first 64 accesses while count goes on, so a reader
// that walks the log up to count must stay within 64 accesses.
struct fake_regs {
    uint8_t bytes[WINDOW];
    access log[64];
    int count;
};

fake_regs *s_fake;

// Returns the bytes zero-extended. The size must not exceed 4, the width of the value, so wider
// operands have to arrive as several calls.
uint32_t fake_read(void *dev, uint32_t off, int size)
{
    fake_regs *f = (fake_regs *)dev;
    if (f->count < 64)
        f->log[f->count] = {off, size, 0};
    f->count++;
    uint32_t v = 0;
    memcpy(&v, f->bytes + off, (size_t)size);
    return v;
}

void fake_write(void *dev, uint32_t off, uint32_t value, int size)
{
    fake_regs *f = (fake_regs *)dev;
    if (f->count < 64)
        f->log[f->count] = {off, size, 1};
    f->count++;
    memcpy(f->bytes + off, &value, (size_t)size);
}

int s_device_handler;

// Offers the fault to the device hook first. Returning NOT_MINE passes it on to the handlers that
// come later, such as the crash report.
int device_fault(plat_fault_record *r, void *)
{
    return xbox_VehMmioFault(r) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

// ---- A runner: loads every register from a state record, runs one instruction, stores them back

struct cpu_state {
    // Indexed by the processor's register numbers: 0 rax, 1 rcx, 2 rdx, 3 rbx, 4 rsp, 5 rbp, 6
    // rsi, 7 rdi, then r8 to r15. Slot 4 is neither loaded nor stored, because the runner needs
    // its own stack.
    uint64_t gpr[16];
    uint64_t flags;
    uint64_t pad;
    uint8_t xmm[16][16];
};
constexpr int FLAGS_OFF = 128;
constexpr int XMM_OFF = 144;
// The generated code uses these offsets as displacements, so a change to cpu_state that moves a
// field must stop the build.
static_assert(offsetof(cpu_state, flags) == FLAGS_OFF && offsetof(cpu_state, xmm) == XMM_OFF);

struct emitter {
    std::vector<uint8_t> b;
    void raw(std::initializer_list<uint8_t> l) { b.insert(b.end(), l); }
    void d32(int32_t v)
    {
        // Low byte first, the order x86 expects for displacements.
        for (int i = 0; i < 4; ++i)
            b.push_back((uint8_t)(v >> (8 * i)));
    }
    // mov r64, [rdi + disp32] (store = 0: load; 1: store)
    void gpr_rdi(int r, int disp, int st)
    {
        // 0x48 is REX.W, and 4 is added as REX.R for r8 and above. The last byte selects a 32-bit
        // displacement from rdi. Loading r9 gives 4C 8B 8F.
        raw({(uint8_t)(0x48 | (r >= 8 ? 4 : 0)), (uint8_t)(st ? 0x89 : 0x8B), (uint8_t)(0x80 | (r & 7) << 3 | 7)});
        d32(disp);
    }
    // movdqu xmm, [rdi + disp32] / movdqu [rdi + disp32], xmm
    void xmm_rdi(int x, int disp, int st)
    {
        // F3 has to come before the REX byte, since a REX byte counts only directly in front of
        // the opcode.
        b.push_back(0xF3);
        if (x >= 8)
            b.push_back(0x44);
        raw({0x0F, (uint8_t)(st ? 0x7F : 0x6F), (uint8_t)(0x80 | (x & 7) << 3 | 7)});
        d32(disp);
    }
};

typedef void (*runner_fn)(cpu_state *);

// Builds a function that takes the state record in rdi, loads the registers from it, runs the one
// instruction and writes the results back to the same record. It returns null when no page is
// available or the code does not fit in one. The caller releases the page with free_runner.
runner_fn make_runner(const std::vector<uint8_t> &insn)
{
    emitter e;
    e.raw({0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57}); // push rbx rbp r12-r15
    // Keeps the record's address on the stack, because rdi itself is about to receive the value
    // under test.
    e.raw({0x57});                                                      // push rdi
    // The flags go in first; the moves that follow do not change them, so the instruction still
    // sees the requested values.
    e.raw({0xFF, 0xB7});                                                // push qword [rdi + flags]
    e.d32(FLAGS_OFF);
    e.raw({0x9D}); // popfq
    for (int x = 0; x < 16; ++x)
        e.xmm_rdi(x, XMM_OFF + 16 * x, 0);
    // Register 4 is the live stack pointer, and 7 still addresses the record, so it is loaded
    // after the others.
    for (int r = 0; r < 16; ++r)
        if (r != 4 && r != 7)
            e.gpr_rdi(r, 8 * r, 0);
    e.gpr_rdi(7, 8 * 7, 0); // rdi last
    e.b.insert(e.b.end(), insn.begin(), insn.end());
    // The flags are saved before anything else can disturb them. The instruction under test must
    // not move rsp, or the pops below would read the wrong slots.
    e.raw({0x9C});                         // pushfq
    e.raw({0x57});                         // push rdi
    // The stack now holds the instruction's rdi at rsp, its flags at rsp + 8 and the record's
    // address at rsp + 16.
    e.raw({0x48, 0x8B, 0x7C, 0x24, 0x10}); // mov rdi, [rsp + 16]
    for (int r = 0; r < 16; ++r)
        if (r != 4 && r != 7)
            e.gpr_rdi(r, 8 * r, 1);
    // rax has already been stored, so it is free to carry the two values still on the stack.
    e.raw({0x58}); // pop rax (the instruction's rdi)
    e.gpr_rdi(0, 8 * 7, 1);
    e.raw({0x58}); // pop rax (its flags)
    e.gpr_rdi(0, FLAGS_OFF, 1);
    for (int x = 0; x < 16; ++x)
        e.xmm_rdi(x, XMM_OFF + 16 * x, 1);
    e.raw({0x5F});                                                      // pop rdi
    e.raw({0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5D, 0x5B}); // pop r15-r12 rbp rbx
    e.raw({0xC3});
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || e.b.size() > 4096)
        return nullptr;
    memcpy(p, e.b.data(), e.b.size());
    // The page is written first and made executable afterwards, so it is not writable and
    // executable at once.
    mprotect(p, 4096, PROT_READ | PROT_EXEC);
    return (runner_fn)p;
}

void free_runner(runner_fn f) { munmap((void *)f, 4096); }

// ---- A small assembler for the forms under test --------------------------------------------

struct mem_operand {
    int base;       // 0-15, not 4 (rsp)
    int index;      // -1 none, not 4
    int scale;
    int32_t disp;
    // Asks for the four-byte displacement even where one byte or none would do, so that this
    // encoding gets tested.
    int force_disp32;
};

// One row of the table. For register forms, reg is only a placeholder that pick replaces; forms
// with an opcode digit keep it. The main test fills imm with random bits.
struct form {
    std::string name;
    std::vector<uint8_t> legacy; // 66, F2, F3
    int rex_w;
    int force_rex;
    std::vector<uint8_t> opcode;
    int reg;        // register number or /digit
    int imm_size;
    uint64_t imm;
    int size;       // bytes of memory touched
    int align16;
    int sse;        // reg names an XMM register
    int digit;      // reg is an opcode extension
};

// Emits the parts in the order the processor requires: legacy prefixes, REX, opcode, ModRM, SIB,
// displacement, immediate.
std::vector<uint8_t> encode(const form &f, const mem_operand &m)
{
    std::vector<uint8_t> out(f.legacy);
    const int x = m.index >= 0 && m.index >= 8;
    const uint8_t rex = (uint8_t)(0x40 | (f.rex_w ? 8 : 0) | (f.reg >= 8 ? 4 : 0) | (x ? 2 : 0) | (m.base >= 8 ? 1 : 0));
    // A bare 0x40 has no bits set but still matters: with it, byte registers 4 to 7 mean SPL, BPL,
    // SIL and DIL instead of AH, CH, DH and BH.
    if (rex != 0x40 || f.force_rex)
        out.push_back(rex);
    out.insert(out.end(), f.opcode.begin(), f.opcode.end());
    // The value 4 in the ModRM base field means that a SIB byte follows. An index therefore needs
    // one, and so does r12 as a base, whose low three bits are 4.
    const int sib = m.index >= 0 || (m.base & 7) == 4;
    int mod;
    // With mod 0, a base field of 5 does not mean rbp or r13 but an address without that base.
    // Those two bases therefore get a one-byte displacement of 0.
    if (m.force_disp32 || m.disp < -128 || m.disp > 127)
        mod = 2;
    else if (m.disp == 0 && (m.base & 7) != 5)
        mod = 0;
    else
        mod = 1;
    // For cmp dword [rbx],5 the digit is 7 and the base 3, so the byte is 0 << 6 | 7 << 3 | 3 =
    // 0x3B.
    out.push_back((uint8_t)(mod << 6 | (f.reg & 7) << 3 | (sib ? 4 : (m.base & 7))));
    if (sib) {
        const int ss = m.scale == 8 ? 3 : m.scale == 4 ? 2 : m.scale == 2 ? 1 : 0;
        // Index field 4 means no index, which is why rsp cannot serve as one.
        out.push_back((uint8_t)(ss << 6 | ((m.index >= 0 ? m.index : 4) & 7) << 3 | (m.base & 7)));
    }
    for (int i = 0; i < (mod == 2 ? 4 : mod == 1 ? 1 : 0); ++i)
        out.push_back((uint8_t)(m.disp >> (8 * i)));
    for (int i = 0; i < f.imm_size; ++i)
        out.push_back((uint8_t)(f.imm >> (8 * i)));
    return out;
}

// The fixed seed makes each run of the program use the same values, so a failure can be repeated.
// It must not be zero, because the shifts and XORs below would then yield only zeros.
uint64_t s_rng = 0x9E3779B97F4A7C15ull;
uint64_t rnd(void)
{
    s_rng ^= s_rng << 13;
    s_rng ^= s_rng >> 7;
    s_rng ^= s_rng << 17;
    return s_rng;
}

// Every form the decoder's table names, at every operand size it allows.
std::vector<form> all_forms(void)
{
    std::vector<form> v;
    struct sz {
        const char *n;
        std::vector<uint8_t> legacy;
        int w, size;
    };
    const sz sizes[] = {{"32", {}, 0, 4}, {"64", {}, 1, 8}, {"16", {0x66}, 0, 2}};
    // The four register forms sit at base + 0 to base + 3, and digit selects the same operation in
    // the 80, 81 and 83 opcodes. Digits 2 and 3, add and subtract with carry, are left out because
    // the decoder refuses them.
    const struct {
        const char *n;
        uint8_t base, digit;
    } ops[] = {{"add", 0x00, 0}, {"or", 0x08, 1}, {"and", 0x20, 4}, {"sub", 0x28, 5}, {"xor", 0x30, 6}, {"cmp", 0x38, 7}};
    for (const auto &op : ops) {
        v.push_back({std::string(op.n) + " m8,r8", {}, 0, 0, {op.base}, 0, 0, 0, 1, 0, 0, 0});
        v.push_back({std::string(op.n) + " r8,m8", {}, 0, 0, {(uint8_t)(op.base + 2)}, 0, 0, 0, 1, 0, 0, 0});
        for (const sz &s : sizes) {
            v.push_back({std::string(op.n) + " m" + s.n + ",r", s.legacy, s.w, 0, {(uint8_t)(op.base + 1)}, 0, 0, 0,
                         s.size, 0, 0, 0});
            v.push_back({std::string(op.n) + " r" + s.n + ",m", s.legacy, s.w, 0, {(uint8_t)(op.base + 3)}, 0, 0, 0,
                         s.size, 0, 0, 0});
        }
        v.push_back({std::string(op.n) + " m8,imm8", {}, 0, 0, {0x80}, op.digit, 1, 0, 1, 0, 0, 1});
        for (const sz &s : sizes) {
            // A 64-bit operation still carries a four-byte immediate, which the processor
            // sign-extends; only the 16-bit form has two bytes.
            v.push_back({std::string(op.n) + " m" + s.n + ",imm", s.legacy, s.w, 0, {0x81}, op.digit,
                         s.size == 2 ? 2 : 4, 0, s.size, 0, 0, 1});
            v.push_back({std::string(op.n) + " m" + s.n + ",simm8", s.legacy, s.w, 0, {0x83}, op.digit, 1, 0, s.size,
                         0, 0, 1});
        }
    }
    v.push_back({"test m8,r8", {}, 0, 0, {0x84}, 0, 0, 0, 1, 0, 0, 0});
    v.push_back({"test m8,imm8", {}, 0, 0, {0xF6}, 0, 1, 0, 1, 0, 0, 1});
    v.push_back({"mov m8,r8", {}, 0, 0, {0x88}, 0, 0, 0, 1, 0, 0, 0});
    v.push_back({"mov r8,m8", {}, 0, 0, {0x8A}, 0, 0, 0, 1, 0, 0, 0});
    v.push_back({"mov m8,imm8", {}, 0, 0, {0xC6}, 0, 1, 0, 1, 0, 0, 1});
    for (const sz &s : sizes) {
        const int imm = s.size == 2 ? 2 : 4;
        v.push_back({std::string("test m") + s.n + ",r", s.legacy, s.w, 0, {0x85}, 0, 0, 0, s.size, 0, 0, 0});
        v.push_back({std::string("test m") + s.n + ",imm", s.legacy, s.w, 0, {0xF7}, 0, imm, 0, s.size, 0, 0, 1});
        v.push_back({std::string("mov m") + s.n + ",r", s.legacy, s.w, 0, {0x89}, 0, 0, 0, s.size, 0, 0, 0});
        v.push_back({std::string("mov r") + s.n + ",m", s.legacy, s.w, 0, {0x8B}, 0, 0, 0, s.size, 0, 0, 0});
        v.push_back({std::string("mov m") + s.n + ",imm", s.legacy, s.w, 0, {0xC7}, 0, imm, 0, s.size, 0, 0, 1});
        v.push_back({std::string("movzx r") + s.n + ",m8", s.legacy, s.w, 0, {0x0F, 0xB6}, 0, 0, 0, 1, 0, 0, 0});
        v.push_back({std::string("movzx r") + s.n + ",m16", s.legacy, s.w, 0, {0x0F, 0xB7}, 0, 0, 0, 2, 0, 0, 0});
        v.push_back({std::string("movsx r") + s.n + ",m8", s.legacy, s.w, 0, {0x0F, 0xBE}, 0, 0, 0, 1, 0, 0, 0});
        v.push_back({std::string("movsx r") + s.n + ",m16", s.legacy, s.w, 0, {0x0F, 0xBF}, 0, 0, 0, 2, 0, 0, 0});
    }
    struct sse {
        const char *n;
        std::vector<uint8_t> legacy;
        int w;
        uint8_t op;
        // Set for the moves that fault on an address not divisible by 16, even in plain memory.
        // The test then rounds the operand's place down.
        int size, align;
    };
    const sse sses[] = {
        {"movss x,m", {0xF3}, 0, 0x10, 4, 0},   {"movss m,x", {0xF3}, 0, 0x11, 4, 0},
        {"movsd x,m", {0xF2}, 0, 0x10, 8, 0},   {"movsd m,x", {0xF2}, 0, 0x11, 8, 0},
        {"movups x,m", {}, 0, 0x10, 16, 0},     {"movups m,x", {}, 0, 0x11, 16, 0},
        {"movupd x,m", {0x66}, 0, 0x10, 16, 0}, {"movupd m,x", {0x66}, 0, 0x11, 16, 0},
        {"movaps x,m", {}, 0, 0x28, 16, 1},     {"movaps m,x", {}, 0, 0x29, 16, 1},
        {"movapd x,m", {0x66}, 0, 0x28, 16, 1}, {"movapd m,x", {0x66}, 0, 0x29, 16, 1},
        {"movd x,m", {0x66}, 0, 0x6E, 4, 0},    {"movq x,m (6E)", {0x66}, 1, 0x6E, 8, 0},
        {"movd m,x", {0x66}, 0, 0x7E, 4, 0},    {"movq m,x (7E)", {0x66}, 1, 0x7E, 8, 0},
        {"movq x,m (F3 7E)", {0xF3}, 0, 0x7E, 8, 0},
        {"movdqa x,m", {0x66}, 0, 0x6F, 16, 1}, {"movdqa m,x", {0x66}, 0, 0x7F, 16, 1},
        {"movdqu x,m", {0xF3}, 0, 0x6F, 16, 0}, {"movdqu m,x", {0xF3}, 0, 0x7F, 16, 0},
        {"movq m,x (D6)", {0x66}, 0, 0xD6, 8, 0},
    };
    for (const sse &s : sses)
        v.push_back({s.n, s.legacy, s.w, 0, {0x0F, s.op}, 0, 0, 0, s.size, s.align, 1, 0});
    return v;
}

// Registers for variant k of a form: byte forms visit AH..BH (no REX),
// r8b..r15b and SIL/DIL (REX); the others visit 0-15 and XMM0-15; bases and
// indexes cover REX.B and REX.X, SIB and disp32.
struct variant {
    int reg;
    int force_rex;
    mem_operand mem;
};

variant pick(const form &f, int k, int serial)
{
    variant v;
    v.force_rex = 0;
    // Opcodes starting with 0F are excluded: movzx and movsx read a byte from memory, but their
    // register operand is wider.
    const int byte_reg = !f.digit && !f.sse && f.size == 1 && f.opcode[0] != 0x0F;
    if (f.sse) {
        v.reg = (serial * 5 + k * 3) & 15;
    } else if (f.digit) {
        v.reg = f.reg;
    } else if (byte_reg) {
        static const int high[] = {4, 5, 6, 7}, ext[] = {8, 9, 10, 11, 12, 13, 14, 15}, sil[] = {5, 6, 7};
        // Without REX, 4 to 7 are AH, CH, DH and BH. In the third variant the forced REX turns 5
        // to 7 into BPL, SIL and DIL.
        v.reg = k == 0 ? high[serial & 3] : k == 1 ? ext[serial & 7] : sil[serial % 3];
        v.force_rex = k == 2;
    } else {
        static const int regs[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        v.reg = regs[(serial * 7 + k * 5) % 15];
    }
    static const int low_bases[] = {0, 1, 2, 3, 5, 6, 7};
    static const int all_bases[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const int legacy_only = byte_reg && k == 0; // AH..BH cannot be encoded with any REX byte
    auto base_of = [&](int n) { return legacy_only ? low_bases[n % 7] : all_bases[n % 15]; };
    switch (k) {
    case 0:
        v.mem = {base_of(serial), -1, 1, 0, 0};
        break;
    case 1:
        // Both displacements, 64 and -56, fit in one signed byte, so this variant covers the short
        // form with either sign.
        v.mem = {base_of(serial + 3), -1, 1, (int32_t)(serial % 2 ? 0x40 : -0x38), 0};
        break;
    default:
        v.mem = {base_of(serial + 6), base_of(serial + 9), 1 << (serial & 3), 0x1234 + serial, 1};
        if (v.mem.index == v.mem.base)
            v.mem.index = legacy_only ? 1 : 11;
        break;
    }
    // The register operand stays apart from the address registers (AH..BH
    // are parts of rax..rbx), since those differ between the two runs.
    if (!f.sse && !f.digit) {
        // Maps a high byte register to the one that contains it: CH is number 5 and lies in rcx,
        // number 1.
        auto underlying = [&](int r) { return byte_reg && !v.force_rex && r >= 4 && r < 8 && k == 0 ? r - 4 : r; };
        static const int spare[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        // A load into the base register would be lost from the comparison, which skips that
        // register. The search ends because at most two registers are taken by the address.
        for (int i = 0; underlying(v.reg) == v.mem.base || underlying(v.reg) == v.mem.index; ++i)
            v.reg = legacy_only ? 4 + (i & 3) : spare[(serial + i) % 15];
    }
    return v;
}

struct outcome {
    cpu_state cpu;
    uint8_t mem[64];
};

// Runs the instruction with its operand at guest address target (the window
// of 64 bytes around it starts at target - 16).
void run(runner_fn fn, const cpu_state &start, const mem_operand &m, uint32_t target, outcome *out)
{
    // A copy, so that the plain and the trapped run begin from the same state.
    cpu_state s = start;
    uint64_t host = (uint64_t)(uintptr_t)guest_world_host(target);
    uint64_t idx = m.index >= 0 ? s.gpr[m.index] : 0;
    // Solves base + index * scale + disp = host for the base. The unsigned arithmetic wraps, so a
    // displacement of -0x38 simply makes the base host + 0x38.
    s.gpr[m.base] = host - (uint64_t)(int64_t)m.disp - idx * (uint64_t)m.scale;
    fn(&s);
    // The caller fills in the memory half, because the trapped run leaves its bytes in the fake
    // register file and not at the guest address.
    out->cpu = s;
}

std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02X ", c);
        s += t;
    }
    return s;
}

// Returns -1 for bytes the disassembler rejects and 0 when the library is not built in.
int zydis_length(const std::vector<uint8_t> &bytes)
{
#ifdef MARLUNE_HAVE_ZYDIS
    ZydisDecoder dec;
    ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecodedInstruction insn;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&dec, nullptr, bytes.data(), bytes.size(), &insn)))
        return -1;
    return insn.length;
#else
    (void)bytes;
    return 0;
#endif
}

class Decoder : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("RECOMP_AC97_READY", "1", 1);
        ASSERT_EQ(1, plat_fault_install());
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
        // If the window were not trapped, both runs would use plain memory and agree without
        // testing the decoder.
        ASSERT_NE(std::string::npos, log.find("  APU: 0xFE800000..0xFE82FFFF trapped for MMIO")) << log;
        s_fake = (fake_regs *)calloc(1, sizeof(fake_regs));
        const mmio_regfile rf = {fake_read, fake_write, s_fake};
        apu_hook_set_regfile(&rf);
        s_device_handler = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_DEVICE, device_fault, nullptr);
        ASSERT_NE(0, s_device_handler);
    }
    static void TearDownTestSuite()
    {
        // The handler goes first, so no fault can be led to the register file once it is detached
        // and freed.
        plat_fault_unregister(s_device_handler);
        apu_hook_set_regfile(nullptr);
        guest_world_stop();
        free(s_fake);
    }
};

// For each form and variant, the same instruction starts from the same registers and bytes at two
// addresses. The real CPU executes it in plain memory; at the trapped address the fault handler
// has to carry it out. Only the base register may differ afterwards.
TEST_F(Decoder, EveryFormMatchesTheCpuOnPlainMemory)
{
#ifndef MARLUNE_HAVE_ZYDIS
    fprintf(stderr, "note: libzydis-dev is not installed; instruction lengths are checked against the CPU only\n");
#endif
    const std::vector<form> forms = all_forms();
    int runs = 0;
    for (size_t fi = 0; fi < forms.size(); ++fi) {
        for (int k = 0; k < 3; ++k) {
            form f = forms[fi];
            const variant v = pick(f, k, (int)fi);
            f.reg = v.reg;
            f.force_rex = v.force_rex;
            if (f.imm_size)
                f.imm = rnd();
            const std::vector<uint8_t> bytes = encode(f, v.mem);
            SCOPED_TRACE(f.name + " variant " + std::to_string(k) + ": " + hex(bytes));

            mmio_insn insn;
            ASSERT_EQ(1, mmio_decode(bytes.data(), &insn));
            // A wrong length would make execution resume in the middle of an instruction or skip
            // the next one.
            ASSERT_EQ(bytes.size(), insn.length);
#ifdef MARLUNE_HAVE_ZYDIS
            ASSERT_EQ((int)bytes.size(), zydis_length(bytes)) << "the disassembler reads it differently";
#endif

            // Operand place: aligned for the aligned forms; otherwise odd
            // offsets, some running across a page boundary.
            uint32_t off = 0x200 + (uint32_t)(fi * 40 + (size_t)k * 24) % 0xC00;
            // In the second variant an operand of 4 bytes or more crosses the page end: 8 bytes
            // start at 0xFFB and reach 0x1002. The remaining unaligned cases use an odd offset.
            off = f.align16 ? (off & ~15u) : (k == 1 ? 0x1000 - (uint32_t)f.size / 2 - 1 : off | 1);

            cpu_state start;
            for (int r = 0; r < 16; ++r)
                start.gpr[r] = rnd();
            if (v.mem.index >= 0)
                start.gpr[v.mem.index] = rnd() & 0xFF;
            // 0x202 is the interrupt flag plus the bit that is fixed at 1. Only the six status
            // flags vary, so the trap and direction flags stay clear.
            start.flags = 0x202 | (rnd() & FLAGS6);
            for (auto &x : start.xmm)
                for (auto &c : x)
                    c = (uint8_t)rnd();
            // Arithmetic on equal or small values now and then, so that ZF, CF and OF move.
            uint8_t mem[64];
            for (auto &c : mem)
                c = (uint8_t)rnd();
            // The operand begins 16 bytes into the window. For a compare of a full register with
            // memory this makes both sides equal, so the difference is zero and ZF is set.
            if (fi % 3 == 0)
                memcpy(mem + 16, &start.gpr[v.reg & 15], 8);

            runner_fn fn = make_runner(bytes);
            ASSERT_NE(nullptr, fn);
            outcome plain, trapped;
            memcpy(guest_world_host(PLAIN_VA + off - 16), mem, 64);
            run(fn, start, v.mem, PLAIN_VA + off, &plain);
            memcpy(plain.mem, guest_world_host(PLAIN_VA + off - 16), 64);

            memcpy(s_fake->bytes + off - 16, mem, 64);
            // Clears the count after the plain run, so the check below sees only accesses made by
            // the trapped one.
            s_fake->count = 0;
            run(fn, start, v.mem, TRAPPED_VA + off, &trapped);
            memcpy(trapped.mem, s_fake->bytes + off - 16, 64);
            free_runner(fn);
            ++runs;

            EXPECT_GT(s_fake->count, 0) << "the register file was not used";
            for (int r = 0; r < 16; ++r) {
                if (r == v.mem.base) // holds the operand's address, which differs
                    continue;
                EXPECT_EQ(plain.cpu.gpr[r], trapped.cpu.gpr[r]) << "register " << r;
            }
            EXPECT_EQ(0, memcmp(plain.cpu.xmm, trapped.cpu.xmm, sizeof plain.cpu.xmm)) << "XMM registers";
            // The window includes bytes on both sides of the operand, so a write that is too wide
            // or misplaced is caught too.
            EXPECT_EQ(0, memcmp(plain.mem, trapped.mem, 64)) << "memory";
            // For arithmetic only CF, ZF, SF and OF must match. For the other kinds PF and AF are
            // compared as well.
            const uint64_t flags = insn.kind == MMIO_ALU ? FLAGS4 : FLAGS6;
            EXPECT_EQ(plain.cpu.flags & flags, trapped.cpu.flags & flags)
                << std::hex << "plain " << plain.cpu.flags << " trapped " << trapped.cpu.flags;
            // Stops at the first failing variant, so that one mistake does not repeat through the
            // remaining forms.
            if (::testing::Test::HasFailure())
                return;
        }
    }
    // The table gives 144 forms, and three variants of each make 432 runs. The bound notices if a
    // large part of the table drops out.
    EXPECT_GT(runs, 400);
}

// The register-file traffic of single forms, as the table fixes it.
TEST_F(Decoder, AccessSplitsAndCompareWritesNothing)
{
    struct c {
        const char *what;
        std::vector<uint8_t> insn; // operand at [rbx]
        int reads, writes, size;
    } cases[] = {
        {"mov rax,[rbx]: two 4-byte reads", {0x48, 0x8B, 0x03}, 2, 0, 4},
        {"mov [rbx],rax: two 4-byte writes", {0x48, 0x89, 0x03}, 0, 2, 4},
        {"movdqu xmm9,[rbx]: four 4-byte reads", {0xF3, 0x44, 0x0F, 0x6F, 0x0B}, 4, 0, 4},
        {"cmp dword [rbx],5: one read, no write", {0x83, 0x3B, 0x05}, 1, 0, 4},
        {"add word [rbx],cx: read then write", {0x66, 0x01, 0x0B}, 1, 1, 2},
        {"mov byte [rbx],ah", {0x88, 0x23}, 0, 1, 1},
    };
    for (const c &t : cases) {
        SCOPED_TRACE(t.what);
        runner_fn fn = make_runner(t.insn);
        cpu_state s = {};
        s.flags = 0x202;
        s.gpr[3] = (uint64_t)(uintptr_t)guest_world_host(TRAPPED_VA + 0x120);
        uint32_t five = 5;
        // Written again for each case, because the earlier store from rax leaves zero here and the
        // compare needs the 5.
        memcpy(s_fake->bytes + 0x120, &five, 4);
        s_fake->count = 0;
        fn(&s);
        free_runner(fn);
        int reads = 0, writes = 0;
        // Each access must begin where the previous one of its kind ended: an eight-byte load
        // reads 0x120 and then 0x124.
        uint32_t next_read = 0x120, next_write = 0x120;
        for (int i = 0; i < s_fake->count; ++i) {
            const access &a = s_fake->log[i];
            EXPECT_EQ(t.size, a.size);
            if (a.write) {
                EXPECT_EQ(next_write, a.offset) << "lower offset first";
                next_write += (uint32_t)a.size;
                ++writes;
            } else {
                EXPECT_EQ(next_read, a.offset) << "lower offset first";
                next_read += (uint32_t)a.size;
                ++reads;
            }
        }
        EXPECT_EQ(t.reads, reads);
        EXPECT_EQ(t.writes, writes);
        if (t.insn[0] == 0x83) {
            EXPECT_TRUE(s.flags & PLAT_EFLAGS_ZF) << "the register reads 5";
        }
    }
}

// Forms outside the table are refused by the decoder.
TEST(DecoderTable, FormsOutsideTheTableAreNotDecoded)
{
    const struct {
        const char *what;
        std::vector<uint8_t> b;
    } cases[] = {
        {"adc [rax],eax", {0x11, 0x00}},
        {"sbb eax,[rax]", {0x1B, 0x00}},
        {"adc dword [rax],1", {0x83, 0x10, 0x01}},
        {"sbb byte [rax],1", {0x80, 0x18, 0x01}},
        {"register operand: mov eax,ecx", {0x8B, 0xC1}},
        {"lock add [rax],eax", {0xF0, 0x01, 0x00}},
        {"fs: mov eax,[rax]", {0x64, 0x8B, 0x00}},
        {"address-size prefix", {0x67, 0x8B, 0x00}},
        {"MMX movq mm0,[rax]", {0x0F, 0x6F, 0x00}},
        {"F3 0F 28 (no such form)", {0xF3, 0x0F, 0x28, 0x00}},
        {"movd mm0,[rax] (no 66)", {0x0F, 0x6E, 0x00}},
        {"not dword [rax] (F7 /2)", {0xF7, 0x10}},
        {"C7 /1 (not MOV)", {0xC7, 0x08, 1, 2, 3, 4}},
        {"inc dword [rax]", {0xFF, 0x00}},
        {"movsd (string)", {0xA5}},
    };
    for (const auto &c : cases) {
        mmio_insn insn;
        // The bytes are only decoded and not executed, so the addresses in them need not exist.
        EXPECT_EQ(0, mmio_decode(c.b.data(), &insn)) << c.what;
    }
    // A REX byte before a legacy prefix does not count; the CPU ignores it too.
    const uint8_t rex_then_66[] = {0x48, 0x66, 0x8B, 0x00};
    mmio_insn insn;
    ASSERT_EQ(1, mmio_decode(rex_then_66, &insn));
    // The lost REX.W leaves the 66 prefix in charge, so the operand is 2 bytes and not 8. The
    // ignored byte still counts towards the length of 4.
    EXPECT_EQ(2, insn.size);
    EXPECT_EQ(4, insn.length);
}

// A 32-bit load clears the upper half of its register, a 16-bit load keeps it,
// and a byte load into AH (number 4 without REX) writes bits 8-15 of rax.
TEST(DecoderRegisters, WidthsOfRegisterWrites)
{
    // Works on a record filled by hand, so neither a fault nor the guest memory is needed.
    plat_fault_record r = {};
    r.gpr[PLAT_RAX] = 0x1122334455667788ull;
    mmio_set_reg(&r, PLAT_RAX, 0xAABBCCDD, 4, 0);
    EXPECT_EQ(0xAABBCCDDull, r.gpr[PLAT_RAX]);
    r.gpr[PLAT_RAX] = 0x1122334455667788ull;
    mmio_set_reg(&r, PLAT_RAX, 0xAABB, 2, 0);
    EXPECT_EQ(0x112233445566AABBull, r.gpr[PLAT_RAX]);
    mmio_set_reg(&r, 4, 0x5A, 1, 0);
    EXPECT_EQ(0x1122334455665ABBull, r.gpr[PLAT_RAX]);
    EXPECT_EQ(0x5Au, mmio_get_reg(&r, 4, 1, 0));
    // The last argument tells whether the instruction had a REX byte. The same number 4 gave 0x5A
    // from AH just above and now gives the low byte of rsp.
    r.gpr[PLAT_RSP] = 0x77;
    EXPECT_EQ(0x77u, mmio_get_reg(&r, 4, 1, 1)) << "with REX, number 4 is SPL";
}

// ---- Failure: the failure line, then the crash report ------------------------------------

std::string s_child_log;

// Runs in a forked child, so removing the device handler and ending by a signal leave the other
// tests alone. The log's path comes through a global because the function takes no arguments.
void adc_child(void)
{
    // Only the crash handler stays, as in the program, which asks the decoder first.
    plat_fault_unregister(s_device_handler);
    plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_CRASH_REPORT, fault_veh, nullptr);
    const int fd = open(s_child_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Sends the child's error output to the file, where the parent can read it after the child has
    // died.
    dup2(fd, 2);
    // Offset 0x40 is what the parent looks for, both as the register offset and as guest address
    // 0xFE800040.
    volatile uint32_t *reg = (volatile uint32_t *)guest_world_host(TRAPPED_VA + 0x40);
    uint32_t v = 1;
    // adc [reg], v: not in the decoder's table.
    asm volatile("stc\n\tadcl %1, (%0)" : : "r"(reg), "r"(v) : "memory", "cc");
}

TEST_F(Decoder, AddWithCarryEndsInTheFailureLineAndTheCrashReport)
{
    char tmpl[] = "/tmp/mmio_adc_XXXXXX";
    // Creates a file with a unique name. Only the name is used, and the child opens it again and
    // truncates it.
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    s_child_log = tmpl;
    const int status = fork_child_run(adc_child, 30);
    const std::vector<uint8_t> b = xbe_read_file(s_child_log);
    unlink(tmpl);
    const std::string log(b.begin(), b.end());
    ASSERT_TRUE(WIFSIGNALED(status)) << "the process must end by the fault, status " << status << "\n" << log;
    // The report does not swallow the fault: the process must still end by the signal it was
    // raised with.
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    const size_t fail = log.find("[APU] MMIO decode fail at RIP=");
    const size_t crash = log.find("[CRASH] fault at host");
    ASSERT_NE(std::string::npos, fail) << log;
    ASSERT_NE(std::string::npos, crash) << log;
    EXPECT_LT(fail, crash) << log;
    EXPECT_NE(std::string::npos, log.find("offset=0x40: ")) << log;
    EXPECT_NE(std::string::npos, log.find("(guest VA 0xFE800040)")) << log;
}

// ---- The USB pages and the audio window without an audio processor -----------------------

struct usb_fake {
    // 1,024 words cover one 4 KiB page of registers, so an offset within a page stays inside the
    // array.
    uint32_t regs[1024];
    int reads, writes;
};

uint32_t usb_read(void *d, uint32_t off, int size)
{
    usb_fake *u = (usb_fake *)d;
    u->reads++;
    uint32_t v = 0;
    memcpy(&v, (uint8_t *)u->regs + off, (size_t)size);
    return v;
}

void usb_write(void *d, uint32_t off, uint32_t value, int size)
{
    usb_fake *u = (usb_fake *)d;
    u->writes++;
    memcpy((uint8_t *)u->regs + off, &value, (size_t)size);
}

TEST_F(Decoder, AFaultOutsideTheAudioWindowGoesToTheUsbControllers)
{
    static usb_fake c0, c1;
    c1.regs[0x54 / 4] = 0xC0FFEE;
    // The two addresses pair with the two register files in order, so the first page belongs to c0
    // and the second to c1.
    ohci_mmio_binding b = {1, {0xFE880000u, 0xFE890000u}, {{usb_read, usb_write, &c0}, {usb_read, usb_write, &c1}}};
    xbox_OhciMmioAttach(&b);
    uint8_t *page0 = guest_world_host(0xFE880000u), *page1 = guest_world_host(0xFE890000u);
    // Without access rights each touch of these pages faults, and device_fault passes it to the
    // same hook that serves the audio window.
    ASSERT_EQ(1, plat_vmem_watch(page0, 8192, PLAT_PROT_NONE));
    ASSERT_EQ(1, plat_vmem_watch(page1, 4096, PLAT_PROT_NONE));
    volatile uint32_t *r1 = (volatile uint32_t *)(page1 + 0x54);
    EXPECT_EQ(0xC0FFEEu, *r1);
    *(volatile uint32_t *)(page0 + 0x08) = 0x1234;
    // Byte offset 0x08 is word 2. Separate counts for c0 and c1 show that each access reached the
    // right controller.
    EXPECT_EQ(0x1234u, c0.regs[2]);
    EXPECT_EQ(1, c0.writes);
    EXPECT_EQ(1, c1.reads);
    uint64_t reads = 0, writes = 0;
    xbox_OhciMmioCounts(1, &reads, &writes, nullptr);
    EXPECT_EQ(1u, reads);
    // A page of neither controller is not theirs: USB off leaves it alone too.
    b.enabled = 0;
    xbox_OhciMmioAttach(&b);
    // A record made by hand asks the hook directly. A real access would find no handler willing to
    // take it and would end the process.
    plat_fault_record rec = {};
    rec.signo = SIGSEGV;
    rec.addr = page0;
    EXPECT_EQ(0, xbox_VehMmioFault(&rec));
    // Detaches the controllers before the pages get their normal access back.
    xbox_OhciMmioAttach(nullptr);
    plat_vmem_unwatch(page0, 8192);
    plat_vmem_unwatch(page1, 4096);
}

void no_apu_child(void)
{
    // Clears the register file only in the child's copy of the process; the parent's stays
    // attached for the other tests.
    apu_hook_set_regfile(nullptr);
    volatile uint32_t *counter = (volatile uint32_t *)guest_world_host(0xFE820010u);
    uint32_t v = *counter;   // faults once; the window becomes plain memory
    *counter = v + 7;
    // The exit status carries the result: 0 only if the stored value reads back and the page is
    // now readable and writable. _exit leaves out the exit handlers inherited from the parent.
    _exit(*counter == v + 7 && plat_vmem_query_host((const void *)counter) == PLAT_PROT_RW ? 0 : 1);
}

TEST_F(Decoder, WithoutAnAudioProcessorTheWindowIsPlainMemoryAgain)
{
    // The window opens for good in the process that touches it, so this happens in a child and the
    // parent keeps its trap.
    const int status = fork_child_run(no_apu_child, 30);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
