/*
 * Plays the voices of the audio processor: methods edit 128-byte voice descriptors in guest
 * memory, and once a frame the active voices are turned into samples and added to the mix bins.
 * fe_method decodes each method and either changes a descriptor or the host-side state in s_vp,
 * which mcpx_apu_vp_init must allocate first. mcpx_apu_vp_frame walks three linked lists of voices
 * and, for an active one, steps two envelopes, fetches and resamples its data, filters it and
 * mixes it. A lock and a hold flag per voice keep rendering away from a voice that a method is
 * editing.
 */
#include "audio/apu_voice.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "audio/apu_core.h"
#include "audio/apu_filter.h"
#include "audio/apu_ima.h"
#include "audio/apu_vp_diag.h"

// One row for each voice list; the columns are the registers for the list head, the voice being
// visited and the voice after it.
const uint32_t voice_list_regs[3][3] = {
    {0x2054, 0x2058, 0x205C},
    {0x2060, 0x2064, 0x2068},
    {0x206C, 0x2070, 0x2074},
};

namespace {

// Descriptor words (byte offsets).
enum : uint32_t {
    // Bin numbers of outputs 0 to 5, five bits each, starting at bits 0, 5, 10, 16, 21 and 26.
    // Outputs 6 and 7 have theirs in the low ten bits of W_FORMAT.
    W_BINS = 0,
    W_FORMAT = 4,
    W_VOL_ATTACK = 8,    // attack 0-11, delay 12-23, pitch depth 24-31
    W_VOL_DECAY = 12,    // decay 0-11, hold 12-23, sustain 24-31
    W_ENV2_ATTACK = 16,
    W_ENV2_DECAY = 20,
    W_ENV2_RELEASE = 24, // release 0-11, filter mode 16-17
    W_HRTF = 28,
    W_BASE = 32,
    W_LOOP = 36,
    // Low half counts the volume envelope, high half the second one.
    W_COUNTERS = 52,
    W_STATE = 84,
    W_POSITION = 88,
    W_END = 92,
    W_ATT0 = 96,
    W_VOL_RELEASE = 108,
    // Position in bits 0-23. Bits 24-31 hold the volume envelope's level, so position writes must
    // mask with 0xFFFFFF.
    W_FILTER0 = 116,
    W_LINK = 124,
};

// Last position to play, inclusive, in bits 0-23; bits 24-31 hold the second envelope's level.
enum : uint32_t {
    F_MULTIPASS = 1u << 21,
    F_PERSIST = 1u << 23,
    F_STREAM = 1u << 24,
    F_LOOP = 1u << 25,
    F_CLEAR_BIN = 1u << 26,
    F_STEREO = 1u << 27,
    S_PAUSED = 1u << 18,
    S_FETCHED = 1u << 20,
    S_ACTIVE = 1u << 21,
    VOL_STATE_MASK = 0xF0000000u,
    ENV2_STATE_MASK = 0x0F000000u,
};

// Most input frames that resample takes in one fetch, and the size of its input array.
constexpr int MAX_FETCH = 130;
// Tries without progress that resample allows in one frame, so that a voice which yields no data
// cannot keep it looping.
constexpr int MAX_FAILS = 5;
constexpr int ADPCM_SAMPLES = 64;

// A stream plays segments base to base + count - 1 of one list, then changes to the other. A count
// of 0 marks an empty list, and seg is the index within the list being played.
struct stream_rec {
    uint32_t base[2];
    uint32_t count[2];
    uint32_t playing;  // 0 list A, 1 list B
    uint32_t seg;
};

struct voice_host {
    stream_rec stream;
    // While nonzero, the frame walk passes over the voice without advancing it.
    uint8_t hold;
    std::atomic<uint32_t> lock;
    // resampler
    float prev[2], cur[2], phase;
    // Set once prev and cur hold two real samples to interpolate between.
    uint8_t primed;
    // volume ramp
    float gain[8];
    // Zero until the first mix after a reset; gain then has no earlier values to ramp from.
    uint8_t ramp_valid;
    apu_filter_state filter;
    apu_hrtf_state hrtf;
};

struct vp_state {
    voice_host voice[APU_VP_VOICES];
    // Segment table entry at which the method window 0x600 begins.
    uint32_t seg_base;
    uint32_t pt_index[2];
    apu_hrtf_entry hrtf[APU_VP_HRTF_ENTRIES];
    uint32_t hrtf_fill;
    // Per bin, the power of two by which a voice's gain is divided.
    uint8_t bin_shift[APU_VP_BINS];
    // For voices below 64, this shift and the bins in first_bins replace the usual ones on outputs
    // 0 to 3.
    uint8_t first_shift;
    uint8_t first_bins[4];
};

// Null until mcpx_apu_vp_init has run, or when its allocation failed; code that uses it tests for
// that or runs below a caller that did.
vp_state *s_vp;
int s_solo = -1;
std::atomic<uint32_t> s_traps{0};
std::atomic<int> s_unknown_env_logged{0};

inline std::atomic_ref<uint32_t> reg(MCPXAPUState *s, uint32_t off)
{
    return std::atomic_ref<uint32_t>(mcpx_apu_regs(s)[off]);
}

inline uint32_t rd(uint32_t phys)
{
    uint32_t v;
    mcpx_apu_phys_read(phys, &v, 4);
    return v;
}

inline void wr(uint32_t phys, uint32_t v) { mcpx_apu_phys_write(phys, &v, 4); }

inline uint32_t desc(MCPXAPUState *s, uint32_t v) { return reg(s, APU_VP_DESC_BASE).load(std::memory_order_relaxed) + 128u * v; }
// The host address of the descriptor last used on this thread; dropped at the
// start of every frame and every method, so the translation stays current.
struct desc_cache {
    uint32_t phys;
    uint8_t *host;
    bool valid;
};
thread_local desc_cache t_desc;

inline void desc_forget(void) { t_desc.valid = false; }

// Host address of a whole descriptor, or null when it straddles the end of a mapping.
inline uint8_t *desc_host(MCPXAPUState *s, uint32_t v)
{
    // The cache is keyed by physical address, so a different voice or a moved descriptor base
    // misses it. With the base at 0x10000, voice 3 lies at 0x10180.
    const uint32_t p = desc(s, v);
    if (!t_desc.valid || t_desc.phys != p) {
        t_desc.phys = p;
        // A null result is cached as well; dget and dset then go through the slower physical
        // access.
        t_desc.host = mcpx_apu_phys_span(p, 128);
        t_desc.valid = true;
    }
    return t_desc.host;
}

inline uint32_t dget(MCPXAPUState *s, uint32_t v, uint32_t w)
{
    if (uint8_t *h = desc_host(s, v))
        return __atomic_load_n((uint32_t *)(void *)(h + w), __ATOMIC_RELAXED);
    return rd(desc(s, v) + w);
}

inline void dset(MCPXAPUState *s, uint32_t v, uint32_t w, uint32_t val)
{
    if (uint8_t *h = desc_host(s, v))
        __atomic_store_n((uint32_t *)(void *)(h + w), val, __ATOMIC_RELAXED);
    else
        wr(desc(s, v) + w, val);
}
// Replaces the bits under mask. val must already be in position, and its bits outside the mask are
// dropped, so callers can pass a whole method parameter.
inline void dmask(MCPXAPUState *s, uint32_t v, uint32_t w, uint32_t mask, uint32_t val)
{
    const uint32_t a = desc(s, v) + w;
    wr(a, (rd(a) & ~mask) | (val & mask));
}

// Lowest set bit of the mask, 28 for VOL_STATE_MASK. The mask must not be zero, for which
// __builtin_ctz has no defined result.
inline unsigned field_shift(uint32_t mask) { return (unsigned)__builtin_ctz(mask); }

voice_host *host(uint32_t v) { return s_vp && v < APU_VP_VOICES ? &s_vp->voice[v] : nullptr; }

void spin_lock(voice_host *h)
{
    uint32_t free_ = 0;
    while (!h->lock.compare_exchange_weak(free_, 1, std::memory_order_acquire)) {
        // A failed exchange stores the value it found in free_; without this reset the next try
        // would expect 1 and take a lock that is held.
        free_ = 0;
        sched_yield();
    }
}

void spin_unlock(voice_host *h) { h->lock.exchange(0, std::memory_order_release); }

// Sets the hold flag while a method edits the voice; 1 when this call set it.
int hold_begin(MCPXAPUState *s, voice_host *h)
{
    // With the hold already set, by method 0x2FC for example, 0 is returned so that the matching
    // hold_end leaves it in place.
    if (!h || __atomic_load_n(&h->hold, __ATOMIC_ACQUIRE))
        return 0;
    // The frame keeps this lock for as long as it renders the voice, so getting it means that
    // rendering has finished; later frames then see the hold.
    spin_lock(h);
    __atomic_store_n(&h->hold, (uint8_t)1, __ATOMIC_RELEASE);
    spin_unlock(h);
    mcpx_apu_wake(s);
    return 1;
}

void hold_end(MCPXAPUState *s, voice_host *h, int was_set)
{
    if (!was_set)
        return;
    spin_lock(h);
    __atomic_store_n(&h->hold, (uint8_t)0, __ATOMIC_RELEASE);
    spin_unlock(h);
    mcpx_apu_wake(s);
}

// Makes the voice start afresh: two new samples are read before any output, and the first mix goes
// straight to its target gain instead of ramping from the zeros stored here.
void reset_render_state(voice_host *h)
{
    h->prev[0] = h->prev[1] = h->cur[0] = h->cur[1] = 0.0f;
    h->phase = 0.0f;
    h->primed = 0;
    memset(h->gain, 0, sizeof h->gain);
    h->ramp_valid = 0;
    memset(&h->filter, 0, sizeof h->filter);
    apu_hrtf_restart(&h->hrtf);
}

// Notifier n of a voice: bytes 14 and 15 set, ISTS bits 5 and 6.
void signal_notifier(MCPXAPUState *s, uint32_t v, uint32_t list)
{
    // Records are 16 bytes, four to a voice, and lists 0 and 1 use records 2 and 3. For voice 1
    // and list 1 this is record 7, so byte 126 from the base.
    const uint32_t at = reg(s, APU_VP_NOTIFIER_BASE).load(std::memory_order_relaxed) + 16u * (4u * v + 2u + list) + 14u;
    const uint8_t ones[2] = {1, 1};
    mcpx_apu_phys_write(at, ones, 2);
    mcpx_apu_raise(s, 0x60);
}

// Counter of an envelope started in a state: delay, attack or hold.
void start_envelope(MCPXAPUState *s, uint32_t v, uint32_t state, uint32_t state_mask, uint32_t counter_mask,
                    uint32_t delay_word, uint32_t hold_word)
{
    dmask(s, v, W_STATE, state_mask, state << field_shift(state_mask));
    uint32_t counter;
    // Times are in units of 16 counts, and an envelope moves one count per rendered frame: a delay
    // field of 10 gives 160 counts. The largest field, 0xFFF, gives 65520 and still fits the
    // 16-bit counter. Other states leave the counter alone.
    if (state == 1)
        counter = 16u * ((dget(s, v, delay_word) >> 12) & 0xFFF);
    else if (state == 2)
        counter = 0;
    else if (state == 3)
        counter = 16u * ((dget(s, v, hold_word) >> 12) & 0xFFF);
    else
        return;
    dmask(s, v, W_COUNTERS, counter_mask, counter << field_shift(counter_mask));
}

// Links the voice into a list, rewinds it and starts both envelopes, all under the hold. S_ACTIVE
// is set last, when everything that rendering reads is in place.
void voice_on(MCPXAPUState *s, uint32_t param)
{
    const uint32_t v = param & 0xFFFF;
    voice_host *h = host(v);
    const uint32_t w = reg(s, APU_VP_VOICE_ON_WORD).load(std::memory_order_relaxed);
    vp_diag_voice_on(s, v, w);
    const int held = hold_begin(s, h);
    // Taken from the word that method 0x120 stored beforehand: 1 to 3 put the voice at the head of
    // that list, 0 puts it after the voice in the low half.
    const uint32_t list = (w >> 16) & 3;
    if (list) {
        const uint32_t head = voice_list_regs[list - 1][0];
        // The new voice gets its link before the head moves to it, so a walk that starts in
        // between still reaches the rest. With head 5 and voice 9, 9 links to 5 and then the head
        // becomes 9.
        dmask(s, v, W_LINK, 0xFFFF, reg(s, head).load(std::memory_order_relaxed));
        reg(s, head).store(v, std::memory_order_relaxed);
    } else {
        const uint32_t after = w & 0xFFFF;
        dmask(s, v, W_LINK, 0xFFFF, dget(s, after, W_LINK));
        dmask(s, after, W_LINK, 0xFFFF, v);
    }
    dmask(s, v, W_POSITION, 0xFFFFFF, 0);
    if (h) {
        // Playback starts at list A, while the bases and counts set before the voice was turned on
        // stay valid.
        h->stream.playing = 0;
        h->stream.seg = 0;
    }
    start_envelope(s, v, param >> 28, VOL_STATE_MASK, 0xFFFF, W_VOL_ATTACK, W_VOL_DECAY);
    start_envelope(s, v, (param >> 24) & 0xF, ENV2_STATE_MASK, 0xFFFF0000u, W_ENV2_ATTACK, W_ENV2_DECAY);
    if (h)
        reset_render_state(h);
    dmask(s, v, W_STATE, S_ACTIVE, S_ACTIVE);
    hold_end(s, h, held);
}

// Starts the release of both envelopes and leaves the voice active; it goes off later, when
// voice_step_envelope finds the volume envelope in state 7.
void voice_release(MCPXAPUState *s, uint32_t v)
{
    voice_host *h = host(v);
    const int held = hold_begin(s, h);
    const uint32_t r1 = 16u * (dget(s, v, W_VOL_RELEASE) & 0xFFF);
    const uint32_t r2 = 16u * (dget(s, v, W_ENV2_RELEASE) & 0xFFF);
    // A release field of 100 gives 1600 counts. Both counters are written together, before the
    // states change to 6 and begin to use them.
    dset(s, v, W_COUNTERS, (r1 & 0xFFFF) | (r2 << 16));
    dmask(s, v, W_STATE, VOL_STATE_MASK | ENV2_STATE_MASK, 0x66000000u);
    hold_end(s, h, held);
}

// Reports a voice that is linked in a list but not active. The frame walk gets here through method
// 0x8000, which also leaves the method and voice number in the decode registers.
void idle_trap(MCPXAPUState *s, uint32_t v)
{
    const bool raise = reg(s, APU_FETFORCE1).load(std::memory_order_relaxed) & 0x8000;
    vp_log("idle-voice trap %u%s", v, raise ? "" : " NOT RAISED: FETFORCE1 has no idle-voice bit");
    if (!raise)
        return;
    // FECTL is marked before the interrupt is raised, so a handler finds the bits set.
    reg(s, APU_FECTL).fetch_or(0xFE0);
    s_traps.fetch_add(1, std::memory_order_relaxed);
    mcpx_apu_raise(s, 0x10);
}

// Stores a segment list for the current voice: the upper 24 bits are the first segment, the low 8
// the count. 0x1203 means three segments from entry 0x12.
void stream_set(MCPXAPUState *s, int list, uint32_t param)
{
    const uint32_t v = reg(s, APU_VP_CURRENT_VOICE).load(std::memory_order_relaxed);
    voice_host *h = host(v);
    if (!h)
        return;
    h->stream.base[list] = param >> 8;
    h->stream.count[list] = param & 0xFF;
    vp_diag_stream_set(v, list, param >> 8, param & 0xFF, h->stream.playing, h->stream.seg);
}

void hrtf_fill(uint32_t method, uint32_t param)
{
    if (!s_vp || s_vp->hrtf_fill >= APU_VP_HRTF_ENTRIES)
        return;
    apu_hrtf_entry &e = s_vp->hrtf[s_vp->hrtf_fill];
    const int8_t b0 = (int8_t)param, b1 = (int8_t)(param >> 8), b2 = (int8_t)(param >> 16), b3 = (int8_t)(param >> 24);
    // The last method of the group carries one coefficient per ear and the delay, a signed 16-bit
    // value in 1/512 steps, so 256 gives 0.5.
    if (method == 0x43C) {
        e.left[30] = b0 / 128.0f;
        e.right[30] = b1 / 128.0f;
        e.delay = (int16_t)(param >> 16) / 512.0f;
        return;
    }
    // Each of the other methods carries two coefficients per ear, with the ears alternating by
    // byte. Method 0x408 gives k = 2 and fills coefficients 4 and 5; a byte of 64 becomes 0.5.
    const uint32_t k = (method - 0x400) / 4;
    e.left[2 * k] = b0 / 128.0f;
    e.left[2 * k + 1] = b2 / 128.0f;
    e.right[2 * k] = b1 / 128.0f;
    e.right[2 * k + 1] = b3 / 128.0f;
}

// Methods that set a field of the current voice's descriptor.
struct field_method {
    uint32_t method, word, mask;
};
// Masks protect what shares a word with the field. 0x37C writes just the pitch in the upper half
// of W_LINK, since the lower half is the list link that voice_on keeps; the 24-bit masks spare the
// envelope levels above position and end.
const field_method k_field_methods[] = {
    {0x360, W_ATT0, ~0u},         {0x364, W_ATT0 + 4, ~0u},       {0x368, W_ATT0 + 8, ~0u},
    {0x36C, W_VOL_RELEASE, ~0u},  {0x374, W_FILTER0, ~0u},        {0x378, W_FILTER0 + 4, ~0u},
    {0x37C, W_LINK, 0xFFFF0000u}, {0x3A0, W_BASE, 0xFFFFFF},      {0x3A4, W_LOOP, 0xFFFFFF},
    {0x3D8, W_POSITION, 0xFFFFFF}, {0x3DC, W_END, 0xFFFFFF},
};

} // namespace

