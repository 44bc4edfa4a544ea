/*
 * Walks the command words of the pushbuffer, sorts each into jump, call, return, method header or
 * unrecognised, and passes each header's data words to a sink, by default the method executor.
 * Segment mode takes address ranges from its caller and carries a method cut by the end of one
 * range over to the next. DMA mode keeps its own read offset, follows jumps and calls up to PUT,
 * and publishes its progress in the GET register. Both modes share the call flag, the totals, the
 * header and flow histories and the method inventory, all plain statics, so two walks must not
 * overlap.
 */
#include "nv2a/nv2a_pb_scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "nv2a/xbox_devices.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_pb_exec.h"

namespace {

// Offsets count from XBOX_CONTIG_VA. The limit is 64 MB and a segment 4 MB, or 0x100000 words.
// PB_NO_WORD fills the word of a flow entry that came from a resync and not from a command.
enum : uint32_t {
    PB_OFFSET_MASK = 0x0FFFFFFCu,
    PB_OFFSET_LIMIT = 0x04000000u,     // offsets at or above this are never read
    PB_SEGMENT_BYTES = 0x00400000u,    // one segment walk covers at most this
    PB_SEGMENT_WORDS = 0x000FFFFFu,    // words counted in one segment walk
    PB_DMA_WORDS = 0x00400000u,        // words examined in one DMA scan
    PB_GARBAGE_RUN = 65,               // unrecognised words in a row that abandon a DMA scan
    PB_SEEN_MAX = 4096,
    PB_SPLIT_LOG_MAX = 16,
    PB_HISTORY = 8,
    PB_NO_WORD = 0xFFFFFFFFu,
};

// Filled by position, so the order must stay that of nv2a_pb_sink: method, data_run, vsh_run,
// reg_run, walk_begin, report, ack_busy.
const nv2a_pb_sink k_default_sink = {nv2a_pb_exec_method, nv2a_pb_exec_data_run, nv2a_pb_exec_vsh_run,
                                     nv2a_pb_exec_reg_run, nv2a_pb_exec_walk_begin, nv2a_pb_exec_report,
                                     xbox_Nv2aAckBusyBits};
nv2a_pb_sink s_sink = k_default_sink;

// ---- Switches (read once) -------------------------------------------------------------------

int s_switches_read;
int s_exec_enabled, s_scan_enabled, s_note_on, s_dma_mode, s_datarun, s_split_log, s_prof;

// Caches the environment until nv2a_pb_scan_reset. For RECOMP_PB_EXEC, RECOMP_PB_SCAN,
// RECOMP_PB_SPLIT_LOG and RECOMP_PROF mere presence counts, so a value of "0" still turns them on.
// RECOMP_PB_DATARUN is on unless its value starts with "0", and RECOMP_PB_WALK must be exactly
// "dma".
void read_switches(void)
{
    if (s_switches_read)
        return;
    s_exec_enabled = getenv("RECOMP_PB_EXEC") != nullptr;
    s_scan_enabled = getenv("RECOMP_PB_SCAN") != nullptr;
    s_note_on = s_scan_enabled;
    const char *walk = getenv("RECOMP_PB_WALK");
    s_dma_mode = walk && strcmp(walk, "dma") == 0;
    const char *run = getenv("RECOMP_PB_DATARUN");
    s_datarun = !(run && run[0] == '0');
    s_split_log = getenv("RECOMP_PB_SPLIT_LOG") != nullptr;
    s_prof = getenv("RECOMP_PROF") != nullptr;
    s_switches_read = 1;
}

// Also loads the switches, so it has to run before a walk tests s_exec_enabled or s_prof.
int pb_walk_enabled(void)
{
    read_switches();
    return s_exec_enabled || s_scan_enabled;
}

// ---- State ----------------------------------------------------------------------------------

struct flow_entry {
    // Both ends are offsets from XBOX_CONTIG_VA, not guest addresses.
    uint32_t from, word, to;
};
// Segment mode records method headers only; DMA mode records every command word it reads.
struct hist_entry {
    uint32_t offset, word;
};
// A method whose data ran past the end of a segment. The rest is taken only by a segment starting
// at resume_va; method is already advanced to the next register when the header was increasing.
struct split_record {
    uint32_t resume_va;
    uint32_t left;
    uint32_t method;
    uint32_t subch;
    int noninc;
};
struct seen_entry {
    uint32_t method, subch, count;
};

// Offset of the next word in DMA mode, -1 until the first scan or resync; 64 bits wide so that -1
// cannot be mistaken for an offset.
int64_t s_get = -1;
// GET register value this walker last wrote or accepted. A different value in the register means
// someone else moved GET.
uint32_t s_pub;
// Data words still owed to the last DMA-mode header. They outlive a scan, because PUT may stop in
// the middle of a method's data.
uint32_t s_pend_left, s_pend_i, s_pend_method, s_pend_subch;
int s_pend_noninc;
split_record s_segment_pending;
int s_in_call;
// DMA mode's single return offset, meaningful only while s_in_call is set.
uint32_t s_ret;
flow_entry s_flow[PB_HISTORY];
// Counts every entry ever added; the ring slot is this number modulo PB_HISTORY.
uint32_t s_flow_n;
hist_entry s_hist[PB_HISTORY];
uint32_t s_hist_n;
nv2a_pb_totals s_tot;
uint8_t s_ack_tick;
seen_entry s_seen[PB_SEEN_MAX];
int s_seen_count;
// Index into s_seen plus one for each subchannel and method, with 0 for a pair not met yet.
uint16_t s_seen_slot[8][2048];
int s_seen_full_said;
uint32_t s_split_logged;
// Walk timing.
uint64_t s_prof_wall_ns, s_prof_cpu_ns, s_prof_words, s_prof_last_ns;

// ---- Helpers --------------------------------------------------------------------------------

uint32_t rd(uint32_t va)
{
    uint32_t w;
    // No range check here: callers keep va inside the walkable window.
    memcpy(&w, xbox_GetMemoryOffset() + va, 4);
    return w;
}

const uint32_t *host_words(uint32_t va) { return (const uint32_t *)(xbox_GetMemoryOffset() + va); }

// A guest address of the walkable part of the contiguous window.
int in_window(uint32_t va) { return va >= XBOX_CONTIG_VA && va - XBOX_CONTIG_VA < PB_OFFSET_LIMIT; }

// Counts one use of a (subchannel, method) pair. Method 0x1D94 uses slot 0x765. Once the table is
// full, new pairs are dropped but known ones keep counting.
void note(uint32_t subch, uint32_t method)
{
    if (!s_note_on)
        return;
    uint16_t &slot = s_seen_slot[subch & 7][(method >> 2) & 0x7FF];
    if (slot) {
        ++s_seen[slot - 1].count;
        return;
    }
    if (s_seen_count >= (int)PB_SEEN_MAX) {
        if (!s_seen_full_said) {
            s_seen_full_said = 1;
            fprintf(stderr, "[PB] method table full at %d -- inventory is truncated\n", (int)PB_SEEN_MAX);
        }
        return;
    }
    s_seen[s_seen_count] = {method & 0x1FFC, subch & 7, 1};
    // Incremented before it is stored, so the first pair gets slot value 1 and 0 stays free for
    // "not seen".
    slot = (uint16_t)++s_seen_count;
}

// The inventory is fed even when execution is off, so RECOMP_PB_SCAN works alone.
void exec_one(uint32_t subch, uint32_t method, uint32_t data)
{
    note(subch, method);
    if (s_exec_enabled && s_sink.method)
        s_sink.method(subch, method, data);
}

void flow(uint32_t from, uint32_t word, uint32_t to)
{
    s_flow[s_flow_n % PB_HISTORY] = {from, word, to};
    ++s_flow_n;
}

// Only reports; each caller decides how its walk goes on. The first 16 are printed and then every
// 100th, so number 17 is silent and number 100 is shown. The histories follow only the first four.
void pb_bad_target(uint32_t target, uint32_t word, uint32_t offset, uint32_t put)
{
    const uint32_t n = ++s_tot.bad_targets;
    if (n > 16 && n % 100 != 0)
        return;
    fprintf(stderr, "  [PB] bad target #%u 0x%08X from word 0x%08X at 0x%08X (PUT 0x%08X); resync\n", n, target,
            word, offset, put);
    if (n > 4)
        return;
    // Newest first. With 10 entries recorded the slots read are 1, 0, 7, 6 and so on down to 2.
    for (uint32_t i = 0; i < PB_HISTORY && i < s_hist_n; ++i) {
        const hist_entry &h = s_hist[(s_hist_n - 1 - i) % PB_HISTORY];
        fprintf(stderr, "  [PB]   earlier header 0x%08X at 0x%08X\n", h.word, h.offset);
    }
    for (uint32_t i = 0; i < PB_HISTORY && i < s_flow_n; ++i) {
        const flow_entry &f = s_flow[(s_flow_n - 1 - i) % PB_HISTORY];
        fprintf(stderr, "  [PB]   earlier flow 0x%08X at 0x%08X -> 0x%08X\n", f.word, f.from, f.to);
    }
}

// Command word classes.
enum pb_class { PB_JUMP_NEW, PB_JUMP_OLD, PB_CALL, PB_RETURN, PB_UNKNOWN, PB_METHOD };

// The order of the tests matters: 0x00020000 is a return and must be caught before the 0x00030003
// test, which would call it unrecognised. 0x20001000 is a new-style jump, 0x00001001 an old-style
// one, and 0x00041D94 a header with one data word. A zero word is a header with no data.
pb_class classify(uint32_t w)
{
    if ((w & 0xE0000003u) == 0x20000000u)
        return PB_JUMP_NEW;
    if ((w & 3) == 1)
        return PB_JUMP_OLD;
    if ((w & 3) == 2)
        return PB_CALL;
    if ((w & 0xFFFF0003u) == 0x00020000u)
        return PB_RETURN;
    if ((w & 0x00030003u) != 0)
        return PB_UNKNOWN;
    return PB_METHOD;
}

// Valid for jump words only. The new form carries 29 address bits, so 0x20001000 gives 0x1000; the
// old form keeps all but its two low bits.
uint32_t jump_target(uint32_t w) { return classify(w) == PB_JUMP_NEW ? (w & 0x1FFFFFFCu) : (w & 0xFFFFFFFCu); }

// 11 bits, so at most 2047 data words. 0x00081D8C reads as count 2, subchannel 0, method 0x1D8C:
// its two words go to 0x1D8C and 0x1D90.
uint32_t hdr_count(uint32_t w) { return (w >> 18) & 0x7FF; }
uint32_t hdr_subch(uint32_t w) { return (w >> 13) & 7; }
uint32_t hdr_method(uint32_t w) { return w & 0x1FFC; }
// A non-increasing header sends all its data words to the same method.
int hdr_noninc(uint32_t w) { return (w & 0xE0000000u) == 0x40000000u; }

// ---- Segment mode ---------------------------------------------------------------------------

struct seg_result {
    // words counts command and data words alike, including those of a called range.
    uint32_t words, jumps, unknown;
};

// Consumes n data words of one header at va (the bulk runs first, then word by word).
void seg_consume(uint32_t subch, uint32_t method, int noninc, uint32_t count, uint32_t available, uint32_t va,
                 uint32_t n)
{
    const uint32_t *words = host_words(va);
    uint32_t done = 0;
    const int bulk = s_exec_enabled && s_datarun;
    // data_run and vsh_run take the run whole or decline it, and a declined run falls through to
    // the next test. vsh_run also needs the method's data complete in this range, so a split
    // upload never reaches it. reg_run may take just a leading part.
    if (bulk && noninc && count >= 2 && n > 0 && s_sink.data_run && s_sink.data_run(subch, method, words, n)) {
        done = n;
    } else if (bulk && method >= 0xB00 && method <= 0xBFF && n > 0 && count <= available && s_sink.vsh_run &&
               s_sink.vsh_run(subch, method, !noninc, words, n)) {
        done = n;
    } else if (bulk && !noninc && count >= 2 && s_sink.reg_run) {
        done = s_sink.reg_run(subch, method, words, n);
        // Keeps both loops below within n whatever the sink returns.
        if (done > n)
            done = n;
    }
    // Words taken in bulk bypass exec_one, so they are entered in the inventory here.
    for (uint32_t i = 0; i < done; ++i)
        note(subch, noninc ? method : method + 4 * i);
    for (uint32_t i = done; i < n; ++i)
        exec_one(subch, noninc ? method : method + 4 * i, words[i]);
}

// Walks [from, to). At the top level a jump ends the walk and a return is ignored; in a nested
// walk, the body of a call, jumps are followed and a return ends it.
seg_result pb_walk_segment(uint32_t from, uint32_t to, int nested)
{
    seg_result r = {0, 0, 0};
    uint32_t pos = from;
    split_record &sp = s_segment_pending;
    if (!nested) {
        if (sp.left) {
            // The leftover data belongs to this segment only if it starts exactly where the last
            // one stopped. Anywhere else it is dropped, since the words there are not that
            // method's data.
            if (from == sp.resume_va) {
                while (sp.left && pos < to) {
                    exec_one(sp.subch, sp.method, rd(pos));
                    if (!sp.noninc)
                        sp.method += 4;
                    --sp.left;
                    pos += 4;
                    ++r.words;
                }
                // The segment was too short even for the leftover, so the next one must continue
                // from its end.
                if (sp.left) {
                    sp.resume_va = to;
                    return r;
                }
            } else {
                sp.left = 0;
            }
        }
        sp.resume_va = pos;
    }
    // The word limit is what ends a called range whose jumps form a loop.
    while (pos < to && r.words <= PB_SEGMENT_WORDS) {
        const uint32_t w = rd(pos);
        const uint32_t at = pos;
        pos += 4;
        ++r.words;
        switch (classify(w)) {
        case PB_JUMP_NEW:
        case PB_JUMP_OLD: {
            ++r.jumps;
            if (!nested)
                return r;
            // The top four bits are replaced by the window base, so a plain offset and a full
            // window address can name the same place.
            const uint32_t target = (jump_target(w) & 0x0FFFFFFFu) | XBOX_CONTIG_VA;
            if (!in_window(target)) {
                pb_bad_target(jump_target(w), w, at - XBOX_CONTIG_VA, 0);
                return r;
            }
            flow(at - XBOX_CONTIG_VA, w, target - XBOX_CONTIG_VA);
            pos = target;
            // The old end means nothing after a jump, so the range restarts at 4 MB from the
            // target, cut at the window's end: from offset 0x03F00000 it stops at 0x04000000.
            to = target + PB_SEGMENT_BYTES;
            if (to - XBOX_CONTIG_VA > PB_OFFSET_LIMIT)
                to = XBOX_CONTIG_VA + PB_OFFSET_LIMIT;
            break;
        }
        case PB_RETURN:
            if (nested)
                return r;
            break;
        case PB_CALL: {
            // A call inside a call is skipped and the walk goes on with the next word, which keeps
            // the recursion one level deep.
            if (nested)
                break;
            ++s_tot.calls;
            const uint32_t target = (w & PB_OFFSET_MASK) | XBOX_CONTIG_VA;
            if (!in_window(target)) {
                pb_bad_target(w & 0xFFFFFFFCu, w, at - XBOX_CONTIG_VA, 0);
                break;
            }
            flow(at - XBOX_CONTIG_VA, w, target - XBOX_CONTIG_VA);
            uint32_t end = target + PB_SEGMENT_BYTES;
            if (end - XBOX_CONTIG_VA > PB_OFFSET_LIMIT)
                end = XBOX_CONTIG_VA + PB_OFFSET_LIMIT;
            // Lets nv2a_pb_scan_in_call answer 1 while the called words execute.
            s_in_call = 1;
            // pos already stands after the call word, so the walk resumes there when the nested
            // one returns.
            const seg_result c = pb_walk_segment(target, end, 1);
            s_in_call = 0;
            r.words += c.words;
            r.jumps += c.jumps;
            r.unknown += c.unknown;
            break;
        }
        case PB_UNKNOWN:
            ++r.unknown;
            break;
        case PB_METHOD: {
            if (s_hist_n < UINT32_MAX) {
                s_hist[s_hist_n % PB_HISTORY] = {at - XBOX_CONTIG_VA, w};
                ++s_hist_n;
            }
            const uint32_t count = hdr_count(w), subch = hdr_subch(w), method = hdr_method(w);
            const int noninc = hdr_noninc(w);
            const uint32_t available = (to - pos) / 4;
            // The data continues in the next segment. An increasing header for 0x1D8C with count 4
            // and one word available runs that word now and leaves 3 words, starting at method
            // 0x1D90.
            if (!nested && available < count) {
                sp.resume_va = to;
                sp.left = count - available;
                sp.method = noninc ? method : method + 4 * available;
                sp.subch = subch;
                sp.noninc = noninc;
                if (s_split_log && s_split_logged < PB_SPLIT_LOG_MAX) {
                    ++s_split_logged;
                    fprintf(stderr, "[PB split] method=%04X subch=%u available=%u remaining=%u next=%08X\n", method,
                            subch, available, sp.left, sp.method);
                }
            }
            const uint32_t n = count < available ? count : available;
            seg_consume(subch, method, noninc, count, available, pos, n);
            pos += 4 * n;
            r.words += n;
            break;
        }
        }
    }
    return r;
}

uint64_t clock_ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// ---- DMA mode -------------------------------------------------------------------------------

uint32_t s_scan_put;

// Executes pending data words from s_get up to put; returns how many.
uint32_t pb_consume(uint32_t put)
{
    uint32_t n = 0;
    // PUT is tested for equality, so both offsets must be word-aligned. Stopping there leaves the
    // rest in s_pend_left: with two words for 0x1D8C and PUT after the first, the next scan sends
    // the second to 0x1D90.
    while (s_pend_left && (uint32_t)s_get != put && (uint32_t)s_get < PB_OFFSET_LIMIT) {
        const uint32_t w = rd((uint32_t)s_get | XBOX_CONTIG_VA);
        exec_one(s_pend_subch, s_pend_noninc ? s_pend_method : s_pend_method + 4 * s_pend_i, w);
        ++s_pend_i;
        --s_pend_left;
        s_get += 4;
        ++n;
    }
    return n;
}

// Moves the DMA reader and forgets unfinished data and any open call, which belonged to the old
// position.
void resync_to(uint32_t get)
{
    const uint32_t old = s_get < 0 ? 0 : (uint32_t)s_get;
    s_pend_left = 0;
    s_in_call = 0;
    s_ret = 0;
    s_get = get & PB_OFFSET_MASK;
    // Kept unmasked because nv2a_pb_scan compares it with the register. A masked copy would never
    // equal a GET that has other bits set, and the resync loop there would not end.
    s_pub = get;
    flow(old, PB_NO_WORD, get);
}

} // namespace

