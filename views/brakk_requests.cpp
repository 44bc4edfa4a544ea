// This title's launch data, and its request-worker thread: the worker polls
// the game's request queue and, while nothing is ready, idles on the host
// (a short host sleep, or a busy spin with REQUEST_SPIN) instead of a guest
// wait.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/host_time.h"
#include "guest/marlune_profile.h"
#include "views/brakk_hooks.h"

namespace {

int s_spin = -1;  // -1 until the worker's first run
uint64_t s_sleep_ns = 100000;
int s_missing_reported;

void push(uint32_t v)
{
    g_regs.esp -= 4;
    memcpy(g_xbox_mem_offset + g_regs.esp, &v, 4);
}

uint32_t pop(void)
{
    const uint32_t v = brakk_rd32(g_regs.esp);
    g_regs.esp += 4;
    return v;
}

// Calls the guest function at va as a call instruction at ret - 5 would. 0
// when no function starts there (the worker then stops).
int call(uint32_t va, uint32_t ret)
{
    const recomp_func f = recomp_icall_resolve(va);
    if (!f) {
        if (!s_missing_reported++)
            fprintf(stderr, "[brakk] request worker: no guest function at 0x%08X; the worker stops\n", va);
        return 0;
    }
    push(ret);
    f();
    return 1;
}

void settings_once(void)
{
    if (s_spin >= 0)
        return;
    const char *spin = ml_env("REQUEST_SPIN");
    s_spin = spin && spin[0] == '1';
    const char *us = ml_env("REQUEST_SLEEP_US");
    if (us) {
        char *end = nullptr;
        const unsigned long long v = strtoull(us, &end, 10);
        if (end != us)
            s_sleep_ns = v * 1000ull;
    }
}

} // namespace

void brakk_launch_data(void *page)
{
    if (!page)
        return;
    uint8_t *p = (uint8_t *)page;
    memset(p, 0, 8);
    const uint32_t one = 1;
    memcpy(p + 0x400, &one, sizeof one);
}

void brakk_request_thread(void)
{
    settings_once();
    push(g_regs.esi);
    g_regs.esi = brakk_rd32(g_regs.esp + 8);
    g_xbox_mem_offset[BRAKK_WORKER_RUNNING_VA] = 1;
    const uint32_t esp0 = g_regs.esp;
    for (;;) {
        g_regs.esp = esp0;  // a call that found no function left its pushes behind
        g_regs.ecx = g_regs.esi;
        if (!call(0x0007A480, 0x0007AF27))
            break;
        const uint32_t r = g_regs.eax;
        if (r == 3)
            break;
        if (r != 0) {
            if (!s_spin && s_sleep_ns)
                xbox_HostSleepNs(s_sleep_ns);
            continue;
        }
        // One request is ready.
        const uint32_t arg = brakk_rd32(g_regs.esi + 0xD04C);
        push(arg);
        if (!call(0x000B81F1, 0x0007AF37))
            break;
        push(0xFFFFFFFFu);
        push(arg);
        if (!call(0x000B8326, 0x0007AF45) || !call(0x00135C10, 0x0007AF4A) || !call(0x00135C10, 0x0007AF4F) ||
            !call(0x00135C10, 0x0007AF54))
            break;
    }
    g_regs.esp = esp0;
    g_xbox_mem_offset[BRAKK_WORKER_RUNNING_VA] = 0;
    g_regs.eax = 0;
    g_regs.esi = pop();
    g_regs.esp += 8;  // the return address and the one argument (stdcall)
}
