// libFuzzer target: the settings file as the program reads it at start-up.
// The input is the file; for odd first bytes the values it holds are also
// handed over as environment settings, which take the other road. The
// display settings must come out valid whatever the text, every value read
// stays one line within its cap, and key bindings name keys as the binding
// reader looks them up.
#include <SDL.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_world.h"
#include "host/display_settings.h"

namespace {

const char *const k_env[][2] = {{"MARLUNE_FPS", "fps="}, {"MARLUNE_SCALE", "scale="}, {"MARLUNE_ASPECT", "aspect="},
                                {"MARLUNE_STEREO", "stereo="}};

void check_value(const char *v)
{
    if (v && (strlen(v) > 63 || strchr(v, '\n')))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("MARLUNE_CONFIG_DIR", fuzz_temp_dir().c_str(), 1);
    for (const auto &e : k_env)
        unsetenv(e[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file(fuzz_temp_dir() + "/settings", data, size);
    const bool env = size && (data[0] & 1);
    for (const auto &e : k_env) {
        const char *v = zel_setting_get(e[1]);
        check_value(v);
        if (env && v)
            setenv(e[0], v, 1);
        else
            unsetenv(e[0]);
    }
    zel_display_init();
    const uint32_t fps = zel_fps_get(), tenths = zel_scale10_get();
    if ((fps != 60 && fps != 120 && fps != 180 && fps != 240) ||
        (tenths != 10 && tenths != 15 && tenths != 20 && tenths != 30 && tenths != 40) || zel_wide_get() > 1 ||
        zel_stereo_get() > 1)
        __builtin_trap();
    // Key bindings: each "key_<action>=" line names a key (or "none").
    const std::string text((const char *)data, size);
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const size_t eq = line.find('=');
        if (line.compare(0, 4, "key_") != 0 || eq == std::string::npos || line.find('\0') != std::string::npos)
            continue;
        const char *v = zel_setting_get(line.substr(0, eq + 1).c_str());
        check_value(v);
        if (v && strcmp(v, "none") != 0)
            (void)SDL_GetScancodeFromName(v);
    }
    return 0;
}
