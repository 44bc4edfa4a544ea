/*
 * Turns held keys and raw pad readings into one Xbox-style pad state, and converts key bindings
 * between settings text and key codes. On the keyboard path, parsed text fills a binding set,
 * which is then resolved against a 256-entry table of held keys. On the pad path, a map picks a
 * source value for each control and applies thresholds and dead zones. Both paths clear their
 * output first, so each needs its own struct before the merge combines them. Apart from constant
 * name tables, all state belongs to the caller.
 */
#include "input/input_map.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// The order is the control index used throughout: 0 to 7 are button bits, 8 to 15 are analog
// slots, and 16 to 19 and 20 to 23 are the sticks as up, down, left, right. Reordering names would
// rebind controls.
const char *const k_control_names[INPUT_MAP_CONTROLS] = {
    "dpad_up", "dpad_down", "dpad_left", "dpad_right", "start", "back", "left_thumb", "right_thumb",
    "a", "b", "x", "y", "black", "white", "left_trigger", "right_trigger",
    "left_stick_up", "left_stick_down", "left_stick_left", "left_stick_right",
    "right_stick_up", "right_stick_down", "right_stick_left", "right_stick_right"};

// The position is the number held in a pad map's source entries and the index into the pad values.
// Entry 0 means unbound.
const char *const k_source_names[INPUT_MAP_SOURCES] = {
    "none", "south", "east", "west", "north", "back", "guide", "start",
    "left_stick_click", "right_stick_click", "left_shoulder", "right_shoulder",
    "dpad_up", "dpad_down", "dpad_left", "dpad_right", "misc1", "touchpad",
    "paddle1", "paddle2", "paddle3", "paddle4", "left_trigger", "right_trigger",
    "left_stick_up", "left_stick_down", "left_stick_left", "left_stick_right",
    "right_stick_up", "right_stick_down", "right_stick_left", "right_stick_right"};

struct named_key {
    const char *name;
    uint8_t vk;
};

// Some codes have two names, such as "enter" and "return" for 0x0D. The code-to-name search
// returns the first match, so the earlier alias is the one written out. The size must match the
// number of entries, because a leftover null name would reach strcasecmp.
const named_key k_keys[50] = {
    {"mouse1", 0x01}, {"mouse2", 0x02}, {"mouse3", 0x04}, {"mouse4", 0x05}, {"mouse5", 0x06},
    {"backspace", 0x08}, {"tab", 0x09}, {"enter", 0x0D}, {"return", 0x0D}, {"shift", 0x10},
    {"ctrl", 0x11}, {"control", 0x11}, {"alt", 0x12}, {"pause", 0x13}, {"capslock", 0x14},
    {"escape", 0x1B}, {"esc", 0x1B}, {"space", 0x20}, {"pageup", 0x21}, {"pagedown", 0x22},
    {"end", 0x23}, {"home", 0x24}, {"left", 0x25}, {"up", 0x26}, {"right", 0x27},
    {"down", 0x28}, {"insert", 0x2D}, {"delete", 0x2E}, {"numpadmultiply", 0x6A}, {"numpadadd", 0x6B},
    {"numpadsubtract", 0x6D}, {"numpaddecimal", 0x6E}, {"numpaddivide", 0x6F}, {"lshift", 0xA0}, {"rshift", 0xA1},
    {"lctrl", 0xA2}, {"rctrl", 0xA3}, {"lalt", 0xA4}, {"ralt", 0xA5}, {"semicolon", 0xBA},
    {"equals", 0xBB}, {"comma", 0xBC}, {"minus", 0xBD}, {"period", 0xBE}, {"slash", 0xBF},
    {"grave", 0xC0}, {"leftbracket", 0xDB}, {"backslash", 0xDC}, {"rightbracket", 0xDD}, {"quote", 0xDE}};

const char *const k_letter_names[26] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                        "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
const char *const k_digit_names[10] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
const char *const k_function_names[12] = {"F1", "F2", "F3", "F4", "F5", "F6",
                                          "F7", "F8", "F9", "F10", "F11", "F12"};
const char *const k_numpad_names[10] = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                        "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};

// Linear search ignoring case; -1 for a null or unknown name. Every table slot must hold a string,
// so a table's names and its count have to grow together.
int32_t index_from_name(const char *const *names, uint32_t n, const char *name)
{
    if (name == nullptr)
        return -1;
    for (uint32_t i = 0; i < n; ++i)
        if (strcasecmp(names[i], name) == 0)
            return (int32_t)i;
    return -1;
}