// ---- Entry points -----------------------------------------------------------------------------

uint32_t nv2a_pb_scan_segment(uint32_t from_va, uint32_t to_va)
{
    // The result is the number of jumps met, not words; 0 also stands for a walk that was switched
    // off or refused.
    if (!pb_walk_enabled() || !xbox_GetMemoryOffset())
        return 0;
    from_va &= ~3u;
    to_va &= ~3u;
    if (from_va >= to_va)
        return 0;
    if (!in_window(from_va)) {
        pb_bad_target(from_va, 0, from_va, to_va);
        return 0;
    }
    // Cutting to 4 MB first keeps the end close to a start known to be in the window, so the
    // second cut works on a small difference.
    if (to_va - from_va > PB_SEGMENT_BYTES)
        to_va = from_va + PB_SEGMENT_BYTES;
    if (to_va - XBOX_CONTIG_VA > PB_OFFSET_LIMIT)
        to_va = XBOX_CONTIG_VA + PB_OFFSET_LIMIT;
    const uint64_t wall0 = s_prof ? clock_ns(CLOCK_MONOTONIC) : 0;
    const uint64_t cpu0 = s_prof ? clock_ns(CLOCK_THREAD_CPUTIME_ID) : 0;
    const seg_result r = pb_walk_segment(from_va, to_va, 0);
    s_tot.words += r.words;
    s_tot.unknown += r.unknown;
    s_tot.jumps += r.jumps;
    ++s_tot.segments;
    if (s_prof) {
        const uint64_t wall1 = clock_ns(CLOCK_MONOTONIC);
        s_prof_wall_ns += wall1 - wall0;
        s_prof_cpu_ns += clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        s_prof_words += r.words;
        // The first timed walk sets the start of the interval. A line is printed by the first walk
        // that ends more than a second after it, and then the sums start again.
        if (!s_prof_last_ns)
            s_prof_last_ns = wall0;
        if (wall1 - s_prof_last_ns > 1000000000ull) {
            fprintf(stderr, "[PROF] walk %.0f ms, %llu words, thread CPU %.0f ms\n", s_prof_wall_ns / 1e6,
                    (unsigned long long)s_prof_words, s_prof_cpu_ns / 1e6);
            s_prof_wall_ns = s_prof_cpu_ns = s_prof_words = 0;
            s_prof_last_ns = wall1;
        }
    }
    return r.jumps;
}

