// The keyboard as pad 0: the virtual-key table fed by SDL events, the SDL
// key code tables, the fixed key map, and the not-connected answers.
#include <gtest/gtest.h>

#include <SDL.h>
#include <cstdlib>
#include <cstring>

#include "input/keyboard.h"
#include "input/keyboard_sdl.h"
#include "input/xinput_device.h"

namespace {

// Turns SDL events into entries of a virtual-key table and checks what the input layer reports
// from it. press and release build an event with key_event and pass it to xbox_InputSdlEvent; the
// tests then read single keys with xbox_FramebufferKeyDown or the whole pad with
// xbox_InputGetState. The table and the environment variables belong to the process, so SetUp
// resets them and a key left down by one test cannot reach the next. The code translation and
// binding tests call their functions directly and need no key events.
struct KeyboardPad : ::testing::Test {
    void SetUp() override
    {
        // Values inherited from the shell would change the answers, so both variables start out
        // unset.
        unsetenv("RECOMP_KEYBOARD");
        unsetenv("RECOMP_KEY_TRACE");
        xbox_InputKeysClear();
    }
    void TearDown() override { unsetenv("RECOMP_KEYBOARD"); }
};

SDL_Event key_event(uint32_t type, SDL_Keycode sym, uint16_t mod = 0, uint8_t repeat = 0)
{
    // SDL_Event is a union, so the whole of it is zeroed before the type and key fields are
    // written; fields not set here then read as 0.
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat;
    return e;
}

// The key stays down until a release, a clear or an event that puts the keys up. The modifier
// state travels in the event itself: pressing the GUI key first does not add KMOD_LGUI to later
// calls.
void press(SDL_Keycode sym, uint16_t mod = 0)
{
    SDL_Event e = key_event(SDL_KEYDOWN, sym, mod);
    xbox_InputSdlEvent(&e);
}

void release(SDL_Keycode sym)
{
    SDL_Event e = key_event(SDL_KEYUP, sym);
    xbox_InputSdlEvent(&e);
}

TEST_F(KeyboardPad, NotConnectedAnswers)
{
    // The keyboard is off when the variable is unset, empty or starts with '0', so "0yes" is off
    // and "yes" is on. Turning it on connects pad 0 and leaves pads 1, 3 and 4 not connected.
    xinput_pad_state st;
    struct Case {
        const char *keyboard;  // nullptr: unset
        uint32_t pad;
        uint32_t expect;
    } cases[] = {
        {nullptr, 0, XINPUT_NOT_CONNECTED}, {"0", 0, XINPUT_NOT_CONNECTED}, {"", 0, XINPUT_NOT_CONNECTED},
        {"0yes", 0, XINPUT_NOT_CONNECTED},  {"1", 0, 0},                    {"yes", 0, 0},
        {"1", 1, XINPUT_NOT_CONNECTED},     {"1", 3, XINPUT_NOT_CONNECTED}, {"1", 4, XINPUT_NOT_CONNECTED},
        {nullptr, 2, XINPUT_NOT_CONNECTED},
    };
    for (const Case &c : cases) {
        if (c.keyboard)
            setenv("RECOMP_KEYBOARD", c.keyboard, 1);
        else
            unsetenv("RECOMP_KEYBOARD");
        EXPECT_EQ(xbox_InputGetState(c.pad, &st), c.expect) << (c.keyboard ? c.keyboard : "(unset)") << " pad " << c.pad;
    }
    setenv("RECOMP_KEYBOARD", "1", 1);
    // Pad 0 is connected at this point, so the refusal comes from the null state pointer.
    EXPECT_EQ(xbox_InputGetState(0, nullptr), XINPUT_NOT_CONNECTED);
    const uint16_t motors[2] = {100, 200};
    // The keyboard answers state reads only: motor and capability calls on pad 0 still say not
    // connected, and it does not count as an open device.
    EXPECT_EQ(xbox_InputSetState(0, motors), XINPUT_NOT_CONNECTED);
    EXPECT_EQ(xbox_InputSetState(5, motors), XINPUT_NOT_CONNECTED);
    EXPECT_EQ(xbox_InputSetState(0, nullptr), XINPUT_NOT_CONNECTED);
    EXPECT_EQ(xbox_InputAnyOpen(), 0);
    uint8_t caps[26];
    EXPECT_EQ(xbox_InputGetCapabilities(0, 0, caps), XINPUT_NOT_CONNECTED);
}

TEST_F(KeyboardPad, KeyMapDrivesPadZero)
{
    setenv("RECOMP_KEYBOARD", "1", 1);
    struct Case {
        const char *what;
        // Unused places are 0, which is SDLK_UNKNOWN, and the loop below skips them.
        SDL_Keycode keys[3];
        // A bit mask: up 0x01 and right 0x08 give 0x09, enter 0x10 and backspace 0x20 give 0x30,
        // shift 0x40 and ctrl 0x80 give 0xC0.
        uint16_t buttons;
        // The one analog button expected at 255; the other seven must be 0.
        int analog_index;  // -1 none
        // A stick key gives full deflection, 32767 or -32767, and opposite keys add up to 0 even
        // when one is on the keypad.
        int16_t lx, ly, rx, ry;
    } cases[] = {
        {"nothing", {0}, 0, -1, 0, 0, 0, 0},
        {"W", {SDLK_w}, 0, -1, 0, 32767, 0, 0},
        {"W+S cancel", {SDLK_w, SDLK_s}, 0, -1, 0, 0, 0, 0},
        {"keypad 8 + S cancel", {SDLK_KP_8, SDLK_s}, 0, -1, 0, 0, 0, 0},
        {"A+keypad 2", {SDLK_a, SDLK_KP_2}, 0, -1, -32767, -32767, 0, 0},
        {"keypad 6", {SDLK_KP_6}, 0, -1, 32767, 0, 0, 0},
        {"I+J", {SDLK_i, SDLK_j}, 0, -1, 0, 0, -32767, 32767},
        {"K+L", {SDLK_k, SDLK_l}, 0, -1, 0, 0, 32767, -32767},
        {"arrows", {SDLK_UP, SDLK_RIGHT}, 0x09, -1, 0, 0, 0, 0},
        {"enter, backspace", {SDLK_RETURN, SDLK_BACKSPACE}, 0x30, -1, 0, 0, 0, 0},
        {"keypad enter", {SDLK_KP_ENTER}, 0x10, -1, 0, 0, 0, 0},
        {"shift, right ctrl", {SDLK_LSHIFT, SDLK_RCTRL}, 0xC0, -1, 0, 0, 0, 0},
        {"Z", {SDLK_z}, 0, 0, 0, 0, 0, 0},
        {"X", {SDLK_x}, 0, 1, 0, 0, 0, 0},
        {"C", {SDLK_c}, 0, 2, 0, 0, 0, 0},
        {"V", {SDLK_v}, 0, 3, 0, 0, 0, 0},
        {"E black", {SDLK_e}, 0, 4, 0, 0, 0, 0},
        {"Q white", {SDLK_q}, 0, 5, 0, 0, 0, 0},
        {"1", {SDLK_1}, 0, 6, 0, 0, 0, 0},
        {"3", {SDLK_3}, 0, 7, 0, 0, 0, 0},
    };
    uint32_t last_packet = 0;
    for (const Case &c : cases) {
        // The cases never release their keys, so without this the W of one row would still push
        // the stick in the next.
        xbox_InputKeysClear();
        for (SDL_Keycode k : c.keys)
            if (k)
                press(k);
        xinput_pad_state st;
        // The fill makes a field that the call fails to write show up as 0xAA instead of passing
        // as 0.
        memset(&st, 0xAA, sizeof st);
        ASSERT_EQ(xbox_InputGetState(0, &st), 0u) << c.what;
        // The packet number must grow from read to read even when the pad looks the same, as in
        // the two neighbouring rows that cancel to 0. The first one must already be above 0.
        EXPECT_GT(st.packet, last_packet) << c.what;
        last_packet = st.packet;
        EXPECT_EQ(st.buttons, c.buttons) << c.what;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(st.analog[i], i == c.analog_index ? 255 : 0) << c.what << " analog " << i;
        EXPECT_EQ(st.thumbs[0], c.lx) << c.what;
        EXPECT_EQ(st.thumbs[1], c.ly) << c.what;
        EXPECT_EQ(st.thumbs[2], c.rx) << c.what;
        EXPECT_EQ(st.thumbs[3], c.ry) << c.what;
    }
}

TEST_F(KeyboardPad, BindingsOfTheKeyMap)
{
    key_binding_set set;
    xbox_InputKeyboardBindings(&set);
    char buf[64];
    struct Case {
        // Controls 8 to 15 are the analog buttons, 8 plus the analog index: E is analog 4, so 12.
        // From 16 come the left stick's up, down, left and right, and from 20 the right stick's in
        // the same order.
        uint32_t control;
        const char *keys;
    } cases[] = {{0, "up"}, {4, "enter"}, {6, "shift"}, {7, "ctrl"}, {8, "Z"}, {12, "E"}, {13, "Q"},
                 {15, "3"}, {16, "W, Numpad8"}, {17, "S, Numpad2"}, {18, "A, Numpad4"}, {19, "D, Numpad6"},
                 {20, "I"}, {21, "K"}, {22, "J"}, {23, "L"}};
    for (const Case &c : cases)
        EXPECT_STREQ(xbox_InputMap_BindingsFormat(&set, c.control, buf, sizeof buf), c.keys) << c.control;
    EXPECT_EQ(set.diagonal, 0);
}

TEST_F(KeyboardPad, FocusLossAndSystemKeyRelease)
{
    SDL_Event e;
    // Each of these means key-up events may no longer reach the window, so a key held at that
    // moment would otherwise stay down for good.
    const uint8_t lost[] = {SDL_WINDOWEVENT_FOCUS_LOST, SDL_WINDOWEVENT_HIDDEN, SDL_WINDOWEVENT_MINIMIZED};
    for (uint8_t w : lost) {
        press(SDLK_LALT);
        press(SDLK_w);
        // Left Alt sets both the plain code 0x12 and the left-hand code 0xA4. Checking them first
        // gives the sweep over the table below something to prove.
        ASSERT_EQ(xbox_FramebufferKeyDown(0x12), 1);
        ASSERT_EQ(xbox_FramebufferKeyDown(0xA4), 1);
        memset(&e, 0, sizeof e);
        e.type = SDL_WINDOWEVENT;
        e.window.event = w;
        xbox_InputSdlEvent(&e);
        for (uint32_t vk = 0; vk < 256; ++vk)
            ASSERT_EQ(xbox_FramebufferKeyDown(vk), 0) << "event " << int(w) << " vk " << vk;
    }
    // Other window events leave the keys alone.
    press(SDLK_w);
    // The event still has the type SDL_WINDOWEVENT from the loop, so only the window event code
    // changes.
    e.window.event = SDL_WINDOWEVENT_MOVED;
    xbox_InputSdlEvent(&e);
    EXPECT_EQ(xbox_FramebufferKeyDown('W'), 1);

    // The GUI key puts every key up; keys pressed with it held never arrive.
    press(SDLK_LGUI);
    EXPECT_EQ(xbox_FramebufferKeyDown('W'), 0);
    // The GUI state comes from the modifier argument here, once for the left key and once for the
    // right.
    press(SDLK_d, KMOD_LGUI);
    press(SDLK_l, KMOD_RGUI);
    EXPECT_EQ(xbox_FramebufferKeyDown('D'), 0);
    EXPECT_EQ(xbox_FramebufferKeyDown('L'), 0);
    // W goes in again, without a modifier, so that the right GUI key has a key to put up.
    press(SDLK_w);
    press(SDLK_RGUI);
    EXPECT_EQ(xbox_FramebufferKeyDown('W'), 0);

    // Repeats are ignored; key up releases the key and its side variant.
    SDL_Event rep = key_event(SDL_KEYDOWN, SDLK_q, 0, 1);
    // Q was not down before, so a repeat on its own must not set it.
    xbox_InputSdlEvent(&rep);
    EXPECT_EQ(xbox_FramebufferKeyDown('Q'), 0);
    press(SDLK_RSHIFT);
    EXPECT_EQ(xbox_FramebufferKeyDown(0x10), 1);
    EXPECT_EQ(xbox_FramebufferKeyDown(0xA1), 1);
    release(SDLK_RSHIFT);
    EXPECT_EQ(xbox_FramebufferKeyDown(0x10), 0);
    EXPECT_EQ(xbox_FramebufferKeyDown(0xA1), 0);

    // Codes out of range are ignored.
    xbox_InputKeySet(256, 1);
    // 256 is the first code past the table; 0xFFFFFFFF is -1 when taken as signed and would slip
    // under a check of the upper bound alone.
    xbox_InputKeySet(0xFFFFFFFFu, 1);
    EXPECT_EQ(xbox_FramebufferKeyDown(256), 0);
    // A null event has no result to compare; the call just has to return.
    xbox_InputSdlEvent(nullptr);
}

TEST_F(KeyboardPad, MouseButtons)
{
    // Indexed by SDL button number. SDL counts left, middle, right, while the virtual keys run
    // left 1, right 2, middle 4, so buttons 2 and 3 map to 0x04 and 0x02.
    const uint32_t expect[6] = {0, 0x01, 0x04, 0x02, 0x05, 0x06};
    for (uint32_t b = 1; b <= 5; ++b) {
        SDL_Event e;
        memset(&e, 0, sizeof e);
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = (uint8_t)b;
        xbox_InputSdlEvent(&e);
        EXPECT_EQ(xbox_FramebufferKeyDown(expect[b]), 1) << b;
        e.type = SDL_MOUSEBUTTONUP;
        xbox_InputSdlEvent(&e);
        EXPECT_EQ(xbox_FramebufferKeyDown(expect[b]), 0) << b;
        EXPECT_EQ(xbox_InputSdlButtonToVk(b), expect[b]);
    }
    // Numbers on either side of 1 to 5 give 0, which stands for no key.
    EXPECT_EQ(xbox_InputSdlButtonToVk(0), 0u);
    EXPECT_EQ(xbox_InputSdlButtonToVk(6), 0u);
}

TEST_F(KeyboardPad, SdlKeyCodeTables)
{
    struct Case {
        SDL_Keycode key;
        // vk is the code shared by both hands, side the left or right variant, and 0 means there
        // is none. SDL letter codes are lower case, so 'a' maps to 'A' while a raw 'A' maps to
        // nothing.
        uint32_t vk, side;
    } cases[] = {
        {SDLK_a, 'A', 0},          {SDLK_z, 'Z', 0},         {SDLK_0, '0', 0},          {SDLK_9, '9', 0},
        {SDLK_F1, 0x70, 0},        {SDLK_F12, 0x7B, 0},      {SDLK_F13, 0, 0},          {SDLK_BACKSPACE, 0x08, 0},
        {SDLK_TAB, 0x09, 0},       {SDLK_ESCAPE, 0x1B, 0},   {SDLK_SPACE, 0x20, 0},     {SDLK_RETURN, 0x0D, 0},
        {SDLK_KP_ENTER, 0x0D, 0},  {SDLK_QUOTE, 0xDE, 0},    {SDLK_COMMA, 0xBC, 0},     {SDLK_MINUS, 0xBD, 0},
        {SDLK_PERIOD, 0xBE, 0},    {SDLK_SLASH, 0xBF, 0},    {SDLK_SEMICOLON, 0xBA, 0}, {SDLK_EQUALS, 0xBB, 0},
        {SDLK_LEFTBRACKET, 0xDB, 0}, {SDLK_BACKSLASH, 0xDC, 0}, {SDLK_RIGHTBRACKET, 0xDD, 0},
        {SDLK_BACKQUOTE, 0xC0, 0}, {SDLK_DELETE, 0x2E, 0},   {SDLK_CAPSLOCK, 0x14, 0},  {SDLK_PAUSE, 0x13, 0},
        {SDLK_INSERT, 0x2D, 0},    {SDLK_HOME, 0x24, 0},     {SDLK_PAGEUP, 0x21, 0},    {SDLK_END, 0x23, 0},
        {SDLK_PAGEDOWN, 0x22, 0},  {SDLK_RIGHT, 0x27, 0},    {SDLK_LEFT, 0x25, 0},      {SDLK_DOWN, 0x28, 0},
        {SDLK_UP, 0x26, 0},        {SDLK_KP_DIVIDE, 0x6F, 0}, {SDLK_KP_MULTIPLY, 0x6A, 0}, {SDLK_KP_MINUS, 0x6D, 0},
        {SDLK_KP_PLUS, 0x6B, 0},   {SDLK_KP_1, 0x61, 0},     {SDLK_KP_9, 0x69, 0},      {SDLK_KP_0, 0x60, 0},
        {SDLK_KP_PERIOD, 0x6E, 0}, {SDLK_LCTRL, 0x11, 0xA2}, {SDLK_RCTRL, 0x11, 0xA3},  {SDLK_LSHIFT, 0x10, 0xA0},
        {SDLK_RSHIFT, 0x10, 0xA1}, {SDLK_LALT, 0x12, 0xA4},  {SDLK_RALT, 0x12, 0xA5},   {SDLK_LGUI, 0, 0},
        {SDLK_UNKNOWN, 0, 0},      {SDLK_PRINTSCREEN, 0, 0}, {'A', 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(xbox_InputSdlKeyToVk((uint32_t)c.key), c.vk) << SDL_GetKeyName(c.key);
        EXPECT_EQ(xbox_InputSdlKeyToSideVk((uint32_t)c.key), c.side) << SDL_GetKeyName(c.key);
    }
}

TEST_F(KeyboardPad, WindowsMessageTranslation)
{
    struct Side {
        int vk;
        // The message's lParam: the scan code in bits 16 to 23 and the extended flag in bit 24.
        // The two shifts differ by scan code, 0x2A and 0x36; ctrl and alt differ by the flag, so
        // 0x011D0001 is right ctrl.
        uint32_t data;
        int expect;
    } sides[] = {{0x10, 0x002A0001, 0xA0}, {0x10, 0x00360001, 0xA1}, {0x11, 0x001D0001, 0xA2},
                 {0x11, 0x011D0001, 0xA3}, {0x12, 0x00380001, 0xA4}, {0x12, 0x01380001, 0xA5},
                 {0x41, 0x011E0001, 0}};
    for (const Side &s : sides)
        EXPECT_EQ(xbox_InputWin32SideVk(s.vk, s.data), s.expect) << s.vk;
    struct Mouse {
        // For the X button messages the high word of wparam names the button: 0x10000 gives 0x05
        // and 0x20000 gives 0x06. An unknown button or a mouse move gives 0, and down still reads
        // -1.
        uint32_t msg, wparam;
        int vk, down;
    } mice[] = {{0x0201, 0, 0x01, 1}, {0x0202, 0, 0x01, 0}, {0x0204, 0, 0x02, 1}, {0x0205, 0, 0x02, 0},
                {0x0207, 0, 0x04, 1}, {0x0208, 0, 0x04, 0}, {0x020B, 0x10000, 0x05, 1}, {0x020C, 0x20000, 0x06, 0},
                {0x020B, 0x30000, 0, -1}, {0x0200, 0, 0, -1}};
    for (const Mouse &m : mice) {
        int down = -1;
        EXPECT_EQ(xbox_InputWin32MouseVk(m.msg, m.wparam, &down), m.vk) << m.msg;
        EXPECT_EQ(down, m.down) << m.msg;
    }
}

TEST_F(KeyboardPad, KeyTraceIsCapped)
{
    setenv("RECOMP_KEY_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    // Fifty presses go past the limit of 40 lines, so exactly 40 must appear.
    for (int i = 0; i < 50; ++i) {
        press(SDLK_F5);
        release(SDLK_F5);
    }
    std::string err = testing::internal::GetCapturedStderr();
    // TearDown does not remove this variable, so the test does.
    unsetenv("RECOMP_KEY_TRACE");
    size_t lines = 0;
    for (size_t at = err.find("  [KEY] down vk=0x74\n"); at != std::string::npos;
         at = err.find("  [KEY] down vk=0x74\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 40u);
}

}  // namespace
