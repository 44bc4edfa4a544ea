// The fuzz targets' world: the few services of higher floors that the parsers
// under test call, kept small and weak (a target that compiles the real one
// gets that), and the guest memory and files they work on.
#include "fuzz/fuzz_world.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <unistd.h>

#include "guest/marlune_profile.h"
#include "title/game.h"
#include "guest/recomp.h"
#include "input/jvs.h"
#include "input/keyboard.h"
#include "input/xinput_device.h"
#include "platform/plat_vmem.h"

// Once fuzz_guest_memory has run, the weak globals describe its memory, and a target places its
// data there and runs a service through fuzz_guest_call, which resets the registers first and
// checks the guest stack afterwards. Bytes given to fuzz_set_host_input wait in one static state
// until host_input_poll copies them out. Files go into one folder made on first use, which also
// serves as the save folder.
#define FUZZ_WEAK __attribute__((weak))

FUZZ_WEAK constinit thread_local guest_regs g_regs = k_guest_regs_template;
FUZZ_WEAK uint8_t *g_xbox_mem_offset;
FUZZ_WEAK uint64_t g_xbox_total_ram = FUZZ_GUEST_BYTES;
FUZZ_WEAK uint64_t g_xbox_map_size;

FUZZ_WEAK const game_profile *marlune_game(void) { return &k_brakk; }
FUZZ_WEAK void brakk_vr_aim_set(int, int32_t, int32_t) {}
FUZZ_WEAK void brakk_vr_cull_set(float) {}
FUZZ_WEAK void brakk_launch_data(void *) {}

FUZZ_WEAK int xbox_FramebufferKeyDown(uint32_t) { return 0; }

FUZZ_WEAK void xbox_log(uint32_t, const char *, const char *, ...) {}

FUZZ_WEAK int recomp_guest_readable(uint32_t va, uint32_t length)
{
    // The sum is taken in 64 bits, so va 0xFFFFFFFF with length 2 is refused instead of wrapping
    // round to 1.
    return g_xbox_mem_offset && (uint64_t)va + length <= 0x100000000ull &&
           (length == 0 || plat_vmem_readable(g_xbox_mem_offset + va, length));
}

FUZZ_WEAK uint32_t xbox_InputGetState(uint32_t, xinput_pad_state *out)
{
    memset(out, 0, sizeof *out);
    return 0;
}

FUZZ_WEAK const char *marlune_save_dir(void) { return fuzz_temp_dir().c_str(); }
FUZZ_WEAK int marlune_save_dir_cut(void) { return 0; }

namespace {
jvs_input_state s_host_input;
}

void fuzz_set_host_input(const uint8_t *bytes, size_t size)
{
    // A short input leaves the rest of the state zero and a long one is cut, so any size gives a
    // complete state.
    memset(&s_host_input, 0, sizeof s_host_input);
    memcpy(&s_host_input, bytes, size < sizeof s_host_input ? size : sizeof s_host_input);
}

FUZZ_WEAK void host_input_poll(jvs_input_state *out) { *out = s_host_input; }

uint8_t *fuzz_guest_memory(void)
{
    if (!g_xbox_mem_offset) {
        uint8_t *base = plat_vmem_reserve(FUZZ_GUEST_BYTES, 1u << 20);
        if (!base || !plat_vmem_commit(base, FUZZ_GUEST_BYTES, PLAT_PROT_RW))
            abort();
        g_xbox_mem_offset = base;
        g_xbox_total_ram = FUZZ_GUEST_BYTES;
    }
    return g_xbox_mem_offset;
}

void fuzz_guest_call(void (*service)(void), uint32_t stack_va, const uint32_t *args, int count, uint32_t pop)
{
    uint8_t *m = fuzz_guest_memory();
    const uint32_t ret = 0x000B1234u;
    memcpy(m + stack_va, &ret, 4);
    for (int i = 0; i < count; ++i)
        memcpy(m + stack_va + 4 + 4 * i, &args[i], 4);
    // No register value of an earlier call reaches this one; esp is set after the copy, which
    // would overwrite it.
    g_regs = k_guest_regs_template;
    g_regs.esp = stack_va;
    service();
    // The return address counts too: a service that pops its four arguments needs pop 20, 4 + 16.
    if (g_regs.esp != stack_va + pop)
        __builtin_trap();
}

namespace {

std::string s_temp;

int remove_one(const char *path, const struct stat *, int flag, struct FTW *)
{
    return flag == FTW_DP ? rmdir(path) : unlink(path);
}

void remove_temp(void)
{
    // FTW_DEPTH visits contents before their folder, as rmdir needs; FTW_PHYS does not follow
    // symbolic links.
    if (!s_temp.empty())
        nftw(s_temp.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

const std::string &fuzz_temp_dir(void)
{
    if (s_temp.empty()) {
        char name[] = "/tmp/marlune-fuzz-XXXXXX";
        if (!mkdtemp(name))
            abort();
        s_temp = name;
        atexit(remove_temp);
    }
    return s_temp;
}

void fuzz_write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    // fclose is checked because buffered bytes may fail only there.
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
}
