// Cost of one trapped device-register access (the host fault, the decoder and
// a register file behind it), next to the same access on plain memory.
#include <benchmark/benchmark.h>

#include <cstring>

#include "audio/apu_mmio_hook.h"
#include "platform/plat_fault.h"
#include "platform/plat_vmem.h"

namespace {

// Two neighbouring pages are set up once, one open and one with no access, and a shared loop loads
// or stores one 32-bit word in either. On the closed page the access faults, device_fault claims
// it by address, and mmio_perform carries it out on s_regs through k_regs. setup must succeed
// before run, as both page pointers are null until then.
constexpr uint64_t PAGE = 4096;

uint32_t s_regs[PAGE / 4];

uint32_t reg_read(void *, uint32_t off, int size)
{
    // Zeroed first, so a read of 1 or 2 bytes leaves the upper bytes 0.
    uint32_t v = 0;
    memcpy(&v, (uint8_t *)s_regs + off, (size_t)size);
    return v;
}

void reg_write(void *, uint32_t off, uint32_t value, int size) { memcpy((uint8_t *)s_regs + off, &value, (size_t)size); }

const mmio_regfile k_regs = {reg_read, reg_write, nullptr};

uint8_t *s_plain;
uint8_t *s_trapped;

int device_fault(plat_fault_record *r, void *)
{
    if (r->addr < s_trapped || r->addr >= s_trapped + PAGE)
        return PLAT_FAULT_NOT_MINE;
    return mmio_perform(r, &k_regs, s_trapped, PAGE, nullptr) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

// A plain page and a trapped page in guest memory, once per process.
bool setup(void)
{
    // s_trapped is set only after every step has succeeded, so a failed setup is tried again by
    // the next benchmark.
    if (s_trapped)
        return true;
    uint8_t *base = plat_vmem_reserve(4 * PAGE, PAGE);
    if (!base || !plat_vmem_commit(base, 2 * PAGE, PLAT_PROT_RW) || !plat_vmem_watch(base + PAGE, PAGE, PLAT_PROT_NONE))
        return false;
    if (!plat_fault_install() || !plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_DEVICE, device_fault, nullptr))
        return false;
    s_plain = base;
    s_trapped = base + PAGE;
    return true;
}

void run(benchmark::State &state, uint8_t *page, int store)
{
    // volatile keeps the compiler from merging or dropping accesses; each pass must really touch
    // the page to fault.
    volatile uint32_t *reg = (volatile uint32_t *)(page + 0x40);
    uint32_t v = 0;
    for (auto _ : state) {
        if (store)
            *reg = ++v;
        else
            v += *reg;
    }
    benchmark::DoNotOptimize(v);
}

void BM_PlainStore(benchmark::State &state)
{
    if (!setup())
        return state.SkipWithError("no guest memory");
    run(state, s_plain, 1);
}

void BM_TrappedRegisterStore(benchmark::State &state)
{
    if (!setup())
        return state.SkipWithError("no guest memory");
    run(state, s_trapped, 1);
}

void BM_TrappedRegisterLoad(benchmark::State &state)
{
    if (!setup())
        return state.SkipWithError("no guest memory");
    run(state, s_trapped, 0);
}

BENCHMARK(BM_PlainStore);
BENCHMARK(BM_TrappedRegisterStore);
BENCHMARK(BM_TrappedRegisterLoad);

} // namespace
