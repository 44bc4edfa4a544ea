// Nanoseconds per method word through the walker and the method executor on a
// synthetic frame (surface, state blocks, texture stages, combiners, vertex
// arrays, transform constants, indexed, inline and immediate primitives):
// with the bulk runs, word by word, and, as the reference in the same run, the
// walker handing the same words to a sink that only sums them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_pb_scan.h"
#include "nv2a/xbox_devices.h"
#include "support/pb_guest.h"

namespace {

constexpr uint32_t FRAME_OFFSET = 0x01000000u;

struct frame {
    std::vector<uint32_t> words;
    uint64_t method_words = 0; // data words, each one (subchannel, method, data) triple
};

frame s_frame;
uint64_t s_sum;

void sink_method(uint32_t subch, uint32_t method, uint32_t data) { s_sum += subch + method + data; }

frame synthetic_frame(void)
{
    frame f;
    auto run = [&](uint32_t method, bool noninc, uint32_t count, uint32_t seed) {
        f.words.push_back((noninc ? 0x40000000u : 0) | count << 18 | method);
        for (uint32_t i = 0; i < count; ++i)
            f.words.push_back(seed * 2654435761u + i);
        f.method_words += count;
    };
    auto one = [&](uint32_t method, uint32_t value) {
        f.words.push_back(1u << 18 | method);
        f.words.push_back(value);
        f.method_words += 1;
    };
    one(0x200, 640u << 16);
    one(0x204, 480u << 16);
    one(0x208, 0x128);
    one(0x20C, 2560u << 16 | 2560);
    one(0x210, 0x02000000);
    one(0x214, 0x02400000);
    for (uint32_t batch = 0; batch < 400; ++batch) {
        run(0x300, false, 24, batch);  // blend, depth, stencil, cull: handled and shadow-only words
        run(0x1B00, false, 10, batch); // stage 0
        run(0x1B40, false, 10, batch); // stage 1
        run(0xAC0, false, 8, batch);   // combiner colour inputs
        run(0x260, false, 8, batch);   // alpha inputs
        run(0x1E40, false, 8, batch);  // colour outputs
        one(0x1E60, 1);
        one(0x1E70, 0x21);
        for (uint32_t s = 0; s < 4; ++s) {
            one(0x1720 + 4 * s, 0x00300000 + 0x1000 * s);
            one(0x1760 + 4 * s, 0x2032 | s << 8);
        }
        one(0x1EA4, 96);
        run(0xB80, false, 32, batch); // eight constants
        run(0x680, false, 16, batch); // composite matrix
        one(0x17FC, 5);
        switch (batch % 3) {
        case 0:
            run(0x1800, true, 300, batch); // 600 16-bit indices
            break;
        case 1:
            run(0x1818, true, 480, batch); // inline vertices
            break;
        default:
            for (uint32_t v = 0; v < 24; ++v)
                run(0x1A00, false, 4, v); // immediate vertices of attribute 0
            break;
        }
        one(0x17FC, 0);
    }
    return f;
}

bool ready(benchmark::State &state)
{
    static int s_ready;
    if (!s_ready) {
        s_ready = pb_guest_start(true) ? 1 : -1;
        if (s_ready > 0) {
            xbox_ApertureDevicesStop(); // no device threads beside the measurement
            s_frame = synthetic_frame();
            pb_guest_write_words(FRAME_OFFSET, s_frame.words);
        }
    }
    if (s_ready < 0)
        state.SkipWithError("the guest address space could not be built");
    return s_ready > 0;
}

void walk_frame(benchmark::State &state, const char *datarun, bool sink_only)
{
    if (!ready(state))
        return;
    setenv("RECOMP_PB_EXEC", "1", 1);
    setenv("RECOMP_PB_DATARUN", datarun, 1);
    if (sink_only) {
        const nv2a_pb_sink sink = {sink_method, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        nv2a_pb_scan_set_sink(&sink);
    } else {
        nv2a_pb_scan_set_sink(nullptr);
    }
    nv2a_pb_scan_reset();
    nv2a_pb_exec_reset();
    const uint32_t from = XBOX_CONTIG_VA + FRAME_OFFSET;
    const uint32_t to = from + 4 * (uint32_t)s_frame.words.size();
    uint64_t words = 0;
    for (auto _ : state) {
        nv2a_pb_scan_segment(from, to);
        words += s_frame.method_words;
    }
    benchmark::DoNotOptimize(s_sum);
    nv2a_pb_scan_set_sink(nullptr);
    // Time per method word (shown with its unit, e.g. "3.1ns").
    state.counters["time/word"] =
        benchmark::Counter((double)words, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["words/frame"] = (double)s_frame.method_words;
}

void BM_PbExecFrameRuns(benchmark::State &state) { walk_frame(state, "1", false); }
void BM_PbExecFrameWordByWord(benchmark::State &state) { walk_frame(state, "0", false); }
// Reference: the walker alone, every word to a summing sink.
void BM_PbExecReferenceWalkerSink(benchmark::State &state) { walk_frame(state, "0", true); }

BENCHMARK(BM_PbExecReferenceWalkerSink)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PbExecFrameRuns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PbExecFrameWordByWord)->Unit(benchmark::kMicrosecond);

} // namespace
