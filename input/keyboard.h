// The 256 virtual-key states that host input keeps, and the keyboard as pad 0.
#pragma once

#include <cstdint>

#include "input/input_map.h"

struct xinput_pad_state;

// One row of the keyboard pad's fixed key map.
struct xbox_key_map_row {
    const char *keys;     // key label
    uint8_t vk1, vk2;     // virtual keys (vk2 0 = none)
    uint8_t kind;         // 0 digital button, 1 analog button, 2 stick direction
    uint8_t index;        // button mask (kind 0), analog index (kind 1), axis 0..3 (kind 2)
    int8_t direction;     // +1 or -1 (kind 2)
    const char *control;  // control label
};
extern const xbox_key_map_row xbox_key_map[24];

// Sets the key down (1) or up (0); codes of 256 and above are ignored.
void xbox_InputKeySet(uint32_t vk, int down);
void xbox_InputKeysClear(void);
// 1 while the key is down.
int xbox_FramebufferKeyDown(uint32_t vk);
// The binding set of the fixed key map.
void xbox_InputKeyboardBindings(key_binding_set *set);
// The keyboard pad's state from the keys held now; returns the new packet number.
uint32_t xbox_InputKeyboardState(xinput_pad_state *out);
// With RECOMP_KEYBOARD on: fills the state and returns 1; else 0.
int xbox_InputKeyboardPoll(xinput_pad_state *out);
// Left or right variant of a Windows key message's Shift, Ctrl or Alt (0 for other keys).
int xbox_InputWin32SideVk(int vk, uint32_t key_data);
// Virtual key of a Windows mouse button message (0 for other messages); *down 1 or 0.
int xbox_InputWin32MouseVk(uint32_t message, uint32_t wparam, int *down);
