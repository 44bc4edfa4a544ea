/*
 * Gives a test one bare guest window at a time, held in a static pointer that the word accessors
 * and guest calls rely on. Open it before using them; the framebuffer helpers do not need it.
 */
#include "support/guest_window.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "guest/recomp.h"
#include "host/fb_present_sdl.h"
#include "platform/plat_time.h"
#include "platform/plat_vmem.h"
#include <unistd.h>

static uint8_t *s_window;

uint8_t *guest_window_open(uint64_t ram, bool contiguous)
{
    // Opening again releases the earlier window, so pointers into it become invalid.
    guest_window_close();
    // 4 GiB, so that any 32-bit guest address added to the base lands inside the reservation.
    uint8_t *base = plat_vmem_reserve(4ull << 30, 4ull << 30);
    if (!base)
        return nullptr;
    if (!plat_vmem_commit(base, ram, PLAT_PROT_RW) ||
        (contiguous && !plat_vmem_commit(base + XBOX_CONTIG_VA, XBOX_CONTIG_SIZE, PLAT_PROT_RW))) {
        plat_vmem_release(base);
        return nullptr;
    }
    s_window = base;
    g_xbox_mem_offset = base;
    return base;
}

void guest_window_close(void)
{
    if (!s_window)
        return;
    plat_vmem_release(s_window);
    s_window = nullptr;
    g_xbox_mem_offset = nullptr;
}

uint32_t guest_window_rd32(uint32_t va)
{
    // Copied with memcpy because va need not be aligned.
    uint32_t v;
    memcpy(&v, s_window + va, sizeof v);
    return v;
}

void guest_window_wr32(uint32_t va, uint32_t value) { memcpy(s_window + va, &value, sizeof value); }

uint32_t guest_window_call(recomp_func f, uint32_t esp_top, uint32_t return_address,
                           std::initializer_list<uint32_t> args)
{
    g_regs.esp = esp_top;
    // With esp_top 0x1000 and arguments {1, 2}, 2 goes to 0xFFC, 1 to 0xFF8 and the return address
    // to 0xFF4, where esp points when f starts.
    for (auto it = std::rbegin(args); it != std::rend(args); ++it) {
        g_regs.esp -= 4;
        guest_window_wr32(g_regs.esp, *it);
    }
    g_regs.esp -= 4;
    guest_window_wr32(g_regs.esp, return_address);
    g_regs.eax = 0xDEADBEEF;
    f();
    return g_regs.eax;
}

void guest_window_fb_env(const char *video_driver, const char *fb_size, const char *scale)
{
    setenv("SDL_VIDEODRIVER", video_driver, 1);
    setenv("RECOMP_FB_WINDOW", "1", 1);
    setenv("RECOMP_FB_SIZE", fb_size, 1);
    setenv("RECOMP_WINDOW_SCALE", scale, 1);
    setenv("RECOMP_PRESENT_VSYNC", "0", 1);
    unsetenv("RECOMP_HEADLESS");
    unsetenv("RECOMP_FULLSCREEN");
    dup2(2, 1);
}

bool guest_window_wait_presents(uint64_t n, int timeout_ms)
{
    // Adds up the requested sleeps instead of reading a clock, so the real wait can be longer than
    // timeout_ms.
    for (int waited = 0; waited < timeout_ms; waited += 2) {
        if (xbox_FramebufferWindowPresentCount() >= n)
            return true;
        plat_time_sleep_ms(2);
    }
    return false;
}