// Carries out one method. The address ranges are tested first, then the table of plain descriptor
// fields, then the methods with effects of their own; unknown ones are just recorded in the decode
// registers.
void fe_method(MCPXAPUState *s, uint32_t method, uint32_t param)
{
    if (!s)
        return;
    reg(s, APU_FEDECMETH).store(method, std::memory_order_relaxed);
    reg(s, APU_FEDECPARAM).store(param, std::memory_order_relaxed);
    desc_forget();
    const uint32_t cv = reg(s, APU_VP_CURRENT_VOICE).load(std::memory_order_relaxed);
    // A window onto the segment table, whose entries are two words long: 0x608 writes the first
    // word of entry seg_base + 1.
    if (method >= 0x600 && method <= 0x803) {
        const uint32_t base = reg(s, APU_VP_SEGMENT_TABLE).load(std::memory_order_relaxed);
        wr(base + 8u * (s_vp ? s_vp->seg_base : 0) + (method - 0x600), param);
        return;
    }
    if (method >= 0x200 && method <= 0x27C && !(method & 3)) {
        if (s_vp)
            s_vp->bin_shift[(method - 0x200) / 4] = param & 7;
        return;
    }
    // These methods map straight onto the first seven descriptor words, 0x300 to word 0 and 0x318
    // to byte offset 24.
    if (method >= 0x300 && method <= 0x318 && !(method & 3)) {
        dset(s, cv, method - 0x300, param);
        return;
    }
    if (method >= 0x400 && method <= 0x43C && !(method & 3)) {
        hrtf_fill(method, param);
        return;
    }
    for (const field_method &f : k_field_methods)
        if (f.method == method) {
            dmask(s, cv, f.word, f.mask, param);
            return;
        }
    switch (method) {
    case 0x120:
        reg(s, APU_VP_VOICE_ON_WORD).store(param, std::memory_order_relaxed);
        break;
    case 0x124:
        voice_on(s, param);
        break;
    case 0x128:
        vp_log("VOICE_OFF %u (the title)", param & 0xFFFF);
        voice_off(s, (uint16_t)param);
        break;
    case 0x12C:
        voice_release(s, param & 0xFFFF);
        break;
    case 0x140:
        // The parameter has the paused bit in its final place, so 0x40005 pauses voice 5 and 0x5
        // resumes it.
        dmask(s, param & 0xFFFF, W_STATE, S_PAUSED, param);
        break;
    case 0x160:
        if (s_vp)
            s_vp->hrtf_fill = param & 0xFFFF;
        break;
    case 0x190:
        if (s_vp)
            s_vp->seg_base = param;
        break;
    case 0x280:
        if (s_vp)
            s_vp->first_shift = param & 7;
        break;
    case 0x2C0:
        if (s_vp)
            for (int i = 0; i < 4; ++i)
                s_vp->first_bins[i] = (param >> (8 * i)) & 0x1F;
        break;
    case 0x2F8:
        reg(s, APU_VP_CURRENT_VOICE).store(param, std::memory_order_relaxed);
        break;
    case 0x2FC:
        if (voice_host *h = host(cv)) {
            // Taking the lock makes this wait for a render of the voice in progress; once the
            // method returns, a held voice is no longer being read.
            spin_lock(h);
            __atomic_store_n(&h->hold, (uint8_t)(param & 1), __ATOMIC_RELEASE);
            spin_unlock(h);
            mcpx_apu_wake(s);
        }
        break;
    case 0x31C:
        dmask(s, cv, W_HRTF, 0xFFFF, param);
        // Voices from 64 up are left out, as they are in process_voice, which applies the HRTF
        // below 64 alone.
        if (cv < 64 && (param & 0xFFFF) != APU_VP_NONE && (param & 0xFFFF) < APU_VP_HRTF_ENTRIES && s_vp)
            apu_hrtf_load(&s_vp->voice[cv].hrtf, &s_vp->hrtf[param & 0xFFFF]);
        break;
    case 0x320:
        stream_set(s, 0, param);
        break;
    case 0x35C:
        stream_set(s, 1, param);
        break;
    case 0x804:
    case 0x1800:
        // The two page-table windows have an index each: 0x804 sets the one for 0x808, 0x1800 the
        // one for 0x1808.
        if (s_vp)
            s_vp->pt_index[method == 0x1800] = param;
        break;
    case 0x808:
    case 0x1808:
        // The low 12 bits are cleared because page_map adds the offset within the page to this
        // value.
        if (s_vp)
            wr(reg(s, APU_VP_PAGE_TABLE).load(std::memory_order_relaxed) + 8u * s_vp->pt_index[method == 0x1808],
               param & ~0xFFFu);
        break;
    case 0x8000:
        idle_trap(s, param);
        break;
    default:
        break;
    }
}

