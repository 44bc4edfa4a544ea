// Live pads on an SDL virtual game controller: the pad layout (Y upwards,
// triggers, shoulders as black and white), merging with the keyboard pad,
// rumble, and the pad going away.
#include <gtest/gtest.h>

#include <SDL.h>
#include <cstdlib>
#include <cstring>

#include "input/keyboard.h"
#include "input/xinput_device.h"

namespace {

// Feeds a software game controller through SDL into the xbox_Input functions and checks what slot
// 0 reports. The fixture attaches and opens the virtual device before xbox_InputInit; the tests
// then set its buttons and axes through joy and read them back with xbox_InputGetState. Rumble
// runs the other way, from xbox_InputSetState through SDL to on_rumble, which leaves its values in
// these globals. Teardown goes in reverse: the input layer shuts down first, then the device is
// closed and detached, and SDL quits last.
uint16_t s_rumble_low, s_rumble_high;
int s_rumbles;

// SDL calls this as the virtual device's rumble driver; returning 0 reports success.
int on_rumble(void *, Uint16 low, Uint16 high)
{
    s_rumble_low = low;
    s_rumble_high = high;
    ++s_rumbles;
    return 0;
}

struct VirtualPad : ::testing::Test {
    // -1 here and null in joy mean there is nothing to release, so TearDown also works after a
    // SetUp that failed halfway or a test that removed the pad itself.
    int device = -1;
    SDL_Joystick *joy = nullptr;

    void SetUp() override
    {
        unsetenv("RECOMP_KEYBOARD");
        // The dummy driver needs no display, and turning HIDAPI off keeps that driver from adding
        // real pads. Both must be set before SDL_Init.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        SDL_VirtualJoystickDesc desc;
        memset(&desc, 0, sizeof desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        // One axis and one button for each game controller value, so the tests can use the
        // SDL_CONTROLLER constants directly as joystick indices.
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "marlune test pad";
        desc.Rumble = on_rumble;
        device = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(device, 0) << SDL_GetError();
        // The tests expect the virtual pad in slot 0, which a second joystick could take.
        ASSERT_EQ(SDL_NumJoysticks(), 1) << "only the virtual pad is expected";
        ASSERT_TRUE(SDL_IsGameController(device));
        joy = SDL_JoystickOpen(device);
        ASSERT_NE(joy, nullptr) << SDL_GetError();
        xbox_InputKeysClear();
        xbox_InputInit();
        s_rumbles = 0;
    }
    void TearDown() override
    {
        unsetenv("RECOMP_KEYBOARD");
        xbox_InputShutdown();
        if (joy)
            SDL_JoystickClose(joy);
        if (device >= 0)
            SDL_JoystickDetachVirtual(device);
        SDL_Quit();
    }
    void neutral()
    {
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b)
            SDL_JoystickSetVirtualButton(joy, b, 0);
        // A trigger at rest sits at the bottom of its axis range, so 0 would mean half pulled. The
        // comparison works because the two triggers come last in the axis enumeration.
        for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a)
            SDL_JoystickSetVirtualAxis(joy, a, a >= SDL_CONTROLLER_AXIS_TRIGGERLEFT ? -32768 : 0);
    }
};

