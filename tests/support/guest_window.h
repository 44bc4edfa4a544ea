// A guest window of a test's own, for the allocators and the CRI lock without
// the whole address-space layout: a guarded reservation with guest RAM at 0
// and the contiguous window at 0x80000000 committed, published as
// g_xbox_mem_offset.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "guest/recomp.h"

// Guest RAM of ram bytes (a multiple of 64 KiB); with contiguous set, also the
// 128 MiB contiguous window. Returns the window base, null on failure.
uint8_t *guest_window_open(uint64_t ram, bool contiguous);
// Gives the window back and clears g_xbox_mem_offset.
void guest_window_close(void);
// A guest stdcall the way translated code makes one: esp set to esp_top, the
// arguments pushed last first, then the return address; f runs with eax set
// to 0xDEADBEEF and the result is guest eax. The caller checks esp.
uint32_t guest_window_call(recomp_func f, uint32_t esp_top, uint32_t return_address,
                           std::initializer_list<uint32_t> args);
// A guest word of the open window.
uint32_t guest_window_rd32(uint32_t va);
void guest_window_wr32(uint32_t va, uint32_t value);

// The environment of a framebuffer window in a test child: SDL's video driver
// (e.g. "dummy" or "x11"), the framebuffer's size ("320x240") and the window
// scale, vsync off, not headless nor full screen; standard output joins
// standard error. The caller adds what its test needs beyond that.
void guest_window_fb_env(const char *video_driver, const char *fb_size, const char *scale);
// Waits until the window has presented at least n times; false after timeout_ms.
bool guest_window_wait_presents(uint64_t n, int timeout_ms = 10000);
