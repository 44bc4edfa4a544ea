// The lines a terminal shows while the output goes to the log file, from lines
// the program and the libraries below it really print.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/log_terminal.h"

namespace {

int pick(const std::string &line) { return log_line_for_terminal(line.data(), line.size()); }

TEST(LogTerminal, StartWindowChoicesAndTroubleShowTheRestStaysInTheLog)
{
    const struct {
        const char *line;
        int shown;
    } cases[] = {
        // What is being started.
        {"=== Marlune Target Range (recomp) ===", 1},
        {"game: /home/u/.local/share/STANDIN/game", 1},
        {"save: /home/u/.local/share/STANDIN/save", 1},
        {"usage: ./marlune-standin <game_dir>   (or set STANDIN_GAME_DIR)", 1},
        {"game_dir must contain standin.xbe and media/", 1},
        // The window, the player's choices, the first run.
        {"  [FBWIN] framebuffer window open (640x480, SDL opengl renderer, vsync on); guest runs on a pthread", 1},
        {"  [FBWIN] window closed", 1},
        {"[ZEL] display 120 fps", 1},
        {"[INPUT] gamepad: Pad", 1},
        // The first-run set-up writes its messages to the terminal itself.
        {"[import] checking /tmp/standin.squashfs", 0},
        {"[import] Could not read /tmp/x: No such file or directory.", 0},
        // Errors and warnings.
        {"[CRASH] fault at host 0x7f0000001000 (guest VA 0x00001000)", 1},
        {"[WATCHDOG] no exit after 5s; guest esp=0x00F7FF00", 1},
        {"cannot read /games/standin.xbe", 1},
        {"[SDL2] SDL_OpenAudioDevice failed: ALSA: Couldn't open audio device: No such file or directory", 1},
        {"  WARNING: kernel thunk VA 0x00000000 out of range (raw=0x00000000)", 1},
        {"  ERROR: the XBE has no sections -- nothing to load", 1},
        {"  [GPU] REFUSING to clear surface 0x00010000..0x00020000: that overlaps the loaded image", 1},
        {"standin: FAILED: the board takes its address", 1},
        {"  [KERNEL] called import slot 7, ordinal 999: not a kernel export (1..378) -- the image's import table is "
         "damaged; ending the run",
         1},
        // Periodic and detailed diagnostics.
        {"  [GPU] clear #300", 0},
        {"  [KERNEL] summary: 1000 total calls, latest ordinal 99 (slot 3) esp=0x00F7FEC0", 0},
        {"  [KERNEL] #12: ordinal 99 (slot 3) esp=0x00F7FEC0 ret=0x00012CD8", 0},
        {"[FB] frame 120 sum=0x1234ABCD", 0},
        {"[APU]   VP: 256 max voices, 32 samples/frame", 0},
        {"[GUEST] standin: display runs until the window closes", 0},
        {"", 0},
        // Library noise while sound devices are probed.
        {"ALSA lib confmisc.c:855:(parse_card) cannot find card '0'", 0},
        {"ALSA lib pcm.c:2664:(snd_pcm_open_noupdate) Unknown PCM default", 0},
        {"error: XDG_RUNTIME_DIR not set in the environment.", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pick(c.line), c.shown) << c.line;
    // The length counts, not a terminating zero: a picked word past the end is not seen.
    const char *cut = "  [GPU] clear #1 failed";
    EXPECT_EQ(log_line_for_terminal(cut, strlen("  [GPU] clear #1")), 0);
}

}  // namespace
