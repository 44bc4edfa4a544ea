/*
 * Collects what the method interpreter and the renderer pass to its hooks in per-voice tables and
 * prints it to stderr, or writes samples to raw files, when environment switches ask for it. Each
 * fetch can feed three consumers: the statistics, the sample dump and the ring check. The
 * end-of-frame hook advances the frame counter and, every 1500 frames, triggers the periodic
 * report. Only the line budget and the frame counter are atomic, so the other tables rely on
 * callers that do not overlap. Finalizing closes the files, frees the ring records and clears the
 * read marks, after which the switches are read again on next use.
 */
#include "audio/apu_vp_diag.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audio/apu_core.h"
#include "audio/apu_voice.h"

namespace {

constexpr int LOG_BUDGET = 4000;
// At 32 samples a frame this is 1500 x 32 = 48000 samples, one second at 48 kHz.
constexpr uint32_t REPORT_FRAMES = 1500;
constexpr uint32_t POSITION_FRAMES = 60;
constexpr int CUT_OFF_LINES = 20;
constexpr int STALE_LINES = 200;
constexpr uint32_t RING_BLOCK = 1024;
constexpr uint32_t RING_MAX_BLOCKS = 1024;

// Accumulates one reporting period of a voice. report() clears the sums and counts, but last
// carries over, so a sign change between two fetches or two periods still counts as a crossing.
struct voice_stat {
    uint32_t samples, crossings;
    double sumsq;
    float last;
    float env, rate;
    uint32_t att[2], bin[2];
    uint32_t addr, fmt;
    const char *cls;
    // False at the start of a period; the next fetch then latches addr, fmt and cls, so a report
    // line shows the values of the period's first fetch.
    bool first_seen;
};

// The two hashes are not comparable with each other: played covers the float samples of one
// complete pass, bytes the guest memory as it stood when the block was last entered. Each means
// nothing until its ok flag is set.
struct ring_block {
    uint64_t played, bytes;
    uint8_t played_ok, bytes_ok;
};

// Follows one looping buffer in blocks of 1024 bytes. A record takes about 24 KB and is allocated
// at the voice's first eligible fetch.
struct ring_rec {
    uint32_t base, ring_bytes, blocks, frame_bytes;
    int32_t cur;          // block being played, -1 none
    uint32_t count;       // samples played in it
    uint64_t hash;
    // nonzero belongs to the block being played. changed belongs to the whole ring and stays set
    // until a reset, once some block has differed from its previous pass.
    bool nonzero, changed;
    uint32_t laps, stale, stale_total, entries;
    uint32_t lead_min;
    uint64_t lead_total, lead_count;
    ring_block blk[RING_MAX_BLOCKS];
};

int s_read;               // switches read
int s_log = -1;           // -1 unread
std::atomic<int> s_log_lines{0};
std::atomic<uint32_t> s_frame{0};
int s_level;              // statistics: 0 off, 1, 2
int s_dump_voice = -1;    // -1 none, -2 all
char s_dump_prefix[512];
FILE *s_dump_one;
FILE *s_dump_file[APU_VP_VOICES];
// Remembers a failed open so that dump() does not retry it on every fetch.
uint8_t s_dump_failed[APU_VP_VOICES];
int s_ring;
ring_rec *s_ring_rec[APU_VP_VOICES];
uint8_t s_ring_failed[APU_VP_VOICES];
voice_stat s_stat[APU_VP_VOICES];
uint32_t s_seconds;
// One flag per voice and stream list (0 is A, 1 is B), set when the list is set and cleared when
// it finishes.
uint8_t s_fresh[APU_VP_VOICES][2];
int s_cut_off_lines;
int s_stale_lines;

int log_switch(void)
{
    if (s_log < 0)
        s_log = getenv("RECOMP_APU_VOICE_LOG") != nullptr;
    return s_log;
}

uint64_t now_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Multiplication carries differences only towards the high bits, so the final shift feeds them
// back into the low ones.
inline uint64_t hash_word(uint64_t h, uint64_t w)
{
    h ^= w;
    h *= 0x100000001B3ull;
    return h ^ (h >> 29);
}

// w is a byte offset into the descriptor: voice 2 with w = 124 reads 380 bytes past the base.
uint32_t desc_word(MCPXAPUState *s, uint32_t v, uint32_t w)
{
    uint32_t x;
    mcpx_apu_phys_read(mcpx_apu_regs(s)[APU_VP_DESC_BASE] + 128u * v + w, &x, 4);
    return x;
}

bool dumped(uint32_t v) { return s_dump_voice == -2 || (s_dump_voice >= 0 && (uint32_t)s_dump_voice == v); }

void dump(uint32_t v, const float (*out)[2], int got)
{
    FILE *f = nullptr;
    if (s_dump_voice == -2) {
        if (!s_dump_file[v] && !s_dump_failed[v]) {
            char name[600];
            snprintf(name, sizeof name, "%s.%u.raw", s_dump_prefix, v);
            s_dump_file[v] = fopen(name, "wb");
            s_dump_failed[v] = !s_dump_file[v];
        }
        f = s_dump_file[v];
    } else {
        f = s_dump_one;
    }
    if (!f)
        return;
    int16_t pcm[64];
    const int n = got < 32 ? got : 32;
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 2; ++c) {
            float x = out[i][c] * 32767.0f;
            // The clamp must come before the cast, because converting an out-of-range float to an
            // integer is undefined. 1.0 gives 32767 and -1.0 gives -32767.
            x = x > 32767.0f ? 32767.0f : (x < -32768.0f ? -32768.0f : x);
            pcm[2 * i + c] = (int16_t)x;
        }
    fwrite(pcm, 4, (size_t)n, f);
}

