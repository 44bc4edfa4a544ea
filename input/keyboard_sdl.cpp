/*
 * Translates SDL keyboard and mouse events into the shared virtual-key flags. A key event is
 * looked up twice, once for its general code and once for a left or right code, so a Shift, Ctrl
 * or Alt key sets two flags. Events that can cost the window its key releases, such as lost focus,
 * clear the flags so that no key stays stuck down. The lookups themselves keep no state.
 */
#include "input/keyboard_sdl.h"

#include <SDL.h>
#include <cstdio>
#include <cstdlib>

#include "input/keyboard.h"

namespace {

int s_traced;

bool key_trace(void)
{
    const char *v = getenv("RECOMP_KEY_TRACE");
    return v != nullptr && v[0] != '\0';
}

void set_key(uint32_t key, int down)
{
    uint32_t vk = xbox_InputSdlKeyToVk(key);
    if (vk != 0)
        xbox_InputKeySet(vk, down);
    uint32_t side = xbox_InputSdlKeyToSideVk(key);
    if (side != 0)
        xbox_InputKeySet(side, down);
    // At most 40 presses are traced, and the environment is read only while that limit leaves
    // room. A printed 0x00 marks a key without a virtual-key code.
    if (down && s_traced < 40 && key_trace()) {
        ++s_traced;
        fprintf(stderr, "  [KEY] down vk=0x%02X\n", vk);
        fflush(stderr);
    }
}

}  // namespace

void xbox_InputSdlInit(int unused)
{
    (void)unused;
    // Without text input, key presses do not also produce SDL text events.
    SDL_StopTextInput();
}

uint32_t xbox_InputSdlKeyToVk(uint32_t key)
{
    // SDL letter codes are lowercase ASCII, virtual keys uppercase: 'w' (0x77) becomes 0x57.
    if (key >= 'a' && key <= 'z')
        return key - 'a' + 'A';
    if (key >= '0' && key <= '9')
        return key;
    if (key >= SDLK_F1 && key <= SDLK_F12)
        return 0x70 + (key - SDLK_F1);
    // SDL places keypad 0 after 9, so it is handled in the switch. Keypad 8 gives 0x68, the second
    // key of left stick up.
    if (key >= SDLK_KP_1 && key <= SDLK_KP_9)
        return 0x61 + (key - SDLK_KP_1);
    switch (key) {
    case SDLK_BACKSPACE: return 0x08;
    case SDLK_TAB: return 0x09;
    case SDLK_ESCAPE: return 0x1B;
    case SDLK_SPACE: return 0x20;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return 0x0D;
    case SDLK_QUOTE: return 0xDE;
    case SDLK_COMMA: return 0xBC;
    case SDLK_MINUS: return 0xBD;
    case SDLK_PERIOD: return 0xBE;
    case SDLK_SLASH: return 0xBF;
    case SDLK_SEMICOLON: return 0xBA;
    case SDLK_EQUALS: return 0xBB;
    case SDLK_LEFTBRACKET: return 0xDB;
    case SDLK_BACKSLASH: return 0xDC;
    case SDLK_RIGHTBRACKET: return 0xDD;
    case SDLK_BACKQUOTE: return 0xC0;
    case SDLK_DELETE: return 0x2E;
    case SDLK_CAPSLOCK: return 0x14;
    case SDLK_PAUSE: return 0x13;
    case SDLK_INSERT: return 0x2D;
    case SDLK_HOME: return 0x24;
    case SDLK_PAGEUP: return 0x21;
    case SDLK_END: return 0x23;
    case SDLK_PAGEDOWN: return 0x22;
    case SDLK_RIGHT: return 0x27;
    case SDLK_LEFT: return 0x25;
    case SDLK_DOWN: return 0x28;
    case SDLK_UP: return 0x26;
    case SDLK_KP_DIVIDE: return 0x6F;
    case SDLK_KP_MULTIPLY: return 0x6A;
    case SDLK_KP_MINUS: return 0x6D;
    case SDLK_KP_PLUS: return 0x6B;
    case SDLK_KP_0: return 0x60;
    case SDLK_KP_PERIOD: return 0x6E;
    // Both sides share the general code, which is the one the fixed key map binds.
    case SDLK_LCTRL:
    case SDLK_RCTRL: return 0x11;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return 0x10;
    case SDLK_LALT:
    case SDLK_RALT: return 0x12;
    default: return 0;
    }
}

uint32_t xbox_InputSdlKeyToSideVk(uint32_t key)
{
    switch (key) {
    case SDLK_LCTRL: return 0xA2;
    case SDLK_LSHIFT: return 0xA0;
    case SDLK_LALT: return 0xA4;
    case SDLK_RCTRL: return 0xA3;
    case SDLK_RSHIFT: return 0xA1;
    case SDLK_RALT: return 0xA5;
    default: return 0;
    }
}

uint32_t xbox_InputSdlButtonToVk(uint32_t button)
{
    // SDL counts left, middle, right, while the virtual keys have right (0x02) before middle
    // (0x04), so button 3 maps to 0x02.
    static const uint8_t k_buttons[5] = {0x01, 0x04, 0x02, 0x05, 0x06};
    return button >= 1 && button <= 5 ? k_buttons[button - 1] : 0;
}

void xbox_InputSdlEvent(const SDL_Event *event)
{
    if (event == nullptr)
        return;
    switch (event->type) {
    case SDL_WINDOWEVENT:
        if (event->window.event == SDL_WINDOWEVENT_HIDDEN || event->window.event == SDL_WINDOWEVENT_MINIMIZED ||
            event->window.event == SDL_WINDOWEVENT_FOCUS_LOST)
            xbox_InputKeysClear();
        break;
    case SDL_KEYDOWN: {
        const SDL_KeyboardEvent &k = event->key;
        // Auto-repeat would set a flag that is already set and use up the trace limit.
        if (k.repeat)
            break;
        // Keys held when the GUI key goes down are released here, as their own key-up may never
        // arrive.
        if (k.keysym.sym == SDLK_LGUI || k.keysym.sym == SDLK_RGUI) {
            xbox_InputKeysClear();
            break;
        }
        // Shortcuts with the GUI key are not pad input. Key-ups are not filtered this way, so a
        // release still gets through.
        if (k.keysym.mod & KMOD_GUI)
            break;
        set_key((uint32_t)k.keysym.sym, 1);
        break;
    }
    case SDL_KEYUP:
        set_key((uint32_t)event->key.keysym.sym, 0);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        uint32_t vk = xbox_InputSdlButtonToVk(event->button.button);
        if (vk != 0)
            xbox_InputKeySet(vk, event->type == SDL_MOUSEBUTTONDOWN);
        break;
    }
    default:
        break;
    }
}