uint32_t nv2a_pb_scan(uint32_t put)
{
    if (!pb_walk_enabled() || !xbox_GetMemoryOffset())
        return 0;
    put &= PB_OFFSET_MASK;
    // The first scan only adopts PUT as its position; words before it are not walked.
    if (s_get < 0) {
        s_get = put;
        return 1;
    }
    s_scan_put = put;
    uint32_t *get_reg = xbox_Nv2aRegPtr(NV2A_USER_DMA_GET);
    if (s_exec_enabled && s_sink.walk_begin)
        s_sink.walk_begin();
    // Data owed from the last scan comes first, or the loop below would read it as command words.
    uint32_t examined = pb_consume(put);
    uint32_t jumps = 0, unknown = 0, garbage_run = 0;
    int stop = 0;
    while ((uint32_t)s_get != put) {
        if (get_reg) {
            int ended = 0;
            // Follows a GET written by someone else. It is read again after each resync because it
            // may move once more meanwhile. Relaxed access makes each load and store whole but
            // orders no other memory.
            for (uint32_t g = __atomic_load_n(get_reg, __ATOMIC_RELAXED); g != s_pub;
                 g = __atomic_load_n(get_reg, __ATOMIC_RELAXED)) {
                resync_to(g);
                if ((uint32_t)s_get == put) {
                    ended = 1;
                    break;
                }
            }
            if (ended)
                break;
            __atomic_store_n(get_reg, (uint32_t)s_get, __ATOMIC_RELAXED);
        }
        // Must match the value just stored, or the next pass would take the walker's own write for
        // an outside move.
        s_pub = (uint32_t)s_get;
        // The 8-bit tick wraps to 0 once in 256 command words, and the busy bits are acknowledged
        // then.
        if (s_exec_enabled && ++s_ack_tick == 0 && s_sink.ack_busy)
            s_sink.ack_busy();
        const uint32_t at = (uint32_t)s_get;
        if (at >= PB_OFFSET_LIMIT) {
            stop = 1;
            break;
        }
        const uint32_t w = rd(at | XBOX_CONTIG_VA);
        s_hist[s_hist_n % PB_HISTORY] = {at, w};
        ++s_hist_n;
        ++examined;
        const pb_class c = classify(w);
        // Only a method header sets this back to 0; jumps, calls and returns in between do not.
        if (c == PB_UNKNOWN)
            ++garbage_run;
        // Leaving here skips the switch, so an unrecognised word that ends the scan is counted in
        // this block.
        if (examined > PB_DMA_WORDS || garbage_run >= PB_GARBAGE_RUN) {
            if (c == PB_UNKNOWN)
                ++unknown;
            stop = 1;
            break;
        }
        // Advanced before the switch so that a jump, call or return can overwrite it.
        s_get = at + 4;
        switch (c) {
        case PB_JUMP_NEW:
        case PB_JUMP_OLD: {
            const uint32_t target = jump_target(w);
            // The target has to be an offset below 64 MB as it stands; unlike segment mode, no
            // window bits are stripped first.
            if (target >= PB_OFFSET_LIMIT) {
                pb_bad_target(target, w, at, put);
                stop = 1;
                break;
            }
            flow(at, w, target);
            ++jumps;
            s_get = target;
            break;
        }
        case PB_CALL: {
            const uint32_t target = w & 0xFFFFFFFCu;
            if (s_in_call) {
                // A call inside a call is not followed: the scan gives up.
                s_in_call = 0;
                s_ret = 0;
                stop = 1;
                break;
            }
            if (target >= PB_OFFSET_LIMIT) {
                pb_bad_target(target, w, at, put);
                stop = 1;
                break;
            }
            // The return goes to the word after the call.
            s_ret = at + 4;
            ++s_tot.calls;
            s_in_call = 1;
            flow(at, w, target);
            s_get = target;
            break;
        }
        case PB_RETURN:
            if (s_in_call) {
                flow(at, w, s_ret);
                s_get = s_ret;
                s_in_call = 0;
            }
            break;
        case PB_UNKNOWN:
            ++unknown;
            break;
        case PB_METHOD:
            s_pend_left = hdr_count(w);
            s_pend_i = 0;
            s_pend_method = hdr_method(w);
            s_pend_subch = hdr_subch(w);
            s_pend_noninc = hdr_noninc(w);
            // Takes the data up to PUT at once; whatever has not arrived stays pending for the
            // next scan.
            examined += pb_consume(put);
            garbage_run = 0;
            break;
        }
        if (stop)
            break;
    }
    // Giving up means skipping to PUT: the words in between are dropped and the next scan starts
    // with what is written after it.
    if (stop) {
        s_get = put;
        s_pend_left = 0;
    }
    if (get_reg)
        __atomic_store_n(get_reg, (uint32_t)s_get, __ATOMIC_RELAXED);
    s_pub = (uint32_t)s_get;
    ++s_tot.segments;
    s_tot.words += examined;
    s_tot.jumps += jumps;
    s_tot.unknown += unknown;
    return examined;
}