TEST_F(VirtualPad, LayoutOfTheLivePad)
{
    ASSERT_EQ(xbox_InputAnyOpen(), 1);
    struct Case {
        const char *what;
        int button;  // -1 none
        int axis;    // -1 none
        int16_t value;
        uint16_t buttons;
        int analog_index;
        uint8_t analog_value;
        int thumb;  // -1 none
        int16_t thumb_value;
    } cases[] = {
        {"neutral", -1, -1, 0, 0, -1, 0, -1, 0},
        {"dpad up", SDL_CONTROLLER_BUTTON_DPAD_UP, -1, 0, 0x01, -1, 0, -1, 0},
        {"dpad down", SDL_CONTROLLER_BUTTON_DPAD_DOWN, -1, 0, 0x02, -1, 0, -1, 0},
        {"dpad left", SDL_CONTROLLER_BUTTON_DPAD_LEFT, -1, 0, 0x04, -1, 0, -1, 0},
        {"dpad right", SDL_CONTROLLER_BUTTON_DPAD_RIGHT, -1, 0, 0x08, -1, 0, -1, 0},
        {"start", SDL_CONTROLLER_BUTTON_START, -1, 0, 0x10, -1, 0, -1, 0},
        {"back", SDL_CONTROLLER_BUTTON_BACK, -1, 0, 0x20, -1, 0, -1, 0},
        {"left stick press", SDL_CONTROLLER_BUTTON_LEFTSTICK, -1, 0, 0x40, -1, 0, -1, 0},
        {"right stick press", SDL_CONTROLLER_BUTTON_RIGHTSTICK, -1, 0, 0x80, -1, 0, -1, 0},
        {"A", SDL_CONTROLLER_BUTTON_A, -1, 0, 0, 0, 255, -1, 0},
        {"B", SDL_CONTROLLER_BUTTON_B, -1, 0, 0, 1, 255, -1, 0},
        {"X", SDL_CONTROLLER_BUTTON_X, -1, 0, 0, 2, 255, -1, 0},
        {"Y", SDL_CONTROLLER_BUTTON_Y, -1, 0, 0, 3, 255, -1, 0},
        {"left shoulder is black", SDL_CONTROLLER_BUTTON_LEFTSHOULDER, -1, 0, 0, 4, 255, -1, 0},
        {"right shoulder is white", SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, -1, 0, 0, 5, 255, -1, 0},
        {"left trigger full", -1, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767, 0, 6, 255, -1, 0},
        {"right trigger full", -1, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, 0, 7, 255, -1, 0},
        {"left X right", -1, SDL_CONTROLLER_AXIS_LEFTX, 12345, 0, -1, 0, 0, 12345},
        {"left Y down in SDL is down on the pad", -1, SDL_CONTROLLER_AXIS_LEFTY, 32767, 0, -1, 0, 1, -32768},
        {"left Y up", -1, SDL_CONTROLLER_AXIS_LEFTY, -32768, 0, -1, 0, 1, 32767},
        {"right X left", -1, SDL_CONTROLLER_AXIS_RIGHTX, -20000, 0, -1, 0, 2, -20000},
        {"right Y up", -1, SDL_CONTROLLER_AXIS_RIGHTY, -1000, 0, -1, 0, 3, 999},
    };
    // Each case reads the state once and must raise the packet number by exactly one, so the first
    // reading is 1. An additional read inside the loop could upset that count.
    uint32_t last_packet = 0;
    for (const Case &c : cases) {
        neutral();
        if (c.button >= 0)
            SDL_JoystickSetVirtualButton(joy, c.button, 1);
        if (c.axis >= 0)
            SDL_JoystickSetVirtualAxis(joy, c.axis, c.value);
        xinput_pad_state st;
        // The filler shows up in any checked field that the call leaves unwritten.
        memset(&st, 0xAA, sizeof st);
        ASSERT_EQ(xbox_InputGetState(0, &st), 0u) << c.what;
        EXPECT_EQ(st.packet, last_packet + 1) << c.what;
        last_packet = st.packet;
        EXPECT_EQ(st.buttons, c.buttons) << c.what;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(st.analog[i], i == c.analog_index ? c.analog_value : 0) << c.what << " analog " << i;
        // Y is flipped as -1 - y, which keeps -32768 in range: it becomes 32767, and -1000 becomes
        // 999. A centred Y axis therefore reads -1, which is what the odd indices expect when the
        // case does not move them.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(st.thumbs[i], i == c.thumb ? c.thumb_value : (i & 1 ? -1 : 0)) << c.what << " thumb " << i;
    }
    EXPECT_EQ(xbox_InputIsConnected(0), 1);
    uint8_t caps[26];
    memset(caps, 0xAA, sizeof caps);
    EXPECT_EQ(xbox_InputGetCapabilities(0, 0, caps), 0u);
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[1], 1);
    for (int i = 2; i < 26; ++i)
        EXPECT_EQ(caps[i], 0) << i;
    // The other slots stay empty.
    xinput_pad_state st;
    for (uint32_t pad = 1; pad < 4; ++pad)
        EXPECT_EQ(xbox_InputGetState(pad, &st), XINPUT_NOT_CONNECTED) << pad;
}

