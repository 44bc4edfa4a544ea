#include "support/guest_space.h"

#include <cstdint>
#include <vector>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "support/xbe_tool.h"

bool guest_space_load_standin(void)
{
    const std::vector<uint8_t> image = xbe_read_file(STANDIN_GAME_DIR "/standin.xbe");
    if (image.empty())
        return false;
    xbox_SetTotalRam(0x8000000ull);
    if (!xbox_MemoryLayoutInit(image.data(), image.size()))
        return false;
    g_xbox_mem_offset = xbox_GetMemoryOffset();
    g_regs.esp = g_xbox_stack_base + g_xbox_stack_size - 16;
    return true;
}

void guest_space_unload(void)
{
    xbox_MemoryLayoutShutdown();
    g_xbox_mem_offset = nullptr;
}
