// libFuzzer target: the JVS I/O board's request frames as the title's send
// service hands them over, and the replies collected by its receive service.
// Each input starts from a board that was reset and addressed; the input's
// first 32 bytes are the switch state the host input poll reports, the rest
// the send buffer. Both services pop their arguments, the reply count and
// length stay within the queue, and nothing outside the guest buffers moves.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_world.h"
#include "input/jvs.h"

namespace {

enum : uint32_t {
    STACK_VA = 0x00008000u,
    SEND_VA = 0x00010000u,
    RECV_VA = 0x00100000u,
    LENGTH_VA = 0x00200000u,
    SEND_MAX = 0x8000u,
    RECV_MAX = 2 + 8 * (4 + 256),
};

void send(uint8_t *m, const uint8_t *frame, uint32_t length, uint32_t flags)
{
    memcpy(m + SEND_VA, frame, length);
    const uint32_t args[] = {SEND_VA, length, flags};
    fuzz_guest_call(marlune_jvs_send, STACK_VA, args, 3, 16);
}

void receive(uint8_t *m)
{
    memset(m + RECV_VA, 0xA5, RECV_MAX + 64);
    const uint32_t args[] = {RECV_VA, LENGTH_VA, 0};
    fuzz_guest_call(marlune_jvs_receive, STACK_VA, args, 3, 16);
    uint32_t total;
    memcpy(&total, m + LENGTH_VA, 4);
    if (total < 2 || total > RECV_MAX || m[RECV_VA + 1] > 8)
        __builtin_trap();
    for (uint32_t i = total; i < RECV_MAX + 64; ++i)
        if (m[RECV_VA + i] != 0xA5)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *m = fuzz_guest_memory();
    const size_t state = size < 32 ? size : 32;
    fuzz_set_host_input(data, state);
    data += state;
    size -= state;
    // Reset (twice, as boards are), then give the board address 1.
    static const uint8_t reset[] = {0xE0, 0xFF, 0x03, 0xF0, 0xD9, 0xCB};
    static const uint8_t address[] = {0xE0, 0xFF, 0x03, 0xF1, 0x01, 0xF4};
    send(m, reset, sizeof reset, 0);
    send(m, reset, sizeof reset, 0);
    send(m, address, sizeof address, 0);
    receive(m);
    const uint32_t length = size < SEND_MAX ? (uint32_t)size : SEND_MAX;
    send(m, data, length, 0);
    receive(m);
    const uint32_t none[] = {0};
    fuzz_guest_call(marlune_jvs_link_up, STACK_VA, none, 0, 4);
    return 0;
}
