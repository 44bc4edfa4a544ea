// The stand-in's sound driver, in the form of translated code (see
// standin_sound.h). Registers and front-end methods are plain guest stores
// into the audio processor's trapped window at 0xFE800000; kernel calls go
// through the image's import slots.
#include "standin/standin_sound.h"

#include <cstdio>

#include "standin/standin_apu.h"
#include "standin/standin_files.h"
#include "standin/standin_guest.h"

namespace {

enum : uint32_t {
    // Front-end methods.
    M_INSERT = 0x120,
    M_VOICE_ON = 0x124,
    M_VOICE_OFF = 0x128,
    M_SEGMENT_BASE = 0x190,
    M_VOICE = 0x2F8,
    M_BINS = 0x300,
    M_FORMAT = 0x304,
    M_FILTER_ENV2 = 0x318,
    M_HRTF = 0x31C,
    M_LIST_A = 0x320,
    M_LIST_B = 0x35C,
    M_ATTEN01 = 0x360,
    M_ATTEN23 = 0x364,
    M_ATTEN45 = 0x368,
    M_PITCH = 0x37C,
    M_BASE = 0x3A0,
    M_LOOP = 0x3A4,
    M_END = 0x3DC,
    M_SEGMENTS = 0x600,
    M_PAGE_INDEX = 0x804,
    M_PAGE_ENTRY = 0x808,

    SECTL_RUN = 0x18,
    LIST_2D = 1u << 16,
    ACTIVE = 1u << 21,
    NONE = 0xFFFF,
    // Format words: container (bits 30-31), sample size (28-29), persist, stream;
    // outputs 6 and 7 to bins 0 and 1.
    FMT_ADPCM_STREAM = 0x90000000u | (1u << 24) | (1u << 23) | (1u << 5),
    FMT_S16 = 0x50000000u | (1u << 5),
    // Outputs 0 to 5 to bins 0, 1, 0, 1, 0, 1: even bins are heard left, odd right.
    BINS_LR = (1u << 5) | (1u << 16) | (1u << 26),
    PITCH_HALF = 0xF000u << 16,  // -4096: one input sample per two output samples
    MUSIC_ATTEN = 192,           // -3 dB, in 1/64 dB
    SHOT_ATTEN = 192,

    SLOT_MM_ALLOCATE_CONTIGUOUS = 0x00021038u,
    SLOT_MM_GET_PHYSICAL_ADDRESS = 0x000210B0u,

    MUSIC_BYTES = 0x10000,  // the files' buffers
    SHOT_BYTES = 0x8000,
    ADPCM_BLOCK = 36,
    ADPCM_SAMPLES = 64,

