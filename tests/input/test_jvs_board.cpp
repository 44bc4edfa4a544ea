// The JVS I/O board through the title's override rows: a table of request
// frames and the reply frames they must bring, both built here from the JVS
// framing rules (sync 0xE0, node, byte count, data, sum of the bytes after
// the sync), never from the board's code. Every service call also checks the
// guest stack pointer and eax it leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "title/brakk_overrides.h"
#include "input/jvs.h"
#include "support/guest_window.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t ESP = 0x00600000u;
constexpr uint32_t RETURN = 0x000B1234u;
constexpr uint32_t SEND_VA = 0x00100000u;
constexpr uint32_t RECV_VA = 0x00200000u;
constexpr uint32_t LEN_VA = 0x00300000u;
constexpr uint64_t RAM = 8u << 20;

uint8_t *s_mem;

// A guest stdcall: arguments pushed right to left, then the return address.
// The service must pop both and leave eax as expected.
uint32_t guest_call(recomp_func f, std::initializer_list<uint32_t> args)
{
    guest_window_call(f, ESP, RETURN, args);
    EXPECT_EQ(g_regs.esp, ESP) << "the service did not pop its return address and arguments";
    return g_regs.eax;
}

uint8_t sum_of(const bytes &b, size_t from, size_t to)
{
    unsigned s = 0;
    for (size_t i = from; i < to; i++)
        s += b[i];
    return (uint8_t)s;
}

// A request frame: E0, node, N = data bytes + 1, data, sum.
bytes request(uint8_t node, const bytes &data)
{
    bytes f = {0xE0, node, (uint8_t)(data.size() + 1)};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(sum_of(f, 1, f.size()));
    return f;
}

