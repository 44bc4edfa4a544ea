// The stand-in's "board" scenario, in the form of translated code (see
// standin_board.h). Buffers live in the scenario's stack frame.
#include "standin/standin_board.h"

#include <cstdio>
#include <initializer_list>
#include <iterator>

#include "input/baseboard.h"
#include "input/jvs.h"
#include "input/storage.h"
#include "standin/standin_guest.h"

namespace {

enum : uint32_t {
    FRAME_BYTES = 3072,
    TEXT_OFFSET = 0,        // 128 bytes of message text
    SEND_OFFSET = 128,      // 512-byte send buffer
    RECV_OFFSET = 640,      // 2,112-byte receive buffer
    LEN_OFFSET = 2784,      // receive length word
    CLOCK_OFFSET = 2800,    // 32 bytes: the 16-byte clock record and what follows it
    CLOCK4_OFFSET = 2832,   // 32 bytes: a 4-byte clock read
    SCORE_OFFSET = 2864,    // 16 bytes: the high-score record
    TAIL_OFFSET = 2880,     // 32 bytes: a read across the end of the backup memory
    EEPROM_OFFSET = 2912,   // 16 bytes

    SCORE_AT = 0x100,       // the high-score record in the backup memory
    SCORE_MAGIC = 0x43534948u,  // 'HISC'
    NODE = 0x01,
};

// The frame's base (ebp - FRAME_BYTES) while the scenario runs.
uint32_t s_frame;

uint32_t at(uint32_t offset) { return s_frame + offset; }

void say(const char *text, uint32_t return_address) { standin_say(text, at(TEXT_OFFSET), return_address); }

void check(int ok, const char *what) { standin_check(ok, what, at(TEXT_OFFSET), 0x0001A0F0); }

// `push` the arguments (last first), `call` the routine; checks that the
// routine popped them (stdcall) and returns eax.
uint32_t call(recomp_func f, uint32_t routine_va, std::initializer_list<uint32_t> args, uint32_t return_address,
              int indirect = 0)
{
    const uint32_t esp = g_regs.esp;
    for (auto it = std::rbegin(args); it != std::rend(args); ++it)
        sg_push(*it);
    if (indirect)
        sg_icall(routine_va, return_address);
    else
        sg_call(f, return_address);
    check(g_regs.esp == esp, "a board routine left the stack unbalanced");
    return g_regs.eax;
}

// One request frame in the send buffer: spare byte, E0, node, N, data, sum.
uint32_t put_frame(uint32_t va, uint8_t node, std::initializer_list<uint8_t> data)
{
    sg_wr8(va, 0);
    sg_wr8(va + 1, 0xE0);
    sg_wr8(va + 2, node);
    sg_wr8(va + 3, (uint8_t)(data.size() + 1));
    uint32_t sum = node + (uint32_t)data.size() + 1;
    uint32_t i = 4;
    for (uint8_t b : data) {
        sg_wr8(va + i++, b);
        sum += b;
    }
    sg_wr8(va + i++, (uint8_t)sum);
    return i;
}

// Sends one frame and receives the replies; returns their count.
uint32_t exchange(uint8_t node, std::initializer_list<uint8_t> data, uint32_t return_address)
{
    sg_wr8(at(SEND_OFFSET), 0);
    sg_wr8(at(SEND_OFFSET) + 1, 1);
    const uint32_t n = 2 + put_frame(at(SEND_OFFSET) + 2, node, data);
    check(call(sub_0001A1A0, 0x0001A1A0, {at(SEND_OFFSET), n, 0}, return_address, 1) == 0, "JVS send eax");
    check(call(sub_0001A1C0, 0x0001A1C0, {at(RECV_OFFSET), at(LEN_OFFSET), 0}, return_address + 6) == 0,
          "JVS receive eax");
    return sg_rd8(at(RECV_OFFSET) + 1);
}

// The first reply's frame, with its sum checked; returns its address.
uint32_t first_reply(void)
{
    const uint32_t frame = at(RECV_OFFSET) + 2 + 4;
    const uint32_t n = sg_rd8(frame + 2);
    uint32_t sum = 0;
    for (uint32_t i = 1; i < n + 2; i++)
        sum += sg_rd8(frame + i);
    check(sg_rd8(frame) == 0xE0 && sg_rd8(frame + 1) == 0x00 && (uint8_t)sum == sg_rd8(frame + n + 2),
          "JVS reply frame and sum");
    check(sg_rd8(frame + 3) == 0x01, "JVS reply status");
    return frame;
}

int bcd_ok(uint8_t b, uint8_t max) { return (b >> 4) <= 9 && (b & 15) <= 9 && (b >> 4) * 10 + (b & 15) <= max; }

} // namespace