    // The frame below ebp.
    F_TEXT = 0x200,   // 160 bytes of message text
    F_FILES = 0x100,  // the file reader's locals (224 bytes)
    F_SIZE = 0x200,
};

void method(uint32_t m, uint32_t param) { sg_reg_wr(APU_METHOD + m, param); }

uint32_t local(uint32_t offset) { return g_regs.ebp - offset; }

void say(const char *text, uint32_t return_address) { standin_say(text, local(F_TEXT), return_address); }

void check(int ok, const char *what) { standin_check(ok, what, local(F_TEXT), 0x0001E0F0); }

uint32_t block(void) { return sg_rd32(SOUND_BLOCK_VA); }
uint32_t state(uint32_t word) { return block() + SOUND_STATE + word; }
uint32_t desc(uint32_t voice, uint32_t word) { return block() + SOUND_DESC + 128 * voice + word; }
uint32_t link_of(uint32_t voice) { return sg_rd32(desc(voice, 124)) & 0xFFFF; }

uint32_t one_arg_call(uint32_t slot, uint32_t argument, uint32_t return_address)
{
    sg_push(argument);
    return sg_kcall(slot, return_address);
}

uint32_t physical(uint32_t va) { return one_arg_call(SLOT_MM_GET_PHYSICAL_ADDRESS, va, 0x0001E010); }

// Reads a media file into buffer (at most size bytes): the bytes read.
uint32_t read_media(const char *name, uint32_t buffer, uint32_t size)
{
    return standin_read_file(local(F_FILES), name, buffer, size, 0x0001E020);
}

// A WAV file's format chunk and its data: walks the chunks of the bytes read.
struct wav_view {
    uint32_t format, channels, rate, align, bits;
    uint32_t data, data_bytes;  // guest address and size of the samples
};

int wav_parse(uint32_t at, uint32_t n, wav_view *w)
{
    if (n < 12 || sg_rd32(at) != 0x46464952u || sg_rd32(at + 8) != 0x45564157u)  // "RIFF", "WAVE"
        return 0;
    uint32_t fmt = 0;
    for (uint32_t off = 12; off <= n - 8 && off >= 12;) {
        const uint32_t id = sg_rd32(at + off), size = sg_rd32(at + off + 4);
        if (size > n - off - 8)
            return 0;
        if (id == 0x20746D66u && size >= 16) {  // "fmt "
            fmt = at + off + 8;
        } else if (id == 0x61746164u && fmt) {  // "data"
            w->format = sg_rd32(fmt) & 0xFFFF;
            w->channels = sg_rd32(fmt) >> 16;
            w->rate = sg_rd32(fmt + 4);
            w->align = sg_rd32(fmt + 12) & 0xFFFF;
            w->bits = sg_rd32(fmt + 12) >> 16;
            w->data = at + off + 8;
            w->data_bytes = size;
            return 1;
        }
        off += 8 + size + (size & 1);
    }
    return 0;
}

// Takes voice v off the 2D list: the head register or its predecessor's link
// is pointed past it.
void unlink_voice(uint32_t v)
{
    uint32_t p = sg_reg_rd(APU_LIST_2D);
    if (p == v) {
        sg_reg_wr(APU_LIST_2D, link_of(v));
        return;
    }
    for (uint32_t n = 0; n < 256 && p < 256; n++) {
        const uint32_t next = link_of(p);
        if (next == v) {
            sg_wr32(desc(p, 124), (sg_rd32(desc(p, 124)) & 0xFFFF0000u) | link_of(v));
            return;
        }
        p = next;
    }
}

// The mix of a voice: outputs 0 and 1 (left and right) at the attenuation given, the rest silent.
void voice_mix(uint32_t atten)
{
    method(M_BINS, BINS_LR);
    method(M_ATTEN01, (atten << 4) | (atten << 20) | 0x000F000Fu);
    method(M_ATTEN23, 0xFFFFFFFFu);
    method(M_ATTEN45, 0xFFFFFFFFu);
    method(M_FILTER_ENV2, 0);
    method(M_HRTF, NONE);
}

// The first start: the media read and checked, the block laid out and
// programmed, the voices described. 1 when it all went well.
int set_up(void)
{
    sg_push((uint32_t)SOUND_BLOCK_BYTES + MUSIC_BYTES + SHOT_BYTES);
    const uint32_t mem = sg_kcall(SLOT_MM_ALLOCATE_CONTIGUOUS, 0x0001E040);
    check(mem != 0, "the sound driver's contiguous memory");
    if (!mem)
        return 0;
    for (g_regs.edi = mem, g_regs.ecx = SOUND_BLOCK_BYTES / 4; g_regs.ecx; g_regs.ecx--, g_regs.edi += 4)
        sg_wr32(g_regs.edi, 0);
    const uint32_t music_buf = mem + SOUND_BLOCK_BYTES, shot_buf = music_buf + MUSIC_BYTES;

    wav_view music = {}, shot = {};
    const uint32_t music_n = read_media("D:\\media\\music.wav", music_buf, MUSIC_BYTES);
    const int music_ok = wav_parse(music_buf, music_n, &music) && music.format == 0x11 && music.channels == 1 &&
                         music.rate == 24000 && music.align == ADPCM_BLOCK && music.data_bytes >= 2 * ADPCM_BLOCK &&
                         music.data_bytes / ADPCM_BLOCK <= 2 * 1023;
    check(music_ok, "music.wav: mono 24 kHz IMA ADPCM in 36-byte blocks");
    const uint32_t shot_n = read_media("D:\\media\\shot.wav", shot_buf, SHOT_BYTES);
    const int shot_ok = wav_parse(shot_buf, shot_n, &shot) && shot.format == 1 && shot.channels == 1 &&
                        shot.rate == 48000 && shot.bits == 16 && shot.data_bytes >= 2;
    check(shot_ok, "shot.wav: mono 48 kHz 16-bit PCM");
    if (!music_ok || !shot_ok)
        return 0;

    // Where the processor finds its records; the lists empty.
    const uint32_t phys = physical(mem);
    sg_reg_wr(APU_DESC_BASE, phys + SOUND_DESC);
    sg_reg_wr(APU_NOTIFIER_BASE, phys + SOUND_NOTIFY);
    sg_reg_wr(APU_PAGE_TABLE, phys + SOUND_PAGES);
    sg_reg_wr(APU_SEGMENT_TABLE, phys + SOUND_SEGS);
    sg_reg_wr(APU_LIST_2D, NONE);
    sg_reg_wr(APU_LIST_3D, NONE);
    sg_reg_wr(APU_LIST_MP, NONE);

    // The shot's buffer through the page table, page by page.
    for (uint32_t page = 0; page < SHOT_BYTES / 4096; page++) {
        method(M_PAGE_INDEX, page);
        method(M_PAGE_ENTRY, physical(shot_buf + 4096 * page));
    }
    // The music's two halves as the segments of lists A and B.
    const uint32_t blocks = music.data_bytes / ADPCM_BLOCK, half = (blocks + 1) / 2;
    const uint32_t music_phys = physical(music.data);
    method(M_SEGMENT_BASE, 0);
    method(M_SEGMENTS + 0, music_phys);
    method(M_SEGMENTS + 4, (half * ADPCM_SAMPLES) | (2u << 16));
    method(M_SEGMENTS + 8, music_phys + half * ADPCM_BLOCK);
    method(M_SEGMENTS + 12, ((blocks - half) * ADPCM_SAMPLES) | (2u << 16));

    method(M_VOICE, SOUND_MUSIC_VOICE);
    method(M_FORMAT, FMT_ADPCM_STREAM);
    voice_mix(MUSIC_ATTEN);
    method(M_PITCH, PITCH_HALF);
    method(M_LIST_A, (0u << 8) | 1);
    method(M_LIST_B, (1u << 8) | 1);
    for (uint32_t i = 0; i < SOUND_SHOT_VOICES; i++) {
        method(M_VOICE, SOUND_SHOT_VOICE + i);
        method(M_FORMAT, FMT_S16);
        voice_mix(SHOT_ATTEN);
        method(M_PITCH, 0);
        method(M_BASE, shot.data - shot_buf);
        method(M_LOOP, 0);
        method(M_END, shot.data_bytes / 2 - 1);
    }
    sg_wr32(SOUND_BLOCK_VA, mem);
    return 1;
}

} // namespace