// The number after `prefix` (case-insensitive) when it is written plainly
// (one or two digits, no leading zero) and lies in [low, high]; else -1.
int numbered(const char *name, const char *prefix, int low, int high)
{
    size_t pl = strlen(prefix), nl = strlen(name);
    // At most two characters may follow the prefix, so "F12" passes and "F123" fails. This also
    // keeps the number below 100, which fits the four-byte buffer used below.
    if (nl <= pl || nl > pl + 2 || strncasecmp(name, prefix, pl) != 0)
        return -1;
    const char *rest = name + pl;
    int v = 0;
    for (const char *p = rest; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
    }
    if (v < low || v > high)
        return -1;
    char back[4];
    snprintf(back, sizeof back, "%d", v);
    // Printing the number again and comparing rejects leading zeros: "F01" parses to 1, but "1"
    // differs from "01".
    return strcmp(back, rest) == 0 ? v : -1;
}

// Code 0 stands for no key, so it never counts as held, whatever the table has in slot 0.
bool key_held(uint8_t vk, const uint8_t key_down[256]) { return vk != 0 && key_down[vk] != 0; }

bool control_held(const key_binding_set *set, uint32_t control, const uint8_t key_down[256])
{
    // The count is capped so that a damaged set can't make the loop read past the key array.
    uint32_t n = set->count[control] > INPUT_MAP_KEYS_PER_CONTROL ? INPUT_MAP_KEYS_PER_CONTROL : set->count[control];
    for (uint32_t k = 0; k < n; ++k)
        if (key_held(set->keys[control][k], key_down))
            return true;
    return false;
}

// Opposite directions held together cancel to 0. Up and right are positive.
void resolve_stick(const key_binding_set *set, const uint8_t key_down[256], uint32_t first, int16_t *x, int16_t *y)
{
    // first: up, down, left, right
    int vy = (control_held(set, first, key_down) ? 1 : 0) - (control_held(set, first + 1, key_down) ? 1 : 0);
    int vx = (control_held(set, first + 3, key_down) ? 1 : 0) - (control_held(set, first + 2, key_down) ? 1 : 0);
    // 23169 is 32767 divided by the square root of 2, rounded down. With the diagonal setting at
    // 1, two held directions thus keep about the same deflection as one, instead of reaching the
    // corner.
    int scale = (set->diagonal == 1 && vx != 0 && vy != 0) ? 23169 : 32767;
    *x = (int16_t)(vx * scale);
    *y = (int16_t)(vy * scale);
}

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

const char *xbox_InputMap_ControlName(uint32_t i) { return i < INPUT_MAP_CONTROLS ? k_control_names[i] : nullptr; }

int32_t xbox_InputMap_ControlFromName(const char *name)
{
    return index_from_name(k_control_names, INPUT_MAP_CONTROLS, name);
}

const char *xbox_InputMap_SourceName(uint32_t i) { return i < INPUT_MAP_SOURCES ? k_source_names[i] : nullptr; }

int32_t xbox_InputMap_SourceFromName(const char *name)
{
    return index_from_name(k_source_names, INPUT_MAP_SOURCES, name);
}

// Single letters and digits map to their own uppercase ASCII code, so "a" gives 0x41. Longer names
// are tried as function keys, then numpad keys, then in the table. Returns -1 when nothing
// matches.
int32_t xbox_InputMap_KeyFromName(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return -1;
    if (name[1] == '\0') {
        char c = name[0];
        if (isalpha((unsigned char)c))
            return toupper((unsigned char)c);
        if (c >= '0' && c <= '9')
            return c;
        return -1;
    }
    int n = numbered(name, "F", 1, 12);
    if (n >= 0)
        return 0x6F + n;
    // The result is tested with >= 0 because "numpad0" legitimately yields 0.
    n = numbered(name, "numpad", 0, 9);
    if (n >= 0)
        return 0x60 + n;
    for (const named_key &k : k_keys)
        if (strcasecmp(k.name, name) == 0)
            return k.vk;
    return -1;
}

// The inverse of the name lookup: every name returned here is accepted there and gives the same
// code. Null for a code without a name.
const char *xbox_InputMap_KeyName(uint32_t vk)
{
    if (vk >= 'A' && vk <= 'Z')
        return k_letter_names[vk - 'A'];
    if (vk >= '0' && vk <= '9')
        return k_digit_names[vk - '0'];
    if (vk >= 0x70 && vk <= 0x7B)
        return k_function_names[vk - 0x70];
    if (vk >= 0x60 && vk <= 0x69)
        return k_numpad_names[vk - 0x60];
    for (const named_key &k : k_keys)
        if (k.vk == vk)
            return k.name;
    return nullptr;
}