// A reply frame to the master: E0, 00, N, status 01, report, sum.
bytes reply(const bytes &report)
{
    bytes f = {0xE0, 0x00, (uint8_t)(report.size() + 2), 0x01};
    f.insert(f.end(), report.begin(), report.end());
    f.push_back(sum_of(f, 1, f.size()));
    return f;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (const bytes &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

bytes text(const char *s) { return bytes(s, s + strlen(s)); }

// Sends frames in one buffer: byte 0, frame count, then per frame one spare byte and the frame.
void send(const std::vector<bytes> &frames)
{
    bytes buf = {0x00, (uint8_t)frames.size()};
    for (const bytes &f : frames) {
        buf.push_back(0x00);
        buf.insert(buf.end(), f.begin(), f.end());
    }
    memcpy(s_mem + SEND_VA, buf.data(), buf.size());
    EXPECT_EQ(guest_call(sub_0016B670, {SEND_VA, (uint32_t)buf.size(), 0x5}), 0u);
}

struct queued {
    uint8_t node;
    bytes frame;
};

// What the receive service must write: 0, count, then per reply node, 0, length (little-endian), frame.
bytes receive_image(const std::vector<queued> &replies)
{
    bytes b = {0x00, (uint8_t)replies.size()};
    for (const queued &q : replies) {
        b.push_back(q.node);
        b.push_back(0);
        b.push_back((uint8_t)(q.frame.size() & 0xFF));
        b.push_back((uint8_t)(q.frame.size() >> 8));
        b.insert(b.end(), q.frame.begin(), q.frame.end());
    }
    return b;
}

void expect_receive(const std::vector<queued> &replies)
{
    const bytes want = receive_image(replies);
    memset(s_mem + RECV_VA, 0xAA, 4096);
    guest_window_wr32(LEN_VA, 0xA5A5A5A5);
    EXPECT_EQ(guest_call(sub_0016B590, {RECV_VA, LEN_VA, 0x77}), 0u);
    EXPECT_EQ(guest_window_rd32(LEN_VA), (uint32_t)want.size());
    const bytes got(s_mem + RECV_VA, s_mem + RECV_VA + want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(s_mem[RECV_VA + want.size()], 0xAA) << "written past the replies";
}

uint32_t sense(void) { return guest_call(sub_00121FF0, {}); }

const char k_ident[] = "KELM ENTERPRISES,LTD.;I/O BD JVS;604-27190 ;Ver1.00;98/10";

struct frame_case {
    const char *what;
    void (*before)(void);    // state set up through the board's host calls, or null
    std::vector<bytes> requests;
    std::vector<queued> replies;
    uint32_t sense;          // the sense line afterwards
};

void coins_3_and_1(void)
{
    for (int i = 0; i < 3; i++)
        marlune_coin_insert(0);
    marlune_coin_insert(1);
    marlune_coin_insert(2);   // no third slot
    marlune_coin_insert(-1);
}

void coins_many(void)
{
    for (int i = 0; i < 20000; i++)
        marlune_coin_insert(0);
}

std::vector<frame_case> cases(void)
{
    const bytes features = {0x01, 0x01, 0x02, 0x0D, 0x00, 0x02, 0x02, 0x00, 0x00, 0x03, 0x08, 0x0A, 0x00,
                            0x06, 0x10, 0x10, 0x02, 0x12, 0x06, 0x00, 0x00, 0x00};
    const bytes ident = cat({{0x01}, text(k_ident), {0x00}});
    // Five identity reports (5 x 59 bytes) capped at the 251 bytes a 256-byte reply frame holds.
    bytes five = cat({ident, ident, ident, ident, ident});
    five.resize(251);
    std::vector<bytes> nine(9, request(0x01, {0x11}));
    std::vector<queued> eight(8, queued{0x01, reply({0x01, 0x13})});
    return {
        {"reset broadcast: no reply, unaddressed", nullptr, {request(0xFF, {0xF0, 0xD9})}, {}, 1},
        {"sum-only frame", nullptr, {request(0xFF, {})}, {{0x00, {0xE0, 0x00, 0x02, 0x01, 0x03}}}, 1},
        {"set address", nullptr, {request(0xFF, {0xF1, 0x01})}, {{0x00, {0xE0, 0x00, 0x03, 0x01, 0x01, 0x05}}}, 0},
        {"set address again: silent", nullptr, {request(0xFF, {0xF1, 0x01})}, {}, 0},
        {"another node's frame", nullptr, {request(0x02, {0x11})}, {}, 0},
        {"silent set address with a report", nullptr, {request(0x01, {0xF1, 0x02, 0x11})},
         {{0x01, reply({0x01, 0x13})}}, 0},
        {"revisions", nullptr, {request(0x01, {0x11, 0x12, 0x13})}, {{0x01, reply({0x01, 0x13, 0x01, 0x30, 0x01, 0x10})}}, 0},
        {"features", nullptr, {request(0x01, {0x14})}, {{0x01, reply(features)}}, 0},
        {"identity", nullptr, {request(0x01, {0x10})}, {{0x01, reply(ident)}}, 0},
        {"main board identity", nullptr, {request(0x01, cat({{0x15}, text("MAIN"), {0x00, 0x11}}))},
         {{0x01, reply({0x01, 0x01, 0x13})}}, 0},
        // The idle input layer with JVS_OR = D0E0: switch bytes D0 and E0 go out unescaped.
        {"switches, 2 players of 2 bytes", nullptr, {request(0x01, {0x20, 0x02, 0x02})},
         {{0x01, reply({0x01, 0x00, 0xD0, 0xE0, 0x00, 0x00})}}, 0},
        {"switches, 3 players of 3 bytes", nullptr, {request(0x01, {0x20, 0x03, 0x03})},
         {{0x01, reply({0x01, 0x00, 0xD0, 0xE0, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xE0, 0x00})}}, 0},
        {"analog: the gun off screen", nullptr, {request(0x01, {0x22, 0x03})},
         {{0x01, reply({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00})}}, 0},
        {"screen position 1, 2 and out of range", nullptr, {request(0x01, {0x25, 0x01, 0x25, 0x02, 0x25, 0x07})},
         {{0x01, reply({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})}}, 0},
        {"request data bytes D0 and E0 are taken as they are", nullptr,
         {request(0x01, {0x32, 0x03, 0xD0, 0xE0, 0xD0, 0x11, 0x33, 0x01, 0xE0, 0xD0, 0x2F})},
         {{0x01, reply({0x01, 0x01, 0x13, 0x01, 0x01})}}, 0},
        {"coin counters emptied", nullptr, {request(0x01, {0x30, 0x01, 0xFF, 0xFF, 0x30, 0x02, 0xFF, 0xFF, 0x21, 0x02})},
         {{0x01, reply({0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00})}}, 0},
        {"coins inserted", coins_3_and_1, {request(0x01, {0x21, 0x03, 0x35, 0x01, 0x00, 0x09, 0x21, 0x02})},
         {{0x01, reply({0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x03, 0x00, 0x01})}}, 0},
        {"coin counter stops at 16383", coins_many, {request(0x01, {0x21, 0x01, 0x30, 0x01, 0x00, 0x05, 0x21, 0x01})},
         {{0x01, reply({0x01, 0x3F, 0xFF, 0x01, 0x01, 0x3F, 0xFA})}}, 0},
        {"decrease beyond the counter leaves 0", nullptr, {request(0x01, {0x30, 0x01, 0x40, 0x00, 0x21, 0x01})},
         {{0x01, reply({0x01, 0x01, 0x00, 0x00})}}, 0},
        {"unsupported command: status 02 ends the parse", nullptr, {request(0x01, {0x11, 0x77, 0x11, 0xF0, 0x00})},
         {{0x01, reply({0x01, 0x13, 0x02})}}, 0},
        {"parameters past the command area end the parse", nullptr,
         {request(0x01, {0x11, 0x32, 0x05, 0x01}), request(0x01, {0x20, 0x02}), request(0x01, {0x30, 0x01, 0x00})},
         {{0x01, reply({0x01, 0x13, 0x02})}, {0x01, reply({0x02})}, {0x01, reply({0x02})}}, 0},
        {"a reply longer than a frame is capped", nullptr, {request(0x01, {0x10, 0x10, 0x10, 0x10, 0x10})},
         {{0x01, reply(five)}}, 0},
        {"eight replies queue, the ninth is lost", nullptr, nine, eight, 0},
        {"reset with any parameter", nullptr, {request(0xFF, {0xF0, 0x00}), request(0x01, {0x11})}, {}, 1},
    };
}

class jvs_board : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_mem = guest_window_open(RAM, false);
        ASSERT_NE(s_mem, nullptr);
        g_regs = k_guest_regs_template;
    }
    void TearDown() override { guest_window_close(); }
};

TEST_F(jvs_board, frame_table)
{
    // The host input layer refills the record at each switch request: no
    // window, no mouse, no key, no script, and JVS_OR for player 1's word.
    for (const char *n : {"AUTOKEYS", "AUTOAIM"}) {
        unsetenv((std::string("MARLUNE_") + n).c_str());
        unsetenv((std::string("BRAKK_") + n).c_str());
        unsetenv((std::string("STANDIN_") + n).c_str());
    }
    setenv("MARLUNE_JVS_OR", "D0E0", 1);
    expect_receive({});   // nothing left over from earlier cases
    for (const frame_case &c : cases()) {
        SCOPED_TRACE(c.what);
        if (c.before)
            c.before();
        send(c.requests);
        expect_receive(c.replies);
        EXPECT_EQ(sense(), c.sense);
    }
    unsetenv("MARLUNE_JVS_OR");
}

TEST_F(jvs_board, identity_reply_is_64_bytes)
{
    send({request(0xFF, {0xF0, 0xD9}), request(0xFF, {0xF1, 0x01}), request(0x01, {0x10})});
    EXPECT_EQ(guest_call(sub_0016B590, {RECV_VA, LEN_VA, 0}), 0u);
    ASSERT_EQ(s_mem[RECV_VA + 1], 2);
    const uint32_t at = 2 + 4 + 6;
    EXPECT_EQ(s_mem[RECV_VA + at] | s_mem[RECV_VA + at + 1] << 8, 1);  // node tag 1, then 0
    EXPECT_EQ(s_mem[RECV_VA + at + 2] | s_mem[RECV_VA + at + 3] << 8, 64);
    EXPECT_EQ(guest_window_rd32(LEN_VA), 2u + 4 + 6 + 4 + 64);
}

TEST_F(jvs_board, send_walk_and_receive_edges)
{
    send({request(0xFF, {0xF0, 0xD9})});
    expect_receive({});
    // Length 1, a null buffer and a zero frame count do nothing.
    const bytes one = cat({{0x00, 0x01, 0x00}, request(0xFF, {0x11})});
    memcpy(s_mem + SEND_VA, one.data(), one.size());
    EXPECT_EQ(guest_call(sub_0016B670, {SEND_VA, 1, 0}), 0u);
    EXPECT_EQ(guest_call(sub_0016B670, {0, (uint32_t)one.size(), 0}), 0u);
    s_mem[SEND_VA + 1] = 0;
    EXPECT_EQ(guest_call(sub_0016B670, {SEND_VA, (uint32_t)one.size(), 0}), 0u);
    // A frame cut by the buffer's length is ignored.
    s_mem[SEND_VA + 1] = 1;
    EXPECT_EQ(guest_call(sub_0016B670, {SEND_VA, (uint32_t)one.size() - 1, 0}), 0u);
    expect_receive({});
    // Without a buffer the length is 2 and the queue is emptied anyway.
    send({request(0xFF, {0x11})});
    guest_window_wr32(LEN_VA, 0);
    EXPECT_EQ(guest_call(sub_0016B590, {0, LEN_VA, 0}), 0u);
    EXPECT_EQ(guest_window_rd32(LEN_VA), 2u);
    expect_receive({});
    // A send buffer that runs out of guest memory is refused whole.
    EXPECT_EQ(guest_call(sub_0016B670, {(uint32_t)RAM - 8, 64, 0}), 0u);
    expect_receive({});
}

TEST_F(jvs_board, receive_writes_only_into_writable_guest_memory)
{
    const std::vector<std::pair<uint32_t, const char *>> bad = {
        {(uint32_t)RAM - 8, "buffer running past the end of guest RAM"},
        {0x00000010u, "buffer in the first page"},
        {0x7FFFFFF0u, "buffer in unmapped guest space"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.second);
        send({request(0xFF, {0x11})});
        guest_window_wr32(LEN_VA, 0);
        EXPECT_EQ(guest_call(sub_0016B590, {b.first, LEN_VA, 0}), 0u);  // no fault
        EXPECT_EQ(guest_window_rd32(LEN_VA), 2u);
        expect_receive({});   // the queue was emptied
    }
    // A length address outside guest memory is not written either.
    send({request(0xFF, {0x11})});
    EXPECT_EQ(guest_call(sub_0016B590, {RECV_VA, (uint32_t)RAM + 0x1000, 0}), 0u);
    EXPECT_EQ(s_mem[RECV_VA + 1], 1);
}

} // namespace