// Clears the active bit and signals the notifier of the list being played (list 0 for a voice that
// is no stream). The voice stays linked, so later walks meet it as idle. Rendering calls this with
// the voice lock held, and the lock is not recursive: taking it here would hang.
void voice_off(MCPXAPUState *s, uint16_t voice)
{
    dmask(s, voice, W_STATE, S_ACTIVE, 0);
    uint32_t list = 0;
    const voice_host *h = host(voice);
    if (h && (dget(s, voice, W_FORMAT) & F_STREAM))
        list = h->stream.playing;
    signal_notifier(s, voice, list);
}

uint32_t mcpx_apu_vp_traps(void) { return s_traps.load(std::memory_order_relaxed); }

void mcpx_apu_vp_init(MCPXAPUState *s)
{
    // A second init keeps the block and only resets it.
    if (!s_vp)
        s_vp = (vp_state *)calloc(1, sizeof(vp_state));
    mcpx_apu_vp_reset(s);
    s_traps.store(0);
    s_unknown_env_logged.store(0);
    apu_hrtf_reload();
    s_solo = -1;
    const char *solo = getenv("RECOMP_APU_SOLO");
    if (solo && solo[0]) {
        // Text that is not a number gives 0 and so selects voice 0; a negative number turns solo
        // off again. The other voices still fetch and advance, they are just not mixed.
        s_solo = atoi(solo);
        fprintf(stderr, "[APU] solo: only voice %d is mixed\n", s_solo);
    }
}