// Replaces one control's keys with a comma-separated list and returns how many items were
// rejected, or -1 for a bad set or control. For example "A, a, foo" stores one key and returns 1.
int32_t xbox_InputMap_BindingsParse(key_binding_set *set, uint32_t control, const char *text)
{
    if (set == nullptr || control >= INPUT_MAP_CONTROLS)
        return -1;
    // The old keys are dropped before anything is parsed, so null text or a list of unknown names
    // leaves the control unbound.
    set->count[control] = 0;
    if (text == nullptr)
        return 0;
    int32_t rejected = 0;
    const char *p = text;
    for (;;) {
        const char *end = strchr(p, ',');
        if (end == nullptr)
            end = p + strlen(p);
        const char *b = p, *e = end;
        while (b < e && isspace((unsigned char)*b))
            ++b;
        while (e > b && isspace((unsigned char)e[-1]))
            --e;
        size_t len = (size_t)(e - b);
        // An item needs room for its terminator in 32 bytes, so 32 or more characters are rejected
        // without a lookup. Empty items, as in "A,,B", are skipped and not counted.
        if (len >= 32) {
            ++rejected;
        } else if (len > 0) {
            char item[32];
            memcpy(item, b, len);
            item[len] = '\0';
            if (strcasecmp(item, "none") != 0) {
                int32_t vk = xbox_InputMap_KeyFromName(item);
                uint8_t n = set->count[control];
                bool present = false;
                // Codes are compared, not names, so "enter, return" is stored once. The vk >= 0
                // test keeps an unknown name's -1 from matching a stored 0xFF. Duplicates are
                // ignored even when the list is full; only a new key then counts as rejected.
                for (uint8_t k = 0; k < n; ++k)
                    present |= vk >= 0 && set->keys[control][k] == (uint8_t)vk;
                if (vk < 0)
                    ++rejected;
                else if (present)
                    ;
                else if (n >= INPUT_MAP_KEYS_PER_CONTROL)
                    ++rejected;
                else {
                    set->keys[control][n] = (uint8_t)vk;
                    set->count[control] = (uint8_t)(n + 1);
                }
            }
        }
        if (*end == '\0')
            break;
        p = end + 1;
    }
    return rejected;
}

// Writes the list in the form the parser reads, with "none" for an empty or invalid control. Text
// that doesn't fit is cut off but still terminated.
char *xbox_InputMap_BindingsFormat(const key_binding_set *set, uint32_t control, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return buf;
    buf[0] = '\0';
    if (set == nullptr || control >= INPUT_MAP_CONTROLS || set->count[control] == 0) {
        snprintf(buf, size, "none");
        return buf;
    }
    uint32_t n = set->count[control] > INPUT_MAP_KEYS_PER_CONTROL ? INPUT_MAP_KEYS_PER_CONTROL : set->count[control];
    size_t used = 0;
    for (uint32_t k = 0; k < n && used + 1 < size; ++k) {
        const char *name = xbox_InputMap_KeyName(set->keys[control][k]);
        int w = snprintf(buf + used, size - used, "%s%s", k ? ", " : "", name ? name : "?");
        if (w < 0)
            break;
        used += (size_t)w;
        // snprintf returns the length it wanted to write, which can exceed the space left. Capping
        // it ends the loop and keeps size - used from wrapping around.
        if (used >= size)
            used = size - 1;
    }
    return buf;
}

// The output is cleared first, so a null set or key table gives a neutral pad.
void xbox_InputMap_KeysResolve(const key_binding_set *set, const uint8_t key_down[256], xinput_gamepad *out)
{
    memset(out, 0, sizeof *out);
    if (set == nullptr || key_down == nullptr)
        return;
    // The control index is also the bit number: start is control 4 and sets 0x10.
    for (uint32_t c = 0; c < 8; ++c)
        if (control_held(set, c, key_down))
            out->buttons |= (uint16_t)(1u << c);
    for (uint32_t c = 8; c < 16; ++c)
        if (control_held(set, c, key_down))
            out->analog[c - 8] = 255;
    resolve_stick(set, key_down, 16, &out->thumbs[0], &out->thumbs[1]);
    resolve_stick(set, key_down, 20, &out->thumbs[2], &out->thumbs[3]);
}

void xbox_InputMap_PadMapDefaults(pad_map *map)
{
    // Indexed by control, with values from the source table: control 8, "a", takes source 1,
    // "south".
    static const uint8_t k_default_sources[16] = {12, 13, 14, 15, 7, 5, 8, 9, 1, 2, 3, 4, 10, 11, 22, 23};
    memcpy(map->source, k_default_sources, sizeof k_default_sources);
    map->stick[0] = 0;
    map->stick[1] = 1;
    map->stick_dead[0] = 15;
    map->stick_dead[1] = 15;
    map->trigger_dead = 5;
    map->threshold = 50;
}

