// The window's menu bar.
//
// The model (entries, command identifiers, check marks and texts) is free of
// any toolkit; the window draws it with Dear ImGui over the top strip of the
// picture, in windowed mode only.
#pragma once
#include <cstddef>
#include <cstdint>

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

// The key bindings that the "Controls" menu lists and learns, registered at
// start by host input (null, the default: the entries name no key and learn
// nothing). The last action is the frame-rate toggle.
enum { MENU_KEY_ACTIONS = 11 };
struct menu_key_bindings {
    const char *(*action_name)(uint32_t i);
    const char *(*key_name)(uint32_t i);   // "" when the action has no key
    void (*learn)(int i);                  // the next key pressed in the window is action i's
    int (*learning)(void);                 // the action being learnt, else -1
    void (*defaults)(void);
};
void menu_set_key_bindings(const menu_key_bindings *keys);

// ---- The bar in the window (main thread) --------------------------------------------------------

// Every SDL event of the window, before host input sees it; 1 when the bar
// wants the window drawn again.
int host_ui_event(const union SDL_Event *event);
// Draws the bar over the picture, in window coordinates, when it shows (the
// renderer's logical size is restored afterwards); 1 when it wants another frame.
int host_ui_draw(struct SDL_Renderer *ren);
// Ends the toolkit before the renderer is destroyed.
void host_ui_close(void);
// 1 while the mouse belongs to the bar (over it, or one of its menus open):
// host input then gives no button to the game.
int host_ui_captures_mouse(void);
// 1 when the bar was drawn in the last frame.
int host_ui_bar_shown(void);
// Where the entry of a command (or, for 0 and 1, the "Display" and "Controls"
// menus) was drawn in the last frame, in window pixels; 0 when it was not drawn
// (for tests: read it while the window is idle).
int host_ui_item_rect(int id, float *x0, float *y0, float *x1, float *y1);