// Resets host-side state and leaves the descriptors in guest memory as they are.
void mcpx_apu_vp_reset(MCPXAPUState *)
{
    if (!s_vp)
        return;
    for (uint32_t v = 0; v < APU_VP_VOICES; ++v) {
        voice_host &h = s_vp->voice[v];
        memset(&h.stream, 0, sizeof h.stream);
        h.hold = 0;
        // Frees the lock whoever holds it, so no frame may be rendering during a reset.
        h.lock.store(0);
        reset_render_state(&h);
    }
    memset(s_vp->bin_shift, 0, sizeof s_vp->bin_shift);
    s_vp->first_shift = 0;
    memset(s_vp->first_bins, 0, sizeof s_vp->first_bins);
    s_vp->seg_base = 0;
}


void mcpx_apu_vp_dump(MCPXAPUState *s)
{
    fprintf(stderr, "[STALL] APU ISTS %08X IEN %08X FECTL %08X FETFORCE1 %08X FEDECMETH %08X FEDECPARAM %08X SECTL %08X\n",
            reg(s, APU_ISTS).load(), reg(s, APU_IEN).load(), reg(s, APU_FECTL).load(), reg(s, APU_FETFORCE1).load(),
            reg(s, APU_FEDECMETH).load(), reg(s, APU_FEDECPARAM).load(), reg(s, APU_SECTL).load());
    for (int l = 0; l < 3; ++l) {
        uint32_t v = reg(s, voice_list_regs[l][0]).load(std::memory_order_relaxed);
        // The limit on n ends the walk when the links form a loop.
        for (int n = 0; n < (int)APU_VP_VOICES && v < APU_VP_VOICES; ++n) {
            fprintf(stderr, "[STALL] APU list %d voice %u state %08X cbo %06X ebo %06X lbo %06X fmt %08X ba %06X\n", l,
                    v, dget(s, v, W_STATE), dget(s, v, W_POSITION) & 0xFFFFFF, dget(s, v, W_END) & 0xFFFFFF,
                    dget(s, v, W_LOOP) & 0xFFFFFF, dget(s, v, W_FORMAT), dget(s, v, W_BASE) & 0xFFFFFF);
            v = dget(s, v, W_LINK) & 0xFFFF;
        }
    }
}

// ---- Rendering --------------------------------------------------------------------------------