// Starts the record over for a buffer with another base, size or frame size. The old hashes must
// go, since they would otherwise be compared with blocks of the new buffer; only stale_total
// survives. A ring above 1 MiB is followed in its first 1024 blocks.
void ring_reset(ring_rec *r, uint32_t base, uint32_t bytes, uint32_t fb)
{
    const uint32_t total = r->stale_total;
    memset(r, 0, sizeof *r);
    r->stale_total = total;
    r->base = base;
    r->ring_bytes = bytes;
    r->frame_bytes = fb;
    r->blocks = bytes / RING_BLOCK < RING_MAX_BLOCKS ? bytes / RING_BLOCK : RING_MAX_BLOCKS;
    r->cur = -1;
}

// Judges the block just left, before ring_enter() overwrites count and hash. Only a full pass
// counts: with 4-byte frames that is 256 samples, so a block joined midway keeps its older hash.
// An unchanged hash is stale only if the ring has changed before, which keeps a plain looping
// sound from being reported, and only if the block is not silent.
void ring_leave(ring_rec *r, uint32_t v)
{
    ring_block &b = r->blk[r->cur];
    if (r->count == RING_BLOCK / r->frame_bytes) {
        if (b.played_ok && b.played == r->hash) {
            if (r->changed && r->nonzero) {
                r->stale++;
                r->stale_total++;
                if (s_stale_lines < STALE_LINES) {
                    s_stale_lines++;
                    fprintf(stderr, "[APU-RING] stale v=%u blk=%u/%u lap=%u ms=%llu\n", v, (unsigned)r->cur, r->blocks,
                            r->laps, (unsigned long long)now_ms());
                }
            }
        } else if (b.played_ok) {
            r->changed = true;
        }
        b.played = r->hash;
        b.played_ok = 1;
    }
}

// Measures how far ahead of playback the title has refilled, then starts blk. Following blocks are
// compared in ring order with their bytes at last entry, and the first one unchanged or not yet
// entered ends the count. With 4-byte frames, 8 blocks and blk 6, changes in 7, 0 and 1 but not in
// 2 give 3 x 256 = 768 frames.
void ring_enter(MCPXAPUState *s, ring_rec *r, uint32_t blk)
{
    r->entries++;
    if (r->changed) {
        uint32_t lead = 0;
        for (uint32_t k = 1; k < r->blocks; ++k) {
            const uint32_t n = (blk + k) % r->blocks;
            if (!r->blk[n].bytes_ok || ring_hash_block(s, r->base, n * RING_BLOCK) == r->blk[n].bytes)
                break;
            ++lead;
        }
        const uint32_t frames = lead * (RING_BLOCK / r->frame_bytes);
        if (!r->lead_count || frames < r->lead_min)
            r->lead_min = frames;
        r->lead_total += frames;
        r->lead_count++;
    }
    // Snapshot for the next lap: a later difference means the memory was rewritten after this
    // entry.
    r->blk[blk].bytes = ring_hash_block(s, r->base, blk * RING_BLOCK);
    r->blk[blk].bytes_ok = 1;
    r->cur = (int32_t)blk;
    r->count = 0;
    r->hash = 0x9E3779B97F4A7C15ull;
    r->nonzero = false;
}

