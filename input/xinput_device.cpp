/*
 * Keeps up to four SDL game controllers in fixed slots and turns their state into the console's
 * pad layout. xbox_InputInit fills the slots, xbox_InputGetState polls one slot through read_live,
 * and xbox_InputShutdown closes and empties them. Pad 0 also takes the keyboard's state, either
 * alone or merged over a live controller. The handles, connected flags and packet counters are
 * shared plain arrays indexed by slot, while the pump flag is atomic because the main thread sets
 * it and polls on other threads read it.
 */
#include "input/xinput_device.h"

#include <SDL.h>
#include <atomic>
#include <cstring>

#include "input/keyboard.h"

namespace {

SDL_GameController *g_pads[4];
int32_t g_controller_connected[4];
uint32_t g_packet[4];
std::atomic<int> g_main_pump{0};

bool valid_pad(uint32_t pad) { return pad < 4; }

// Reads the live controller of the slot; false when there is none.
bool read_live(uint32_t pad, xinput_pad_state *out)
{
    SDL_GameController *c = g_pads[pad];
    // A detached controller keeps its handle, so its slot stays occupied until shutdown; just the
    // connected flag drops.
    if (c == nullptr || !SDL_GameControllerGetAttached(c)) {
        g_controller_connected[pad] = 0;
        return false;
    }
    // The getters below return SDL's last known state. Without a main loop pumping events nothing
    // else refreshes it, so the poll has to do so itself.
    if (!g_main_pump.load())
        SDL_GameControllerUpdate();
    g_controller_connected[pad] = 1;
    memset(out, 0, sizeof *out);
    // The counter rises with each successful read, even when no input changed, so a new packet
    // number does not prove a new state.
    out->packet = ++g_packet[pad];
    // The table's order is the bit order: index i sets bit i, so START at index 4 sets 0x10.
    // Reordering entries changes the buttons the guest sees.
    static const SDL_GameControllerButton k_digital[8] = {
        SDL_CONTROLLER_BUTTON_DPAD_UP,   SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_LEFT,
        SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_START,    SDL_CONTROLLER_BUTTON_BACK,
        SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_BUTTON_RIGHTSTICK};
    for (int i = 0; i < 8; ++i)
        if (SDL_GameControllerGetButton(c, k_digital[i]))
            out->buttons |= (uint16_t)(1u << i);
    // SDL reports these as on or off, so a press becomes full pressure, 255. The left shoulder
    // lands in analog[4] (black) and the right one in analog[5] (white).
    static const SDL_GameControllerButton k_analog[6] = {
        SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_X,
        SDL_CONTROLLER_BUTTON_Y, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER};
    for (int i = 0; i < 6; ++i)
        out->analog[i] = SDL_GameControllerGetButton(c, k_analog[i]) ? 255 : 0;
    // Triggers are 0..32767 in SDL.
    int lt = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    int rt = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    // Dropping 7 bits maps 32767 to 255 and 16384 to 128. Negative readings are clamped first, as
    // their shifted bits would otherwise look like a pressed trigger.
    out->analog[6] = (uint8_t)((lt < 0 ? 0 : lt) >> 7);
    out->analog[7] = (uint8_t)((rt < 0 ? 0 : rt) >> 7);
    // SDL's Y grows downwards; the pad's upwards.
    out->thumbs[0] = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
    // Complement gives -y - 1, so -32768 becomes 32767, where plain negation would not fit in 16
    // bits. A centred 0 becomes -1.
    out->thumbs[1] = (int16_t)~SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY);
    out->thumbs[2] = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
    out->thumbs[3] = (int16_t)~SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY);
    return true;
}

}  // namespace

void xbox_InputSetMainPump(int on) { g_main_pump.store(on ? 1 : 0); }

int xbox_InputMainPump(void) { return g_main_pump.load(); }

int xbox_InputAnyOpen(void)
{
    for (SDL_GameController *c : g_pads)
        if (c != nullptr)
            return 1;
    return 0;
}

void xbox_InputInit(void)
{
    // The hint has to be set before the subsystem starts, or SDL may already have installed its
    // signal handlers.
    SDL_SetHint("SDL_NO_SIGNAL_HANDLERS", "1");
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER) && SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
        return;
    int n = SDL_NumJoysticks();
    int slot = 0;
    for (int j = 0; j < n; ++j) {
        if (!SDL_IsGameController(j))
            continue;
        // The search goes on from the last slot used, which is now taken and gets skipped. If an
        // open fails, the slot stays free for the next device.
        while (slot < 4 && g_pads[slot] != nullptr)
            ++slot;
        if (slot >= 4)
            break;
        if (SDL_GameController *c = SDL_GameControllerOpen(j)) {
            g_pads[slot] = c;
            g_controller_connected[slot] = 1;
        }
    }
}

void xbox_InputShutdown(void)
{
    for (int i = 0; i < 4; ++i) {
        if (g_pads[i] != nullptr)
            SDL_GameControllerClose(g_pads[i]);
        g_pads[i] = nullptr;
        g_controller_connected[i] = 0;
    }
}

uint32_t xbox_InputGetState(uint32_t pad, xinput_pad_state *out)
{
    if (!valid_pad(pad) || out == nullptr)
        return XINPUT_NOT_CONNECTED;
    bool live = read_live(pad, out);
    if (pad == 0) {
        xinput_pad_state kb;
        if (xbox_InputKeyboardPoll(&kb)) {
            // The keyboard alone is enough for pad 0 to answer as connected.
            if (!live) {
                *out = kb;
                return 0;
            }
            // Merging keeps both sources usable: buttons are ORed, the stronger pressure wins, and
            // a keyboard axis replaces the stick only when it is not zero, so idle keys do not
            // hold the stick at centre.
            out->buttons |= kb.buttons;
            for (int i = 0; i < 8; ++i)
                if (kb.analog[i] > out->analog[i])
                    out->analog[i] = kb.analog[i];
            for (int i = 0; i < 4; ++i)
                if (kb.thumbs[i] != 0)
                    out->thumbs[i] = kb.thumbs[i];
            out->packet = kb.packet;
        }
    }
    return live ? 0 : XINPUT_NOT_CONNECTED;
}

uint32_t xbox_InputSetState(uint32_t pad, const uint16_t motors[2])
{
    if (!valid_pad(pad) || motors == nullptr || g_pads[pad] == nullptr || !SDL_GameControllerGetAttached(g_pads[pad]))
        return XINPUT_NOT_CONNECTED;
    // SDL replaces a running rumble with the new one, so two zero speeds stop it early. The result
    // is not checked: a controller without rumble still answers 0.
    SDL_GameControllerRumble(g_pads[pad], motors[0], motors[1], 1000);
    return 0;
}

int xbox_InputIsConnected(uint32_t pad) { return valid_pad(pad) ? g_controller_connected[pad] : 0; }

uint32_t xbox_InputGetCapabilities(uint32_t pad, uint32_t flags, uint8_t *out)
{
    (void)flags;
    // The caller must provide 26 bytes: the two leading ones and the 24 cleared after them. flags
    // has no effect.
    if (!valid_pad(pad) || out == nullptr || g_pads[pad] == nullptr)
        return XINPUT_NOT_CONNECTED;
    out[0] = 1;
    out[1] = 1;
    memset(out + 2, 0, 24);
    return 0;
}
