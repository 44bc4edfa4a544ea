// The stand-in's "audio" scenario, in the form of translated code (see
// standin_audio.h). Register accesses are plain guest loads and stores to the
// window at 0xFE800000; kernel calls go through the image's import slots.
#include "standin/standin_audio.h"

#include <cstdio>

#include "standin/standin_apu.h"
#include "standin/standin_guest.h"
#include "standin/standin_sound.h"
#include "standin/standin_timers.h"

namespace {

enum : uint32_t {
    SLOT_MM_ALLOCATE_CONTIGUOUS = 0x00021038u,
    SLOT_MM_FREE_CONTIGUOUS = 0x000210ACu,
    SLOT_MM_GET_PHYSICAL_ADDRESS = 0x000210B0u,

    ISTS_COUNTER = 8,        // the sample counter reached its period
    SAMPLE_PERIOD = 1024,    // samples between interrupts (about 21 ms)
    MARK_EBX = 0x0B0B0B0Bu,  // what this thread keeps in its registers while raised
    MARK_ESI = 0x05050505u,
    MARK_EDI = 0x0D0D0D0Du,
    SCRATCH = 0x1D1D1D1Du,   // what the routine leaves in its registers
    ISTS_NOTIFIER = 0x60,    // a voice notifier was signalled
    ACTIVE = 1u << 21,       // descriptor word 84: the voice plays
    NOTIFIED = 0x01010000u,  // notifier word 12: bytes 14 and 15 set

    // The frame below ebp.
    F_TEXT = 0x100,       // 160 bytes of message text
    F_INTERRUPT = 0x50,   // 44-byte interrupt object
    F_REC = 0x140,        // the record the routine updates (R_*)
    F_SIZE = 0x140,

