#include "support/guest_space.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "support/xbe_tool.h"

std::string standin_image_path(void)
{
    // A variable set to an empty string counts as not set.
    const char *other = getenv("STANDIN_TEST_IMAGE");
    return other && *other ? std::string(other) : std::string(STANDIN_GAME_DIR "/standin.xbe");
}

std::string standin_image_missing(void)
{
    return "the stand-in image " + standin_image_path() + " is missing or does not load (the build writes it)";
}

bool guest_space_load_standin(void)
{
    const std::vector<uint8_t> image = xbe_read_file(standin_image_path());
    if (image.empty())
        return false;
    // 128 MiB, set before the layout is built.
    xbox_SetTotalRam(0x8000000ull);
    if (!xbox_MemoryLayoutInit(image.data(), image.size()))
        return false;
    g_xbox_mem_offset = xbox_GetMemoryOffset();
    // Leaves 16 bytes of the stack above esp.
    g_regs.esp = g_xbox_stack_base + g_xbox_stack_size - 16;
    return true;
}

void guest_space_unload(void)
{
    xbox_MemoryLayoutShutdown();
    g_xbox_mem_offset = nullptr;
}
