// libFuzzer target: the AUTOKEYS and AUTOAIM scripts. The input's first line
// is the AUTOKEYS text, the rest the AUTOAIM value (also read as a hold
// time). The parse stores at most its limit of entries with names that fit,
// and every question about the script is answered at any time.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "input/autokeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string all((const char *)data, size);
    const size_t nl = all.find('\n');
    const std::string keys = all.substr(0, nl).c_str();  // to the first NUL, like a setting
    const std::string aim = nl == std::string::npos ? std::string() : std::string(all.substr(nl + 1).c_str());

    static auto_key_entry entries[AUTOKEYS_MAX];
    const int limit = size ? 1 + data[0] % AUTOKEYS_MAX : AUTOKEYS_MAX;
    const int n = autokeys_parse(keys.c_str(), entries, limit);
    if (n < 0 || n > limit)
        __builtin_trap();
    const uint32_t hold = autokeys_hold_value(aim.c_str());
    if (hold == 0)
        __builtin_trap();
    uint32_t times[] = {0, 1, 499, 1000, 65535, 0x7FFFFFFFu, 0x80000000u, UINT32_MAX};
    for (int i = 0; i < n; ++i) {
        const auto_key_entry &e = entries[i];
        if (!memchr(e.name, 0, sizeof e.name))
            __builtin_trap();
        times[i % 8] = (uint32_t)e.start + (uint32_t)i;
        for (const uint32_t t : times) {
            const int hit = autokeys_pressed(entries, n, e.name, t, hold);
            if (hit < -1 || hit >= n)
                __builtin_trap();
        }
    }
    for (const uint32_t t : times) {
        double x = 0, y = 0;
        autoaim_at(aim.c_str(), t, &x, &y);
    }
    return 0;
}