void ring_fetch(MCPXAPUState *s, uint32_t v, const vp_fetch_info *f, const float (*out)[2], int got)
{
    const uint32_t fb = f->frame_bytes;
    const uint64_t bytes = (uint64_t)fb * ((uint64_t)f->end + 1);
    // The ring needs at least two blocks, and a frame size that divides 1024 so that no frame
    // straddles two of them. The size is computed in 64 bits to avoid wrapping. A frame size of 0
    // gives 0 bytes and returns before the modulo could divide by it.
    if (!f->looping_buffer || bytes <= 2047 || RING_BLOCK % fb || s_ring_failed[v])
        return;
    ring_rec *r = s_ring_rec[v];
    if (!r) {
        r = s_ring_rec[v] = (ring_rec *)calloc(1, sizeof(ring_rec));
        if (!r) {
            s_ring_failed[v] = 1;
            return;
        }
        ring_reset(r, f->base, (uint32_t)bytes, fb);
    } else if (r->base != f->base || r->ring_bytes != bytes || r->frame_bytes != fb) {
        ring_reset(r, f->base, (uint32_t)bytes, fb);
    }
    for (int i = 0; i < got; ++i) {
        const uint32_t blk = (uint32_t)(((uint64_t)(f->pos + (uint32_t)i) * fb) / RING_BLOCK);
        if (blk >= r->blocks)
            continue;  // the tail of a ring that is not a whole number of blocks
        if ((int32_t)blk != r->cur) {
            if (r->cur >= 0) {
                ring_leave(r, v);
                // A move to a lower block number is taken as the wrap of the ring.
                if ((int32_t)blk < r->cur)
                    r->laps++;
            }
            ring_enter(s, r, blk);
        }
        uint32_t lw, rw;
        // The bit patterns are hashed, left channel in the upper half, so even the smallest change
        // in a sample alters the input.
        memcpy(&lw, &out[i][0], 4);
        memcpy(&rw, &out[i][1], 4);
        r->hash = hash_word(r->hash, ((uint64_t)lw << 32) | rw);
        r->nonzero |= out[i][0] != 0.0f || out[i][1] != 0.0f;
        r->count++;
    }
}

// Flushing here means a process that dies keeps its dumps up to the last report. The statistics
// and ring lines then print the period and clear its counts.
void report(MCPXAPUState *s)
{
    if (s_dump_one)
        fflush(s_dump_one);
    for (auto *f : s_dump_file)
        if (f)
            fflush(f);
    if (s_level >= 1 || s_ring)
        s_seconds++;
    if (s_level >= 1) {
        for (uint32_t v = 0; v < APU_VP_VOICES; ++v) {
            voice_stat &st = s_stat[v];
            // Skipping voices without samples also keeps the averages below from dividing by zero.
            if (!st.samples)
                continue;
            const uint32_t f = st.fmt;
            // rms is in 16-bit units, so a steady 0.5 prints 16384; zcr is the number of sign
            // changes per sample.
            fprintf(stderr,
                    "[APU-VSTAT] t=%us v=%u fmt=%08X stream=%u st=%u ss=%u cs=%u spb=%u rate=%.3f ea=%.2f vol=%03X/%03X "
                    "bin=%u/%u addr=%08X %s frames=%u rms=%.0f zcr=%.2f\n",
                    s_seconds, v, f, (f >> 24) & 1, (f >> 27) & 1, (f >> 28) & 3, f >> 30, (f >> 16) & 0x1F, st.rate,
                    st.env, st.att[0], st.att[1], st.bin[0], st.bin[1], st.addr, st.cls ? st.cls : "?", st.samples,
                    sqrt(st.sumsq / st.samples) * 32768.0, (double)st.crossings / st.samples);
            st.samples = st.crossings = 0;
            st.sumsq = 0;
            st.first_seen = false;
        }
    }
    if (s_ring) {
        for (uint32_t v = 0; v < APU_VP_VOICES; ++v) {
            ring_rec *r = s_ring_rec[v];
            // A ring that has not changed yet is passed over without clearing its counts, so the
            // entries on its first line reach back over earlier periods.
            if (!r || !r->entries || !r->changed)
                continue;
            fprintf(stderr,
                    "[APU-RING] t=%us v=%u bytes=%u entries=%u stale=%u stale_total=%u lead_min=%u lead_avg=%llu\n",
                    s_seconds, v, r->ring_bytes, r->entries, r->stale, r->stale_total, r->lead_count ? r->lead_min : 0,
                    (unsigned long long)(r->lead_count ? r->lead_total / r->lead_count : 0));
            r->entries = r->stale = 0;
            // This 0 is not taken for a minimum: with lead_count at 0, the next measurement
            // replaces it.
            r->lead_min = 0;
            r->lead_total = r->lead_count = 0;
        }
    }
    (void)s;
}

} // namespace