    R_CLAIMED = 0,        // interrupts answered
    R_DECLINED = 4,       // calls without the counter bit
    R_BAD_IRQL = 8,       // calls not at IRQL 16
    R_MAIN_STACK = 12,    // calls on the scenario thread's own stack
    R_ON_HOLDER = 16,     // calls on the scenario thread (its thread block)
    R_MAIN_ESP = 20,      // the scenario thread's esp and thread block
    R_MAIN_FS = 24,
    R_BYTES = 28,
};

uint32_t local(uint32_t offset) { return g_regs.ebp - offset; }

uint32_t rec(uint32_t field) { return local(F_REC) + field; }

void say(const char *text, uint32_t return_address) { standin_say(text, local(F_TEXT), return_address); }

void check(int ok, const char *what) { standin_check(ok, what, local(F_TEXT), 0x0001D0F0); }

// `push argument; call [slot]`; eax.
uint32_t one_arg_call(uint32_t slot, uint32_t argument, uint32_t return_address)
{
    sg_push(argument);
    return sg_kcall(slot, return_address);
}

// KeQueryPerformanceCounter (the call is also a safe point of the kernel).
uint64_t counter(uint32_t return_address)
{
    sg_kcall(K_KeQueryPerformanceCounter, return_address);
    return (uint64_t)g_regs.eax | (uint64_t)g_regs.edx << 32;
}

// KeDelayExecutionThread(KernelMode, FALSE, -ms x 10000), the interval in a local.
void delay_ms(uint32_t ms) { standin_delay(-(int64_t)ms * 10000, 0x0001D024); }

// Waits (by delays) until the routine answered `more` interrupts beyond
// `from`; at most 2,000 delays of 5 ms (a loaded host runs the processor slowly).
uint32_t wait_claims(uint32_t from, uint32_t more)
{
    for (uint32_t i = 0; i < 2000 && sg_rd32(rec(R_CLAIMED)) < from + more; i++)
        delay_ms(5);
    return sg_rd32(rec(R_CLAIMED));
}

// The sound driver's records: a voice's descriptor word and the word of its
// notifier for a list that holds bytes 14 and 15.
uint32_t voice_word(uint32_t voice, uint32_t word)
{
    return sg_rd32(SOUND_BLOCK_VA) + SOUND_DESC + 128 * voice + word;
}

uint32_t notifier_word(uint32_t voice, uint32_t list)
{
    return sg_rd32(SOUND_BLOCK_VA) + SOUND_NOTIFY + 16 * (4 * voice + 2 + list) + 12;
}

int active(uint32_t voice) { return (sg_rd32(voice_word(voice, 84)) & ACTIVE) != 0; }

// A shot voice plays, or has played already and signalled its end.
int started(uint32_t voice) { return active(voice) || (sg_rd32(notifier_word(voice, 0)) & NOTIFIED) == NOTIFIED; }

// Waits (by delays of 5 ms, at most 2,000) until the bits of mask in the word
// at va read want; 1 when they do.
int wait_word(uint32_t va, uint32_t mask, uint32_t want)
{
    for (uint32_t i = 0; i < 2000 && (sg_rd32(va) & mask) != want; i++)
        delay_ms(5);
    return (sg_rd32(va) & mask) == want;
}

// The sound driver's music and shots, checked on the voices and notifiers.
void sounds(void)
{
    const uint32_t music = SOUND_MUSIC_VOICE, first = SOUND_SHOT_VOICE;
    check(active(music) && sg_reg_rd(APU_LIST_2D) == music, "the music voice plays at the head of the 2D list");
    // List A played: its notifier and the status bits.
    check(wait_word(notifier_word(music, 0), NOTIFIED, NOTIFIED), "the music's list A notifier");
    check((sg_reg_rd(APU_ISTS) & ISTS_NOTIFIER) == ISTS_NOTIFIER, "the notifier raised ISTS bits 5 and 6");
    sg_reg_wr(APU_ISTS, ISTS_NOTIFIER);
    // A shot plays to its end, stops and signals its notifier.
    sg_call(sub_0001E100, 0x0001D0A8);
    check(started(first), "the first shot's voice plays");
    check(wait_word(voice_word(first, 84), ACTIVE, 0), "the first shot ends");
    check((sg_rd32(notifier_word(first, 0)) & NOTIFIED) == NOTIFIED, "the first shot's notifier");
    check((sg_rd32(voice_word(first, 88)) & 0xFFFFFF) == (sg_rd32(voice_word(first, 92)) & 0xFFFFFF),
          "the first shot played to its end");
    // Two at once, on the next two voices.
    sg_call(sub_0001E100, 0x0001D0AC);
    sg_call(sub_0001E100, 0x0001D0B0);
    check(started(first + 1) && started(first + 2) && sg_reg_rd(APU_LIST_2D) == first + 2, "two shots at once");
    check(wait_word(voice_word(first + 1, 84), ACTIVE, 0) && wait_word(voice_word(first + 2, 84), ACTIVE, 0),
          "both shots end");
    // The music goes round: list B, then list A again, both played after the shots.
    sg_wr32(notifier_word(music, 0), 0);
    sg_wr32(notifier_word(music, 1), 0);
    check(wait_word(notifier_word(music, 1), NOTIFIED, NOTIFIED), "the music's list B notifier");
    check(wait_word(notifier_word(music, 0), NOTIFIED, NOTIFIED), "list A again: the music loops");
    check(active(music), "the music plays on");
    sg_call(sub_0001E200, 0x0001D0B4);
    const uint32_t stopped = sg_reg_rd(APU_COUNTER);
    check(!active(music) && sg_reg_rd(APU_LIST_2D) == 0xFFFF, "the sound stopped, the list empty");
    // A tenth of a second of frames after the stop.
    for (uint32_t i = 0; i < 2000 && sg_reg_rd(APU_COUNTER) - stopped < 4800; i++)
        delay_ms(5);
}

} // namespace

// The audio interrupt routine (object, context = the record): answers the
// sample-counter interrupt by clearing its status bit. It notes where it runs
// and leaves every register but esp changed, which the interrupted code must
// never see.
void sub_0001D100(void)
{
    g_regs.ecx = sg_arg(2);
    if (sg_rd8(g_regs.fs_base + 0x24) != 16)
        sg_wr32(g_regs.ecx + R_BAD_IRQL, sg_rd32(g_regs.ecx + R_BAD_IRQL) + 1);
    g_regs.edx = sg_rd32(g_regs.ecx + R_MAIN_ESP);
    if (g_regs.esp <= g_regs.edx + 0x100 && g_regs.esp + 0x10000 > g_regs.edx)
        sg_wr32(g_regs.ecx + R_MAIN_STACK, sg_rd32(g_regs.ecx + R_MAIN_STACK) + 1);
    if (g_regs.fs_base == sg_rd32(g_regs.ecx + R_MAIN_FS))
        sg_wr32(g_regs.ecx + R_ON_HOLDER, sg_rd32(g_regs.ecx + R_ON_HOLDER) + 1);
    g_regs.eax = sg_reg_rd(APU_ISTS);
    if (g_regs.eax & ISTS_COUNTER) {
        sg_reg_wr(APU_ISTS, ISTS_COUNTER);
        sg_wr32(g_regs.ecx + R_CLAIMED, sg_rd32(g_regs.ecx + R_CLAIMED) + 1);
        g_regs.eax = 1;
    } else {
        sg_wr32(g_regs.ecx + R_DECLINED, sg_rd32(g_regs.ecx + R_DECLINED) + 1);
        g_regs.eax = 0;
    }
    g_regs.ecx = g_regs.edx = g_regs.ebx = g_regs.esi = g_regs.edi = SCRATCH;
    g_regs.ebp = g_regs.ebp_entry = SCRATCH;
    sg_ret(8);
}