uint32_t nv2a_pb_resync(uint32_t get)
{
    if (!pb_walk_enabled())
        return 0;
    // The result is the running count of flow entries, not limited to the eight kept.
    resync_to(get);
    return s_flow_n;
}

int nv2a_pb_dma_walk(void)
{
    // Reads the switches itself, so the answer is right even before the first walk.
    read_switches();
    return s_dma_mode;
}

int nv2a_pb_scan_in_call(void) { return s_in_call; }

namespace {
const char *method_label(uint32_t m)
{
    static const struct {
        uint32_t method;
        const char *label;
    } k_labels[] = {
        {0x0000, "SET_OBJECT"},
        {0x0100, "NO_OPERATION"},
        {0x0104, "SET_WARNING_ENABLE"},
        {0x0120, "SET_FLIP_READ"},
        {0x0124, "SET_FLIP_WRITE"},
        {0x0128, "SET_FLIP_MODULO"},
        {0x012C, "FLIP_INCREMENT_WRITE"},
        {0x0130, "FLIP_STALL"},
        {0x0200, "SET_SURFACE_CLIP_HORIZONTAL"},
        {0x0204, "SET_SURFACE_CLIP_VERTICAL"},
        {0x0208, "SET_SURFACE_FORMAT"},
        {0x020C, "SET_SURFACE_PITCH"},
        {0x0210, "SET_SURFACE_COLOR_OFFSET"},
        {0x0214, "SET_SURFACE_ZETA_OFFSET"},
        {0x0300, "SET_ALPHA_TEST_ENABLE"},
        {0x0304, "SET_BLEND_ENABLE"},
        {0x030C, "SET_DEPTH_TEST_ENABLE"},
        {0x0310, "SET_DITHER_ENABLE"},
        {0x0314, "SET_LIGHTING_ENABLE"},
        {0x0B00, "SET_TRANSFORM_PROGRAM"},
        {0x0B80, "SET_TRANSFORM_CONSTANT"},
        {0x0FD8, "SET_COMBINER_*"},
        {0x1720, "SET_VERTEX_DATA_ARRAY_OFFSET"},
        {0x1760, "SET_VERTEX_DATA_ARRAY_FORMAT"},
        {0x17FC, "SET_BEGIN_END"},
        {0x1800, "ARRAY_ELEMENT16"},
        {0x1808, "ARRAY_ELEMENT32"},
        {0x1810, "DRAW_ARRAYS"},
        {0x1818, "INLINE_ARRAY"},
        {0x1B00, "SET_TEXTURE_OFFSET"},
        {0x1B04, "SET_TEXTURE_FORMAT"},
        {0x1B08, "SET_TEXTURE_ADDRESS"},
        {0x1B0C, "SET_TEXTURE_CONTROL0"},
        {0x17C8, "CLEAR_REPORT_VALUE"},
        {0x17CC, "SET_ZPASS_PIXEL_COUNT_ENABLE"},
        {0x17D0, "GET_REPORT"},
        {0x1D6C, "SET_SEMAPHORE_OFFSET"},
        {0x1D70, "BACK_END_WRITE_SEMAPHORE_RELEASE"},
        {0x1D8C, "SET_CLEAR_DEPTH"},
        {0x1D90, "SET_COLOR_CLEAR_VALUE"},
        {0x1D94, "CLEAR_SURFACE"},
        {0x1D98, "SET_CLEAR_RECT_HORIZONTAL"},
        {0x1D9C, "SET_CLEAR_RECT_VERTICAL"},
        {0x1E60, "SET_COMBINER_CONTROL"},
        {0x1E70, "SET_SHADER_STAGE_PROGRAM"},
        {0x1E9C, "SET_TRANSFORM_PROGRAM_LOAD"},
        {0x1EA0, "SET_TRANSFORM_PROGRAM_START"},
        {0x1EA4, "SET_TRANSFORM_CONSTANT_LOAD"},
    };
    // Exact match only: 0x0B00 is labelled, while 0x0B04 in the same upload gets an empty label.
    for (const auto &l : k_labels)
        if (l.method == m)
            return l.label;
    return "";
}
} // namespace