// Later calls return at once until mcpx_apu_vp_finalize() clears s_read. RECOMP_APU_TRACE selects
// level 2, which includes the level 1 statistics.
void vp_stat_init(void)
{
    if (s_read)
        return;
    s_read = 1;
    s_level = apu_env_on("RECOMP_APU_TRACE") ? 2 : (apu_env_on("RECOMP_APU_VSTAT") ? 1 : 0);
    s_ring = apu_env_on("RECOMP_APU_RING");
    const char *d = getenv("RECOMP_APU_VOICE_DUMP");
    const char *file = getenv("RECOMP_APU_VOICE_DUMP_FILE");
    s_dump_voice = -1;
    if (d && d[0]) {
        if (!strcmp(d, "all")) {
            s_dump_voice = -2;
            snprintf(s_dump_prefix, sizeof s_dump_prefix, "%s", file && file[0] ? file : "voice_dump");
            fprintf(stderr, "[APU] voice dump: every voice -> %s.<voice>.raw\n", s_dump_prefix);
        } else {
            char *end = nullptr;
            const long v = strtol(d, &end, 10);
            // The whole string must be a number in range: 12 passes, while 12x leaves text over
            // and 256 is too large, and both end with no dump.
            if (end != d && !*end && v >= 0 && v < (long)APU_VP_VOICES) {
                s_dump_voice = (int)v;
                const char *name = file && file[0] ? file : "voice_dump.raw";
                s_dump_one = fopen(name, "wb");
                fprintf(stderr, "[APU] voice dump: voice %d -> %s\n", s_dump_voice, s_dump_one ? name : "(open failed)");
            } else {
                fprintf(stderr, "[APU] voice dump: RECOMP_APU_VOICE_DUMP is neither a voice 0..255 nor \"all\"; "
                                "no dump\n");
            }
        }
    }
}

// Goes through the page table because neighbouring buffer pages need not be adjacent in guest
// physical memory. The low 12 address bits select the byte in a page, the rest an 8-byte table
// entry whose first word is the page's address. A block starting at page offset 0xF00 is read as
// 256 bytes and then 768. The split is the same for a given address, so its hashes stay
// comparable.
uint64_t ring_hash_block(MCPXAPUState *s, uint32_t base, uint32_t offset)
{
    const uint32_t pt = mcpx_apu_regs(s)[APU_VP_PAGE_TABLE];
    uint64_t h = 0x9E3779B97F4A7C15ull;
    uint32_t at = base + offset, left = RING_BLOCK;
    uint8_t piece[4096];
    while (left) {
        const uint32_t in_page = 4096 - (at & 0xFFF);
        const uint32_t n = in_page < left ? in_page : left;
        uint32_t page;
        mcpx_apu_phys_read(pt + 8u * (at >> 12), &page, 4);
        mcpx_apu_phys_read(page + (at & 0xFFF), piece, n);
        uint32_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            memcpy(&w, piece + i, 8);
            h = hash_word(h, w);
        }
        for (; i < n; ++i) {
            h ^= piece[i];
            h *= 0x100000001B3ull;
        }
        at += n;
        left -= n;
    }
    return h;
}

