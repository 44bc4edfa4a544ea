// Display settings and the settings file.
//
// Each display setting comes from the environment (through ml_env: FPS,
// SCALE, ASPECT, STEREO), else from the settings file, else its default; the
// setters write the file at once. The settings file is "settings" in
// CONFIG_DIR (first-run set-up defaults it to the per-user folder; when it
// is unset or empty, ${XDG_CONFIG_HOME:-$HOME/.config}/<PREFIX>). It holds
// "key=value" lines, which host input's key bindings share.
//
// Thread safety: every file access takes one lock, so the menu and the input
// thread may write at the same time without losing a key; the values are
// atomic words.
#pragma once
#include <cstdint>

// The value of the last line that begins with key (its "=" included), up to
// 63 bytes and cut at a line end; null when the file cannot be read or holds
// no such line. The buffer is the calling thread's own, overwritten by its
// next call.
const char *zel_setting_get(const char *key);
// Replaces every line of key with one "<key><value>" line at the end, by
// writing "settings.tmp" and renaming it over the file. 0 on success; -1
// when nothing was changed (the file is never deleted or left half-written).
int zel_setting_put(const char *key, const char *value);

// Reads the four settings and prints the summary line. Called once before the
// window opens.
void zel_display_init(void);

uint32_t zel_fps_get(void);
uint32_t zel_scale10_get(void);
float zel_scale_getf(void);
uint32_t zel_scale_get(void);
uint32_t zel_wide_get(void);
uint32_t zel_stereo_get(void);

void zel_fps_set(uint32_t rate);
void zel_fps_toggle(void);
void zel_scale10_set(uint32_t tenths);
void zel_scale_set(uint32_t scale);
void zel_wide_set(int on);
void zel_stereo_set(int on);