uint32_t standin_jvs_request(uint32_t send_va, uint32_t recv_va, uint32_t len_va, uint8_t node,
                             std::initializer_list<uint8_t> data, uint32_t return_address)
{
    const uint32_t b = send_va;
    sg_wr8(b, 0);
    sg_wr8(b + 1, 1);  // one frame
    sg_wr8(b + 2, 0);
    sg_wr8(b + 3, 0xE0);
    sg_wr8(b + 4, node);
    sg_wr8(b + 5, (uint8_t)(data.size() + 1));
    uint32_t i = 6, sum = node + (uint32_t)data.size() + 1;
    for (uint8_t v : data) {
        sg_wr8(b + i++, v);
        sum += v;
    }
    sg_wr8(b + i++, (uint8_t)sum);
    sg_push(0);
    sg_push(i);
    sg_push(b);
    sg_call(sub_0001A1A0, return_address);
    sg_push(0);
    sg_push(len_va);
    sg_push(recv_va);
    sg_call(sub_0001A1C0, return_address + 5);
    return sg_rd8(recv_va + 1);
}

// ---- The replaced board library routines ------------------------------------------------------------

void sub_0001A100(void) { marlune_backup_read(); }
void sub_0001A120(void) { marlune_backup_write(); }
void sub_0001A140(void) { marlune_eeprom_read(); }
void sub_0001A160(void) { marlune_eeprom_write(); }
void sub_0001A180(void) { marlune_rtc_read(); }
void sub_0001A1A0(void) { marlune_jvs_send(); }
void sub_0001A1C0(void) { marlune_jvs_receive(); }
void sub_0001A1E0(void) { marlune_jvs_link_up(); }
void sub_0001A200(void) { marlune_jamma_firmware_load(); }
void sub_0001A220(void) { marlune_dip_switches(); }

// ---- The scenario -------------------------------------------------------------------------------

