/*
 * Keeps one down flag per virtual key and turns the held keys into a console pad state. Window
 * code stores the flags; a request for the pad copies them, builds a binding set from the fixed
 * key map, lets the input map resolve the two into a gamepad and stamps the result with a new
 * packet number. The flags and the packet counter are the only changing state, both atomic because
 * threads share them. The Win32 helpers at the end just translate message fields into key codes.
 */
#include "input/keyboard.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "input/xinput_device.h"

const xbox_key_map_row xbox_key_map[24] = {
    {"Up", 0x26, 0, 0, 0x01, 0, "D-pad up"},
    {"Down", 0x28, 0, 0, 0x02, 0, "D-pad down"},
    {"Left", 0x25, 0, 0, 0x04, 0, "D-pad left"},
    {"Right", 0x27, 0, 0, 0x08, 0, "D-pad right"},
    {"Enter", 0x0D, 0, 0, 0x10, 0, "START"},
    {"Backspace", 0x08, 0, 0, 0x20, 0, "BACK"},
    {"Shift", 0x10, 0, 0, 0x40, 0, "Left stick click"},
    {"Ctrl", 0x11, 0, 0, 0x80, 0, "Right stick click"},
    {"Z", 'Z', 0, 1, 0, 0, "A"},
    {"X", 'X', 0, 1, 1, 0, "B"},
    {"C", 'C', 0, 1, 2, 0, "X"},
    {"V", 'V', 0, 1, 3, 0, "Y"},
    {"Q", 'Q', 0, 1, 5, 0, "White"},
    {"E", 'E', 0, 1, 4, 0, "Black"},
    {"1", '1', 0, 1, 6, 0, "Left trigger"},
    {"3", '3', 0, 1, 7, 0, "Right trigger"},
    {"W / Num8", 'W', 0x68, 2, 1, +1, "Left stick up"},
    {"S / Num2", 'S', 0x62, 2, 1, -1, "Left stick down"},
    {"A / Num4", 'A', 0x64, 2, 0, -1, "Left stick left"},
    {"D / Num6", 'D', 0x66, 2, 0, +1, "Left stick right"},
    {"I", 'I', 0, 2, 3, +1, "Right stick up"},
    {"K", 'K', 0, 2, 3, -1, "Right stick down"},
    {"J", 'J', 0, 2, 2, -1, "Right stick left"},
    {"L", 'L', 0, 2, 2, +1, "Right stick right"},
};

namespace {

// Written by the window's thread and the scope module, read by the
// controller thread: single bytes.
std::atomic<uint8_t> s_key_down[256];
std::atomic<uint32_t> packet{0};

// Input-map control of a stick direction.
int axis_control(int axis, int direction)
{
    // Both tables are indexed by axis: left X, left Y, right X, right Y. Controls 16 to 19 are
    // left stick up, down, left, right, and 20 to 23 the same for the right stick, so W (axis 1,
    // +1) gives 16.
    static const int k_neg[4] = {18, 17, 22, 21};
    static const int k_pos[4] = {19, 16, 23, 20};
    return direction < 0 ? k_neg[axis] : k_pos[axis];
}

// Ignores the "no key" code 0 and any key beyond the four a control can hold.
void add_key(key_binding_set *set, int control, uint8_t vk)
{
    if (vk == 0 || set->count[control] >= INPUT_MAP_KEYS_PER_CONTROL)
        return;
    set->keys[control][set->count[control]++] = vk;
}

}  // namespace

void xbox_InputKeySet(uint32_t vk, int down)
{
    if (vk < 256)
        s_key_down[vk].store(down ? 1 : 0, std::memory_order_relaxed);
}

void xbox_InputKeysClear(void)
{
    for (auto &k : s_key_down)
        k.store(0, std::memory_order_relaxed);
}

int xbox_FramebufferKeyDown(uint32_t vk)
{
    return vk < 256 && s_key_down[vk].load(std::memory_order_relaxed) ? 1 : 0;
}