namespace {

inline float decode_pcm(const uint8_t *p, uint32_t size_code, uint32_t cbytes)
{
    // Bytes beyond the container must be zero, as fewer than four may be copied.
    uint32_t w = 0;
    memcpy(&w, p, cbytes);
    switch (size_code) {
    case 0:
        // Eight-bit samples are unsigned with 128 as silence, so 192 gives 0.5.
        return ((float)(w & 0xFF) - 128.0f) / 128.0f;
    case 1:
        return (float)(int16_t)w / 32768.0f;
    case 2:
        // The shift drops the unused fourth byte and moves the sign of the 24-bit sample to bit
        // 31: 0x400000 becomes 0x40000000, which is 0.5.
        return (float)(int32_t)(w << 8) / 2147483648.0f;
    default:
        return (float)(int32_t)w / 2147483648.0f;
    }
}

// Guest physical address of a byte offset into a voice buffer, through the page table.
inline uint32_t page_map(MCPXAPUState *s, uint32_t offset)
{
    const uint32_t pt = reg(s, APU_VP_PAGE_TABLE).load(std::memory_order_relaxed);
    // Table entries are 8 bytes, one per 4 KiB page. Offset 0x2345 reads entry 2 and adds 0x345.
    return rd(pt + 8u * (offset >> 12)) + (offset & 0xFFF);
}

} // namespace

// Decodes one IMA ADPCM block of 36 bytes per channel: a 4-byte header for each, then eight rounds
// of one 4-byte word per channel. out gets 65 samples per channel, the header's own value and 64
// decoded ones, with channel c starting at 65 * c.
void apu_adpcm_decode_block(const uint8_t *block, int channels, int16_t *out)
{
    for (int c = 0; c < channels; ++c) {
        int pred = (int16_t)(block[4 * c] | (block[4 * c + 1] << 8));
        int index = block[4 * c + 2];
        // The index comes from the data and must be limited before it is used to look up a step.
        if (index > 88)
            index = 88;
        int16_t *o = out + c * (ADPCM_SAMPLES + 1);
        o[0] = (int16_t)pred;
        for (int w = 0; w < 8; ++w) {
            // With two channels, round 1 of channel 1 starts at 8 + 4 * 3 = byte 20.
            const uint8_t *d = block + 4 * channels + 4 * (w * channels + c);
            for (int n = 0; n < 8; ++n) {
                // The low half of a byte comes first.
                const int nib = (d[n >> 1] >> ((n & 1) * 4)) & 0xF;
                const int step = k_ima_step[index];
                // Adds up the step's fractions without a multiplication: nibble 5 with step 16
                // gives 2 + 4 + 16 = 22.
                int diff = step >> 3;
                if (nib & 1)
                    diff += step >> 2;
                if (nib & 2)
                    diff += step >> 1;
                if (nib & 4)
                    diff += step;
                pred += (nib & 8) ? -diff : diff;
                if (pred > 32767)
                    pred = 32767;
                if (pred < -32768)
                    pred = -32768;
                index += k_ima_index[nib & 7];
                if (index < 0)
                    index = 0;
                if (index > 88)
                    index = 88;
                o[1 + 8 * w + n] = (int16_t)pred;
            }
        }
    }
}

// Reads up to count frames at the voice's position and moves it on. One call does not go past the
// end of a segment or buffer, so it may return fewer, even 0, and the caller asks again. -1 means
// that there is nothing to play: no host record, paused, or a stream without segments or past its
// release.
int voice_get_samples(MCPXAPUState *s, uint32_t v, float (*out)[2], int count)
{
    voice_host *h = host(v);
    if (!h)
        return -1;
    const uint32_t state = dget(s, v, W_STATE);
    dset(s, v, W_STATE, state & ~S_FETCHED);
    if (state & S_PAUSED)
        return -1;
    const uint32_t fmt = dget(s, v, W_FORMAT);
    const bool stream = fmt & F_STREAM;
    const bool stereo = fmt & F_STEREO;
    const uint32_t containers = ((fmt >> 16) & 0x1F) + 1;
    uint32_t ccode = fmt >> 30;
    const uint32_t size_code = (fmt >> 28) & 3;
    uint32_t seg_addr = 0, end;
    stream_rec &st = h->stream;
    if (stream) {
        const uint32_t list = st.playing;
        if (fmt & F_PERSIST) {
            // A persistent stream with an empty list stays active and waits at position 0,
            // signalling that list on each call until it is filled.
            if (!st.count[list]) {
                dmask(s, v, W_POSITION, 0xFFFFFF, 0);
                st.seg = 0;
                signal_notifier(s, v, list);
                return -1;
            }
        } else {
            // A stream whose volume envelope has finished stops here.
            if ((state >> 28) >= 7) {
                vp_log("voice %u off: stream envelope past release", v);
                st.playing = 0;
                st.seg = 0;
                voice_off(s, (uint16_t)v);
                return -1;
            }
            if (!st.count[list]) {
                vp_log("voice %u off: stream out of segments", v);
                dmask(s, v, W_POSITION, 0xFFFFFF, 0);
                // The voice goes off while playing still names the list that ran dry, so voice_off
                // signals the right notifier.
                voice_off(s, (uint16_t)v);
                st.playing = 0;
                st.seg = 0;
                return -1;
            }
        }
        const uint32_t entry =
            reg(s, APU_VP_SEGMENT_TABLE).load(std::memory_order_relaxed) + 8u * (st.base[list] + st.seg);
        seg_addr = rd(entry);
        const uint32_t w1 = rd(entry + 4);
        end = (w1 & 0xFFFF) - 1;  // an empty segment ends before position 0
        // A segment can select ADPCM by itself; with other values here the voice's format decides.
        if (((w1 >> 16) & 3) == 2)
            ccode = 2;
    } else {
        end = dget(s, v, W_END) & 0xFFFFFF;
    }
    uint32_t pos = dget(s, v, W_POSITION) & 0xFFFFFF;
    const uint32_t pos0 = pos;
    const uint32_t base = dget(s, v, W_BASE) & 0xFFFFFF;
    // A length of 0 makes end wrap to 0xFFFFFFFF, which would pass the pos <= end test below,
    // hence a flag of its own.
    const bool empty_seg = stream && end == 0xFFFFFFFFu;
    int got = 0;
    if (!empty_seg && pos <= end) {
        if (ccode == 2) {
            // The stride covers all channels in the data, though at most two are output.
            const uint32_t block_bytes = 36u * containers;
            uint8_t block[36 * 32];
            int16_t pcm[32 * (ADPCM_SAMPLES + 1)];
            const int channels = containers > 32 ? 32 : (int)containers;
            // A block number that cannot occur, so the first pass decodes.
            uint32_t have = 0xFFFFFFFFu;
            while (got < count && pos <= end) {
                // Position 130 is sample 2 of block 2. Only samples 0 to 63 of the 65 decoded are
                // used, as the next block's header carries on from there.
                const uint32_t b = pos / ADPCM_SAMPLES;
                if (b != have) {
                    have = b;
                    const uint32_t at = b * block_bytes;
                    if (stream) {
                        mcpx_apu_phys_read(seg_addr + at, block, 36u * channels);
                    } else {
                        // Read word by word, each through the page table, because a block may lie
                        // across two pages that are not adjacent in memory.
                        for (uint32_t k = 0; k < 36u * channels; k += 4)
                            mcpx_apu_phys_read(page_map(s, base + at + k), block + k, 4);
                    }
                    apu_adpcm_decode_block(block, channels, pcm);
                }
                const uint32_t i = pos % ADPCM_SAMPLES;
                out[got][0] = pcm[i] / 32768.0f;
                out[got][1] = (stereo && channels > 1) ? pcm[(ADPCM_SAMPLES + 1) + i] / 32768.0f : out[got][0];
                ++got;
                ++pos;
            }
        } else {
            const uint32_t cbytes = ccode == 0 ? 1 : (ccode == 1 ? 2 : 4);
            const uint32_t frame_bytes = cbytes * containers;
            // The last frame of a run is read just as far as its output channels reach.
            const uint32_t need = (stereo ? 2 : 1) * cbytes;
            // Runs of whole frames inside one page (streams: inside the buffer) in one read;
            // a frame that crosses a page is read as if the page continued.
            uint8_t run[4096 + 128];
            while (got < count && pos <= end) {
                const uint32_t offset = (stream ? 0 : base) + pos * frame_bytes;
                // A 4-byte frame at page offset 0xFF0 leaves room for 4 frames before the page
                // ends. Streams have physical addresses and are limited by the array instead, 1055
                // such frames.
                uint32_t n = stream ? (uint32_t)sizeof run / frame_bytes - 1 : (4096 - (offset & 0xFFF)) / frame_bytes;
                // Zero means that the frame crosses the page end; without this the loop would not
                // advance.
                if (n == 0)
                    n = 1;
                if (n > (uint32_t)(count - got))
                    n = (uint32_t)(count - got);
                if (n > end - pos + 1)
                    n = end - pos + 1;
                const uint32_t addr = stream ? seg_addr + offset : page_map(s, offset);
                mcpx_apu_phys_read(addr, run, (n - 1) * frame_bytes + need);
                for (uint32_t i = 0; i < n; ++i) {
                    const uint8_t *f = run + i * frame_bytes;
                    out[got][0] = decode_pcm(f, size_code, cbytes);
                    out[got][1] = stereo ? decode_pcm(f + cbytes, size_code, cbytes) : out[got][0];
                    ++got;
                }
                pos += n;
            }
        }
    }
    if (got > 0 && vp_diag_fetch_on()) {
        vp_fetch_info fi;
        const uint32_t cb = ccode == 0 ? 1 : (ccode == 1 ? 2 : 4);
        fi.fmt = fmt;
        fi.pos = pos0;
        fi.base = base;
        fi.end = end;
        fi.frame_bytes = ccode == 2 ? 36u * containers : cb * containers;
        const uint32_t at = ccode == 2 ? pos0 / ADPCM_SAMPLES * fi.frame_bytes : pos0 * fi.frame_bytes;
        fi.addr = stream ? seg_addr + at : page_map(s, base + at);
        fi.looping_buffer = !stream && (fmt & F_LOOP) && ccode != 2;
        vp_diag_fetch(s, v, &fi, out, got);
    }
    if (empty_seg || pos > end) {
        if (stream) {
            // When the last segment of a list is done, playback changes to the other list at once,
            // and the notifier of the finished one tells that it can be refilled.
            if (++st.seg >= st.count[st.playing]) {
                const uint32_t done = st.playing;
                st.playing ^= 1;
                st.seg = 0;
                vp_diag_stream_done(v, done, st.count[st.playing]);
                signal_notifier(s, v, done);
            }
            pos = 0;
        } else if (fmt & F_LOOP) {
            pos = dget(s, v, W_LOOP) & 0xFFFFFF;
        } else {
            // A one-shot voice stays at its last position and goes off; the frames read so far are
            // still returned.
            dmask(s, v, W_POSITION, 0xFFFFFF, end);
            voice_off(s, (uint16_t)v);
            return got;
        }
    }
    dmask(s, v, W_POSITION, 0xFFFFFF, pos);
    return got;
}

