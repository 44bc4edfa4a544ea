// The input map: control, source and key names, binding lists, key
// resolution, generic pad mapping with dead zones, and merging.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "input/input_map.h"

namespace {

// Lookup ignores letter case and must match the whole name. F13, F0, the zero-padded F01 and the
// trailing letter in F1x all give -1, as does numpad10. Numpad digits count up from 0x60, so
// numpad7 is 0x67, while letters and digits use their own character code.
TEST(InputMap, KeyNamesToCodes)
{
    struct Case {
        const char *name;
        int32_t vk;
    } cases[] = {
        {"f12", 0x7B},    {"F1", 0x70},       {"F13", -1},        {"F0", -1},         {"F01", -1},
        {"F1x", -1},      {"numpad10", -1},   {"NUMPAD7", 0x67},  {"numpad0", 0x60},  {"numpad", -1},
        {"a", 'A'},       {"Z", 'Z'},         {"5", '5'},         {"#", -1},          {"", -1},
        {"Space", 0x20},  {"return", 0x0D},   {"ESC", 0x1B},      {"quote", 0xDE},    {"mouse5", 0x06},
        {"lctrl", 0xA2},  {"nosuchkey", -1},  {"numpadadd", 0x6B}, {"f", 'F'},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xbox_InputMap_KeyFromName(c.name), c.vk) << c.name;
    // A null name is handled like an unknown one, so callers can pass a missing setting straight
    // through.
    EXPECT_EQ(xbox_InputMap_KeyFromName(nullptr), -1);
}

// Several names may read as one code, but each code prints as a single name: both "return" and
// "enter" belong to 0x0D, and only "enter" comes back.
TEST(InputMap, CodesToKeyNames)
{
    struct Case {
        uint32_t vk;
        const char *name;
    } cases[] = {{'Q', "Q"},        {'7', "7"},         {0x7B, "F12"},   {0x67, "Numpad7"},
                 {0x0D, "enter"},   {0x11, "ctrl"},     {0x1B, "escape"}, {0xDE, "quote"},
                 {0x6A, "numpadmultiply"}};
    for (const Case &c : cases)
        EXPECT_STREQ(xbox_InputMap_KeyName(c.vk), c.name) << c.vk;
    // Codes without a name give a null pointer rather than an empty string. The loop below relies
    // on that to skip them.
    EXPECT_EQ(xbox_InputMap_KeyName(0x00), nullptr);
    EXPECT_EQ(xbox_InputMap_KeyName(0xFF), nullptr);
    // Every name in the list reads back to its own code.
    for (uint32_t vk = 0; vk < 256; ++vk)
        if (const char *n = xbox_InputMap_KeyName(vk))
            EXPECT_EQ(xbox_InputMap_KeyFromName(n), (int32_t)vk) << n;
}

// Controls run from 0 to 23 and sources from 0 to 31, with null just past the end. The two tables
// are separate: "right_stick_right" is control 23 but source 31, so an index from one must not be
// used in the other.
TEST(InputMap, ControlAndSourceNames)
{
    EXPECT_STREQ(xbox_InputMap_ControlName(0), "dpad_up");
    EXPECT_STREQ(xbox_InputMap_ControlName(23), "right_stick_right");
    EXPECT_EQ(xbox_InputMap_ControlName(24), nullptr);
    EXPECT_EQ(xbox_InputMap_ControlFromName("BLACK"), 12);
    EXPECT_EQ(xbox_InputMap_ControlFromName("nothing"), -1);
    EXPECT_EQ(xbox_InputMap_ControlFromName(nullptr), -1);
    // Source 0 is a real entry called "none", distinct from the -1 that reports an unknown name.
    EXPECT_STREQ(xbox_InputMap_SourceName(0), "none");
    EXPECT_STREQ(xbox_InputMap_SourceName(31), "right_stick_right");
    EXPECT_EQ(xbox_InputMap_SourceName(32), nullptr);
    EXPECT_EQ(xbox_InputMap_SourceFromName("Left_Shoulder"), 10);
    EXPECT_EQ(xbox_InputMap_SourceFromName(""), -1);
    // Getting the same index back also shows that no two entries of a table share a name, since
    // the later one would otherwise read back as the earlier.
    for (uint32_t i = 0; i < 24; ++i)
        EXPECT_EQ(xbox_InputMap_ControlFromName(xbox_InputMap_ControlName(i)), (int32_t)i);
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(xbox_InputMap_SourceFromName(xbox_InputMap_SourceName(i)), (int32_t)i);
}

// Parsing returns how many entries it had to drop. A control holds four keys, so the T in
// "Q,W,E,R,T" counts as one rejection. Repeated keys, empty entries and "none" are skipped without
// being counted, and a bad or overlong name does not stop the valid ones after it.
TEST(InputMap, BindingListsParseAndPrint)
{
    struct Case {
        const char *text;
        int32_t rejected;
        const char *printed;
    } cases[] = {
        {"Space, space ,Q", 0, "space, Q"},
        {"Q,W,E,R,T", 1, "Q, W, E, R"},
        {"banana", 1, "none"},
        {"none", 0, "none"},
        {"NONE, f12 ,, enter", 0, "F12, enter"},
        {"return", 0, "enter"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, A", 1, "A"},
        {"", 0, "none"},
    };
    for (const Case &c : cases) {
        key_binding_set set;
        memset(&set, 0, sizeof set);
        set.count[3] = 2;  // replaced, not appended to
        EXPECT_EQ(xbox_InputMap_BindingsParse(&set, 3, c.text), c.rejected) << c.text;
        char buf[64];
        EXPECT_STREQ(xbox_InputMap_BindingsFormat(&set, 3, buf, sizeof buf), c.printed) << c.text;
    }
    key_binding_set set;
    memset(&set, 0, sizeof set);
    // -1 means the call itself was unusable, through a null set or a control past 23, and is kept
    // apart from a count of rejected names.
    EXPECT_EQ(xbox_InputMap_BindingsParse(nullptr, 0, "A"), -1);
    EXPECT_EQ(xbox_InputMap_BindingsParse(&set, 24, "A"), -1);
    // A null text clears the list just as an empty one does, so the count set here must drop to 0.
    set.count[0] = 1;
    EXPECT_EQ(xbox_InputMap_BindingsParse(&set, 0, nullptr), 0);
    EXPECT_EQ(set.count[0], 0);
    char buf[8];
    EXPECT_STREQ(xbox_InputMap_BindingsFormat(nullptr, 0, buf, sizeof buf), "none");
    EXPECT_STREQ(xbox_InputMap_BindingsFormat(&set, 30, buf, sizeof buf), "none");
    // Cut to the buffer, always terminated.
    xbox_InputMap_BindingsParse(&set, 1, "backspace, capslock");
    // Eight bytes leave room for seven characters and the terminator, so the cut may fall inside a
    // name.
    EXPECT_STREQ(xbox_InputMap_BindingsFormat(&set, 1, buf, sizeof buf), "backspa");
    char tiny[1] = {'x'};
    // With size 0 there is no room even for a terminator, so the buffer must stay untouched.
    xbox_InputMap_BindingsFormat(&set, 1, tiny, 0);
    EXPECT_EQ(tiny[0], 'x');
    // The code is written directly into the set because 0xFF has no name to parse. It prints as
    // "?" so that the binding still shows.
    set.keys[2][0] = 0xFF;
    set.count[2] = 1;
    EXPECT_STREQ(xbox_InputMap_BindingsFormat(&set, 2, buf, sizeof buf), "?");
}

// Builds the bindings used by the resolve test. Control 0 and 7 are button bits, 8 and 15 are the
// first and last analog values, 16 to 19 are left stick up, down, left and right, and 20 and 23
// are right stick up and right. Control 16 has two keys, either of which is enough. The memset
// leaves all other controls unbound.
key_binding_set wasd_set(uint8_t diagonal)
{
    key_binding_set set;
    memset(&set, 0, sizeof set);
    xbox_InputMap_BindingsParse(&set, 0, "up");
    xbox_InputMap_BindingsParse(&set, 7, "ctrl");
    xbox_InputMap_BindingsParse(&set, 8, "Z");
    xbox_InputMap_BindingsParse(&set, 15, "3");
    xbox_InputMap_BindingsParse(&set, 16, "W, numpad8");
    xbox_InputMap_BindingsParse(&set, 17, "S");
    xbox_InputMap_BindingsParse(&set, 18, "A");
    xbox_InputMap_BindingsParse(&set, 19, "D");
    xbox_InputMap_BindingsParse(&set, 20, "I");
    xbox_InputMap_BindingsParse(&set, 23, "L");
    set.diagonal = diagonal;
    return set;
}

// Opposite keys cancel to 0. With the diagonal flag off, S and A push both axes to the full 32767;
// with it on, each is scaled by 0.7071 to 23169, so the stick's length stays at about 32767. A
// single direction is not scaled.
TEST(InputMap, HeldKeysResolveIntoAPad)
{
    struct Case {
        const char *held;
        uint8_t diagonal;
        uint16_t buttons;
        uint8_t a, rt;
        int16_t lx, ly, rx, ry;
    } cases[] = {
        {"", 0, 0, 0, 0, 0, 0, 0, 0},
        {"W", 0, 0, 0, 0, 0, 32767, 0, 0},
        {"h", 0, 0, 0, 0, 0, 32767, 0, 0},  // h: numpad 8
        {"WS", 0, 0, 0, 0, 0, 0, 0, 0},
        {"AD", 0, 0, 0, 0, 0, 0, 0, 0},
        {"SA", 0, 0, 0, 0, -32767, -32767, 0, 0},
        {"SA", 1, 0, 0, 0, -23169, -23169, 0, 0},
        {"D", 1, 0, 0, 0, 32767, 0, 0, 0},
        {"IL", 0, 0, 0, 0, 0, 0, 32767, 32767},
        {"u", 0, 0x01, 0, 0, 0, 0, 0, 0},   // u: up arrow
        {"c", 0, 0x80, 0, 0, 0, 0, 0, 0},   // c: ctrl
        {"Z3", 0, 0, 255, 255, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        key_binding_set set = wasd_set(c.diagonal);
        uint8_t down[256] = {};
        // Capital letters and digits index the key table by their own character code; the
        // lowercase letters stand for keys that have no such character.
        for (const char *p = c.held; *p; ++p)
            down[*p == 'h' ? 0x68 : *p == 'u' ? 0x26 : *p == 'c' ? 0x11 : (uint8_t)*p] = 1;
        down[0] = 1;  // code 0 is never a key
        xinput_gamepad out;
        // The garbage fill exposes any checked field the resolver fails to write, such as analog
        // 3, whose control 11 has no key.
        memset(&out, 0xAA, sizeof out);
        xbox_InputMap_KeysResolve(&set, down, &out);
        EXPECT_EQ(out.buttons, c.buttons) << c.held;
        EXPECT_EQ(out.analog[0], c.a) << c.held;
        EXPECT_EQ(out.analog[7], c.rt) << c.held;
        EXPECT_EQ(out.analog[3], 0) << c.held;
        EXPECT_EQ(out.thumbs[0], c.lx) << c.held;
        EXPECT_EQ(out.thumbs[1], c.ly) << c.held;
        EXPECT_EQ(out.thumbs[2], c.rx) << c.held;
        EXPECT_EQ(out.thumbs[3], c.ry) << c.held;
    }
}

// The dead zone is a percentage of full travel, applied to the stick's length, and the rest is
// stretched back to full range: (18841 - 4915) / (32767 - 4915) is one half, giving about 16384.
// Length is limited to 32767, so a full diagonal becomes 23170 on each axis. The tolerance of 1
// allows for rounding.
TEST(InputMap, StickAndTriggerDeadZones)
{
    struct Stick {
        int x, y, dz;
        int ex, ey;
    } sticks[] = {
        {1000, 0, 15, 0, 0},
        {32767, 32767, 15, 23170, 23170},
        {32767, 0, 15, 32767, 0},
        {-32768, 0, 0, -32767, 0},
        {0, 4915, 15, 0, 0},         // exactly on the dead zone (15 % of 32767 = 4915)
        {0, 18841, 15, 0, 16384},    // half way out of the dead zone
        {0, -32768, 200, 0, -32767}, // the dead zone is capped at 95 %
    };
    for (const Stick &s : sticks) {
        int16_t x = 1, y = 1;
        xbox_InputMap_ApplyStick(s.x, s.y, s.dz, &x, &y);
        EXPECT_NEAR(x, s.ex, 1) << s.x << "," << s.y;
        EXPECT_NEAR(y, s.ey, 1) << s.x << "," << s.y;
    }
    // Compare with python-free arithmetic: direction is kept.
    int16_t x, y;
    // Cutting each axis separately would bend the direction: with 3277 taken off both, the ratio
    // would be about -2.5 instead of -2.
    xbox_InputMap_ApplyStick(20000, -10000, 10, &x, &y);
    EXPECT_NEAR((double)x / y, -2.0, 0.001);

    // 5 % of 255 is 12.75, so 12 is swallowed and 13 gives the smallest nonzero output. Values
    // outside 0 to 255 are clamped.
    struct Trigger {
        int v, dz, expect;
    } triggers[] = {{12, 5, 0}, {255, 5, 255}, {13, 5, 1}, {-5, 0, 0}, {999, 0, 255}, {128, 200, 0}, {0, 0, 0}};
    for (const Trigger &t : triggers)
        EXPECT_EQ(xbox_InputMap_ApplyTrigger(t.v, t.dz), t.expect) << t.v << " dz " << t.dz;
}

void expect_pad(const xinput_gamepad &got, const xinput_gamepad &want)
{
    EXPECT_EQ(got.buttons, want.buttons);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(got.analog[i], want.analog[i]) << "analog " << i;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(got.thumbs[i], want.thumbs[i]) << "thumb " << i;
}

TEST(InputMap, GenericPadMapsWithDefaults)
{
    pad_map map;
    // The fill makes a field left out by the defaults show up as 0xEE.
    memset(&map, 0xEE, sizeof map);
    xbox_InputMap_PadMapDefaults(&map);
    // The position is the control and the value is the source it reads: control 0, dpad up, reads
    // source 12.
    const uint8_t expect_sources[16] = {12, 13, 14, 15, 7, 5, 8, 9, 1, 2, 3, 4, 10, 11, 22, 23};
    EXPECT_EQ(memcmp(map.source, expect_sources, 16), 0);
    EXPECT_EQ(map.stick[0], 0);
    EXPECT_EQ(map.stick[1], 1);
    EXPECT_EQ(map.stick_dead[0], 15);
    EXPECT_EQ(map.trigger_dead, 5);
    EXPECT_EQ(map.threshold, 50);

    // Indexed by source number, with the raw stick axes in 32 to 35. Sources feeding analog values
    // are shifted right by 7, so 32767 becomes 255 and 1536 becomes 12.
    int16_t v[36] = {};
    v[12] = 32767;   // dpad up
    v[7] = 16382;    // start, just under the threshold (50 % of 32767 = 16383)
    v[5] = 16383;    // back, at the threshold
    v[1] = 32767;    // south -> A
    v[4] = -32768;   // north, negative -> 0
    v[22] = 32767;   // left trigger
    v[23] = 1536;    // right trigger: 12 after the shift, inside the dead zone
    v[34] = 32767;   // generic right stick X
    v[33] = -32768;  // generic left stick Y
    xinput_gamepad out;
    xbox_InputMap_PadMap(&map, v, &out);
    expect_pad(out, {0x01 | 0x20, {255, 0, 0, 0, 0, 0, 255, 0}, {0, -32767, 32767, 0}});

    // Swapped sticks, a stick with no source, threshold 0 means any press.
    map.stick[0] = 1;
    // 7 names neither input stick, so the right stick must rest at 0, although the previous call
    // left 32767 in its X axis.
    map.stick[1] = 7;
    map.threshold = 0;
    v[7] = 1;
    xbox_InputMap_PadMap(&map, v, &out);
    // The 32767 still in the right stick's X input now arrives on the left stick.
    EXPECT_EQ(out.thumbs[0], 32767);
    EXPECT_EQ(out.thumbs[2], 0);
    EXPECT_EQ(out.thumbs[3], 0);
    EXPECT_TRUE(out.buttons & 0x10);
}

// The result goes into the first pad. Buttons are combined and each analog value takes the larger.
// Sticks are chosen as a whole by length: (0, 2000) beats (1000, 1000), whose length is about
// 1414, so X becomes 0 rather than 1000. Mixing axes would produce a direction neither pad gave.
TEST(InputMap, MergeKeepsTheStrongerInput)
{
    xinput_gamepad a = {0x01, {10, 200, 0, 0, 0, 0, 0, 0}, {1000, 1000, -30000, 0}};
    xinput_gamepad b = {0x80, {50, 100, 0, 0, 0, 0, 0, 9}, {0, 2000, 100, 100}};
    xbox_InputMap_PadMerge(&a, &b);
    expect_pad(a, {0x81, {50, 200, 0, 0, 0, 0, 0, 9}, {0, 2000, -30000, 0}});
}

}  // namespace