// Values inside the dead zone give 0 and the rest is stretched over the full range. With 5 percent
// the zone is 12, so 128 becomes 116 * 255 / 243 = 121 and 255 stays 255. The 95 percent cap keeps
// the divisor above zero.
uint8_t xbox_InputMap_ApplyTrigger(int value, int dead_percent)
{
    int v = clamp_int(value, 0, 255);
    int dz = clamp_int(dead_percent, 0, 95) * 255 / 100;
    if (dz >= v)
        return 0;
    return (uint8_t)((v - dz) * 255 / (255 - dz));
}

// The dead zone is round: it tests the distance from the centre and keeps the direction. At 15
// percent the zone is 4915, so (20000, 0) becomes (17747, 0).
void xbox_InputMap_ApplyStick(int x, int y, int dead_percent, int16_t *out_x, int16_t *out_y)
{
    double dz = (double)(clamp_int(dead_percent, 0, 95) * 32767 / 100);
    double m = std::sqrt((double)x * x + (double)y * y);
    // The <= also catches a centred stick with no dead zone, which would otherwise divide by zero
    // below.
    if (m <= dz) {
        *out_x = 0;
        *out_y = 0;
        return;
    }
    double s = (m - dz) / (32767.0 - dz);
    // Corners can lie further out than 32767; the cap keeps both results within int16_t.
    if (s > 1.0)
        s = 1.0;
    *out_x = (int16_t)std::lround((double)x / m * s * 32767.0);
    *out_y = (int16_t)std::lround((double)y / m * s * 32767.0);
}

void xbox_InputMap_PadMap(const pad_map *map, const int16_t values[36], xinput_gamepad *out)
{
    memset(out, 0, sizeof *out);
    if (map == nullptr || values == nullptr)
        return;
    int pct = map->threshold > 100 ? 100 : map->threshold;
    // 50 percent gives 16383. Zero percent becomes 1, since a threshold of 0 would press every
    // mapped button at rest.
    int threshold = pct == 0 ? 1 : pct * 32767 / 100;
    auto source_value = [&](uint8_t src) -> int {
        if (src == 0 || src >= INPUT_MAP_SOURCES)
            return 0;
        return values[src] < 0 ? 0 : values[src];
    };
    for (uint32_t c = 0; c < 8; ++c)
        if (map->source[c] != 0 && source_value(map->source[c]) >= threshold)
            out->buttons |= (uint16_t)(1u << c);
    for (uint32_t c = 8; c < 14; ++c)
        if (map->source[c] != 0 && source_value(map->source[c]) >= threshold)
            out->analog[c - 8] = 255;
    // The shift brings 0..32767 down to the 0..255 the trigger step expects.
    for (uint32_t c = 14; c < 16; ++c)
        out->analog[c - 8] = xbox_InputMap_ApplyTrigger(source_value(map->source[c]) >> 7, map->trigger_dead);
    for (uint32_t s = 0; s < 2; ++s) {
        // A stick choice above 1 turns that output stick off; it stays at the cleared zero.
        if (map->stick[s] > 1)
            continue;
        // Signed axis pairs follow the 32 named sources: 32 and 33 for stick 0, 34 and 35 for
        // stick 1.
        uint32_t at = 32 + 2u * map->stick[s];
        xbox_InputMap_ApplyStick(values[at], values[at + 1], map->stick_dead[s], &out->thumbs[2 * s],
                                 &out->thumbs[2 * s + 1]);
    }
}

// Combines two pads into the first: buttons are joined and the larger analog value wins.
void xbox_InputMap_PadMerge(xinput_gamepad *into, const xinput_gamepad *from)
{
    into->buttons |= from->buttons;
    for (int i = 0; i < 8; ++i)
        if (from->analog[i] > into->analog[i])
            into->analog[i] = from->analog[i];
    for (int s = 0; s < 2; ++s) {
        // Squared lengths are enough to compare, but two squares of -32768 sum to 2^31, hence 64
        // bits. The stick pushed further is copied as a pair, so axes from two devices never mix;
        // a tie keeps the existing one.
        int64_t a = (int64_t)into->thumbs[2 * s] * into->thumbs[2 * s] +
                    (int64_t)into->thumbs[2 * s + 1] * into->thumbs[2 * s + 1];
        int64_t b = (int64_t)from->thumbs[2 * s] * from->thumbs[2 * s] +
                    (int64_t)from->thumbs[2 * s + 1] * from->thumbs[2 * s + 1];
        if (b > a) {
            into->thumbs[2 * s] = from->thumbs[2 * s];
            into->thumbs[2 * s + 1] = from->thumbs[2 * s + 1];
        }
    }
}
