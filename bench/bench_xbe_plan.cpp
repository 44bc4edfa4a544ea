// Planning an executable image of many small sections (one 1-byte BSS section
// each, the kernel import table in the first one): the work must grow with
// the number of sections, not with sections times bytes read (a million
// sections once took 13 s). The reference in the same run is
// BM_TouchSectionRecords: allocating and filling one section record per
// section, the least any plan does. The plan should stay a small, steady
// multiple of it from 1,000 to 1,000,000 sections; where fresh memory is dear
// (first-touch page faults in a virtual machine) both grow faster than N
// together.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest/xbox_memory_layout.h"

namespace {

constexpr uint32_t BASE = 0x10000;
constexpr uint32_t HEADERS_AT = 0x200;  // file offset of the section headers
constexpr uint32_t SECTION_HEADER = 56;

void put32(std::vector<uint8_t> &img, size_t off, uint32_t v) { memcpy(img.data() + off, &v, 4); }

// Sections of 1 byte each from 0x01000000 upward; the first holds a thunk
// table of 378 imports as raw data, which the loader reads entry by entry
// (the later sections come first when it looks for the owner of a byte).
std::vector<uint8_t> image_of(uint32_t sections)
{
    const size_t headers_end = HEADERS_AT + (size_t)SECTION_HEADER * sections;
    const size_t table_at = (headers_end + 0xFFF) & ~(size_t)0xFFF;
    std::vector<uint8_t> img(table_at + 4 * 379, 0);
    put32(img, 0x104, BASE);
    put32(img, 0x108, 0x1000);
    put32(img, 0x11C, sections);
    put32(img, 0x120, BASE + HEADERS_AT);
    const uint32_t table_va = 0x00F00000u;
    put32(img, 0x158, table_va ^ XBE_THUNK_KEY_RETAIL);
    for (uint32_t i = 0; i < sections; ++i) {
        const size_t h = HEADERS_AT + (size_t)SECTION_HEADER * i;
        const bool last = i == 0;
        put32(img, h + 4, last ? table_va : 0x01000000u + i);
        put32(img, h + 8, last ? 4 * 379 : 1);
        put32(img, h + 12, last ? (uint32_t)table_at : 0);
        put32(img, h + 16, last ? 4 * 379 : 0);
    }
    for (uint32_t k = 0; k < 378; ++k)
        put32(img, table_at + 4 * k, 0x80000000u | (k + 1));
    return img;
}

void BM_PlanManySections(benchmark::State &state)
{
    const uint32_t sections = (uint32_t)state.range(0);
    const std::vector<uint8_t> img = image_of(sections);
    for (auto _ : state) {
        xbe_plan plan;
        const int ok = xbe_plan_image(img.data(), img.size(), 0x8000000, &plan);
        if (!ok || plan.thunk_count != 378) {
            state.SkipWithError(plan.error[0] ? plan.error : "the import table was not found");
            xbe_plan_free(&plan);
            break;
        }
        benchmark::DoNotOptimize(plan.thunk_count);
        xbe_plan_free(&plan);
    }
    state.SetComplexityN(sections);
}
BENCHMARK(BM_PlanManySections)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

void BM_TouchSectionRecords(benchmark::State &state)
{
    const uint32_t sections = (uint32_t)state.range(0);
    for (auto _ : state) {
        xbe_section *records = (xbe_section *)calloc(sections, sizeof(xbe_section));
        for (uint32_t i = 0; i < sections; ++i)
            records[i].va = 0x01000000u + i;
        benchmark::DoNotOptimize(records);
        free(records);
    }
}
BENCHMARK(BM_TouchSectionRecords)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

} // namespace
