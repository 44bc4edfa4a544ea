/*
 * Emulates single x86-64 instructions that faulted on a device-register page. A fault enters at
 * xbox_VehMmioFault, which turns the host address into a guest address and picks the audio window
 * or the USB handler. For audio, mmio_perform decodes the bytes at rip, checks the operand against
 * the window, runs the access through the register file's callbacks and writes results into the
 * fault record, so the thread resumes after the instruction. A 0 on the way back means the fault
 * was declined, and the record's registers and rip are then untouched by the code here. The
 * attached register file and the registered handlers are shared through atomics.
 */
#include "audio/apu_mmio_hook.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "guest/xbox_memory_layout.h"
#include "platform/plat_fault.h"
#include "platform/plat_log.h"

// Everything here runs inside the fault handler of the faulting thread: no
// allocation, no locks, reports through plat_write_fd.

// ---- Register files -----------------------------------------------------------------------

uint64_t mmio_regfile_read(const mmio_regfile *rf, uint32_t offset, int size)
{
    if (size == 8) {
        const uint64_t lo = rf->read(rf->device, offset, 4);
        const uint64_t hi = rf->read(rf->device, offset + 4, 4);
        return lo | hi << 32;
    }
    // A register file may answer a narrow read with its whole slot: only the
    // bytes that the access covers reach the instruction.
    const uint32_t v = rf->read(rf->device, offset, size);
    // The mask is built only for sizes 1 and 2 (0xFF and 0xFFFF): at size 4 the shift would be by
    // 32 bits, which is undefined for a 32-bit value.
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

void mmio_regfile_write(const mmio_regfile *rf, uint32_t offset, uint64_t value, int size)
{
    if (size == 8) {
        rf->write(rf->device, offset, (uint32_t)value, 4);
        rf->write(rf->device, offset + 4, (uint32_t)(value >> 32), 4);
        return;
    }
    rf->write(rf->device, offset, (uint32_t)value, size);
}

// ---- Decoding -----------------------------------------------------------------------------

namespace {

// The architecture's limit on the length of one instruction, prefixes included.
enum { MAX_INSN = 15 };

// Sizes 8 and 16 take the first branch, since a shift by 64 is undefined.
uint64_t size_mask(int size) { return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1; }

// Moves the value's sign bit up to bit 63, shifts back arithmetically and cuts to the target size.
// Example: 0x80 from 1 to 4 bytes shifts by 56 both ways and gives 0xFFFFFF80.
uint64_t sign_extend(uint64_t v, int from_bytes, int to_bytes)
{
    const int shift = 64 - 8 * from_bytes;
    return (uint64_t)((int64_t)(v << shift) >> shift) & size_mask(to_bytes);
}

// Byte reader over the instruction. Past the limit it reads no memory and returns 0 but goes on
// counting, so ok() stays false and a decoder may read several fields before it checks once.
struct cursor {
    const uint8_t *p;
    int n;
    int ok() const { return n <= MAX_INSN; }
    uint8_t next() { return n < MAX_INSN ? p[n++] : (n++, 0); }
    uint64_t little(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= (uint64_t)next() << (8 * i);
        return v;
    }
};

// ModRM, SIB and displacement of a memory operand. 0 for a register operand.
int decode_modrm(cursor *c, int rex, mmio_insn *out, int *reg_field)
{
    const uint8_t modrm = c->next();
    const int mod = modrm >> 6;
    const int rm = modrm & 7;
    *reg_field = (modrm >> 3) & 7;
    if (mod == 3)
        return 0;
    // From here on the operand is in memory. -1 marks an absent register, because 0 is a real
    // register number (rax).
    out->base = -1;
    out->index = -1;
    out->scale = 1;
    out->rip_relative = 0;
    // Mod 1 carries one displacement byte and mod 2 four; mod 0 carries none apart from the two
    // special cases below.
    int disp_bytes = mod == 1 ? 1 : mod == 2 ? 4 : 0;
    if (rm == 4) {
        const uint8_t sib = c->next();
        const int base = sib & 7;
        const int index = ((sib >> 3) & 7) | (rex & 2 ? 8 : 0);
        // The top two SIB bits are a power of two: 0 to 3 give a scale of 1, 2, 4 or 8.
        out->scale = (uint8_t)(1 << (sib >> 6));
        // Number 4 means no index, but only after the REX bit is added: with it the number is 12,
        // and r12 is a valid index.
        if (index != 4)
            out->index = (int8_t)index;
        // Base 5 with mod 0 means no base and a 4-byte displacement. The test uses the three raw
        // bits, so the REX bit does not alter it.
        if (base == 5 && mod == 0)
            disp_bytes = 4;
        else
            out->base = (int8_t)(base | (rex & 1 ? 8 : 0));
    } else if (rm == 5 && mod == 0) {
        // In 64-bit mode this encoding is relative to the next instruction, whose address is known
        // only once the whole length has been read.
        out->rip_relative = 1;
        disp_bytes = 4;
    } else {
        out->base = (int8_t)(rm | (rex & 1 ? 8 : 0));
    }
    // A one-byte displacement of 0xFC becomes -4.
    out->disp = disp_bytes ? (int32_t)sign_extend(c->little(disp_bytes), disp_bytes, 4) : 0;
    return 1;
}

// Indexed by the operation number, found in bits 3-5 of a plain opcode or in the ModRM reg field
// of the immediate forms. 0xFF marks an operation that is refused.
const uint8_t k_alu_ops[8] = {MMIO_ADD, MMIO_OR, 0xFF, 0xFF, MMIO_AND, MMIO_SUB, MMIO_XOR, MMIO_CMP};

// The 0F xx forms with an XMM register.
int decode_sse(uint8_t op, int p66, int rep, int rex_w, mmio_insn *out)
{
    switch (op) {
    case 0x10:
    case 0x11:
        // The prefix picks the width: F3 is 4 bytes, F2 is 8, and otherwise all 16 are moved.
        // Clearing the rest matters to the two scalar loads only, as a 16-byte load replaces the
        // whole register.
        out->size = rep == 0xF3 ? 4 : rep == 0xF2 ? 8 : 16;
        out->kind = op == 0x10 ? MMIO_XMM_LOAD : MMIO_XMM_STORE;
        out->zero_rest = 1;
        return 1;
    case 0x28:
    case 0x29:
        if (rep)
            return 0;
        out->size = 16;
        out->kind = op == 0x28 ? MMIO_XMM_LOAD : MMIO_XMM_STORE;
        return 1;
    case 0x6E:
        // Without 66 this opcode names an MMX register, which the fault record's XMM array cannot
        // stand for.
        if (!p66 || rep)
            return 0;
        out->size = rex_w ? 8 : 4;
        out->kind = MMIO_XMM_LOAD;
        out->zero_rest = 1;
        return 1;
    case 0x7E:
        if (rep == 0xF3) {
            out->size = 8;
            out->kind = MMIO_XMM_LOAD;
            out->zero_rest = 1;
            return 1;
        }
        if (!p66 || rep)
            return 0;
        out->size = rex_w ? 8 : 4;
        out->kind = MMIO_XMM_STORE;
        return 1;
    case 0x6F:
    case 0x7F:
        // Either F3, or 66 with no F2 or F3. The form with no prefix is again an MMX move and is
        // refused.
        if (!(rep == 0xF3 || (p66 && !rep)))
            return 0;
        out->size = 16;
        out->kind = op == 0x6F ? MMIO_XMM_LOAD : MMIO_XMM_STORE;
        return 1;
    case 0xD6:
        if (!p66 || rep)
            return 0;
        out->size = 8;
        out->kind = MMIO_XMM_STORE;
        return 1;
    default:
        return 0;
    }
}

} // namespace

int mmio_decode(const uint8_t *code, mmio_insn *out)
{
    // Zero serves as the default for the fields a branch below leaves alone; reg_size in
    // particular is tested for 0 near the end.
    memset(out, 0, sizeof *out);
    cursor c = {code, 0};
    int p66 = 0, rep = 0, rex = 0, has_rex = 0;
    uint8_t b;
    // Collects prefixes until the first other byte, which is the opcode. Segment overrides, the
    // address-size prefix and LOCK are not collected: they end the loop, match no opcode branch
    // and so are refused. That is why the effective address needs no segment base.
    for (;;) {
        b = c.next();
        if (!c.ok())
            return 0;
        if (b == 0x66 || b == 0xF2 || b == 0xF3) {
            if (b == 0x66)
                p66 = 1;
            else
                rep = b;     // the last of F2 and F3 counts
            rex = has_rex = 0; // a REX byte counts only right before the opcode
        } else if ((b & 0xF0) == 0x40) {
            rex = b & 0x0F;
            has_rex = 1;
        } else {
            break;
        }
    }
    const int rex_w = rex & 8;
    // REX.W outranks 66, so an instruction with both works on 8 bytes.
    const int opsize = rex_w ? 8 : p66 ? 2 : 4;
    out->has_rex = (uint8_t)has_rex;
    int reg_field = 0;
    int imm_bytes = 0;

    if (b == 0x0F) {
        const uint8_t op = c.next();
        // Bit 0 of the opcode picks a 2-byte source over a 1-byte one; the register side takes the
        // full operand size.
        if (op == 0xB6 || op == 0xB7 || op == 0xBE || op == 0xBF) {
            out->kind = MMIO_LOAD;
            out->size = (op & 1) ? 2 : 1;
            out->reg_size = (uint8_t)opsize;
            out->sign_extend = op >= 0xBE;
        } else if (!decode_sse(op, p66, rep, rex_w, out)) {
            return 0;
        }
    } else if (b <= 0x3B && (b & 0xC4) == 0) {
        // The mask in the condition keeps opcodes whose low three bits are 0 to 3, the ones with a
        // ModRM byte. Example: 0x23 shifted by 3 is 4, AND; bit 0 set gives the full operand size,
        // and bit 1 set makes the register the destination.
        const uint8_t op = k_alu_ops[b >> 3];
        if (op == 0xFF)
            return 0;
        out->kind = MMIO_ALU;
        out->op = op;
        out->size = b & 1 ? (uint8_t)opsize : 1;
        out->to_reg = (b & 2) ? 1 : 0;
    } else if (b == 0x80 || b == 0x81 || b == 0x83) {
        out->kind = MMIO_ALU;
        out->size = b == 0x80 ? 1 : (uint8_t)opsize;
        out->use_imm = 1;
        // Opcode 81 has at most four immediate bytes, even for an 8-byte operand, and 83 has one;
        // both are sign-extended later.
        imm_bytes = b == 0x81 ? (opsize == 2 ? 2 : 4) : 1;
    } else if (b == 0x84 || b == 0x85) {
        out->kind = MMIO_ALU;
        out->op = MMIO_TEST;
        out->size = b == 0x84 ? 1 : (uint8_t)opsize;
    } else if (b == 0xF6 || b == 0xF7) {
        out->kind = MMIO_ALU;
        out->op = MMIO_TEST;
        out->size = b == 0xF6 ? 1 : (uint8_t)opsize;
        out->use_imm = 1;
        imm_bytes = b == 0xF6 ? 1 : (opsize == 2 ? 2 : 4);
    } else if (b >= 0x88 && b <= 0x8B) {
        out->kind = b <= 0x89 ? MMIO_STORE : MMIO_LOAD;
        out->size = b & 1 ? (uint8_t)opsize : 1;
    } else if (b == 0xC6 || b == 0xC7) {
        out->kind = MMIO_STORE;
        out->size = b == 0xC6 ? 1 : (uint8_t)opsize;
        out->use_imm = 1;
        imm_bytes = b == 0xC6 ? 1 : (opsize == 2 ? 2 : 4);
    } else {
        return 0;
    }

    // The opcode tables above accept register operands too; this is where those are turned down,
    // since they cannot have touched the window.
    if (!decode_modrm(&c, rex, out, &reg_field))
        return 0;
    // For these opcodes the reg field is not a register but the operation, so op can be set only
    // after ModRM has been read.
    if (b == 0x80 || b == 0x81 || b == 0x83) {
        const uint8_t op = k_alu_ops[reg_field];
        if (op == 0xFF)
            return 0;
        out->op = op;
    } else if ((b == 0xF6 || b == 0xF7 || b == 0xC6 || b == 0xC7) && reg_field != 0) {
        return 0;
    }
    // With an immediate this number is just the operation field again; perform does not look at it
    // when use_imm is set.
    out->reg = (uint8_t)(reg_field | (rex & 4 ? 8 : 0));
    if (!out->reg_size)
        out->reg_size = out->size;
    // The immediate follows the displacement in the encoding, so it must be read after
    // decode_modrm. A single byte 0xFF for a 4-byte operand becomes 0xFFFFFFFF.
    if (imm_bytes)
        out->imm = sign_extend(c.little(imm_bytes), imm_bytes, out->size);
    // One check covers ModRM, SIB, displacement and immediate, because the cursor kept counting
    // past the limit.
    if (!c.ok())
        return 0;
    out->length = (uint8_t)c.n;
    return 1;
}

uint64_t mmio_effective_address(const plat_fault_record *r, const mmio_insn *insn)
{
    // Widening through a signed type lets a negative displacement subtract by wrapping in 64 bits.
    uint64_t ea = (uint64_t)(int64_t)insn->disp;
    if (insn->rip_relative)
        return r->rip + insn->length + ea;
    if (insn->base >= 0)
        ea += r->gpr[insn->base];
    if (insn->index >= 0)
        ea += r->gpr[insn->index] * insn->scale;
    return ea;
}

uint64_t mmio_get_reg(const plat_fault_record *r, int reg, int size, int has_rex)
{
    if (size == 1 && !has_rex && reg >= 4 && reg < 8)
        return (r->gpr[reg - 4] >> 8) & 0xFF;
    return r->gpr[reg & 15] & size_mask(size);
}

void mmio_set_reg(plat_fault_record *r, int reg, uint64_t value, int size, int has_rex)
{
    if (size == 1 && !has_rex && reg >= 4 && reg < 8) {
        uint64_t &g = r->gpr[reg - 4];
        g = (g & ~0xFF00ull) | (value & 0xFF) << 8;
        return;
    }
    uint64_t &g = r->gpr[reg & 15];
    if (size >= 4)
        g = value & size_mask(size);
    else
        g = (g & ~size_mask(size)) | (value & size_mask(size));
}

// ---- Performing ---------------------------------------------------------------------------

namespace {

// Result and flags of dst op src at a size; CF, ZF, SF and OF are cleared
// first and set from the operation, the other flags stay.
uint64_t alu(int op, uint64_t a, uint64_t b, int size, uint64_t *eflags)
{
    // Both operands are cut to the access size first, so the carry comparisons and the sign bit at
    // top are right for each width.
    const uint64_t mask = size_mask(size);
    const int top = 8 * size - 1;
    a &= mask;
    b &= mask;
    uint64_t r = 0, cf = 0, of = 0;
    switch (op) {
    case MMIO_ADD:
        r = (a + b) & mask;
        // A sum that wrapped is smaller than either operand: at size 1, 0xFF + 0x02 gives 0x01 and
        // sets the carry. This needs no wider type, so it also works for 8 bytes.
        cf = r < a;
        // Signed overflow: the result's sign differs from that of both operands, as in 0x7F + 0x01
        // = 0x80 at size 1.
        of = (((a ^ r) & (b ^ r)) >> top) & 1;
        break;
    case MMIO_SUB:
    case MMIO_CMP:
        r = (a - b) & mask;
        cf = a < b;
        // For a subtraction the operands must differ in sign and the result must differ from the
        // first, as in 0x80 - 0x01 = 0x7F.
        of = (((a ^ b) & (a ^ r)) >> top) & 1;
        break;
    case MMIO_OR:
        r = a | b;
        break;
    case MMIO_XOR:
        r = a ^ b;
        break;
    default: // AND, TEST
        r = a & b;
        break;
    }
    uint64_t f = *eflags & ~(uint64_t)(PLAT_EFLAGS_CF | PLAT_EFLAGS_ZF | PLAT_EFLAGS_SF | PLAT_EFLAGS_OF);
    if (cf)
        f |= PLAT_EFLAGS_CF;
    if (of)
        f |= PLAT_EFLAGS_OF;
    if (r == 0)
        f |= PLAT_EFLAGS_ZF;
    if ((r >> top) & 1)
        f |= PLAT_EFLAGS_SF;
    *eflags = f;
    return r;
}

void xmm_read(const mmio_regfile *rf, uint32_t offset, int size, plat_xmm *x, int zero_rest)
{
    plat_xmm v = *x;
    if (zero_rest)
        memset(&v, 0, sizeof v);
    // Goes in 4-byte steps with rising offsets, as the register file takes no wider access. The
    // copy starts from the old register, so parts that are not loaded survive unless zero_rest
    // cleared them.
    for (int i = 0; i < size / 4; ++i)
        v.d[i] = (uint32_t)mmio_regfile_read(rf, offset + 4u * (uint32_t)i, 4);
    *x = v;
}

void xmm_write(const mmio_regfile *rf, uint32_t offset, int size, const plat_xmm *x)
{
    for (int i = 0; i < size / 4; ++i)
        mmio_regfile_write(rf, offset + 4u * (uint32_t)i, x->d[i], 4);
}

// Carries out a decoded instruction whose operand has already been checked against the window. rip
// moves at the very end, once for every kind.
void perform(plat_fault_record *r, const mmio_insn *in, const mmio_regfile *rf, uint32_t off)
{
    switch (in->kind) {
    case MMIO_ALU: {
        // The device sees one read of the operand, and a write only when memory is the
        // destination, so CMP, TEST and the forms with a register result do not store to it.
        const uint64_t mem = mmio_regfile_read(rf, off, in->size);
        const uint64_t other = in->use_imm ? in->imm : mmio_get_reg(r, in->reg, in->size, in->has_rex);
        // The order of the operands matters for SUB and CMP: the destination is the left side.
        const uint64_t a = in->to_reg ? other : mem;
        const uint64_t b = in->to_reg ? mem : other;
        const uint64_t res = alu(in->op, a, b, in->size, &r->eflags);
        if (in->op == MMIO_CMP || in->op == MMIO_TEST)
            break;
        if (in->to_reg)
            mmio_set_reg(r, in->reg, res, in->size, in->has_rex);
        else
            mmio_regfile_write(rf, off, res, in->size);
        break;
    }
    case MMIO_STORE:
        mmio_regfile_write(rf, off, in->use_imm ? in->imm : mmio_get_reg(r, in->reg, in->size, in->has_rex), in->size);
        break;
    case MMIO_LOAD: {
        uint64_t v = mmio_regfile_read(rf, off, in->size);
        if (in->sign_extend)
            v = sign_extend(v, in->size, in->reg_size);
        // For a zero-extending load the value is already cut to the access size, so writing it at
        // reg_size clears the upper part.
        mmio_set_reg(r, in->reg, v, in->reg_size, in->has_rex);
        break;
    }
    case MMIO_XMM_LOAD:
        xmm_read(rf, off, in->size, &r->xmm[in->reg], in->zero_rest);
        break;
    case MMIO_XMM_STORE:
        xmm_write(rf, off, in->size, &r->xmm[in->reg]);
        break;
    }
    r->rip += in->length;
}

} // namespace

int mmio_perform(plat_fault_record *r, const mmio_regfile *rf, const uint8_t *window, uint64_t window_size,
                 uint32_t *offset_out)
{
    mmio_insn in;
    if (!mmio_decode((const uint8_t *)(uintptr_t)r->rip, &in))
        return 0;
    // The operand's own address, not the fault address: an access that
    // starts before the window, or that faulted for another reason, is refused.
    const uint64_t ea = mmio_effective_address(r, &in);
    const uint64_t start = (uint64_t)(uintptr_t)window;
    const uint64_t fault = (uint64_t)(uintptr_t)r->addr;
    // The unsigned difference wraps to a huge number when the operand starts below the window, so
    // one comparison covers both ends.
    if (offset_out && ea - start < window_size)
        *offset_out = (uint32_t)(ea - start);
    // The last byte must fit too: in a window of 0x80000 a 4-byte operand may start at 0x7FFFC at
    // the latest. window_size must not be below the operand size, or the subtraction wraps.
    if (ea < start || ea - start > window_size - in.size)
        return 0;
    // The fault address may lie above the operand's start, for example when the operand crosses
    // into a protected page, but it must be one of its bytes.
    if (fault < ea || fault - ea >= in.size)
        return 0;
    perform(r, &in, rf, (uint32_t)(ea - start));
    return 1;
}

// ---- The audio processor's window ---------------------------------------------------------

namespace {

constexpr uint32_t APU_WINDOW_VA = 0xFE800000u;
constexpr uint32_t APU_WINDOW_SIZE = 0x80000u;
enum { APU_FAIL_LINES = 20, APU_TRACE_LINES = 400 };

std::atomic<const mmio_regfile *> s_apu_rf{nullptr};
// Holds a copy, so the struct passed to apu_hook_set_regfile need not outlive the call; the device
// it points to must.
mmio_regfile s_apu_rf_copy;
// The other trapped windows, as registered (xbox_MmioSetApuWindowRelease, xbox_MmioSetUsbWindow).
std::atomic<int (*)(void)> s_release_apu_window{nullptr};
std::atomic<int (*)(plat_fault_record *, uint32_t)> s_usb_window{nullptr};
std::atomic<uint64_t> s_apu_reads, s_apu_writes, s_apu_failures;
std::atomic<uint32_t> s_apu_traced;
std::atomic<int> s_apu_trace{-1}; // -1 unread

int apu_trace_on(void)
{
    // Read once and cached. Threads that race here store the same value, so relaxed order is
    // enough. The variable counts as set even when it is empty.
    int t = s_apu_trace.load(std::memory_order_relaxed);
    if (t < 0) {
        t = getenv("RECOMP_APU_TRACE") ? 1 : 0;
        s_apu_trace.store(t, std::memory_order_relaxed);
    }
    return t;
}

void apu_trace(const mmio_regfile *rf, int is_write, uint32_t offset, int failed)
{
    if (!apu_trace_on() || s_apu_traced.fetch_add(1) >= APU_TRACE_LINES)
        return;
    // Shows the register as read back after the access, not the value the instruction carried, so
    // tracing adds a device read of its own. Within the last three bytes of the window it prints 0
    // instead.
    const uint32_t back = offset + 4 <= APU_WINDOW_SIZE ? rf->read(rf->device, offset, 4) : 0;
    plat_write_fd(2, "  [APUMMIO] %s 0x%05X = %08X%s\n", is_write ? "write" : "read ", offset, back,
                  failed ? "  (decode failed)" : "");
}

} // namespace

void apu_hook_set_regfile(const mmio_regfile *rf)
{
    if (!rf) {
        s_apu_rf.store(nullptr);
        return;
    }
    // Detached first, so that a fault loading the pointer during the copy finds null rather than a
    // half-written struct.
    s_apu_rf.store(nullptr);
    s_apu_rf_copy = *rf;
    s_apu_rf.store(&s_apu_rf_copy);
}

void apu_hook_counts(uint64_t *reads, uint64_t *writes, uint64_t *failures)
{
    if (reads)
        *reads = s_apu_reads.load();
    if (writes)
        *writes = s_apu_writes.load();
    if (failures)
        *failures = s_apu_failures.load();
}

int apu_hook_handle_mmio(plat_fault_record *r, uint8_t *host_address, uint32_t guest_address, int is_write)
{
    const mmio_regfile *rf = s_apu_rf.load();
    if (!rf)
        return 0;
    // Finds the window's host start by going back the same distance: guest 0xFE820010 is offset
    // 0x20010, so the window begins 0x20010 bytes below the host address.
    uint8_t *window = host_address - (guest_address - APU_WINDOW_VA);
    uint32_t offset = guest_address - APU_WINDOW_VA;
    // On return offset may have changed from the fault address to the start of the operand.
    if (mmio_perform(r, rf, window, APU_WINDOW_SIZE, &offset)) {
        (is_write ? s_apu_writes : s_apu_reads).fetch_add(1, std::memory_order_relaxed);
        apu_trace(rf, is_write, offset, 0);
        return 1;
    }
    // Every failure is counted; only the log lines stop after the limit.
    if (s_apu_failures.fetch_add(1) < APU_FAIL_LINES) {
        const uint8_t *p = (const uint8_t *)(uintptr_t)r->rip;
        plat_write_fd(2, "[APU] MMIO decode fail at RIP=%p offset=0x%X: %02X %02X %02X %02X %02X %02X\n",
                      (void *)p, offset, p[0], p[1], p[2], p[3], p[4], p[5]);
    }
    apu_trace(rf, is_write, offset, 1);
    return 0;
}

int xbox_VehMmioFault(plat_fault_record *r)
{
    if (r->signo != SIGSEGV && r->signo != SIGBUS)
        return 0;
    uint8_t *base = xbox_GetMemoryOffset();
    if (!base)
        return 0;
    // Guest memory spans 4 GiB from base, so a difference with bits above 31 set is no guest
    // address.
    const uint64_t d = (uint64_t)(r->addr - base);
    if (r->addr < base || d >> 32)
        return 0;
    const uint32_t g = (uint32_t)d;
    // An address below the window wraps: 0xFE7FFFFF gives 0xFFFFFFFF and fails the test.
    if (g - APU_WINDOW_VA < APU_WINDOW_SIZE) {
        if (s_apu_rf.load())
            return apu_hook_handle_mmio(r, r->addr, g, r->is_write);
        // No audio processor behind the window: it becomes plain memory and
        // the instruction runs again on it.
        int (*release)(void) = s_release_apu_window.load(std::memory_order_relaxed);
        return release ? release() : 0;
    }
    // Receives any other faulting guest address, not just USB pages, so the handler itself has to
    // decline what is not its own.
    int (*usb)(plat_fault_record *, uint32_t) = s_usb_window.load(std::memory_order_relaxed);
    return usb ? usb(r, g) : 0;
}

void xbox_MmioSetApuWindowRelease(int (*release)(void))
{
    s_release_apu_window.store(release, std::memory_order_relaxed);
}

void xbox_MmioSetUsbWindow(int (*handle)(plat_fault_record *, uint32_t))
{
    s_usb_window.store(handle, std::memory_order_relaxed);
}
