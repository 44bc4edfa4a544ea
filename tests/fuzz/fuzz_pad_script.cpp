// libFuzzer target: the pad script (RECOMP_PAD_SCRIPT, as text or as @file)
// and the live file (RECOMP_PAD_LIVE) that lines are appended to while the
// program runs. The input up to its first NUL is the script, the rest the
// live file, which grows in two steps between the polls. Every report of
// every pad stays a whole, well-formed report.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_world.h"
#include "input/usb_gamepad.h"

namespace {

uint32_t s_now;

void poll_all(int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        s_now += 37 + 53 * (uint32_t)i;
        for (uint32_t pad = 0; pad < USB_GAMEPAD_MAX_PADS; ++pad) {
            xid_gamepad_report r;
            memset(&r, 0xEE, sizeof r);
            if (usb_gamepad_report(pad, &r, (int)sizeof r) != USB_GAMEPAD_REPORT_SIZE || r.report_id != 0 ||
                r.length != USB_GAMEPAD_REPORT_SIZE)
                __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    usb_gamepad_set_clock([] { return s_now; });
    unsetenv("RECOMP_PAD_PRESS");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string all((const char *)data, size);
    const size_t nul = all.find('\0');
    const std::string script = all.substr(0, nul);
    const std::string live = nul == std::string::npos ? std::string() : all.substr(nul + 1);
    const std::string dir = fuzz_temp_dir();
    // A script that names a file reads ours, never one the input names.
    if (!script.empty() && script[0] == '@') {
        fuzz_write_file(dir + "/script", script.data() + 1, script.size() - 1);
        setenv("RECOMP_PAD_SCRIPT", ("@" + dir + "/script").c_str(), 1);
    } else {
        setenv("RECOMP_PAD_SCRIPT", script.c_str(), 1);
    }
    setenv("RECOMP_PAD_LIVE", (dir + "/live").c_str(), 1);
    const size_t half = live.size() / 2;
    fuzz_write_file(dir + "/live", live.data(), half);
    s_now = 1000;
    usb_gamepad_reset();
    poll_all(8);
    fuzz_write_file(dir + "/live", live.data(), live.size());
    poll_all(8);
    return 0;
}
