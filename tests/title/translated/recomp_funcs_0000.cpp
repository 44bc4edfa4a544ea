// Translated guest functions of a fake title: what the translator emits for
// the real title, in miniature. Its entry routine greets through the debug
// service, calls a kernel export through the image's import slot, calls two
// board services through function pointers (both have hand-written
// replacements), calls each unresolved direct-call target, and checks that
// the stack came back where it was.
#include "guest/recomp.h"

void sub_000B8C40(void);
void sub_00017F68(void);
void sub_00019D6E(void);
void sub_00036736(void);
void sub_001136A3(void);
void sub_001269E3(void);
void sub_00126A7E(void);
void sub_00126A80(void);
void sub_001289D1(void);
void sub_47113E36(void);

static inline uint32_t rd32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, g_xbox_mem_offset + va, sizeof v);
    return v;
}

static inline void wr32(uint32_t va, uint32_t v) { memcpy(g_xbox_mem_offset + va, &v, sizeof v); }

static inline void push32(uint32_t v)
{
    g_regs.esp -= 4;
    wr32(g_regs.esp, v);
}

// `call f` whose next instruction is at return_address.
static inline void call(recomp_func f, uint32_t return_address)
{
    push32(return_address);
    f();
}

// `call [va]`: an indirect call through the word at va.
static inline void icall(uint32_t va, uint32_t return_address)
{
    push32(return_address);
    recomp_icall_pushed(rd32(va));
}

// 0x000B8BAC: the entry routine.
void sub_000B8BAC(void)
{
    push32(g_regs.ebp);                          // push ebp
    g_regs.ebp = g_regs.ebp_entry = g_regs.esp;  // mov ebp, esp
    push32(g_regs.ebx);                          // push ebx
    push32(0x0016D010);                          // push offset entry_record
    call(sub_000B8C40, 0x000B8BB8);              // call sub_000B8C40
    push32(0x0016D0C0);                          // push offset kernel_text
    icall(0x0016D000, 0x000B8BC3);               // call [DbgPrint]
    g_regs.esp += 4;                             // add esp, 4
    g_regs.ebx = g_regs.esp;                     // mov ebx, esp
    icall(0x0016D028, 0x000B8BCE);               // call [dip_switch_read]
    wr32(0x0016E000, g_regs.eax);                // mov [0x0016E000], eax
    push32(0x0016E004);                          // push offset clock
    push32(0x0016E008);                          // push offset date
    push32(0);                                   // push 0
    push32(0);                                   // push 0
    icall(0x0016D02C, 0x000B8BE6);               // call [clock_read]
    call(sub_00017F68, 0x000B8BEB);              // the unresolved direct-call targets
    call(sub_00019D6E, 0x000B8BF0);
    call(sub_00036736, 0x000B8BF5);
    call(sub_001136A3, 0x000B8BFA);
    call(sub_001269E3, 0x000B8BFF);
    call(sub_00126A7E, 0x000B8C04);
    call(sub_00126A80, 0x000B8C09);
    call(sub_001289D1, 0x000B8C0E);
    call(sub_47113E36, 0x000B8C13);
    g_regs.eax = g_regs.esp == g_regs.ebx ? 0x0016D018 : 0x0016D020;  // cmp esp, ebx; cmovne
    push32(g_regs.eax);                          // push eax
    call(sub_000B8C40, 0x000B8C27);              // call sub_000B8C40
    g_regs.eax = 0;                              // xor eax, eax
    g_regs.ebx = rd32(g_regs.esp);               // pop ebx
    g_regs.esp += 4;
    g_regs.esp = g_regs.ebp;                     // leave
    g_regs.ebp = g_regs.ebp_entry = rd32(g_regs.esp);
    g_regs.esp += 4;
    g_regs.esp += 4;                             // ret
}

// 0x000B8C40: prints a counted string through the debug service (stdcall, 4 bytes).
void sub_000B8C40(void)
{
    g_regs.ecx = rd32(g_regs.esp + 4);           // mov ecx, [esp+4]
    g_regs.eax = 1;                              // mov eax, 1
    recomp_debug_service(g_regs.eax, g_regs.ecx); // int 0x2D
    g_regs.esp += 8;                             // ret 4
}