// "audio": the driver's start-up, its interrupt, and the two phases.
void sub_0001D000(void)
{
    sg_enter();
    g_regs.esp -= F_SIZE;
    sg_push(g_regs.ebx);
    sg_push(g_regs.esi);
    sg_push(g_regs.edi);
    sg_wr32(STANDIN_FAILURES_VA, 0);
    for (uint32_t i = 0; i < R_BYTES; i += 4)
        sg_wr32(rec(i), 0);
    sg_wr32(rec(R_MAIN_FS), g_regs.fs_base);
    sg_wr32(rec(R_MAIN_ESP), g_regs.esp);

    // The processor answers in its window: the voice processor's free-voice word.
    check(sg_reg_rd(APU_VP_FREE) == 128, "the audio processor answers at 0xFE820010");

    // Every byte offset is a register of its own; ISTS is write-one-to-clear.
    sg_reg_wr(APU + 0x800, 0xA1B2C3D4u);
    sg_reg_wr8(APU + 0x801, 0x5A);
    check(sg_reg_rd(APU + 0x800) == 0xA1B2C3D4u && sg_reg_rd(APU + 0x801) == 0x5A, "byte offsets are registers");
    sg_reg_wr8(APU + 0x1001, 0x77);
    check(sg_reg_rd(APU_ISTS) == 0 && sg_reg_rd(APU + 0x1001) == 0x77, "the byte beside ISTS");
    sg_reg_wr(APU_ISTS, 0xFFFFFFFFu);
    check(sg_reg_rd(APU_ISTS) == 0, "ISTS cleared by writing ones");

    // A memory write through the processor lands at the physical address given.
    sg_push(0x1000);
    const uint32_t block = sg_kcall(SLOT_MM_ALLOCATE_CONTIGUOUS, 0x0001D040);
    check(block != 0, "MmAllocateContiguousMemory");
    if (block) {
        sg_wr32(block + 0x40, 0);
        const uint32_t phys = one_arg_call(SLOT_MM_GET_PHYSICAL_ADDRESS, block + 0x40, 0x0001D048);
        sg_reg_wr(APU_MEM_ADDR, phys);
        sg_reg_wr(APU_MEM_DATA, 0x600DF00Du);
        check(sg_reg_rd(block + 0x40) == 0x600DF00Du, "the processor's memory write");
        check(sg_reg_rd(APU_MEM_ADDR) == phys && sg_reg_rd(APU_MEM_DATA) == 0x600DF00Du, "memory-write registers");
        one_arg_call(SLOT_MM_FREE_CONTIGUOUS, block, 0x0001D050);
    }

    // The interrupt routine for vector 5, then the counter's period and the enables.
    sg_push(0);
    sg_push(0);
    sg_push(16);
    sg_push(5);
    sg_push(local(F_REC));
    sg_push(0x0001D100);
    sg_push(local(F_INTERRUPT));
    sg_kcall(K_KeInitializeInterrupt, 0x0001D060);
    check(one_arg_call(K_KeConnectInterrupt, local(F_INTERRUPT), 0x0001D064) == 1, "KeConnectInterrupt");
    sg_reg_wr(APU_COUNTER, 0);
    sg_reg_wr(APU_PERIOD, SAMPLE_PERIOD);
    sg_reg_wr(APU_IEN, 1 | ISTS_COUNTER);

    // A halted front end holds the engine back: the counter stays.
    sg_reg_wr(APU_FECTL, 0x80);
    sg_reg_wr(APU_SECTL, 0x18);
    delay_ms(30);
    check(sg_reg_rd(APU_COUNTER) == 0 && sg_rd32(rec(R_CLAIMED)) == 0, "no frames while the front end is halted");
    // The front end running: the engine starts.
    sg_reg_wr(APU_FECTL, 0);

    // Phase 1, waiting: the interrupts come and are answered.
    const uint32_t waited = wait_claims(0, 3);
    check(waited >= 3, "interrupts while waiting");

    // Phase 2, raised to DISPATCH: a routine that runs on this thread runs on
    // a stack of its own and leaves this thread's registers as they were.
    g_regs.ecx = 2;
    sg_kcall(K_KfRaiseIrql, 0x0001D080);
    sg_push(g_regs.eax & 0xFF);  // the old IRQL
    sg_wr32(rec(R_MAIN_ESP), g_regs.esp);
    const uint32_t ebp = g_regs.ebp;
    uint32_t changed = 0;
    const uint32_t raised_from = sg_rd32(rec(R_CLAIMED));
    g_regs.edx = 0;
    sg_kcall(K_KeQueryPerformanceFrequency, 0x0001D084);
    const uint64_t limit = 10 * ((uint64_t)g_regs.eax | (uint64_t)g_regs.edx << 32);  // ten seconds
    const uint64_t start = counter(0x0001D088);
    g_regs.ebx = MARK_EBX, g_regs.esi = MARK_ESI, g_regs.edi = MARK_EDI;
    while (sg_rd32(rec(R_CLAIMED)) < raised_from + 3 && counter(0x0001D090) - start < limit) {
        if (g_regs.ebx != MARK_EBX || g_regs.esi != MARK_ESI || g_regs.edi != MARK_EDI || g_regs.ebp != ebp)
            changed++;
        g_regs.ebx = MARK_EBX, g_regs.esi = MARK_ESI, g_regs.edi = MARK_EDI, g_regs.ebp = g_regs.ebp_entry = ebp;
    }
    const uint32_t on_holder = sg_rd32(rec(R_ON_HOLDER));
    g_regs.ecx = sg_pop();
    sg_kcall(K_KfLowerIrql, 0x0001D098);
    check(changed == 0, "the interrupted thread's registers unchanged");
    const uint32_t raised = sg_rd32(rec(R_CLAIMED)) - raised_from;
    check(raised >= 1, "interrupts while raised (delivered after the hold-off)");

    // Phase 3, waiting again.
    const uint32_t total = wait_claims(sg_rd32(rec(R_CLAIMED)), 3);
    check(total >= raised_from + raised + 3, "interrupts after lowering");
    check(sg_rd32(rec(R_BAD_IRQL)) == 0, "the routine runs at IRQL 16");
    check(sg_rd32(rec(R_MAIN_STACK)) == 0, "the routine runs on a stack of its own");
    check(sg_reg_rd(APU_COUNTER) < SAMPLE_PERIOD, "the counter wraps at its period");

    // Off: no interrupt after the disconnect.
    sg_reg_wr(APU_IEN, 0);
    sg_reg_wr(APU_ISTS, 0xFFFFFFFFu);
    check(one_arg_call(K_KeDisconnectInterrupt, local(F_INTERRUPT), 0x0001D0A0) == 1, "KeDisconnectInterrupt");
    const uint32_t after = sg_rd32(rec(R_CLAIMED));
    delay_ms(60);
    check(sg_rd32(rec(R_CLAIMED)) == after, "no interrupt after KeDisconnectInterrupt");

    // Sounds through the voices; the counter counts on from here without wrapping.
    sg_reg_wr(APU_PERIOD, 0);
    sg_call(sub_0001E000, 0x0001D0A4);
    check(g_regs.eax == 1, "the sound driver starts");
    if (g_regs.eax == 1)
        sounds();
    sg_reg_wr(APU_SECTL, 0);

    char line[160];
    snprintf(line, sizeof line, "standin: audio: %u interrupts answered (%u raised, %u on this thread), %u declined\n",
             sg_rd32(rec(R_CLAIMED)), raised, on_holder, sg_rd32(rec(R_DECLINED)));
    say(line, 0x0001D0C0);
    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        say("standin: audio ok\n", 0x0001D0C8);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.edi = sg_pop();
    g_regs.esi = sg_pop();
    g_regs.ebx = sg_pop();
    sg_leave();
    sg_ret();
}