void nv2a_pb_scan_report(void)
{
    if (!pb_walk_enabled())
        return;
    if (s_exec_enabled) {
        if (s_sink.report)
            s_sink.report();
        fprintf(stderr, "[PB] %u pushbuffer calls followed\n", s_tot.calls);
    }
    // Pairs are listed in the order they were first seen, not by count.
    if (s_seen_count && s_scan_enabled) {
        fprintf(stderr, "[PB] %u segments, %u words, %u jumps, %u calls, %u unrecognised -- %d distinct (subchannel, method) pairs\n",
                s_tot.segments, s_tot.words, s_tot.jumps, s_tot.calls, s_tot.unknown, s_seen_count);
        for (int i = 0; i < s_seen_count; ++i)
            fprintf(stderr, "  [PB]   subch %u  method 0x%04X  x%-6u %s\n", s_seen[i].subch, s_seen[i].method,
                    s_seen[i].count, method_label(s_seen[i].method));
    }
}

// The sink is copied, so the caller's struct need not outlive the call. Single members may be
// null: each is tested before use. A null sink restores the executor.
void nv2a_pb_scan_set_sink(const nv2a_pb_sink *sink) { s_sink = sink ? *sink : k_default_sink; }

// Returns the walker to its start state and has the environment read again at the next use. The
// installed sink stays.
void nv2a_pb_scan_reset(void)
{
    s_switches_read = 0;
    s_get = -1;
    s_pub = 0;
    s_pend_left = s_pend_i = s_pend_method = s_pend_subch = 0;
    s_pend_noninc = 0;
    memset(&s_segment_pending, 0, sizeof s_segment_pending);
    s_in_call = 0;
    s_ret = 0;
    memset(s_flow, 0, sizeof s_flow);
    memset(s_hist, 0, sizeof s_hist);
    s_flow_n = s_hist_n = 0;
    memset(&s_tot, 0, sizeof s_tot);
    s_ack_tick = 0;
    // The entries themselves may stay: with the count and the slots both cleared nothing refers to
    // them. Clearing only the count would leave slots pointing at old entries.
    s_seen_count = 0;
    memset(s_seen_slot, 0, sizeof s_seen_slot);
    s_seen_full_said = 0;
    s_split_logged = 0;
    s_prof_wall_ns = s_prof_cpu_ns = s_prof_words = s_prof_last_ns = 0;
}

nv2a_pb_totals nv2a_pb_scan_totals(void) { return s_tot; }