// Must not overlap with the hooks, which use the files and records released here. Pointers are
// nulled as they are released, so a second call is harmless.
void mcpx_apu_vp_finalize(void)
{
    if (s_dump_one)
        fclose(s_dump_one);
    s_dump_one = nullptr;
    for (auto &f : s_dump_file) {
        if (f)
            fclose(f);
        f = nullptr;
    }
    memset(s_dump_failed, 0, sizeof s_dump_failed);
    for (auto &r : s_ring_rec) {
        free(r);
        r = nullptr;
    }
    memset(s_ring_failed, 0, sizeof s_ring_failed);
    memset(s_stat, 0, sizeof s_stat);
    memset(s_fresh, 0, sizeof s_fresh);
    s_read = 0;
    s_log = -1;
    s_level = 0;
    s_ring = 0;
    s_dump_voice = -1;
    s_seconds = 0;
    s_log_lines.store(0);
    s_frame.store(0);
    s_cut_off_lines = 0;
    s_stale_lines = 0;
}

// Looks at the budget without spending it, so callers can skip gathering data for lines that would
// not be printed.
int vp_log_on(void) { return log_switch() && s_log_lines.load(std::memory_order_relaxed) < LOG_BUDGET; }

// Each attempt takes its slot with one atomic add, so concurrent callers cannot both use the last
// one. The frame number counts finished frames: events during the first frame print 0. Text beyond
// 399 characters is cut.
void vp_log(const char *fmt, ...)
{
    if (!log_switch() || s_log_lines.fetch_add(1, std::memory_order_relaxed) >= LOG_BUDGET)
        return;
    char line[400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "[VOICE] frame %u: %s", s_frame.load(std::memory_order_relaxed), line);
    fputc('\n', stderr);
}

// Searches all three lists for the voice by following the link in the low half of descriptor word
// 124. The result reflects the lists at the time of the call, so a call made after the voice was
// linked would find that very link. The limit of 256 steps per list ends the search on a cycle.
void vp_diag_voice_on(MCPXAPUState *s, uint32_t v, uint32_t w)
{
    if (!vp_log_on())
        return;
    bool listed = false;
    for (int l = 0; l < 3 && !listed; ++l) {
        uint32_t x = mcpx_apu_regs(s)[voice_list_regs[l][0]];
        for (int n = 0; n < (int)APU_VP_VOICES && x < APU_VP_VOICES && !listed; ++n) {
            listed = x == v;
            x = desc_word(s, x, 124) & 0xFFFF;
        }
    }
    vp_log("VOICE_ON %u%s (list field %u)", v, listed ? " -- ALREADY ON A LIST: a second link" : "", (w >> 16) & 3);
}

// list must be 0 or 1, since it indexes s_fresh unchecked. The flag is kept up to date even with
// the log off.
void vp_diag_stream_set(uint32_t v, int list, uint32_t base, uint32_t count, uint32_t playing, uint32_t seg)
{
    if (v < APU_VP_VOICES)
        s_fresh[v][list] = 1;
    vp_log("voice %d SSL %c set: base %u count %u (playing %c seg %u)", (int)v, list ? 'B' : 'A', base, count,
           playing ? 'B' : 'A', seg);
}

// When A finishes, A's flag is cleared and B's is tested: if B was not set again since it last
// finished, its old segments are about to repeat and the line says so.
void vp_diag_stream_done(uint32_t v, uint32_t done, uint32_t next_count)
{
    const uint32_t next = done ^ 1;
    const bool stale = v < APU_VP_VOICES && !s_fresh[v][next];
    if (v < APU_VP_VOICES)
        s_fresh[v][done] = 0;
    vp_log("voice %u SSL %c done -> %c (count %u)%s", v, done ? 'B' : 'A', next ? 'B' : 'A', next_count,
           stale ? " -- STALE: not refilled since it last played" : "");
}

// Reads the switches itself, so the answer is right even before the first frame has ended.
int vp_diag_fetch_on(void)
{
    vp_stat_init();
    return s_level || s_ring || s_dump_voice != -1;
}