// Moves one envelope on by a count and returns its gain. The masks select which half of the
// counter word and which state bits belong to it. States run from delay (1) through attack, hold,
// decay and sustain to release (6) and finished (7); 0 is constant full gain.
float voice_step_envelope(MCPXAPUState *s, uint32_t v, uint32_t attack_off, uint32_t decay_off, uint32_t release_off,
                          uint32_t level_off, uint32_t counter_mask, uint32_t state_mask)
{
    const unsigned cs = field_shift(counter_mask), ss = field_shift(state_mask);
    const uint32_t cmax = counter_mask >> cs;
    const uint32_t counters = dget(s, v, W_COUNTERS);
    const uint32_t state_word = dget(s, v, W_STATE);
    uint32_t counter = (counters & counter_mask) >> cs;
    uint32_t state = (state_word & state_mask) >> ss;
    const uint32_t att = dget(s, v, attack_off), dec = dget(s, v, decay_off);
    const uint32_t T = att & 0xFFF, H = (dec >> 12) & 0xFFF, D = dec & 0xFFF, S = dec >> 24;
    const uint32_t R = dget(s, v, release_off) & 0xFFF;
    const uint32_t level_word = dget(s, v, level_off);
    int level = (int)(level_word >> 24);
    int new_level = level;
    float value = 0.0f;
    switch (state) {
    case 0:
        new_level = 255;
        value = 1.0f;
        counter = 0;
        break;
    case 1:
        new_level = 0;
        value = 0.0f;
        if (counter > 0)
            counter--;
        else
            state = 2, counter = 0;
        break;
    case 2: {
        const uint32_t t16 = 16u * T;
        // A linear rise: with T = 10 the attack lasts 160 counts, and count 80 gives 127. T = 0 is
        // tested first, since it would divide by zero, and goes to hold at once.
        new_level = (T == 0 || counter > t16) ? 255 : (int)(255u * counter / t16);
        value = new_level / 255.0f;
        if (counter == t16)
            state = 3, counter = (16u * H) & cmax;
        else
            counter = (counter + 1) & cmax;
        break;
    }
    case 3:
        new_level = 255;
        value = 1.0f;
        if (counter > 0)
            counter--;
        else
            state = 4, counter = (16u * D) & cmax;
        break;
    case 4: {
        float L = 0.0f;
        if (D)
            L = 255.0f * powf(0.999888f, (float)((int)(16u * D) - (int)counter) * 4096.0f / (float)D);
        value = L / 255.0f;
        // Sustain begins once the curve is within 0.2 of its level, when the counter runs out, or
        // when the curve is above 255.
        if (D && L > (float)S + 0.2f && L <= 255.0f && counter > 0) {
            new_level = (int)L;
            counter--;
        } else {
            state = 5;
        }
        break;
    }
    case 5:
        new_level = (int)S;
        value = S / 255.0f;
        counter = 0;
        break;
    case 6:
        if (R > 0 && counter > 0) {
            // x runs from 0 to 1 over the release, and exp(-6.91) is about 0.001, a fall of 60 dB.
            // The stored level does not change meanwhile, so the curve starts from the level at
            // which the voice was released.
            float x = 1.0f - (float)counter / (16.0f * (float)R);
            if (x < 0.0f)
                x = 0.0f;
            value = (float)level * expf(-6.91f * x) / 255.0f;
            counter--;
        } else {
            state = 7;
            value = 0.0f;
        }
        break;
    case 7:
        value = 0.0f;
        // Only the end of the volume envelope turns the voice off; the second one just stays at 0.
        if (state_mask == VOL_STATE_MASK)
            voice_off(s, (uint16_t)v);
        break;
    default:
        value = 0.0f;
        if (s_unknown_env_logged.fetch_add(1, std::memory_order_relaxed) < 8)
            fprintf(stderr, "[APU] Unknown envelope state 0x%x\n", state);
        break;
    }
    if (new_level != level)
        dset(s, v, level_off, (level_word & 0x00FFFFFFu) | ((uint32_t)new_level << 24));
    // Merges this envelope's half of the word and keeps the other envelope's count.
    const uint32_t nc = (counters & ~counter_mask) | ((counter << cs) & counter_mask);
    if (nc != counters)
        dset(s, v, W_COUNTERS, nc);
    if (state != (state_word & state_mask) >> ss) {
        // Re-read: voice_off above may have changed the state word.
        const uint32_t now = dget(s, v, W_STATE);
        dset(s, v, W_STATE, (now & ~state_mask) | (state << ss));
    }
    return value;
}

