// The window's menu bar.
//
// The model (entries, command identifiers, check marks and texts) is free of
// any toolkit; the window draws it with Dear ImGui over the top strip of the
// picture, in windowed mode only.
#pragma once
#include <cstddef>

// Command identifiers.
enum {
    MENU_SCALE = 1000,        // + tenths: 1010, 1015, 1020, 1030, 1040
    MENU_ASPECT_4_3 = 1100,
    MENU_ASPECT_16_9 = 1101,
    MENU_RATE = 1200,         // + rate: 1260, 1320
    MENU_RATE_TOGGLE = 1400,
    MENU_FULLSCREEN = 1401,
    MENU_KEY = 1500,          // + key action: 1500..1510
    MENU_KEY_DEFAULTS = 1600,
};

// One entry of a drop-down, in order.
struct menu_entry {
    const char *submenu;  // "Internal Resolution", "Aspect Ratio", "Frame Rate", or null
    int id;               // 0: greyed text without a command
    int separator_before;
};

// Entries of "Display" (menu 0) and "Controls" (menu 1); the count goes to *count.
const menu_entry *menu_entries(int menu, int *count);
// Runs a command; 1 when the identifier is one of the menu's, else 0.
int menu_command(int id);
// 1 when the entry shows a check mark now.
int menu_checked(int id);
// The entry's current text (UTF-8, cut to size); empty for an unknown identifier.
void menu_label(int id, char *out, size_t size);

// Called once the window has opened (main thread).
void zel_menu_install(void);