void xbox_InputKeyboardBindings(key_binding_set *set)
{
    memset(set, 0, sizeof *set);
    for (const xbox_key_map_row &r : xbox_key_map) {
        int control = -1;
        if (r.kind == 0) {
            // Only a mask with exactly one bit names a control; __builtin_ctz is also undefined
            // for 0. Mask 0x40 gives control 6.
            if (r.index == 0 || (r.index & (r.index - 1)) != 0)
                continue;
            control = __builtin_ctz(r.index);
        } else if (r.kind == 1) {
            if (r.index > 7)
                continue;
            // Analog buttons follow the eight digital ones: index 5 is control 13.
            control = 8 + r.index;
        } else if (r.kind == 2) {
            if (r.index > 3)
                continue;
            control = axis_control(r.index, r.direction);
        } else {
            continue;
        }
        add_key(set, control, r.vk1);
        add_key(set, control, r.vk2);
    }
}

uint32_t xbox_InputKeyboardState(xinput_pad_state *out)
{
    // A private copy, so resolving sees one fixed value per key while the window's thread goes on
    // storing.
    uint8_t keys[256];
    for (int i = 0; i < 256; ++i)
        keys[i] = s_key_down[i].load(std::memory_order_relaxed);
    key_binding_set set;
    xbox_InputKeyboardBindings(&set);
    xinput_gamepad pad;
    xbox_InputMap_KeysResolve(&set, keys, &pad);
    // fetch_add returns the old value, so the first packet is 1. The number advances on each call,
    // even if no key changed.
    uint32_t n = packet.fetch_add(1) + 1;
    out->packet = n;
    out->buttons = pad.buttons;
    memcpy(out->analog, pad.analog, sizeof out->analog);
    memcpy(out->thumbs, pad.thumbs, sizeof out->thumbs);
    return n;
}

int xbox_InputKeyboardPoll(xinput_pad_state *out)
{
    // Read on each poll, so a change in the environment takes effect at the next one.
    const char *v = getenv("RECOMP_KEYBOARD");
    if (v == nullptr || v[0] == '\0' || v[0] == '0')
        return 0;
    xbox_InputKeyboardState(out);
    return 1;
}

int xbox_InputWin32SideVk(int vk, uint32_t key_data)
{
    bool extended = (key_data >> 24) & 1;
    switch (vk) {
    case 0x10:
        // Shift is told apart by the scan code in bits 16 to 23, not by the extended bit used for
        // Ctrl and Alt: 0x00360001 gives right Shift, 0xA1.
        return ((key_data >> 16) & 0xFF) == 0x36 ? 0xA1 : 0xA0;
    case 0x11:
        return 0xA2 + (extended ? 1 : 0);
    case 0x12:
        return 0xA4 + (extended ? 1 : 0);
    default:
        return 0;
    }
}

int xbox_InputWin32MouseVk(uint32_t message, uint32_t wparam, int *down)
{
    int d = 0, vk = 0;
    switch (message) {
    case 0x0201: vk = 0x01; d = 1; break;  // left button down
    case 0x0202: vk = 0x01; break;
    case 0x0204: vk = 0x02; d = 1; break;  // right
    case 0x0205: vk = 0x02; break;
    case 0x0207: vk = 0x04; d = 1; break;  // middle
    case 0x0208: vk = 0x04; break;
    case 0x020B:                            // extra buttons
    case 0x020C: {
        uint32_t which = (wparam >> 16) & 0xFFFF;
        // The high word says which extra button it was; other values yield no key.
        vk = which == 1 ? 0x05 : which == 2 ? 0x06 : 0;
        d = message == 0x020B;
        break;
    }
    default: return 0;
    }
    if (vk == 0)
        return 0;
    // down may be null, and stays unwritten when the function returns 0.
    if (down)
        *down = d;
    return vk;
}