void vp_diag_fetch(MCPXAPUState *s, uint32_t v, const vp_fetch_info *f, const float (*out)[2], int got)
{
    if (v >= APU_VP_VOICES || got <= 0)
        return;
    if (s_level || dumped(v)) {
        voice_stat &st = s_stat[v];
        if (!st.first_seen) {
            st.first_seen = true;
            st.addr = f->addr;
            st.fmt = f->fmt;
            st.cls = mcpx_apu_phys_class(f->addr);
        }
        for (int i = 0; i < got; ++i) {
            // Statistics use the left channel only. Zero counts as positive, so going from -0.1 to
            // 0 is a crossing and from 0 to 0.1 is not.
            const float x = out[i][0];
            if ((x < 0.0f) != (st.last < 0.0f))
                st.crossings++;
            st.sumsq += (double)x * x;
            st.last = x;
        }
        st.samples += (uint32_t)got;
    }
    if (dumped(v))
        dump(v, out, got);
    if (s_ring)
        ring_fetch(s, v, f, out, got);
}

void vp_diag_mixed(uint32_t v, float env, float rate, uint32_t att0, uint32_t att1, uint32_t bin0, uint32_t bin1)
{
    if (v >= APU_VP_VOICES || !(s_level || dumped(v)))
        return;
    voice_stat &st = s_stat[v];
    st.env = env;
    st.rate = rate;
    st.att[0] = att0, st.att[1] = att1;
    st.bin[0] = bin0, st.bin[1] = bin1;
}

// A cycle can be met again on every frame, so these lines have their own small limit and cannot
// use up the event log's budget.
void vp_diag_cut_off(int list, int entries, uint32_t voice, uint32_t link)
{
    if (s_cut_off_lines >= CUT_OFF_LINES)
        return;
    s_cut_off_lines++;
    vp_log("list %d walk cut off at %d entries: a cycle (voice %u links to %u)", list, entries, voice, link);
}

// Runs once per frame, after the walk. The switches are read here too, so they take effect even
// when no voice has fetched anything.
void vp_diag_frame_end(MCPXAPUState *s, const vp_walk_counts *c)
{
    vp_stat_init();
    const uint32_t frame = s_frame.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t *regs = mcpx_apu_regs(s);
    if (s_level >= 2 && frame % POSITION_FRAMES == 0) {
        for (int l = 0; l < 3; ++l) {
            uint32_t v = regs[voice_list_regs[l][0]];
            for (int n = 0; n < (int)APU_VP_VOICES && v < APU_VP_VOICES; ++n) {
                // Positions are printed only for voices with bit 21 of word 84 set; the position
                // and end are the low 24 bits of words 88 and 92.
                if (desc_word(s, v, 84) & (1u << 21))
                    fprintf(stderr, "[APU] voice %u pos=%u/%u\n", v, desc_word(s, v, 88) & 0xFFFFFF,
                            desc_word(s, v, 92) & 0xFFFFFF);
                v = desc_word(s, v, 124) & 0xFFFF;
            }
        }
    }
    if (frame % REPORT_FRAMES)
        return;
    if (vp_log_on()) {
        for (int l = 0; l < 3; ++l) {
            uint32_t v = regs[voice_list_regs[l][0]];
            for (int n = 0; n < (int)APU_VP_VOICES && v < APU_VP_VOICES; ++n) {
                vp_log("  list %d voice %u state %08X cbo %06X ebo %06X fmt %08X lbo %06X", l, v, desc_word(s, v, 84),
                       desc_word(s, v, 88) & 0xFFFFFF, desc_word(s, v, 92) & 0xFFFFFF, desc_word(s, v, 4),
                       desc_word(s, v, 36) & 0xFFFFFF);
                v = desc_word(s, v, 124) & 0xFFFF;
            }
        }
        vp_log("lists 2D %d 3D %d MP %d voices, idle on them %d/%d/%d, %d idle deferred (FE trapped) this frame; "
               "FECTL %08X FETFORCE1 %08X",
               c->seen[0], c->seen[1], c->seen[2], c->idle[0], c->idle[1], c->idle[2], c->deferred, regs[APU_FECTL],
               regs[APU_FETFORCE1]);
    }
    report(s);
}
