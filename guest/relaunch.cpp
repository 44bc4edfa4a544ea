#include "guest/relaunch.h"

#include <cstdio>
#include <cstring>

#include "guest/marlune_profile.h"
#include "guest/recomp.h"
#include "platform/plat_log.h"
#include "platform/plat_proc.h"

enum { LAUNCH_PATH_CAP = 260 };

// The guest's NUL-terminated text at va (at most cap - 1 characters), or
// "(null)" / "(bad address)".
static void guest_text(uint32_t va, char *out, size_t cap)
{
    if (va == 0) {
        snprintf(out, cap, "(null)");
        return;
    }
    size_t n = 0;
    for (; n + 1 < cap; ++n) {
        if (!recomp_guest_readable(va + (uint32_t)n, 1)) {
            if (n == 0) {
                snprintf(out, cap, "(bad address)");
                return;
            }
            break;
        }
        const char c = (char)g_xbox_mem_offset[va + n];
        if (!c)
            break;
        out[n] = c;
    }
    out[n] = 0;
}

// Both forms of a setting's name: MARLUNE_NAME and PREFIX_NAME.
struct setting_names {
    char family[64];
    char prefixed[64];
};

static void setting_names_of(const char *name, setting_names *n)
{
    snprintf(n->family, sizeof n->family, "MARLUNE_%s", name);
    snprintf(n->prefixed, sizeof n->prefixed, "%s_%s", ml_env_prefix(), name);
}

void zel_relaunch(void)
{
    // stdcall XLaunchNewImage(path, launch data).
    uint32_t path_va = 0;
    char path[LAUNCH_PATH_CAP];
    if (recomp_guest_readable(g_regs.esp + 4, 4)) {
        memcpy(&path_va, g_xbox_mem_offset + g_regs.esp + 4, sizeof path_va);
        guest_text(path_va, path, sizeof path);
    } else {
        snprintf(path, sizeof path, "(bad address)");
    }
    char shown[LAUNCH_PATH_CAP * 4];
    plat_escape(path, sizeof path, shown, sizeof shown);
    printf("[ZEL] XLaunchNewImage(%s): restarting\n", shown);
    fflush(stdout);
    fflush(stderr);

    // The copy starts with the relaunch key script as its key script (or with
    // none) and without launch data. Both forms of each name are removed, so
    // that a MARLUNE_ form cannot hide the new value from the copy.
    setting_names autokeys, relaunch_keys, test_launch;
    setting_names_of("AUTOKEYS", &autokeys);
    setting_names_of("AUTOKEYS_RELAUNCH", &relaunch_keys);
    setting_names_of("TEST_LAUNCH", &test_launch);
    const char *next_keys = ml_env("AUTOKEYS_RELAUNCH");
    const plat_env_change changes[] = {
        {autokeys.family, nullptr},      {relaunch_keys.family, nullptr}, {relaunch_keys.prefixed, nullptr},
        {test_launch.family, nullptr},   {test_launch.prefixed, nullptr}, {autokeys.prefixed, next_keys},
    };
    char **envp = plat_proc_env_prepare(changes, (int)(sizeof changes / sizeof changes[0]));
    const pid_t child = envp ? plat_proc_relaunch(nullptr, envp) : 0;
    if (child > 0)
        plat_proc_exit(0);
    perror("[ZEL] relaunch failed");
    plat_proc_env_free(envp);
    g_regs.esp += 12;
    g_regs.eax = 0x80004005u;  // E_FAIL
}
