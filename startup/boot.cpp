#include "startup/boot.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/apu_core.h"
#include "audio/apu_mmio_hook.h"
#include "audio/apu_sdl2.h"
#include "guest/guest_activity.h"
#include "guest/host_time.h"
#include "guest/marlune_profile.h"
#include "guest/recomp.h"
#include "guest/recomp_diag.h"
#include "guest/thread_acct.h"
#include "guest/xbox_memory_layout.h"
#include "host/display_settings.h"
#include "host/fb_present_sdl.h"
#include "host/win_import.h"
#include "host/win_menu.h"
#include "input/marlune.h"
#include "input/ohci.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_hal.h"
#include "kernel/kernel_path.h"
#include "kernel/kernel_thread.h"
#include "nv2a/d3d_fence.h"
#include "nv2a/xbox_devices.h"
#include "platform/plat_fault.h"
#include "platform/plat_fs.h"
#include "platform/plat_log.h"
#include "platform/plat_proc.h"
#include "startup/plugs.h"
#include "startup/watchdog.h"
#include "vulkan/vk_runtime.h"
#include "vulkan/vk_target.h"

enum { PATH_CAP = 260 };

static char s_game_dir[PATH_CAP];
static char s_save_dir[PATH_CAP];
static char **s_argv;
static uint8_t *s_image;
static int64_t s_image_size;
static std::atomic<int> s_crashed;

const char *marlune_game_dir(void) { return s_game_dir; }
char **marlune_saved_argv(void) { return s_argv; }

// Sets a plain variable only when the user has not set it.
static void marlune_setenv(const char *name, const char *value)
{
    if (!getenv(name))
        plat_proc_setenv(name, value, 1);
}

static void set_defaults(const game_profile *p)
{
    const int console = p->console_title != 0;
    marlune_setenv("RECOMP_AC97_READY", "1");
    if (p->no_alpha_test)
        marlune_setenv("MARLUNE_VULKAN_NOAT", "1");
    if (console) {
        marlune_setenv("RECOMP_USB", "1");
        marlune_setenv("RECOMP_KEYBOARD", "1");
        marlune_setenv("RECOMP_PB_WALK", "dma");
        marlune_setenv("RECOMP_DISPATCH_GATE", "1");
        marlune_setenv("MARLUNE_VULKAN_SURFACE_GROW", "1");
        marlune_setenv("MARLUNE_VULKAN_PRESENT_SCREEN", "1");
        marlune_setenv("RECOMP_FLIP_PACING", "1");
        marlune_setenv("RECOMP_ASYNC_IO", "1");
    } else {
        marlune_setenv("RECOMP_HEAP_RECLAIM", "1");
        marlune_setenv("RECOMP_AV_PACK", "vga");
    }
    marlune_setenv("RECOMP_PB_EXEC", "1");
    marlune_setenv("RECOMP_GPU_XF", "all");
    marlune_setenv("RECOMP_PB_DECODE_THREAD", "1");
    marlune_setenv("RECOMP_TITLE_KEVENTS", "1");
    marlune_setenv("RECOMP_VBLANK", "paced");
    marlune_setenv("RECOMP_FB_WINDOW", "1");
    const display_option *opt = marlune_display_option();
    marlune_setenv("RECOMP_FB_SIZE", opt->framebuffer_size ? opt->framebuffer_size : "640x480");
    marlune_setenv("RECOMP_WINDOW_SCALE", opt->window_scale ? opt->window_scale : "2");
}

// Reads the whole image; 0 after one line ("cannot read <path>: <why>") when it
// is missing, not a file, empty, larger than guest RAM or cannot be read whole.
static int read_image(const game_profile *p)
{
    char path[PATH_CAP];
    int n = snprintf(path, sizeof path, "%s/%s", s_game_dir, p->image_file);
    if (n < 0 || n >= (int)sizeof path) {
        fprintf(stderr, "cannot read %s/%s: the path is longer than %d bytes\n", s_game_dir, p->image_file,
                (int)sizeof path - 1);
        return 0;
    }
    FILE *f = fopen(path, "rb");
    struct stat st;
    const char *why = nullptr;
    if (!f || fstat(fileno(f), &st) != 0)
        why = strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = "it is a folder, not a file";
    else if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (st.st_size <= 0)
        why = "the file is empty";
    const int64_t size = why ? 0 : (int64_t)st.st_size;
    char too_big[96];
    if (!why && (uint64_t)size > g_xbox_total_ram) {
        snprintf(too_big, sizeof too_big, "%lld bytes is more than the %llu MB of guest RAM", (long long)size,
                 (unsigned long long)(g_xbox_total_ram >> 20));
        why = too_big;
    }
    uint8_t *buf = nullptr;
    if (!why && !(buf = (uint8_t *)malloc((size_t)size)))
        why = "out of memory";
    if (!why) {
        const size_t got = fread(buf, 1, (size_t)size, f);
        if (got != (size_t)size)
            why = ferror(f) ? strerror(errno) : "the file ended early";
    }
    if (f)
        fclose(f);
    if (why) {
        free(buf);
        fprintf(stderr, "cannot read %s: %s\n", path, why);
        return 0;
    }
    s_image = buf;
    s_image_size = size;
    return 1;
}

