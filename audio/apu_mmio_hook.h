// Decoding of host instructions that touch trapped device-register pages.
//
// Two device register files are not plain memory: the audio processor's
// window at guest 0xFE800000..0xFE87FFFF (its first 192 KiB are made
// inaccessible while the emulated audio processor runs) and the USB
// controllers' register pages (ohci_mmio_hook.h). A translated access to them
// faults at the host instruction that made it; the decoder here reads that
// x86-64 instruction, performs it against the device's register file through
// the fault record (registers, XMM registers, flags), steps rip past it and
// lets the thread go on.
//
// Decoded forms (memory operand only; r/m is the trapped register):
//   00-3B ADD OR AND SUB XOR CMP, r/m with a register, either direction (not ADC, SBB)
//   80 81 83 the same operations with an immediate; 84 85 F6/0 F7/0 TEST
//   88 89 8A 8B C6/0 C7/0 MOV; 0F B6 0F B7 MOVZX; 0F BE 0F BF MOVSX
//   0F 10 0F 11 MOVSS (F3) MOVSD (F2) MOVUPS/MOVUPD; 0F 28 0F 29 MOVAPS/MOVAPD
//   66 0F 6E MOVD/MOVQ xmm, m; 66 0F 7E MOVD/MOVQ m, xmm; F3 0F 7E MOVQ xmm, m64
//   66/F3 0F 6F 0F 7F MOVDQA/MOVDQU; 66 0F D6 MOVQ m64, xmm
// with the prefixes 66, F2, F3 and REX. Arithmetic and logic forms clear CF,
// ZF, SF and OF and set them from the result; other flags stay as they are.
#pragma once
#include <cstdint>

struct plat_fault_record;

// A device register file as the decoders see it: 1-, 2- and 4-byte accesses
// at an offset within its window. Tests fill it with fakes.
struct mmio_regfile {
    uint32_t (*read)(void *device, uint32_t offset, int size);
    void (*write)(void *device, uint32_t offset, uint32_t value, int size);
    void *device;
};

// Register-file access of 1, 2, 4 or 8 bytes; an 8-byte access is two 4-byte
// accesses, the lower offset first (its value the low half). A read gives
// only the bytes of its size, whatever the register file answered.
uint64_t mmio_regfile_read(const mmio_regfile *rf, uint32_t offset, int size);
void mmio_regfile_write(const mmio_regfile *rf, uint32_t offset, uint64_t value, int size);

// One decoded instruction.
enum mmio_kind : uint8_t {
    MMIO_ALU = 1,       // ADD OR AND SUB XOR CMP TEST with a register or an immediate
    MMIO_STORE = 2,     // MOV r/m, register or immediate
    MMIO_LOAD = 3,      // MOV register, r/m, MOVZX and MOVSX
    MMIO_XMM_LOAD = 4,
    MMIO_XMM_STORE = 5,
};

enum mmio_alu_op : uint8_t {
    MMIO_ADD = 0, MMIO_OR = 1, MMIO_AND = 4, MMIO_SUB = 5, MMIO_XOR = 6, MMIO_CMP = 7, MMIO_TEST = 8,
};

struct mmio_insn {
    uint8_t length;     // bytes of the whole instruction
    uint8_t kind;       // mmio_kind
    uint8_t op;         // mmio_alu_op for MMIO_ALU
    uint8_t size;       // bytes of the memory access: 1, 2, 4, 8 or 16
    uint8_t reg_size;   // bytes of the register operand (MOVZX: wider than size)
    uint8_t reg;        // general or XMM register number 0-15
    uint8_t has_rex;
    uint8_t to_reg;     // MMIO_ALU: the result goes to the register (else to memory)
    uint8_t use_imm;    // the other operand is imm (else reg)
    uint8_t zero_rest;  // MMIO_XMM_LOAD: clear the XMM register above size
    uint8_t sign_extend; // MMIO_LOAD: MOVSX (the value is sign-extended to reg_size)
    // Memory operand: base and index register numbers (-1: none), scale, displacement.
    int8_t base;
    int8_t index;
    uint8_t scale;
    uint8_t rip_relative;
    int32_t disp;
    uint64_t imm;       // already sign- or zero-extended to the operand size
};

// Decodes the instruction at code (reads only the bytes that belong to it).
// 1 when it is one of the forms above with a memory operand, else 0.
int mmio_decode(const uint8_t *code, mmio_insn *out);
// Host address of the instruction's memory operand in the faulting thread.
uint64_t mmio_effective_address(const plat_fault_record *record, const mmio_insn *insn);

// Register access by number through the fault record. Size 1 without a REX
// prefix and numbers 4-7 is bits 8-15 of rax, rcx, rdx, rbx (AH..BH). A
// 4-byte write zero-extends into the whole register; 1 and 2 keep the rest.
uint64_t mmio_get_reg(const plat_fault_record *record, int reg, int size, int has_rex);
void mmio_set_reg(plat_fault_record *record, int reg, uint64_t value, int size, int has_rex);

// Decodes the faulting instruction, performs it against rf for a window of
// window_size bytes starting at host address window (the operand must lie
// wholly inside it and hold the fault address), and steps rip past it.
// 1 when performed; 0 when the instruction is not decoded or its operand is
// not in the window (nothing changed). *offset_out gets the register offset
// when not null (also on a refusal, when the operand's address is known).
int mmio_perform(plat_fault_record *record, const mmio_regfile *rf, const uint8_t *window, uint64_t window_size,
                 uint32_t *offset_out);

// ---- The audio processor's window ---------------------------------------------------------

// Attaches the audio processor's register file (the audio module does this
// when its processor runs; null detaches). While none is attached, the
// trapped part of the window is given back as plain memory at its first
// access (the guest then runs without audio), see xbox_VehMmioFault.
void apu_hook_set_regfile(const mmio_regfile *rf);
// Performs a faulting access of the audio window at guest address G
// (0xFE800000..0xFE87FFFF). 1 when performed, 0 otherwise (no register file,
// or an instruction it does not decode: one line for the first 20).
int apu_hook_handle_mmio(plat_fault_record *record, uint8_t *host_address, uint32_t guest_address, int is_write);
// Counts of the audio decoder: accesses read and written, decode failures.
void apu_hook_counts(uint64_t *reads, uint64_t *writes, uint64_t *failures);

// Called by the crash handler for every access fault before it reports:
// nonzero when the fault was an access to a trapped device window and it has
// been performed (or the window was given back as plain memory, so that the
// instruction runs again on it).
int xbox_VehMmioFault(plat_fault_record *record);

// The windows of the floors above, each registered at start by its subsystem
// (null, the default, declines the access). The GPU front end's apertures give
// the audio window back as plain memory while no audio processor is attached
// (1 when it can now be read and written).
void xbox_MmioSetApuWindowRelease(int (*release)(void));
// The USB emulation performs an access at guest address G of its
// controllers' pages (1 when performed).
void xbox_MmioSetUsbWindow(int (*handle)(plat_fault_record *record, uint32_t g));
