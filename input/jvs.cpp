// The JVS I/O board: request frames from the title's send service are parsed
// at once and their replies queued for the receive service. Frames travel
// unescaped both ways. Everything runs on the calling guest thread.
#include "input/jvs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/marlune_profile.h"
#include "guest/recomp.h"
#include "kernel/kernel_guest.h"

namespace {

enum : uint32_t {
    REPORT_MAX = 251,   // report bytes that fit a 256-byte reply frame with its 5 framing bytes
    // Further replies are dropped until the title's next receive empties the queue.
    QUEUE_MAX = 8,
    // 16383 is 0x3FFF, so a counter leaves the top two bits of its 16-bit coin word clear.
    COIN_MAX = 16383,
};

// A queued reply. length counts the frame bytes in use, from 0xE0 through the sum, and not the
// array size.
struct jvs_reply_slot {
    uint8_t node;
    uint8_t zero;
    uint16_t length;
    uint8_t frame[256];
};

const char k_ident[] = "KELM ENTERPRISES,LTD.;I/O BD JVS;604-27190 ;Ver1.00;98/10";

jvs_input_state s_in;
uint16_t s_coins[2];
// 0 means no address yet; command 0xF1 sets it only from that state and 0xF0 returns to it.
uint8_t s_addr;
jvs_reply_slot s_reply[QUEUE_MAX];
// Both the number of queued replies and the next free slot; only the receive service resets it.
int32_t s_nreply;
int32_t s_trace = -1;
// Shared by the send dump and the error lines; the per-frame trace lines do not draw on it.
int32_t s_log_budget = 200;

// Reads JVS_TRACE on the first call and keeps the answer. A number above 1 also becomes the log
// budget: 500 gives 500 lines, while 1 leaves the budget as it is.
int trace_on(void)
{
    if (s_trace < 0) {
        const char *v = ml_env("JVS_TRACE");
        s_trace = v && v[0] && v[0] != '0';
        if (s_trace) {
            const long n = strtol(v, nullptr, 0);
            if (n > 1)
                s_log_budget = (int32_t)(n > 0x7FFFFFFF ? 0x7FFFFFFF : n);
        }
    }
    return s_trace;
}

uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

struct board_counts {
    uint32_t players, switch_bytes, coin_slots, analog, guns;
};

// The upper limits equal the array sizes in jvs_input_state and s_coins, so handle_frame can index
// those arrays with any number below these counts.
board_counts counts(void)
{
    const game_profile *p = marlune_profile();
    return {clamp(p->jvs_players, 1, 2), clamp(p->jvs_switch_bytes, 1, 2), clamp(p->jvs_coin_slots, 1, 2),
            clamp(p->jvs_analog_channels, 1, 8), clamp(p->jvs_gun_channels, 1, 2)};
}

// Report bytes of one frame; bytes past the cap are dropped.
struct report {
    uint8_t b[REPORT_MAX];
    uint32_t n;
};

// Report bytes are added only through here, which keeps a long answer within what queue_reply can
// copy into its 256-byte frame.
void put(report *r, uint32_t v)
{
    if (r->n < REPORT_MAX)
        r->b[r->n++] = (uint8_t)v;
}

void put16(report *r, uint16_t v)
{
    put(r, v >> 8);
    put(r, v & 0xFF);
}

void queue_reply(uint8_t request_node, const report *r)
{
    if (s_nreply >= (int32_t)QUEUE_MAX)
        return;
    jvs_reply_slot *s = &s_reply[s_nreply];
    const uint32_t l = r->n;
    s->frame[0] = 0xE0;
    s->frame[1] = 0x00;
    // The length byte counts the status byte, the report and the sum, hence l + 2.
    s->frame[2] = (uint8_t)(l + 2);
    s->frame[3] = 0x01;
    memcpy(s->frame + 4, r->b, l);
    uint32_t sum = 0;
    // The sum starts after 0xE0. A report of the single byte 01 gives 00 + 03 + 01 + 01 = 05, in a
    // frame of 6 bytes.
    for (uint32_t i = 1; i < l + 4; i++)
        sum += s->frame[i];
    s->frame[l + 4] = (uint8_t)sum;
    s->length = (uint16_t)(l + 5);
    // A broadcast request (0xFF) is queued under node 0.
    s->node = request_node == 0xFF ? 0 : request_node;
    s->zero = 0;
    if (trace_on()) {
        fprintf(stderr, "[JVS] <- %d bytes:", (int)(l + 5));
        for (uint32_t i = 0; i < l + 1 && i < 37; i++)
            fprintf(stderr, " %02X", s->frame[3 + i]);
        fputc('\n', stderr);
    }
    ++s_nreply;
}

// Parses one request frame and queues its reply. available: the bytes from
// the frame's 0xE0 to the end of the send buffer.
void handle_frame(const uint8_t *frame, int available)
{
    if (available < 4 || frame[0] != 0xE0)
        return;
    // n counts the bytes after itself, the sum included, so the whole frame is n + 3 bytes: E0 01
    // 02 10 13 has n = 2 and one command byte.
    const uint32_t n = frame[2];
    if (n == 0 || (uint32_t)available < n + 3)
        return;
    const uint8_t node = frame[1];
    // Frames for another node get no reply at all.
    if (node != 0xFF && node != s_addr)
        return;
    const uint8_t *cmd = frame + 3;
    const uint32_t area = n - 1;  // the command bytes, without the sum
    if (trace_on()) {
        fprintf(stderr, "[JVS] -> node %02X:", node);
        for (uint32_t i = 0; i < area; i++)
            fprintf(stderr, " %02X", cmd[i]);
        fputc('\n', stderr);
    }

    const board_counts c = counts();
    report r;
    r.n = 0;
    // Set by commands that must stay unanswered; it takes effect only if no other command in the
    // frame reported anything.
    int silent = 0;
    uint32_t at = 0;
    // One frame may carry several commands. Their reports are appended in order to a single reply.
    while (at < area) {
        const uint8_t code = cmd[at];
        // Bytes the command takes with its parameters; 0 for an unknown command.
        uint32_t take = 0;
        switch (code) {
        case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x2F:
            take = 1;
            break;
        // Takes a text up to and including its 00; without one, the text ends with the command
        // area.
        case 0x15:
            take = 1;
            while (at + take < area && cmd[at + take] != 0)
                ++take;
            if (at + take < area)
                ++take;  // its terminating 00
            break;
        case 0x21: case 0x22: case 0x25: case 0xF0: case 0xF1:
            take = 2;
            break;
        case 0x20:
            take = 3;
            break;
        case 0x30: case 0x35:
            take = 4;
            break;
        case 0x32:
            // The byte after the code is a count: 3 makes the command 5 bytes long. If that byte
            // is missing, the 2 exceeds the area and leads to the error path below.
            take = at + 1 < area ? 2 + cmd[at + 1] : 2;
            break;
        case 0x33:
            // Two bytes for each counted item, so a count of 2 takes 6 bytes.
            take = at + 1 < area ? 2 + 2u * cmd[at + 1] : 2;
            break;
        default:
            break;
        }
        // Must come before the second switch, whose cases read prm without bounds checks of their
        // own.
        if (take == 0 || at + take > area) {
            // An unknown command, or one whose parameters run past the
            // command area: a parameter error ends the frame's parsing.
            if (take == 0 && s_log_budget > 0) {
                --s_log_budget;
                fprintf(stderr, "[JVS] unsupported command 0x%02X\n", code);
            } else if (take != 0 && s_log_budget > 0) {
                --s_log_budget;
                fprintf(stderr, "[JVS] command 0x%02X needs %u bytes, %u left in the frame\n", code, take,
                        area - at);
            }
            // Reports gathered before the error stay in the reply, ahead of this 02.
            put(&r, 0x02);
            break;
        }
        const uint8_t *prm = cmd + at + 1;
        switch (code) {
        case 0x10: {
            const char *id = marlune_profile()->jvs_identity ? marlune_profile()->jvs_identity : k_ident;
            put(&r, 0x01);
            for (const char *s = id; *s; s++)
                put(&r, (uint8_t)*s);
            put(&r, 0x00);
            break;
        }
        case 0x11: put(&r, 0x01); put(&r, 0x13); break;
        case 0x12: put(&r, 0x01); put(&r, 0x30); break;
        case 0x13: put(&r, 0x01); put(&r, 0x10); break;
        case 0x14: {
            // A report byte, five entries of four bytes and a closing 00. The counts come from the
            // same c that limits the reports below, so the announced and the answered channels
            // agree.
            const uint8_t f[] = {0x01, 0x01, (uint8_t)c.players, 0x0D, 0x00, 0x02, (uint8_t)c.coin_slots, 0x00, 0x00,
                                 0x03, (uint8_t)c.analog, 0x0A, 0x00, 0x06, 0x10, 0x10, (uint8_t)c.guns,
                                 0x12, 0x06, 0x00, 0x00, 0x00};
            for (uint8_t b : f)
                put(&r, b);
            break;
        }
        case 0x15: put(&r, 0x01); break;
        case 0x20: {
            // The only poll in the parser. Analog and gun requests answer from the record as it
            // stands, so their values are as old as the last switch request or marlune_input_set.
            host_input_poll(&s_in);
            const uint32_t players = prm[0];
            // A requested byte count of 0 selects the profile's count.
            const uint32_t bytes = prm[1] ? prm[1] : c.switch_bytes;
            put(&r, 0x01);
            put(&r, s_in.test ? 0x80 : 0x00);
            for (uint32_t p = 0; p < players; p++) {
                // A player number past the board's count reads player 1's word, which keeps the
                // index inside the array.
                const uint16_t w = s_in.switches[p < c.players ? p : 0];
                for (uint32_t b = 0; b < bytes; b++)
                    put(&r, b == 0 ? w >> 8 : b == 1 ? w & 0xFF : 0);
            }
            break;
        }
        case 0x21:
            put(&r, 0x01);
            // Slots the board lacks report 0, so the reply still has the number of words asked
            // for.
            for (uint32_t s = 0; s < prm[0]; s++)
                put16(&r, s == 0 ? s_coins[0] : s == 1 && c.coin_slots >= 2 ? s_coins[1] : 0);
            break;
        case 0x22:
            put(&r, 0x01);
            for (uint32_t ch = 0; ch < prm[0]; ch++)
                put16(&r, ch < c.analog ? s_in.analog[ch] : 0);
            break;
        case 0x25: {
            // Channels are numbered from 1; a number out of range falls back to the first channel.
            const uint32_t i = prm[0] >= 1 && prm[0] <= c.guns ? prm[0] - 1u : 0;
            put(&r, 0x01);
            put16(&r, s_in.gun_x[i]);
            put16(&r, s_in.gun_y[i]);
            break;
        }
        case 0x2F: put(&r, 0x01); break;
        case 0x30: {
            put(&r, 0x01);
            const uint32_t slot = prm[0];
            const uint32_t amount = (uint32_t)prm[1] << 8 | prm[2];
            if (slot >= 1 && slot <= c.coin_slots) {
                uint16_t &v = s_coins[slot - 1];
                // Subtracts without wrapping below zero: 5 coins less 2 leave 3, and 5 less 7
                // leave 0.
                v = amount < v ? (uint16_t)(v - amount) : 0;
            }
            break;
        }
        // Acknowledged only; the parameters are skipped and change nothing.
        case 0x32: case 0x33: case 0x35: put(&r, 0x01); break;
        case 0xF0:
            s_addr = 0;
            silent = 1;
            break;
        case 0xF1:
            // An address is taken only while none is set. With one already set, the command goes
            // unanswered.
            if (s_addr == 0) {
                s_addr = prm[0];
                put(&r, 0x01);
            } else {
                silent = 1;
            }
            break;
        }
        at += take;
    }
    // A frame without any command is not silent, so it still gets a reply with an empty report.
    if (silent && r.n == 0)
        return;
    queue_reply(node, &r);
}

} // namespace