TEST_F(VirtualPad, RumbleReachesTheController)
{
    // The first value goes to the low motor and the second to the high one, both at full 16-bit
    // width without scaling.
    const uint16_t motors[2] = {0x1234, 0xABCD};
    EXPECT_EQ(xbox_InputSetState(0, motors), 0u);
    EXPECT_EQ(s_rumbles, 1);
    EXPECT_EQ(s_rumble_low, 0x1234);
    EXPECT_EQ(s_rumble_high, 0xABCD);
    EXPECT_EQ(xbox_InputSetState(1, motors), XINPUT_NOT_CONNECTED);
    // The globals still hold the earlier strengths, so reading zeros proves that the stop request
    // reached the device.
    const uint16_t stop[2] = {0, 0};
    EXPECT_EQ(xbox_InputSetState(0, stop), 0u);
    EXPECT_EQ(s_rumble_low, 0);
    EXPECT_EQ(s_rumble_high, 0);
}

TEST_F(VirtualPad, KeyboardMergesIntoPadZero)
{
    // Set after xbox_InputInit has run, so the switch has to take effect without a restart of the
    // input layer.
    setenv("RECOMP_KEYBOARD", "1", 1);
    neutral();
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTX, 5000);
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTY, 5000);
    SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_B, 1);
    SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_START, 1);
    xbox_InputKeySet('W', 1);     // left stick up
    xbox_InputKeySet('Z', 1);     // A
    xbox_InputKeySet(0x08, 1);    // back
    xinput_pad_state kb;
    // Read first, because the merged packet is expected to be the keyboard's number plus the 1 of
    // the pad's first reading.
    uint32_t kb_packet = xbox_InputKeyboardState(&kb);
    xinput_pad_state st;
    ASSERT_EQ(xbox_InputGetState(0, &st), 0u);
    EXPECT_EQ(st.packet, kb_packet + 1);
    // Buttons from both sources are combined: start 0x10 from the pad and back 0x20 from the
    // keyboard give 0x30.
    EXPECT_EQ(st.buttons, 0x30);
    EXPECT_EQ(st.analog[0], 255);
    EXPECT_EQ(st.analog[1], 255);
    EXPECT_EQ(st.thumbs[0], 5000);    // the keyboard's X is 0: the pad's stays
    EXPECT_EQ(st.thumbs[1], 32767);   // the keyboard's Y replaces the pad's
    EXPECT_EQ(st.thumbs[2], 0);
}

TEST_F(VirtualPad, DetachedPadIsNotConnected)
{
    xinput_pad_state st;
    ASSERT_EQ(xbox_InputGetState(0, &st), 0u);
    // Closes only the test's own handle; the input layer still holds one and has to notice the
    // loss itself. Clearing joy and device keeps TearDown from releasing them a second time.
    SDL_JoystickClose(joy);
    joy = nullptr;
    ASSERT_EQ(SDL_JoystickDetachVirtual(device), 0);
    device = -1;
    EXPECT_EQ(xbox_InputGetState(0, &st), XINPUT_NOT_CONNECTED);
    EXPECT_EQ(xbox_InputIsConnected(0), 0);
    const uint16_t motors[2] = {1, 2};
    EXPECT_EQ(xbox_InputSetState(0, motors), XINPUT_NOT_CONNECTED);
    // With the keyboard on, pad 0 falls back to it.
    setenv("RECOMP_KEYBOARD", "1", 1);
    xbox_InputKeySet('S', 1);
    ASSERT_EQ(xbox_InputGetState(0, &st), 0u);
    // The keyboard's full downward value is -32767, whereas a live stick pushed fully down reads
    // -32768.
    EXPECT_EQ(st.thumbs[1], -32767);
    EXPECT_EQ(xbox_InputAnyOpen(), 1);   // the slot keeps its handle until shutdown
    // TearDown calls this again, so a second shutdown must do no harm.
    xbox_InputShutdown();
    EXPECT_EQ(xbox_InputAnyOpen(), 0);
}

}  // namespace