void sub_0001A000(void)
{
    sg_enter();
    g_regs.esp -= FRAME_BYTES;
    s_frame = g_regs.esp;
    sg_wr32(STANDIN_FAILURES_VA, 0);
    char line[128];

    // Board start: firmware and DIP switches.
    check(call(sub_0001A200, 0x0001A200, {0}, 0x0001A010) == 1, "firmware load reports loaded");
    const uint32_t dip = call(sub_0001A220, 0x0001A220, {}, 0x0001A015, 1);
    snprintf(line, sizeof line, "standin: dip switches %08X\n", dip);
    say(line, 0x0001A01A);

    // The I/O board: reset, address, identity and features, switches and coins.
    check(call(sub_0001A1E0, 0x0001A1E0, {}, 0x0001A020) == 1, "an unaddressed board on the link");
    check(exchange(0xFF, {0xF0, 0xD9}, 0x0001A030) == 0 && sg_rd32(at(LEN_OFFSET)) == 2, "reset has no reply");
    check(exchange(0xFF, {0xF1, NODE}, 0x0001A040) == 1, "address reply");
    {
        const uint32_t f = first_reply();
        check(sg_rd8(f + 2) == 3 && sg_rd8(f + 4) == 0x01 && sg_rd32(at(LEN_OFFSET)) == 2 + 4 + 6, "address report");
    }
    check(call(sub_0001A1E0, 0x0001A1E0, {}, 0x0001A050, 1) == 0, "the board is addressed");
    check(exchange(NODE, {0x10, 0x14}, 0x0001A060) == 1, "identity reply");
    {
        const uint32_t f = first_reply();
        check(sg_rd8(at(RECV_OFFSET) + 2) == NODE && sg_rd8(f + 4) == 0x01, "identity report");
        uint32_t i = 5;
        while (i < 250 && sg_rd8(f + i) != 0)
            i++;
        memcpy(line, g_xbox_mem_offset + f + 5, i - 5 < 100 ? i - 5 : 100);
        line[i - 5 < 100 ? i - 5 : 100] = 0;
        char shown[160];
        snprintf(shown, sizeof shown, "standin: board \"%s\"\n", line);
        say(shown, 0x0001A068);
        // The feature report: players and switches, coin slots, analog channels, then the rest.
        const uint32_t feat = f + i + 1;
        check(sg_rd8(feat) == 0x01 && sg_rd8(feat + 1) == 0x01 && sg_rd8(feat + 3) == 13 && sg_rd8(feat + 5) == 0x02 &&
                  sg_rd8(feat + 9) == 0x03,
              "feature report");
        snprintf(shown, sizeof shown, "standin: %u players, %u coin slots, %u analog channels\n", sg_rd8(feat + 2),
                 sg_rd8(feat + 6), sg_rd8(feat + 10));
        say(shown, 0x0001A070);
    }
    check(exchange(NODE, {0x20, 0x02, 0x02, 0x21, 0x02}, 0x0001A080) == 1, "switch and coin reply");
    {
        const uint32_t f = first_reply();
        check(sg_rd8(f + 2) == 2 + 1 + 5 + 1 + 4 && sg_rd8(f + 4) == 0x01 && sg_rd8(f + 10) == 0x01,
              "switch and coin report");
        snprintf(line, sizeof line, "standin: switches %02X %02X%02X %02X%02X coins %u %u\n", sg_rd8(f + 5),
                 sg_rd8(f + 6), sg_rd8(f + 7), sg_rd8(f + 8), sg_rd8(f + 9),
                 (uint32_t)sg_rd8(f + 11) << 8 | sg_rd8(f + 12), (uint32_t)sg_rd8(f + 13) << 8 | sg_rd8(f + 14));
        say(line, 0x0001A088);
    }
    check(exchange(NODE, {0x11, 0x99, 0x11}, 0x0001A090) == 1 && sg_rd8(first_reply() + 4) == 0x01 &&
              sg_rd8(first_reply() + 6) == 0x02,
          "an unsupported command ends the frame");

    // The clock: a whole record, and a 4-byte read that leaves the rest alone.
    for (uint32_t i = 0; i < 64; i++)
        sg_wr8(at(CLOCK_OFFSET) + i, 0xEE);
    check(call(sub_0001A180, 0x0001A180, {0, 16, at(CLOCK_OFFSET), 0}, 0x0001A0A0) == 0, "clock read eax");
    check(call(sub_0001A180, 0x0001A180, {0, 4, at(CLOCK4_OFFSET), 0}, 0x0001A0A8, 1) == 0, "clock read eax");
    {
        const uint32_t c = at(CLOCK_OFFSET);
        int zeros = 1;
        for (uint32_t i = 7; i < 16; i++)
            zeros &= sg_rd8(c + i) == 0;
        check(zeros && sg_rd8(c + 16) == 0xEE, "clock record is 16 bytes, zero after the seconds");
        check(bcd_ok(sg_rd8(c), 99) && bcd_ok(sg_rd8(c + 1), 12) && sg_rd8(c + 1) != 0 && bcd_ok(sg_rd8(c + 2), 31) &&
                  bcd_ok(sg_rd8(c + 3), 6) && bcd_ok(sg_rd8(c + 4), 23) && bcd_ok(sg_rd8(c + 5), 59) &&
                  bcd_ok(sg_rd8(c + 6), 60),
              "clock fields in BCD");
        check(sg_rd8(at(CLOCK4_OFFSET) + 4) == 0xEE && bcd_ok(sg_rd8(at(CLOCK4_OFFSET) + 3), 6),
              "a 4-byte clock read writes 4 bytes");
        snprintf(line, sizeof line, "standin: clock %02X-%02X-%02X day %02X %02X:%02X:%02X, 4 bytes %02X %02X %02X %02X\n",
                 sg_rd8(c), sg_rd8(c + 1), sg_rd8(c + 2), sg_rd8(c + 3), sg_rd8(c + 4), sg_rd8(c + 5), sg_rd8(c + 6),
                 sg_rd8(at(CLOCK4_OFFSET)), sg_rd8(at(CLOCK4_OFFSET) + 1), sg_rd8(at(CLOCK4_OFFSET) + 2),
                 sg_rd8(at(CLOCK4_OFFSET) + 3));
        say(line, 0x0001A0B0);
    }

    // The high score in the backup memory: games played and the best round.
    const uint32_t s = at(SCORE_OFFSET);
    call(sub_0001A100, 0x0001A100, {SCORE_AT, 12, s, 0}, 0x0001A0C0);
    uint32_t games = 0, best = 0;
    if (sg_rd32(s) == SCORE_MAGIC) {
        games = sg_rd32(s + 4);
        best = sg_rd32(s + 8);
    }
    games += 1;
    const uint32_t round = 1000 * games;
    if (round > best)
        best = round;
    sg_wr32(s, SCORE_MAGIC);
    sg_wr32(s + 4, games);
    sg_wr32(s + 8, best);
    check(call(sub_0001A120, 0x0001A120, {SCORE_AT, 12, s, 0}, 0x0001A0C8, 1) == 0, "backup write eax");
    sg_wr32(s + 4, 0);
    sg_wr32(s + 8, 0);
    call(sub_0001A100, 0x0001A100, {SCORE_AT, 12, s, 0}, 0x0001A0D0);
    check(sg_rd32(s + 4) == games && sg_rd32(s + 8) == best, "the high score reads back");
    snprintf(line, sizeof line, "standin: high score %u after %u games\n", best, games);
    say(line, 0x0001A0D8);
    // A read across the end of the backup memory copies only what is there.
    for (uint32_t i = 0; i < 32; i++)
        sg_wr8(at(TAIL_OFFSET) + i, 0xEE);
    call(sub_0001A100, 0x0001A100, {0xFFF0, 0x20, at(TAIL_OFFSET), 0}, 0x0001A0E0);
    check(sg_rd8(at(TAIL_OFFSET) + 15) == 0 && sg_rd8(at(TAIL_OFFSET) + 16) == 0xEE, "backup read clamped at the end");
    // The EEPROM's last word, and a read past it.
    sg_wr32(at(EEPROM_OFFSET), 0x4D4C5254);
    call(sub_0001A160, 0x0001A160, {0x1FC, 4, at(EEPROM_OFFSET), 0}, 0x0001A0E8, 1);
    sg_wr32(at(EEPROM_OFFSET), 0);
    sg_wr32(at(EEPROM_OFFSET) + 4, 0xEEEEEEEE);
    call(sub_0001A140, 0x0001A140, {0x1FC, 8, at(EEPROM_OFFSET), 0}, 0x0001A0EC);
    check(sg_rd32(at(EEPROM_OFFSET)) == 0x4D4C5254 && sg_rd32(at(EEPROM_OFFSET) + 4) == 0xEEEEEEEE,
          "EEPROM read clamped at the end");

    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        say("standin: board ok\n", 0x0001A0F8);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    sg_leave();
    sg_ret();
}
