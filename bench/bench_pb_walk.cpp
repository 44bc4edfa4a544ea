// Words per second the push-buffer walker gets through on a synthetic 4 MB
// frame (segment mode with the bulk runs, segment mode word by word, DMA
// mode), next to a plain sum over the same 4 MB as the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "nv2a/xbox_devices.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_pb_scan.h"

namespace {

// Offset inside the contiguous region, not an address. Code that reads through the guest mapping
// adds XBOX_CONTIG_VA, while the DMA registers take the offset bare.
constexpr uint32_t FRAME_OFFSET = 0x01000000u;
constexpr uint32_t FRAME_BYTES = 0x00400000u;

uint64_t s_sum;

void sink_method(uint32_t subch, uint32_t method, uint32_t data) { s_sum += subch + method + data; }
// Touches only the two ends of the run, so the sink's own cost does not grow with n. A run must
// hold at least one word, or words[n - 1] would read outside it.
int sink_data_run(uint32_t, uint32_t, const uint32_t *words, uint32_t n)
{
    s_sum += words[0] + words[n - 1];
    return 1;
}
int sink_vsh_run(uint32_t, uint32_t, int, const uint32_t *words, uint32_t n)
{
    s_sum += words[n - 1];
    return 1;
}
uint32_t sink_reg_run(uint32_t, uint32_t, const uint32_t *words, uint32_t n)
{
    s_sum += words[0];
    return n;
}

// A frame of typical traffic: state runs, index runs, inline vertices and
// transform constants, repeated to fill 4 MB.
std::vector<uint32_t> synthetic_frame(void)
{
    std::vector<uint32_t> w;
    // Packs the count from bit 18 up, the method in the low bits and the non-incrementing flag in
    // bit 30: (0x300, 8, false) gives 0x00200300 and (0x1800, 96, true) gives 0x41801800.
    auto hdr = [&](uint32_t method, uint32_t count, bool noninc) {
        w.push_back((noninc ? 0x40000000u : 0) | count << 18 | method);
    };
    uint32_t seed = 1;
    // One round adds 9 + 97 + 65 + 33 + 2 = 206 words, or 824 bytes. The 4096 bytes of slack
    // exceed that, so the last round cannot run past FRAME_BYTES. The loop stops after 5,086
    // rounds, leaving 3,440 bytes, which the padding loop fills with 860 words. A longer round
    // must still fit in the slack.
    while (w.size() * 4 + 4096 < FRAME_BYTES) {
        hdr(0x300, 8, false);
        for (int i = 0; i < 8; ++i)
            w.push_back(seed++);
        hdr(0x1800, 96, true);
        for (int i = 0; i < 96; ++i)
            w.push_back(seed++ & 0xFFFF);
        hdr(0x1818, 64, true);
        for (int i = 0; i < 64; ++i)
            w.push_back(seed++);
        hdr(0xB80, 32, false);
        for (int i = 0; i < 32; ++i)
            w.push_back(seed++);
        hdr(0x17FC, 1, false);
        w.push_back(0);
    }
    while (w.size() * 4 < FRAME_BYTES)
        w.push_back(0x00000100u); // count-0 headers as padding
    return w;
}

bool ready(benchmark::State &state)
{
    static int s_ready;
    if (!s_ready) {
        // Marked as failed before the attempt, so every early way out leaves -1. Later benchmarks
        // then skip at once instead of trying the set-up again; only the end of the successful
        // path sets 1.
        s_ready = -1;
        char exe[4096];
        // readlink does not terminate its result, and the path appended below replaces everything
        // from the last slash. The 64 bytes held back cover both the terminator and that
        // 28-character suffix.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 64);
        std::vector<uint8_t> image;
        if (n > 0) {
            exe[n] = 0;
            if (char *slash = strrchr(exe, '/'))
                strcpy(slash, "/../standin/game/standin.xbe");
            if (FILE *f = fopen(exe, "rb")) {
                uint8_t buf[65536];
                size_t got;
                while ((got = fread(buf, 1, sizeof buf, f)) > 0)
                    image.insert(image.end(), buf, buf + got);
                fclose(f);
            }
        }
        xbox_SetTotalRam(0x8000000ull);
        if (!image.empty() && xbox_MemoryLayoutInit(image.data(), image.size())) {
            xbox_ApertureDevicesStop(); // no device threads beside the measurement
            const std::vector<uint32_t> frame = synthetic_frame();
            // Copies exactly FRAME_BYTES, so synthetic_frame must return no fewer words than that.
            memcpy(xbox_GetMemoryOffset() + XBOX_CONTIG_VA + FRAME_OFFSET, frame.data(), FRAME_BYTES);
            const nv2a_pb_sink sink = {sink_method, sink_data_run, sink_vsh_run, sink_reg_run, nullptr, nullptr, nullptr};
            nv2a_pb_scan_set_sink(&sink);
            s_ready = 1;
        }
    }
    if (s_ready < 0)
        state.SkipWithError("stand-in image not found beside the benchmark");
    return s_ready > 0;
}

// Writes every variable on each call so that nothing carries over from the benchmark before. A
// null walk removes RECOMP_PB_WALK, which would otherwise keep the "dma" of an earlier run. The
// scanner is reset last, once all values are in place.
void switches(const char *walk, const char *datarun)
{
    setenv("RECOMP_PB_EXEC", "1", 1);
    if (walk)
        setenv("RECOMP_PB_WALK", walk, 1);
    else
        unsetenv("RECOMP_PB_WALK");
    setenv("RECOMP_PB_DATARUN", datarun, 1);
    nv2a_pb_scan_reset();
}

void segment(benchmark::State &state, const char *datarun)
{
    if (!ready(state))
        return;
    switches(nullptr, datarun);
    uint64_t words = 0;
    for (auto _ : state) {
        // The totals keep running across passes, so the words of one pass are the difference
        // around the call.
        const uint32_t before = nv2a_pb_scan_totals().words;
        nv2a_pb_scan_segment(XBOX_CONTIG_VA + FRAME_OFFSET, XBOX_CONTIG_VA + FRAME_OFFSET + FRAME_BYTES);
        words += nv2a_pb_scan_totals().words - before;
    }
    benchmark::DoNotOptimize(s_sum);
    state.counters["words/s"] = benchmark::Counter((double)words, benchmark::Counter::kIsRate);
}

void BM_PbWalkSegmentRuns(benchmark::State &state) { segment(state, "1"); }
void BM_PbWalkSegmentWordByWord(benchmark::State &state) { segment(state, "0"); }

void BM_PbWalkDma(benchmark::State &state)
{
    if (!ready(state))
        return;
    switches("dma", "1");
    uint64_t words = 0;
    // Each pass puts GET back to the frame's start and resyncs to the same offset before scanning,
    // so that every iteration covers the same 4 MB.
    uint32_t *get = xbox_Nv2aRegPtr(NV2A_USER_DMA_GET);
    for (auto _ : state) {
        *get = FRAME_OFFSET;
        nv2a_pb_resync(FRAME_OFFSET);
        words += nv2a_pb_scan(FRAME_OFFSET + FRAME_BYTES);
    }
    benchmark::DoNotOptimize(s_sum);
    state.counters["words/s"] = benchmark::Counter((double)words, benchmark::Counter::kIsRate);
}

// Reference: one plain pass over the same 4 MB.
void BM_PbReferenceSum(benchmark::State &state)
{
    if (!ready(state))
        return;
    // Reads the frame where the walker reads it, in guest memory, rather than from a separate host
    // copy.
    const uint32_t *p = (const uint32_t *)(xbox_GetMemoryOffset() + XBOX_CONTIG_VA + FRAME_OFFSET);
    uint64_t words = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t i = 0; i < FRAME_BYTES / 4; ++i)
            sum += p[i];
        benchmark::DoNotOptimize(sum);
        words += FRAME_BYTES / 4;
    }
    state.counters["words/s"] = benchmark::Counter((double)words, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PbReferenceSum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PbWalkSegmentRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PbWalkSegmentWordByWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PbWalkDma)->Unit(benchmark::kMillisecond);

} // namespace
