/*
 * Builds a tiny guest image from a text description, loads it through the memory layout code and
 * gives access to its memory by guest address. The accessors need a started world.
 */
#include "support/guest_world.h"

#include <cstring>

#include "guest/xbox_memory_layout.h"
#include "support/xbe_tool.h"

namespace {

// Code fills 0x11000 to 0x12FFF; data begins at 0x14000 with one known word.
const char *k_world_image = "base 0x10000\n"
                            "entry 0x11000\n"
                            "title \"Guest World\"\n"
                            "section .text 0x11000 0x2000 exec preload\n"
                            "fill 0xCC 0x2000\n"
                            "section .data 0x14000 0x3000 write\n"
                            "u32 0x11111111\n";

} // namespace

int guest_world_start(std::string *log)
{
    xbe_tool_result r = xbe_tool_run(k_world_image);
    if (r.status != 0 || r.image.empty()) {
        if (log)
            *log = "image tool failed: " + r.error;
        return 0;
    }
    // The capture covers only the loader and ends whether it succeeds or not. Without a log, its
    // messages go to standard error as usual.
    if (log)
        stderr_capture_begin();
    const int ok = xbox_MemoryLayoutInit(r.image.data(), r.image.size());
    if (log)
        *log = stderr_capture_end();
    return ok;
}

void guest_world_stop(void) { xbox_MemoryLayoutShutdown(); }

uint8_t *guest_world_host(uint32_t va) { return xbox_GetMemoryOffset() + va; }

uint32_t guest_world_rd32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, guest_world_host(va), 4);
    return v;
}

void guest_world_wr32(uint32_t va, uint32_t value) { memcpy(guest_world_host(va), &value, 4); }