void marlune_jvs_send(void)
{
    // The return address is still on the stack: argument 1 is the first.
    const uint32_t buf = kernel_arg(1), length = kernel_arg(2), flags = kernel_arg(3);
    // Result and stack are settled before the first early return, so each path leaves them right.
    // The 16 bytes are the return address and three arguments, which had to be read before esp
    // moved.
    g_regs.eax = 0;
    g_regs.esp += 16;
    if (trace_on() && buf && s_log_budget > 0 && recomp_guest_readable(buf, length < 48 ? length : 48)) {
        --s_log_budget;
        fprintf(stderr, "[JVS] send len=%d flags=0x%X:", (int)length, flags);
        for (uint32_t i = 0; i < length && i < 48; i++)
            fprintf(stderr, " %02X", g_xbox_mem_offset[buf + i]);
        fputc('\n', stderr);
    }
    if (length <= 1 || buf == 0)
        return;
    if (!recomp_guest_readable(buf, length)) {
        if (s_log_budget > 0) {
            --s_log_budget;
            fprintf(stderr, "[JVS] send buffer 0x%08X (%u bytes) is outside guest memory; ignored\n", buf, length);
        }
        return;
    }
    const uint8_t *b = g_xbox_mem_offset + buf;
    const uint32_t frames = b[1];
    uint32_t index = 2;
    // The test guarantees that the length byte at index + 3 lies in the buffer; the 64-bit sum
    // cannot wrap.
    for (uint32_t f = 0; f < frames && (uint64_t)index + 3 < length; f++) {
        const uint8_t *frame = b + index + 1;
        handle_frame(frame, (int)(length - index - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : length - index - 1));
        // Steps over the byte before 0xE0, the three header bytes and the n counted ones. With n =
        // 2 the index goes from 2 to 8, whether or not the board answered.
        index += (uint32_t)frame[2] + 4;
    }
}