namespace {

// Fills the voice's frame buffer from its samples at the voice's rate.
void resample(MCPXAPUState *s, uint32_t v, voice_host *h, float step, float (*buf)[2])
{
    // step is the number of input frames per output frame. Outputs are interpolated between prev
    // and cur, with phase as the distance from prev; anything not filled on return stays as the
    // caller set it.
    float in[MAX_FETCH][2];
    int u = 0, fails = 0;
    while (u < APU_VP_FRAME) {
        if (!h->primed) {
            float two[2][2];
            const int r = voice_get_samples(s, v, two, 2);
            if (r < 0)
                return;
            // A short read happens at the end of a loop or segment, so another try may succeed.
            if (r < 2) {
                if (++fails >= MAX_FAILS)
                    return;
                continue;
            }
            h->prev[0] = two[0][0], h->prev[1] = two[0][1];
            h->cur[0] = two[1][0], h->cur[1] = two[1][1];
            h->phase = 0.0f;
            h->primed = 1;
        }
        int c = APU_VP_FRAME - u;
        // Input frames needed to reach the last of c outputs: with step 1.5, phase 0.25 and c = 32
        // that is floor(46.75) = 46.
        int n = (int)floorf((float)(c - 1) * step + h->phase);
        // Halves the batch until its input fits: at step 8, 32 outputs need 248 frames, 16 need
        // 120.
        while (n > MAX_FETCH) {
            // One output that alone needs more than MAX_FETCH frames is reached over several
            // fetches, with phase keeping what is still to be skipped.
            if (c == 1) {
                n = MAX_FETCH;
                break;
            }
            c /= 2;
            n = (int)floorf((float)(c - 1) * step + h->phase);
        }
        // With a small step no new frame may be needed, and the outputs lie between the two
        // samples already held.
        int got = n >= 1 ? voice_get_samples(s, v, in, n) : 0;
        if (got < 0)
            got = 0;
        int used = 0, made = 0;
        bool ran_out = false;
        for (; made < c; ++made) {
            while (h->phase >= 1.0f) {
                if (used >= got) {
                    ran_out = true;
                    break;
                }
                h->prev[0] = h->cur[0], h->prev[1] = h->cur[1];
                h->cur[0] = in[used][0], h->cur[1] = in[used][1];
                ++used;
                h->phase -= 1.0f;
            }
            if (ran_out)
                break;
            buf[u + made][0] = h->prev[0] + (h->cur[0] - h->prev[0]) * h->phase;
            buf[u + made][1] = h->prev[1] + (h->cur[1] - h->prev[1]) * h->phase;
            h->phase += step;
        }
        u += made;
        if (!ran_out || made)
            continue;
        // No output was made, but the voice may have moved on to another segment or loop pass, so
        // it gets another try.
        if (got > 0 || (dget(s, v, W_STATE) & S_ACTIVE)) {
            if (++fails >= MAX_FAILS)
                return;
            continue;
        }
        return;
    }
}

// 10^(attenuation / -1280) for the 12-bit attenuations; 4095 is silence.
float s_att_gain[4096];
bool s_att_ready;

// 1280 units are a factor of 10, or 20 dB, so one dB is 64 units; 640 gives about 0.316.
void att_table(void)
{
    for (int a = 0; a < 4095; ++a)
        s_att_gain[a] = powf(10.0f, (float)a / -1280.0f);
    s_att_gain[4095] = 0.0f;
    s_att_ready = true;
}

inline uint32_t attenuation(uint32_t w96, uint32_t w100, uint32_t w104, int k)
{
    const uint32_t w[3] = {w96, w100, w104};
    // Outputs 0 to 5 lie two to a word, at bits 4-15 and 20-31. Outputs 6 and 7 are spread over
    // the remaining nibbles of the three words, lowest first: nibbles 1, 2 and 3 give 0x321.
    if (k < 6)
        return (k & 1) ? (w[k / 2] >> 20) & 0xFFF : (w[k / 2] >> 4) & 0xFFF;
    const unsigned sh = k == 6 ? 0 : 16;
    return ((w96 >> sh) & 0xF) | (((w100 >> sh) & 0xF) << 4) | (((w104 >> sh) & 0xF) << 8);
}

// Stereo frames feed even outputs from the left channel and odd ones from the right.
void mix_voice(MCPXAPUState *s, uint32_t v, voice_host *h, bool stereo, float e, float (*buf)[2], float *bins,
               uint32_t att01[2], uint32_t bin01[2])
{
    const uint32_t fmt = dget(s, v, W_FORMAT);
    const uint32_t w0 = dget(s, v, W_BINS);
    const uint32_t w96 = dget(s, v, W_ATT0), w100 = dget(s, v, W_ATT0 + 4), w104 = dget(s, v, W_ATT0 + 8);
    for (int k = 0; k < 8; ++k) {
        // The extra 1 from output 3 on skips bit 15 of the word.
        uint32_t bin = k < 6 ? (w0 >> (k < 3 ? 5 * k : 5 * k + 1)) & 0x1F : (fmt >> (5 * (k - 6))) & 0x1F;
        uint32_t shift;
        if (v < 64 && k < 4) {
            bin = s_vp->first_bins[k];
            shift = s_vp->first_shift;
        } else {
            shift = s_vp->bin_shift[bin];
        }
        const uint32_t att = attenuation(w96, w100, w104, k);
        if (k < 2)
            att01[k] = att, bin01[k] = bin;
        // Attenuation, bin shift and envelope make one gain; a shift of 1 halves it.
        const float g = s_att_gain[att] / (float)(1u << shift) * e;
        const float g0 = h->ramp_valid ? h->gain[k] : g;
        const int ch = stereo ? (k & 1) : 0;
        float *dst = bins + bin * APU_VP_FRAME;
        // The gain goes in equal steps from last frame's value to the new one, reached at the 32nd
        // sample, so a change makes no jump between frames.
        const float d = (g - g0) / 32.0f;
        for (int i = 0; i < APU_VP_FRAME; ++i)
            dst[i] += buf[i][ch] * (g0 + d * (float)(i + 1));
        h->gain[k] = g;
    }
    h->ramp_valid = 1;
}

// Renders one voice into the bins; the caller holds its lock. The second envelope is stepped first
// because the pitch depends on it.
void process_voice(MCPXAPUState *s, uint32_t v, voice_host *h, float *bins)
{
    if (dget(s, v, W_STATE) & S_PAUSED)
        return;
    const float e2 = voice_step_envelope(s, v, W_ENV2_ATTACK, W_ENV2_DECAY, W_ENV2_RELEASE, W_END, 0xFFFF0000u,
                                         ENV2_STATE_MASK);
    // Pitch is signed with 4096 units per octave: 4096 gives step 2, -4096 gives 0.5. The depth
    // byte adds up to 127 * 32 = 4064 units, scaled by the second envelope.
    const float x = (float)(int16_t)(dget(s, v, W_LINK) >> 16) +
                    (float)(int8_t)(dget(s, v, W_VOL_ATTACK) >> 24) * 32.0f * (e2 < 1.0f ? e2 : 1.0f);
    const float step = exp2f(x / 4096.0f);
    float e = voice_step_envelope(s, v, W_VOL_ATTACK, W_VOL_DECAY, W_VOL_RELEASE, W_POSITION, 0xFFFF,
                                  VOL_STATE_MASK);
    // The decay curve can exceed 1 when its counter is above 16 * D.
    if (e > 1.0f)
        e = 1.0f;
    float buf[APU_VP_FRAME][2] = {};
    const uint32_t fmt = dget(s, v, W_FORMAT);
    if (fmt & F_MULTIPASS) {
        // A multipass voice takes its input from a bin, so it hears what voices earlier in the
        // walk have mixed there. The bin number uses the bits that otherwise give the container
        // count.
        float *src = bins + ((fmt >> 16) & 0x1F) * APU_VP_FRAME;
        for (int i = 0; i < APU_VP_FRAME; ++i)
            buf[i][0] = buf[i][1] = src[i];
        if (fmt & F_CLEAR_BIN)
            memset(src, 0, APU_VP_FRAME * sizeof(float));
    } else {
        resample(s, v, h, step, buf);
    }
    // The envelope or the fetch may have turned the voice off; it is then left out of this frame's
    // mix.
    if (!(dget(s, v, W_STATE) & S_ACTIVE))
        return;
    if (s_solo >= 0 && (uint32_t)s_solo != v)
        return;
    const uint32_t fw = dget(s, v, W_ENV2_RELEASE);
    const uint32_t mode = (fw >> 16) & 3;
    const bool stereo = fmt & F_STEREO;
    // From voice 64 up a mono voice is filtered in modes 1 and 3, a stereo one in mode 1; below 64
    // it is mode 1 for both.
    const bool filter = v >= 64 ? ((!stereo && (fw & 0x10000)) || (stereo && mode == 1)) : mode == 1;
    if (filter) {
        const uint32_t f0 = dget(s, v, W_FILTER0), f1 = stereo ? dget(s, v, W_FILTER0 + 4) : f0;
        apu_filter_channel(&h->filter, 0, f0, buf);
        apu_filter_channel(&h->filter, 1, f1, buf);
    }
    // The HRTF makes a stereo pair of a mono voice: both ears are heard.
    bool pair = stereo;
    if (v < 64 && apu_hrtf_enabled() && (dget(s, v, W_HRTF) & 0xFFFF) != APU_VP_NONE) {
        apu_hrtf_run(&h->hrtf, buf);
        pair = true;
    }
    uint32_t att01[2], bin01[2];
    mix_voice(s, v, h, pair, e, buf, bins, att01, bin01);
    vp_diag_mixed(v, e, 1.0f / step, att01[0], att01[1], bin01[0], bin01[1]);
}

} // namespace

