// The board start-up: the save folder, the launch-data page, the rifle-scope
// module and the profile's start-up hook.
#include "input/marlune.h"

#include <cstdio>
#include <cstring>

#include "guest/guest_vmem.h"
#include "guest/marlune_profile.h"
#include "guest/recomp.h"
#include "kernel/kernel_data.h"

namespace {

// Stays terminated: zero-filled at program start, and marlune_init writes a 0 after the bytes it
// keeps.
char s_save_dir[1024];
int s_save_dir_cut;
void (*s_scope_boot)(void);

} // namespace

const char *marlune_save_dir(void) { return s_save_dir; }

int marlune_save_dir_cut(void) { return s_save_dir_cut; }

void marlune_scope_boot_set(void (*boot)(void)) { s_scope_boot = boot; }

void marlune_init(const char *save_dir)
{
    const char *dir = save_dir ? save_dir : "";
    const size_t n = strlen(dir);
    // The longest path that fits with its terminator is 1023 bytes; from 1024 on the flag is set
    // and the first 1023 bytes are kept.
    s_save_dir_cut = n >= sizeof s_save_dir;
    const size_t keep = s_save_dir_cut ? sizeof s_save_dir - 1 : n;
    memcpy(s_save_dir, dir, keep);
    s_save_dir[keep] = 0;
    fprintf(stderr, "[MARLUNE] HLE init, save dir %s\n", s_save_dir);
    if (s_save_dir_cut)
        fprintf(stderr, "[MARLUNE] save dir is %zu bytes long (at most %zu): backup.bin and eeprom.bin cannot be written\n",
                n, sizeof s_save_dir - 1);

    const game_profile *p = marlune_profile();
    const char *launch = ml_env("TEST_LAUNCH");
    if (launch && strcmp(launch, "1") == 0 && p->launch_data_filler) {
        // One page, aligned to a page. The result is a guest address, so host access below goes
        // through g_xbox_mem_offset.
        const uint32_t page = xbox_HeapAlloc(4096, 4096);
        const uint32_t block = kernel_data_block();
        if (!page || !block) {
            fprintf(stderr, "[MARLUNE] no memory for the launch data page\n");
        } else {
            memset(g_xbox_mem_offset + page, 0, 4096);
            p->launch_data_filler(g_xbox_mem_offset + page);
            // The kernel block receives the page's 4-byte guest address, not a host pointer, and
            // only after the page has been filled.
            memcpy(g_xbox_mem_offset + block + KDATA_LAUNCH_DATA_PAGE, &page, 4);
            fprintf(stderr, "[MARLUNE] launch data page at 0x%08X\n", page);
        }
    }
    // A start-up handed over after this point is not run.
    if (p->scope_profile && s_scope_boot)
        s_scope_boot();
    if (p->init_hook)
        p->init_hook();
}
