// libFuzzer target: the raw draw preparation over draws built from the input:
// any kind, topology, index list and range, sixteen streams of any type, size,
// stride and offset inside one buffer (their spans never claim more than the
// buffer holds, as the front end guarantees), a fixed-function block of any
// bytes, and a program store with any start slot and length. The answer is
// 0 or -8 only; a prepared draw's indices are a whole triangle list below its
// vertex count and every input the shaders fetch lies inside its vertex data;
// a refused draw holds no buffers. The scratch is kept across inputs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vulkan/vk_fixed.h"

namespace {

struct reader {
    const uint8_t *p;
    size_t n;
    uint32_t take(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v |= (uint32_t)(n ? *p : 0) << (8 * i);
            if (n)
                ++p, --n;
        }
        return v;
    }
};

ml_vk_raw_scratch s_scratch;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r = {data, size};
    nv2a_raw_draw raw;
    memset(&raw, 0, sizeof raw);
    raw.kind = r.take(1) & 3;
    raw.topology = r.take(1) & 15;
    const uint32_t mode = r.take(1);
    const uint32_t count = r.take(2) & 0x7FF;
    raw.index_base = r.take(4);
    const uint32_t range = r.take(3);
    raw.index_max = mode & 0x40 ? r.take(4) : raw.index_base + (range & 0x1FFFF);
    std::vector<uint16_t> indices(count ? count : 1);
    for (uint32_t k = 0; k < count; ++k)
        indices[k] = (uint16_t)r.take(mode & 0x20 ? 2 : 1);
    raw.indices = mode & 0x80 ? nullptr : indices.data();
    raw.index_count = count;
    static nv2a_check_vertex capture;
    raw.check_capture = (mode & 0x1F) == 0x1F ? &capture : nullptr;

    // One buffer the streams point into: its size from the input.
    const uint32_t buffer_bytes = 16 + (r.take(2) & 0x3FFF);
    std::vector<uint8_t> buffer(buffer_bytes);
    for (uint32_t i = 0; i < buffer_bytes; ++i)
        buffer[i] = (uint8_t)(i * 31 + 7);
    for (auto &s : raw.streams) {
        const uint32_t flags = r.take(1);
        s.constant[0] = (float)r.take(1);
        s.constant[3] = 1.0f;
        if (!(flags & 1))
            continue;
        s.type = flags >> 1 & 7;
        s.size = flags >> 4 & 7;
        s.stride = r.take(flags & 0x80 ? 4 : 1);
        const uint32_t offset = r.take(2) % buffer_bytes;
        s.host = buffer.data() + offset;
        s.guest_addr = 0x1000 + offset;
        const uint32_t claim = r.take(4);
        s.span = claim < buffer_bytes - offset ? claim : buffer_bytes - offset;
    }
    nv2a_ffp_block ffp;
    memset(&ffp, 0, sizeof ffp);
    uint8_t *fb = (uint8_t *)&ffp;
    const uint32_t ffp_bytes = r.take(1) * 6;
    for (uint32_t i = 0; i < ffp_bytes && i < sizeof ffp; ++i)
        fb[i] = (uint8_t)r.take(1);
    ffp.diffuse_slot = r.take(1) & 0x1F;
    ffp.tex0_slot = r.take(1) & 0x1F;
    raw.ffp = mode & 0x10 ? nullptr : &ffp;
    static uint32_t program[136][4];
    static float constants[192][4];
    raw.program_start = r.take(1);
    raw.program_length = mode & 0x08 ? r.take(4) : r.take(1);
    for (uint32_t k = 0; k < 136; ++k)
        for (uint32_t w = 0; w < 4; ++w)
            program[k][w] = k + 1 == ((raw.program_start + raw.program_length) & 0xFF) && w == 3 ? 1u : r.take(1) << 1;
    raw.program = program;
    raw.constants = constants;

    ml_vk_raw_prepared p;
    const int result = ml_vk_raw_prepare_reuse(&raw, &p, mode & 4 ? nullptr : &s_scratch);
    if (result != 0 && result != -8)
        __builtin_trap();
    if (result != 0) {
        if (p.vertex_data || p.indices || p.flags)
            __builtin_trap();
        return 0;
    }
    if (p.index_count % 3 || !p.index_count || p.vertex_count != raw.index_max - raw.index_base + 1)
        __builtin_trap();
    for (uint32_t k = 0; k < p.index_count; ++k)
        if (p.indices[k] >= p.vertex_count)
            __builtin_trap();
    const ml_vk_raw_params &q = p.params;
    const uint32_t inputs = q.program_length ? 16 : 8;
    const uint64_t stride = ml_vk_raw_vertex_stride(&q);
    const uint64_t bytes = q.snapshot_bytes ? q.snapshot_bytes : stride * p.vertex_count;
    for (uint32_t i = 0; i < inputs; ++i) {
        const uint64_t first = q.snapshot_bytes ? q.offsets[i] : 16ull * i;
        const uint64_t step = q.snapshot_bytes ? q.strides[i] : stride;
        const uint64_t elem = ml_vk_raw_input_bytes(q.formats[i]);
        if (!elem)
            __builtin_trap();
        if (first + step * (p.vertex_count - 1) + elem > bytes)
            __builtin_trap();
    }
    // Every byte is readable (AddressSanitizer checks the copy).
    volatile uint8_t sink = 0;
    for (uint64_t i = 0; i < bytes; i += 61)
        sink = sink + ((const uint8_t *)p.vertex_data)[i];
    if (ml_vk_raw_params_size(&q) > sizeof q)
        __builtin_trap();
    ml_vk_fixed_release(&p);
    return 0;
}