// Renders one frame. Voices add to what bins already holds, and bin numbers go up to 31, so it
// must have room for 32 bins of APU_VP_FRAME samples.
void mcpx_apu_vp_frame(MCPXAPUState *s, float *bins)
{
    if (!s || !s_vp)
        return;
    if (!s_att_ready)
        att_table();
    desc_forget();
    vp_walk_counts counts = {};
    for (int l = 0; l < 3; ++l) {
        const uint32_t *r = voice_list_regs[l];
        reg(s, r[1]).store(reg(s, r[0]).load(std::memory_order_relaxed), std::memory_order_relaxed);
        int visited = 0;
        uint32_t v = APU_VP_NONE;
        // The visit limit ends a walk whose links form a loop; vp_diag_cut_off then reports where
        // it stopped.
        for (; visited < (int)APU_VP_VOICES; ++visited) {
            v = reg(s, r[1]).load(std::memory_order_relaxed);
            if (v >= APU_VP_VOICES)  // 0xFFFF ends the list; so does a voice without a record
                break;
            // The successor is noted before the voice is rendered, so a change to its link in the
            // meantime does not divert this walk.
            reg(s, r[2]).store(dget(s, v, W_LINK) & 0xFFFF, std::memory_order_relaxed);
            voice_host *h = &s_vp->voice[v];
            counts.seen[l]++;
            if (dget(s, v, W_STATE) & S_ACTIVE) {
                spin_lock(h);
                // The hold is tested under the lock; tested before it, a method could set the hold
                // and begin editing just as rendering starts.
                if (!__atomic_load_n(&h->hold, __ATOMIC_ACQUIRE))
                    process_voice(s, v, h, bins);
                spin_unlock(h);
            } else {
                counts.idle[l]++;
                // Once the FECTL mode field is fully set, further idle voices are counted as
                // deferred and raise no trap.
                if ((reg(s, APU_FECTL).load(std::memory_order_relaxed) & APU_FECTL_MODE) != APU_FECTL_MODE)
                    fe_method(s, 0x8000, v);
                else
                    counts.deferred++;
            }
            reg(s, r[1]).store(reg(s, r[2]).load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
        const uint32_t next = reg(s, r[1]).load(std::memory_order_relaxed);
        if (visited == (int)APU_VP_VOICES && next < APU_VP_VOICES)
            vp_diag_cut_off(l, visited, v, next);
    }
    vp_diag_frame_end(s, &counts);
}
