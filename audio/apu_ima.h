// The IMA ADPCM step table (89 steps from 7 to 32767) and the step-index
// adjustment of each 3-bit magnitude, shared by the voice processor's decoder
// and the tool that encodes the stand-in's music; and the WAV file that
// carries such blocks (or 16-bit PCM) for the tool and for sox.
#pragma once
#include <cstdint>
#include <vector>

inline constexpr int16_t k_ima_step[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
inline constexpr int8_t k_ima_index[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// A WAV file around sample data: IMA ADPCM (format 0x11) in blocks of 36 bytes
// per channel, each 65 samples as a WAV reader counts them (the header's and
// 64 more), with its "fact" chunk; or 16-bit PCM (format 1).
inline std::vector<uint8_t> apu_wav_file(uint16_t format, uint16_t channels, uint32_t rate,
                                         const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> f;
    auto u16 = [&f](uint32_t v) {
        f.push_back((uint8_t)v);
        f.push_back((uint8_t)(v >> 8));
    };
    auto u32 = [&u16](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    auto tag = [&f](const char *four) {
        for (int i = 0; i < 4; ++i)
            f.push_back((uint8_t)four[i]);
    };
    const bool ima = format == 0x11;
    const uint32_t align = ima ? 36u * channels : 2u * channels;
    tag("RIFF");
    u32(0);
    tag("WAVE");
    tag("fmt ");
    u32(ima ? 20 : 16);
    u16(format);
    u16(channels);
    u32(rate);
    u32(ima ? rate * align / 65 : rate * align);
    u16(align);
    u16(ima ? 4 : 16);
    if (ima) {
        u16(2);
        u16(65);
        tag("fact");
        u32(4);
        u32((uint32_t)(data.size() / align * 65));
    }
    tag("data");
    u32((uint32_t)data.size());
    f.insert(f.end(), data.begin(), data.end());
    const uint32_t riff = (uint32_t)f.size() - 8;
    for (int i = 0; i < 4; ++i)
        f[4 + i] = (uint8_t)(riff >> (8 * i));
    return f;
}
