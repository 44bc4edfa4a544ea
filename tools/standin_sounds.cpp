// standin_sounds: writes the stand-in title's two sounds into its media folder.
//
// usage: standin_sounds MEDIA_DIR
//
//   "music.wav"  a one-second loop of four notes (440, 554.37, 659.26 and 880 Hz, a quarter of a
//                second each, each rising over 5 ms and falling to silence over its last 10 ms),
//                mono at 24 kHz, IMA ADPCM in blocks of 36 bytes: a header with the block's first
//                sample and the step index, then 64 more samples. Block k begins with source
//                sample 64k, so its first 64 samples are the loop's samples 64k..64k+63 and the
//                last one repeats the next block's first (the loop's first for the last block).
//   "shot.wav"   a gun shot: 0.15 s of noise falling away with a 30 ms time constant, mono
//                16-bit PCM at 48 kHz.
//
// Both are written whole into NAME.tmp and renamed, so a failed run leaves no half-written
// file. Errors: one line on standard error ("standin_sounds: what: reason"), exit code 1.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/apu_ima.h"

namespace {

constexpr int MUSIC_RATE = 24000;
constexpr int NOTE_SAMPLES = MUSIC_RATE / 4;
constexpr double NOTES[4] = {440.0, 554.37, 659.26, 880.0};
constexpr int BLOCK_SAMPLES = 64;
constexpr int SHOT_RATE = 48000;
constexpr int SHOT_SAMPLES = SHOT_RATE * 15 / 100;

void put16(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

std::vector<int16_t> music_samples(void)
{
    std::vector<int16_t> x;
    for (double hz : NOTES) {
        for (int i = 0; i < NOTE_SAMPLES; ++i) {
            const double t = (double)i / MUSIC_RATE;
            double env = 1.0 - 0.4 * i / NOTE_SAMPLES;
            if (i < MUSIC_RATE / 200)
                env *= (double)i / (MUSIC_RATE / 200);
            if (i > NOTE_SAMPLES - MUSIC_RATE / 100)
                env *= (double)(NOTE_SAMPLES - i) / (MUSIC_RATE / 100);
            x.push_back((int16_t)lround(16000.0 * env * sin(2 * M_PI * hz * t)));
        }
    }
    return x;
}

// One IMA ADPCM nibble for sample x from the predictor and step index, which it advances
// exactly as the decoder will.
int ima_nibble(int x, int &pred, int &index)
{
    int step = k_ima_step[index];
    int diff = x - pred, nib = 0;
    if (diff < 0) {
        nib = 8;
        diff = -diff;
    }
    int delta = step >> 3;
    if (diff >= step) {
        nib |= 4;
        diff -= step;
        delta += step;
    }
    step >>= 1;
    if (diff >= step) {
        nib |= 2;
        diff -= step;
        delta += step;
    }
    step >>= 1;
    if (diff >= step) {
        nib |= 1;
        delta += step;
    }
    pred += (nib & 8) ? -delta : delta;
    pred = pred > 32767 ? 32767 : pred < -32768 ? -32768 : pred;
    index += k_ima_index[nib & 7];
    index = index < 0 ? 0 : index > 88 ? 88 : index;
    return nib;
}

std::vector<uint8_t> music_adpcm(const std::vector<int16_t> &x)
{
    std::vector<uint8_t> out;
    int index = 0;
    const size_t n = x.size();
    for (size_t b = 0; b < n / BLOCK_SAMPLES; ++b) {
        int pred = x[b * BLOCK_SAMPLES];
        put16(out, (uint16_t)pred);
        out.push_back((uint8_t)index);
        out.push_back(0);
        for (int w = 0; w < 8; ++w) {
            uint8_t bytes[4] = {};
            for (int k = 0; k < 8; ++k) {
                const int nib = ima_nibble(x[(b * BLOCK_SAMPLES + 1 + 8 * w + k) % n], pred, index);
                bytes[k >> 1] |= (uint8_t)(nib << ((k & 1) * 4));
            }
            out.insert(out.end(), bytes, bytes + 4);
        }
    }
    return out;
}

std::vector<uint8_t> shot_pcm(void)
{
    std::vector<uint8_t> out;
    uint32_t seed = 0x5EED1234u;
    for (int i = 0; i < SHOT_SAMPLES; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (double)(int32_t)seed / 2147483648.0;
        double env = exp(-(double)i / (SHOT_RATE * 0.030));
        if (i < SHOT_RATE / 1000)
            env *= (double)i / (SHOT_RATE / 1000);
        put16(out, (uint16_t)(int16_t)lround(29000.0 * env * noise));
    }
    return out;
}

int write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    const std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "standin_sounds: %s: %s\n", tmp.c_str(), strerror(errno));
        return 0;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const int err = errno;
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "standin_sounds: %s: %s\n", tmp.c_str(), strerror(ok ? errno : err));
        remove(tmp.c_str());
        return 0;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "standin_sounds: %s: %s\n", path.c_str(), strerror(errno));
        remove(tmp.c_str());
        return 0;
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: standin_sounds MEDIA_DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    const std::vector<uint8_t> music = apu_wav_file(0x11, 1, MUSIC_RATE, music_adpcm(music_samples()));
    const std::vector<uint8_t> shot = apu_wav_file(1, 1, SHOT_RATE, shot_pcm());
    return write_file(dir + "/music.wav", music) && write_file(dir + "/shot.wav", shot) ? 0 : 1;
}