void marlune_jvs_receive(void)
{
    const uint32_t buf = kernel_arg(1), length_va = kernel_arg(2);
    g_regs.eax = 0;
    g_regs.esp += 16;
    // Two leading bytes, then a 4-byte header and the frame for each reply: one 6-byte frame makes
    // 12 bytes in total.
    uint32_t total = 2;
    for (int32_t i = 0; i < s_nreply; i++)
        total += 4u + s_reply[i].length;
    if (buf && !bridge_buf_ok(buf, total, "JVS receive")) {
        if (s_log_budget > 0) {
            --s_log_budget;
            fprintf(stderr, "[JVS] receive buffer 0x%08X (%u bytes) is outside writable guest memory; %d replies dropped\n",
                    buf, total, (int)s_nreply);
        }
        // The title is told of an empty answer, since nothing was written.
        total = 2;
    } else if (buf) {
        uint8_t *out = g_xbox_mem_offset + buf;
        out[0] = 0;
        out[1] = (uint8_t)s_nreply;
        uint32_t at = 2;
        for (int32_t i = 0; i < s_nreply; i++) {
            const jvs_reply_slot *s = &s_reply[i];
            out[at] = s->node;
            out[at + 1] = 0;
            // The slot length goes out low byte first, unlike the 16-bit values inside the frames.
            out[at + 2] = (uint8_t)(s->length & 0xFF);
            out[at + 3] = (uint8_t)(s->length >> 8);
            memcpy(out + at + 4, s->frame, s->length);
            at += 4u + s->length;
        }
    } else {
        total = 2;
    }
    if (length_va && bridge_buf_ok(length_va, 4, "JVS receive length"))
        kernel_wr32(length_va, total);
    // Emptied on every path, also for a null or rejected buffer, so a reply can be fetched only
    // once.
    s_nreply = 0;
}

void marlune_jvs_link_up(void)
{
    g_regs.eax = s_addr == 0 ? 1 : 0;
    g_regs.esp += 4;
}

void marlune_coin_insert(int slot)
{
    // The sign is tested before the cast. Slot 1 is ignored when the profile has a single coin
    // slot.
    if (slot < 0 || (uint32_t)slot >= counts().coin_slots)
        return;
    if (s_coins[slot] < COIN_MAX)
        ++s_coins[slot];
}

// The record holds until the host poll of the next switch request changes it.
void marlune_input_set(const jvs_input_state *in) { s_in = *in; }