// Starts the sound and the music.
void sub_0001E000(void)
{
    sg_enter();
    g_regs.esp -= F_SIZE;
    if (!block() && !set_up()) {
        g_regs.eax = 0;
        sg_leave();
        sg_ret();
        return;
    }
    char line[128];
    if (!sg_rd32(state(SOUND_MUSIC_ON))) {
        // The counter first: the music sounds from the next frame the engine renders.
        sg_wr32(state(SOUND_MUSIC_AT), sg_reg_rd(APU_COUNTER));
        method(M_INSERT, LIST_2D);
        method(M_VOICE_ON, SOUND_MUSIC_VOICE);
        sg_wr32(state(SOUND_MUSIC_ON), 1);
        // The sample engine, unless the title's audio start-up runs it already.
        if ((sg_reg_rd(APU_SECTL) & SECTL_RUN) != SECTL_RUN) {
            sg_reg_wr(APU_FECTL, 0);
            sg_reg_wr(APU_SECTL, SECTL_RUN);
        }
        snprintf(line, sizeof line, "standin: sound: music on voice %u from sample %u\n", (uint32_t)SOUND_MUSIC_VOICE,
                 sg_rd32(state(SOUND_MUSIC_AT)));
        say(line, 0x0001E060);
    }
    g_regs.eax = 1;
    sg_leave();
    sg_ret();
}

