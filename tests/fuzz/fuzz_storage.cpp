// libFuzzer target: the board's save files as a new run loads them, the gun
// calibration read from them, and the title's reads of both stores. The
// input chooses where the profile keeps the calibration, the request's
// offset, size and buffer, and holds the two files (either may be missing).
// A calibration is only ever reported in its order; a read writes no more
// than the store holds past its offset, and only into its buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz/fuzz_world.h"
#include "guest/marlune_profile.h"
#include "title/game.h"
#include "guest/recomp.h"
#include "input/storage.h"

namespace {

enum : uint32_t { STACK_VA = 0x8000u, BUF_VA = 0x00100000u, ROOM = 0x20000u };

struct reader {
    const uint8_t *p;
    size_t left;
    uint32_t u32(void)
    {
        uint32_t v = 0;
        const size_t n = left < 4 ? left : 4;
        memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
};

game_profile s_profile;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *m = fuzz_guest_memory();
    reader in = {data, size};
    const uint32_t flags = in.u32();
    s_profile = k_brakk;
    s_profile.eeprom_calibration_offset = (flags & 1) ? in.u32() : k_brakk.eeprom_calibration_offset;
    s_profile.backup_calibration_offset = (flags & 2) ? in.u32() : k_brakk.backup_calibration_offset;
    marlune_profile_apply(&s_profile);
    const uint32_t offset = in.u32(), length = in.u32();
    const uint32_t buffer = (flags & 4) ? in.u32() : BUF_VA;
    const size_t eeprom_bytes = in.left < (flags >> 8 & 0x3FF) ? in.left : (flags >> 8 & 0x3FF);

    const std::string dir = fuzz_temp_dir();
    unlink((dir + "/eeprom.bin").c_str());
    unlink((dir + "/backup.bin").c_str());
    if (!(flags & 8))
        fuzz_write_file(dir + "/eeprom.bin", in.p, eeprom_bytes);
    if (!(flags & 16))
        fuzz_write_file(dir + "/backup.bin", in.p + eeprom_bytes, in.left - eeprom_bytes);
    marlune_storage_forget();

    gun_calibration cal;
    if (marlune_gun_calibration(&cal)) {
        const int16_t *c = cal.c;
        if (!(c[2] < c[4] && c[4] < c[6] && c[9] < c[5] && c[5] < c[1]))
            __builtin_trap();
    }

    // A read of each store into a buffer with a marked margin.
    const struct {
        void (*service)(void);
        uint32_t store;
    } reads[] = {{marlune_eeprom_read, 512}, {marlune_backup_read, 65536}};
    for (const auto &r : reads) {
        memset(m + BUF_VA, 0xA5, ROOM);
        const uint32_t args[] = {offset, length, buffer, 0};
        fuzz_guest_call(r.service, STACK_VA, args, 4, 20);
        if (g_regs.eax != 0)
            __builtin_trap();
        if (buffer == BUF_VA) {
            const uint32_t copied = offset >= r.store ? 0 : (length < r.store - offset ? length : r.store - offset);
            for (uint32_t i = copied; i < ROOM; ++i)
                if (m[BUF_VA + i] != 0xA5)
                    __builtin_trap();
        }
    }
    return 0;
}