int marlune_main(int argc, char **argv)
{
    (void)argc;
    marlune_plug_subsystems();
    marlune_profile_apply(marlune_game());
    const game_profile *p = marlune_profile();

    const char *game = marlune_win_setup();
    if (!game)
        return 1;

    const char *save_env = ml_env("SAVE_DIR");
    s_argv = argv;
    xbox_SetLaunchHandler(marlune_launch_image);
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    char resolved[PATH_MAX];
    const char *unusable = nullptr;
    if (!realpath(game, resolved) || access(resolved, F_OK) != 0)
        unusable = strerror(errno);
    else if (strlen(resolved) >= sizeof s_game_dir)
        unusable = "its absolute path is too long";
    if (unusable) {
        fprintf(stderr, "cannot use the game folder %s: %s\n", game, unusable);
        fprintf(stderr, "usage: %s <game_dir>   (or set %s_GAME_DIR)\ngame_dir must contain %s%s\n", argv[0],
                ml_env_prefix(), p->image_file, p->console_title ? "" : " and media/");
        return 2;
    }
    // A Linux path is used as it is: a backslash is an ordinary character of a name.
    snprintf(s_game_dir, sizeof s_game_dir, "%s", resolved);

    if (save_env) {
        snprintf(s_save_dir, sizeof s_save_dir, "%s", save_env);
    } else {
        const char *home = getenv("HOME");
        snprintf(s_save_dir, sizeof s_save_dir, "%s/Library/Application Support/%s", home ? home : ".",
                 p->save_folder_name);
    }
    plat_fs_mkdirs(s_save_dir);

    const char *sound = ml_env("SOUND");
    if (!sound || strcmp(sound, "1") != 0)
        plat_proc_setenv("SDL_AUDIODRIVER", "dummy", 1);
    set_defaults(p);

    if (!read_image(p))
        return 1;
    // The driver loads while the window, the address space, the kernel and
    // the audio processor start; the renderer's start joins it. The settings
    // the driver reads are all in the environment by now.
    ml_vk_runtime_prepare();

    printf("=== %s (recomp) ===\ngame: %s\nsave: %s\n", p->title, s_game_dir, s_save_dir);

    zel_display_init();
    // Frames made between flips need the swap interval of the title's swap
    // markers, which the flip hold reads: a display above the game's 60 turns
    // it on for every title (a console title has it already).
    if (zel_fps_get() > 60)
        marlune_setenv("RECOMP_FLIP_PACING", "1");
    xbox_HostWindowOnOpen(zel_menu_install);
    xbox_FramebufferWindowSetTitleUtf8(p->title);
    ml_vk_target_recipes_progress = precompile_progress;

    int result = xbox_HostWindowMain(guest_main);
    free(s_image);
    s_image = nullptr;
    return result;
}

// The renderer's write watch, first in the fault chain (fault_veh asks it
// too, for a fault that reaches the end of the chain).
static int write_watch_fault(plat_fault_record *record, void *)
{
    return ml_vk_runtime_write_fault(record->addr, record) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

int guest_main(void)
{
    const game_profile *p = marlune_profile();

    if (!plat_fault_install() || !plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_CRASH_REPORT, fault_veh, nullptr))
        fprintf(stderr, "[BOOT] crash report not installed\n");
    if (!plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH, write_watch_fault, nullptr))
        fprintf(stderr, "[BOOT] write watch entry not installed; the crash report asks it last\n");

    xbox_SetTotalRam(0x8000000ull);
    if (!xbox_MemoryLayoutInit(s_image, (uint64_t)s_image_size)) {
        fprintf(stderr, "failed to map the Xbox address space\n");
        ml_vk_runtime_stop();
        return 1;
    }
    g_xbox_mem_offset = xbox_GetMemoryOffset();

    if (getenv("RECOMP_AC97_READY")) {
        g_apu_state = mcpx_apu_init_standalone(xbox_GetMemoryBase());
        printf("[BOOT] emulated APU %s\n", g_apu_state ? "up" : "FAILED");
    }

    xbox_kernel_init();
    xbox_path_init(s_game_dir, s_save_dir);
    xbox_kernel_bridge_init();
    xbox_OhciInit();
    marlune_init(s_save_dir);
    marlune_d3d_init();
    if (!ml_vk_runtime_start())
        return 1;

    const uint32_t esp = g_xbox_stack_base + g_xbox_stack_size - 16;
    g_regs.esp = esp;

    if (!recomp_dispatch_init())
        fprintf(stderr, "[BOOT] flat dispatch unavailable; using binary search\n");
    marlune_game_dispatch_ready();

    xbox_WatchdogStart();
    printf("entry 0x%08X, esp 0x%08X\n", p->entry_address, esp);
    xbox_ThreadAcctName("guest main");

    xbox_GuestActivityEnter();
    xbe_entry_point();
    xbox_GuestActivityLeave();

    puts("game returned");
    xbox_kernel_shutdown();
    // The renderer goes only once the "nv2a exec" thread can no longer be in a
    // back-end slot; the submit thread is drained when the back end unregisters.
    if (xbox_ApertureDevicesStop())
        ml_vk_runtime_stop();
    else
        fprintf(stderr, "[BOOT] the renderer stays up: the nv2a exec thread is still running\n");
    // Guest threads the title started may still run: they keep the address
    // space, which goes with the process a moment later.
    const int alive = xbox_GuestThreadsAlive();
    if (alive > 0)
        fprintf(stderr, "[BOOT] %d guest thread(s) still running; the address space stays until the process ends\n",
                alive);
    else {
        xbox_FramebufferWindowDetach();
        // The audio processor's frame thread reads the voices from guest memory: it ends first.
        // The audio device goes with the process, which ends next.
        xa2_process_ending();
        mcpx_apu_shutdown(g_apu_state);
        xbox_MemoryLayoutShutdown();
    }
    return 0;
}

