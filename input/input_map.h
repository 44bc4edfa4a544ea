// Names of the pad's controls, generic pad sources and keys; key bindings,
// key resolution and generic pad mapping. Pure functions on the caller's records.
#pragma once

#include <cstddef>
#include <cstdint>

// The gamepad part of the pad state (everything after the packet number).
#pragma pack(push, 1)
struct xinput_gamepad {
    uint16_t buttons;    // d-pad up, down, left, right, start, back, left thumb, right thumb (0x01..0x80)
    uint8_t analog[8];   // A, B, X, Y, black, white, left trigger, right trigger
    int16_t thumbs[4];   // left X, left Y, right X, right Y; Y positive upwards
};
#pragma pack(pop)
static_assert(sizeof(xinput_gamepad) == 18, "gamepad part");

enum : uint32_t { INPUT_MAP_CONTROLS = 24, INPUT_MAP_SOURCES = 32, INPUT_MAP_KEYS_PER_CONTROL = 4 };

// Keys per control (control-major), the count per control, and the diagonal flag.
struct key_binding_set {
    uint8_t keys[INPUT_MAP_CONTROLS][INPUT_MAP_KEYS_PER_CONTROL];
    uint8_t count[INPUT_MAP_CONTROLS];
    uint8_t diagonal;  // 1: diagonals scaled to the unit circle
};

// Generic pad onto the console pad.
struct pad_map {
    uint8_t source[16];      // source of controls 0..15 (0 none)
    uint8_t stick[2];        // source stick of the left and right stick (0 left, 1 right, else none)
    uint8_t stick_dead[2];   // percent
    uint8_t trigger_dead;    // percent
    uint8_t threshold;       // percent
};

const char *xbox_InputMap_ControlName(uint32_t i);
int32_t xbox_InputMap_ControlFromName(const char *name);
const char *xbox_InputMap_SourceName(uint32_t i);
int32_t xbox_InputMap_SourceFromName(const char *name);
int32_t xbox_InputMap_KeyFromName(const char *name);
const char *xbox_InputMap_KeyName(uint32_t vk);

// Replaces the control's keys by the comma-separated list; returns how many
// items were rejected, -1 for a null set or a control above 23.
int32_t xbox_InputMap_BindingsParse(key_binding_set *set, uint32_t control, const char *text);
char *xbox_InputMap_BindingsFormat(const key_binding_set *set, uint32_t control, char *buf, size_t size);

void xbox_InputMap_KeysResolve(const key_binding_set *set, const uint8_t key_down[256], xinput_gamepad *out);
// values: [1..31] source values, [32..35] generic left X, Y, right X, Y.
void xbox_InputMap_PadMap(const pad_map *map, const int16_t values[36], xinput_gamepad *out);
void xbox_InputMap_PadMapDefaults(pad_map *map);
void xbox_InputMap_PadMerge(xinput_gamepad *into, const xinput_gamepad *from);
void xbox_InputMap_ApplyStick(int x, int y, int dead_percent, int16_t *out_x, int16_t *out_y);
uint8_t xbox_InputMap_ApplyTrigger(int value, int dead_percent);