// A shot.
void sub_0001E100(void)
{
    sg_enter();
    g_regs.esp -= F_SIZE;
    if (!block()) {
        g_regs.eax = 0;
        sg_leave();
        sg_ret();
        return;
    }
    // Voices that have played their shot leave the list.
    for (uint32_t i = 0; i < SOUND_SHOT_VOICES; i++) {
        const uint32_t v = SOUND_SHOT_VOICE + i;
        if (sg_rd32(state(SOUND_LINKED + 4 * i)) && !(sg_rd32(desc(v, 84)) & ACTIVE)) {
            unlink_voice(v);
            sg_wr32(state(SOUND_LINKED + 4 * i), 0);
        }
    }
    // A free voice, else the one started longest ago, stopped first.
    const uint32_t next = sg_rd32(state(SOUND_NEXT));
    uint32_t slot = next;
    for (uint32_t k = 0; k < SOUND_SHOT_VOICES; k++) {
        const uint32_t i = (next + k) % SOUND_SHOT_VOICES;
        if (!sg_rd32(state(SOUND_LINKED + 4 * i))) {
            slot = i;
            break;
        }
    }
    const uint32_t v = SOUND_SHOT_VOICE + slot;
    if (sg_rd32(state(SOUND_LINKED + 4 * slot))) {
        method(M_VOICE_OFF, v);
        unlink_voice(v);
    }
    sg_wr32(state(SOUND_NEXT), (slot + 1) % SOUND_SHOT_VOICES);
    const uint32_t at = sg_reg_rd(APU_COUNTER);
    method(M_INSERT, LIST_2D);
    method(M_VOICE_ON, v);
    sg_wr32(state(SOUND_LINKED + 4 * slot), 1);
    sg_wr32(state(SOUND_SHOTS), sg_rd32(state(SOUND_SHOTS)) + 1);
    char line[128];
    snprintf(line, sizeof line, "standin: sound: shot %u on voice %u at sample %u\n", sg_rd32(state(SOUND_SHOTS)), v,
             at);
    say(line, 0x0001E160);
    g_regs.eax = at;
    sg_leave();
    sg_ret();
}

// Everything stops; the 2D list is empty again.
void sub_0001E200(void)
{
    sg_enter();
    g_regs.esp -= F_SIZE;
    if (block()) {
        method(M_VOICE_OFF, SOUND_MUSIC_VOICE);
        sg_wr32(state(SOUND_MUSIC_ON), 0);
        for (uint32_t i = 0; i < SOUND_SHOT_VOICES; i++) {
            if (sg_rd32(state(SOUND_LINKED + 4 * i)))
                method(M_VOICE_OFF, SOUND_SHOT_VOICE + i);
            sg_wr32(state(SOUND_LINKED + 4 * i), 0);
        }
        sg_reg_wr(APU_LIST_2D, NONE);
        char line[128];
        snprintf(line, sizeof line, "standin: sound: stopped at sample %u\n", sg_reg_rd(APU_COUNTER));
        say(line, 0x0001E260);
    }
    sg_leave();
    sg_ret();
}