void marlune_launch_image(const char *path, void *launch_page)
{
    (void)launch_page;
    if (marlune_profile()->launch_image && s_argv) {
        char shown[1024];
        plat_escape(path ? path : "(null)", 256, shown, sizeof shown);
        fprintf(stderr, "[launch] %s: not supported on Windows, exiting\n", shown);
    }
}

void precompile_progress(uint32_t done, uint64_t total)
{
    if (total == 0) {
        xbox_FramebufferWindowSetStatus(nullptr);
        return;
    }
    char text[64];
    snprintf(text, sizeof text, "Preparing shaders %u%%", (uint32_t)((uint64_t)done * 100 / total));
    xbox_FramebufferWindowSetStatus(text);
}

// ---- Crash report ------------------------------------------------------------------------------

enum { CRASH_SCAN_WORDS = 256, CRASH_RETURN_LINES = 24 };

// Runs inside the fault handler: formats with the signal-safe formatter,
// writes with write(2), and reads guest memory only where the host can read
// it right now.
int fault_veh(plat_fault_record *record, void *context)
{
    (void)context;
    if (record->signo != SIGSEGV && record->signo != SIGBUS)
        return PLAT_FAULT_NOT_MINE;
    // The renderer's write watch and the trapped device windows come first.
    if (ml_vk_runtime_write_fault(record->addr, record))
        return PLAT_FAULT_HANDLED;
    if (xbox_VehMmioFault(record))
        return PLAT_FAULT_HANDLED;
    if (s_crashed.exchange(1))
        return PLAT_FAULT_NOT_MINE;

    const int fd = 2;
    const guest_regs *r = &g_regs;
    plat_write_fd(fd, "[CRASH] fault at host %p (guest VA 0x%08X)\n", (void *)record->addr,
                  (uint32_t)(uintptr_t)(record->addr - xbox_GetMemoryOffset()));
    plat_write_fd(fd, "  eax=%08X ecx=%08X edx=%08X ebx=%08X\n", r->eax, r->ecx, r->edx, r->ebx);
    plat_write_fd(fd, "  esp=%08X esi=%08X edi=%08X\n", r->esp, r->esi, r->edi);
    if (r->esp != 0) {
        plat_write_fd(fd, "  guest return addresses (innermost first):\n");
        int lines = 0;
        for (int i = 0; i < CRASH_SCAN_WORDS && lines < CRASH_RETURN_LINES; ++i) {
            const uint32_t va = r->esp + 4u * (uint32_t)i;
            if (!recomp_guest_readable_now(va, 4)) {
                plat_write_fd(fd, "    [esp+%-4d] (bad address)\n", 4 * i);
                break;
            }
            uint32_t w;
            memcpy(&w, g_xbox_mem_offset + va, sizeof w);
            if (g_xbox_code_lo < w && w < g_xbox_code_hi) {
                plat_write_fd(fd, "    [esp+%-4d] 0x%08X\n", 4 * i, w);
                ++lines;
            }
        }
        char line[16 * 9 + 32];
        size_t n = plat_format(line, sizeof line, "  recent ICALL targets:");
        for (uint32_t i = 0; i < 16; ++i)
            n += plat_format(line + n, sizeof line - n, " %08X", g_icall_trace[(g_icall_trace_idx + i) & 15]);
        plat_write_fd(fd, "%s\n", line);
    }
    plat_write_fd(fd, "  host pc %p, %s access\n", (void *)(uintptr_t)record->rip, record->is_write ? "write" : "read");
    return PLAT_FAULT_NOT_MINE;
}
