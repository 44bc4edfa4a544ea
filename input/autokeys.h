// Scripted inputs: the AUTOKEYS script of timed presses of named inputs and
// the AUTOAIM aim, evaluated against the script clock (milliseconds since the
// first input poll). Pure computation on the caller's records.
#pragma once
#include <cstdint>

enum {
    AUTOKEYS_MAX = 512,
    AUTOKEYS_NAME_CAP = 12,  // up to 11 lower-case letters and a terminating 0
};

// One entry: a single press (end and period 0) or presses every period
// milliseconds from start until end.
struct auto_key_entry {
    int32_t start;
    int32_t end;
    int32_t period;
    char name[AUTOKEYS_NAME_CAP];
};

// Parses an AUTOKEYS text: entries "start-end/period:name" (seconds, period
// above 0) or "time:name", each optionally followed by one comma. Stops at the
// end, at an entry that fits neither form, or after max entries. Returns the
// number of entries stored. Times become whole milliseconds, clamped to the
// 32-bit range; a time that is not a number ends the parse.
int autokeys_parse(const char *text, auto_key_entry *out, int max);

// The first entry of that name pressed at script time t (ms) when one press
// lasts hold_ms; -1 when none is.
int autokeys_pressed(const auto_key_entry *entries, int n, const char *name, uint32_t t, uint32_t hold_ms);

// A hold time setting (AUTOFIRE_MS, AUTOKEY_MS): its integer value, or 500
// when the text is null, not a number, zero or negative.
uint32_t autokeys_hold_value(const char *text);

// The AUTOAIM aim at script time t (ms), starting from the centre (0.5, 0.5):
// "@t:x,y;t:x,y..." timed points, "sweep" or "sweep:t0:x,y" a moving aim,
// anything else a fixed "x,y".
void autoaim_at(const char *value, uint32_t t, double *x, double *y);
