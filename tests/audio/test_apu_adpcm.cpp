// IMA ADPCM voices against sox: blocks of random headers and nibbles are
// wrapped in a WAV header and decoded by sox to raw 16-bit samples; the block
// decoder gives the same 65 samples per block and channel, and a voice that
// plays the blocks from guest memory (mono and stereo, through the page
// table and from a stream segment) delivers samples 0..63 of every block
// into its bins unchanged.
#include "apu_voice_world.h"
#include "audio/apu_ima.h"

#include <cstdio>
#include <fstream>
#include <random>

using namespace vpw;

namespace {

class ApuAdpcm : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override { reset(); }
};

std::vector<uint8_t> random_blocks(int channels, int blocks, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> d((size_t)36 * channels * blocks);
    for (auto &x : d)
        x = (uint8_t)rng();
    for (int b = 0; b < blocks; ++b)
        for (int c = 0; c < channels; ++c) {
            uint8_t *h = &d[(size_t)36 * channels * b + 4 * c];
            h[2] = (uint8_t)(rng() % 89);
            h[3] = 0;
        }
    return d;
}

// sox's decode of the blocks: 65 interleaved frames per block.
std::vector<int16_t> sox_decode(const std::vector<uint8_t> &data, int channels)
{
    const std::vector<uint8_t> w = apu_wav_file(0x11, (uint16_t)channels, 48000, data);
    const std::string in = ::testing::TempDir() + "apu_adpcm_" + std::to_string(getpid()) + "_" + std::to_string(channels) + ".wav";
    const std::string out = ::testing::TempDir() + "apu_adpcm_" + std::to_string(getpid()) + "_" + std::to_string(channels) + ".raw";
    std::ofstream(in, std::ios::binary).write((const char *)w.data(), (std::streamsize)w.size());
    const std::string cmd = "sox " + in + " -t raw -e signed -b 16 " + out + " 2>&1";
    std::vector<int16_t> pcm;
    if (system(cmd.c_str()) != 0)
        return pcm;
    std::ifstream f(out, std::ios::binary);
    int16_t v;
    while (f.read((char *)&v, 2))
        pcm.push_back(v);
    remove(in.c_str());
    remove(out.c_str());
    return pcm;
}

TEST_F(ApuAdpcm, BlockDecoderMatchesSox)
{
    for (int ch : {1, 2}) {
        const int blocks = 24;
        const auto data = random_blocks(ch, blocks, 7 + ch);
        const auto ref = sox_decode(data, ch);
        ASSERT_EQ((size_t)65 * ch * blocks, ref.size()) << "sox decode failed or gave another length";
        int bad = 0;
        for (int b = 0; b < blocks; ++b) {
            int16_t pcm[2 * 65];
            apu_adpcm_decode_block(&data[(size_t)36 * ch * b], ch, pcm);
            for (int i = 0; i < 65; ++i)
                for (int c = 0; c < ch; ++c)
                    bad += pcm[c * 65 + i] != ref[(size_t)(65 * b + i) * ch + c];
        }
        EXPECT_EQ(0, bad) << ch << " channel(s)";
    }
}

TEST_F(ApuAdpcm, VoicesPlaySamples0To63OfEachBlockAsSoxDecodesThem)
{
    const int blocks = 16;
    for (int ch : {1, 2}) {
        for (bool stream : {false, true}) {
            reset();
            const auto data = random_blocks(ch, blocks, 100 + ch);
            const auto ref = sox_decode(data, ch);
            ASSERT_EQ((size_t)65 * ch * blocks, ref.size());
            memcpy(host(DATA), data.data(), data.size());
            uint32_t fmt = 0x90000000u | ((uint32_t)(ch - 1) << 16) | (ch == 2 ? 1u << 27 : 0);
            if (stream) {
                const uint32_t seg[2] = {phys(DATA), (uint32_t)(64 * blocks) | (2u << 16)};
                memcpy(host(SEGS), seg, 8);
                buffer_voice(80, fmt | (1u << 24), 0, 0);
                method(0x320, 1);
                method(0x35C, 1);  // both lists play the one segment
            } else {
                buffer_voice(80, fmt | (1u << 25), 0, 64 * blocks - 1, 0);
            }
            voice_on(80);
            const auto out = render(2 * blocks);
            int bad = 0;
            for (int p = 0; p < 64 * blocks; ++p) {
                const int b = p / 64, i = p % 64;
                const float l = ref[(size_t)(65 * b + i) * ch] / 32768.0f;
                const float r = ref[(size_t)(65 * b + i) * ch + ch - 1] / 32768.0f;
                bad += at(out, p / 32, 0, p % 32) != l;
                bad += at(out, p / 32, 1, p % 32) != r;
            }
            EXPECT_EQ(0, bad) << ch << " channel(s), " << (stream ? "stream" : "buffer");
        }
    }
}

} // namespace
