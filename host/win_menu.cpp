/*
 * Keeps the menu as constant tables of command identifiers and draws them with Dear ImGui as a bar
 * over the picture. Window events enter through host_ui_event, which records the pointer, the left
 * button and Escape in file-level state; host_ui_draw hands that state to the toolkit, draws the
 * entries and runs a clicked one through menu_command. Labels and check marks are computed on
 * demand from the display settings and the registered key bindings, so the tables hold no current
 * state. zel_menu_install has to succeed first: until it sets s_win, the event and draw functions
 * return 0 at once, and host_ui_close goes back to that condition.
 */
#include "host/win_menu.h"

#include <SDL2/SDL.h>
#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_sdl.h>

#include "imgui_impl_sdlrenderer.h"

#include "host/display_settings.h"
#include "host/fb_present_sdl.h"

// Host input's key bindings, as registered (menu_set_key_bindings).
static std::atomic<const menu_key_bindings *> s_keys{nullptr};

void menu_set_key_bindings(const menu_key_bindings *keys) { s_keys.store(keys); }

// Gives an empty string while no bindings are registered, so callers can test the first character
// without a null check.
static const char *key_name(uint32_t i)
{
    const menu_key_bindings *k = s_keys.load();
    return k ? k->key_name(i) : "";
}

// Scales, in tenths, for which menu_label has a text. k_display lists the same values as offsets
// from MENU_SCALE, so a new scale has to be added to both.
static const int k_tenths[] = {10, 15, 20, 30, 40};
static const int k_rates[] = {60, 120};

// Neighbouring rows with the same submenu name become one nested menu in draw_menu, so the rows of
// a group must stay next to each other.
static const menu_entry k_display[] = {
    {"Internal Resolution", MENU_SCALE + 10, 0}, {"Internal Resolution", MENU_SCALE + 15, 0},
    {"Internal Resolution", MENU_SCALE + 20, 0}, {"Internal Resolution", MENU_SCALE + 30, 0},
    {"Internal Resolution", MENU_SCALE + 40, 0}, {"Aspect Ratio", MENU_ASPECT_4_3, 0},
    {"Aspect Ratio", MENU_ASPECT_16_9, 0},       {"Frame Rate", MENU_RATE + 60, 0},
    {"Frame Rate", MENU_RATE + 120, 0},          {"Frame Rate", MENU_RATE_TOGGLE, 1},
    {nullptr, MENU_FULLSCREEN, 1},
};
// The first row has identifier 0 and is drawn as greyed text. The eleven rows after it follow the
// order of the key actions, 0 to 10.
static const menu_entry k_controls[] = {
    {nullptr, 0, 0},
    {nullptr, MENU_KEY + 0, 1}, {nullptr, MENU_KEY + 1, 0}, {nullptr, MENU_KEY + 2, 0}, {nullptr, MENU_KEY + 3, 0},
    {nullptr, MENU_KEY + 4, 0}, {nullptr, MENU_KEY + 5, 0}, {nullptr, MENU_KEY + 6, 0}, {nullptr, MENU_KEY + 7, 0},
    {nullptr, MENU_KEY + 8, 0}, {nullptr, MENU_KEY + 9, 0}, {nullptr, MENU_KEY + 10, 0},
    {nullptr, MENU_KEY_DEFAULTS, 1},
};

const menu_entry *menu_entries(int menu, int *count)
{
    if (menu == 0) {
        *count = (int)(sizeof k_display / sizeof k_display[0]);
        return k_display;
    }
    *count = (int)(sizeof k_controls / sizeof k_controls[0]);
    return k_controls;
}

// Asks SDL each time, so the check mark follows the window's real state. Desktop fullscreen
// matches too, because its flag value contains the SDL_WINDOW_FULLSCREEN bit.
static int is_fullscreen(void)
{
    SDL_Window *win = xbox_HostWindowSdl();
    return win && (SDL_GetWindowFlags(win) & SDL_WINDOW_FULLSCREEN) != 0;
}

int menu_command(int id)
{
    // The range ends just below MENU_ASPECT_4_3, and the offset is passed on as tenths: 1015 sets
    // 15, a scale of 1.5.
    if (id >= MENU_SCALE && id < MENU_SCALE + 100) {
        zel_scale10_set((uint32_t)(id - MENU_SCALE));
    } else if (id == MENU_ASPECT_4_3 || id == MENU_ASPECT_16_9) {
        // The two identifiers are consecutive, so 4:3 passes 0 and 16:9 passes 1.
        zel_wide_set(id - MENU_ASPECT_4_3);
    } else if (id >= MENU_RATE && id < MENU_RATE_TOGGLE) {
        zel_fps_set((uint32_t)(id - MENU_RATE));
    } else if (id == MENU_RATE_TOGGLE) {
        zel_fps_toggle();
    } else if (id == MENU_FULLSCREEN) {
        if (SDL_Window *win = xbox_HostWindowSdl())
            fb_present_toggle_fullscreen(win);
    } else if (id >= MENU_KEY && id < MENU_KEY + (int)MENU_KEY_ACTIONS) {
        // Without registered bindings nothing happens, but the identifier still counts as known
        // and the result stays 1.
        if (const menu_key_bindings *k = s_keys.load())
            k->learn(id - MENU_KEY);
    } else if (id == MENU_KEY_DEFAULTS) {
        if (const menu_key_bindings *k = s_keys.load())
            k->defaults();
    } else {
        return 0;
    }
    return 1;
}

int menu_checked(int id)
{
    // The ranges must match those of menu_command, so that the checked entry is the one whose
    // choice would set the value already in force.
    if (id >= MENU_SCALE && id < MENU_SCALE + 100)
        return (uint32_t)(id - MENU_SCALE) == zel_scale10_get();
    if (id == MENU_ASPECT_4_3 || id == MENU_ASPECT_16_9)
        return (uint32_t)(id - MENU_ASPECT_4_3) == zel_wide_get();
    if (id >= MENU_RATE && id < MENU_RATE_TOGGLE)
        return (uint32_t)(id - MENU_RATE) == zel_fps_get();
    if (id == MENU_FULLSCREEN)
        return is_fullscreen();
    return 0;
}

void menu_label(int id, char *out, size_t size)
{
    // With size 0 there is no room even for the terminator, so out stays untouched.
    if (!size)
        return;
    out[0] = 0;
    // The size shown is the scale applied to 640x480: 15 tenths give "1.5x (960x720)".
    for (int t : k_tenths)
        if (id == MENU_SCALE + t)
            snprintf(out, size, "%gx (%dx%d)", t / 10.0, t * 64, t * 48);
    for (int r : k_rates)
        if (id == MENU_RATE + r)
            snprintf(out, size, "%d fps", r);
    if (id == MENU_ASPECT_4_3)
        snprintf(out, size, "4:3");
    else if (id == MENU_ASPECT_16_9)
        snprintf(out, size, "16:9 (wider view)");
    else if (id == MENU_RATE_TOGGLE && key_name(MENU_KEY_ACTIONS - 1)[0])
        snprintf(out, size, "Toggle 60/120 fps\t%s", key_name(MENU_KEY_ACTIONS - 1));
    else if (id == MENU_RATE_TOGGLE)
        snprintf(out, size, "Toggle 60/120 fps");
    else if (id >= MENU_KEY && id < MENU_KEY + (int)MENU_KEY_ACTIONS) {
        const uint32_t i = (uint32_t)(id - MENU_KEY);
        const menu_key_bindings *k = s_keys.load();
        const char *key = key_name(i);
        // While this action is being learnt, the prompt takes the place of its key; otherwise an
        // empty key name shows as "(none)".
        snprintf(out, size, "%s:  %s", k ? k->action_name(i) : "",
                 k && k->learning() == (int)i ? "press a key in the game window..." : key[0] ? key : "(none)");
    } else if (id == MENU_KEY_DEFAULTS)
        snprintf(out, size, "Reset Keys to Defaults");
    else if (id == MENU_FULLSCREEN)
        snprintf(out, size, "Fullscreen\tF11");
    else if (id == 0)
        snprintf(out, size, "Mouse: aim; left button fires, right reloads");
}

// ---- The bar in the window ----------------------------------------------------------------------

// Module state (main thread only, apart from the capture flag).
static SDL_Window *s_win;
static SDL_Renderer *s_ren;
static int s_escape;                  // Escape closes the open menus in the next frame
static int s_pointer_in;              // the pointer is in the window
static float s_mouse_x, s_mouse_y;    // pointer in window pixels
// The press is latched apart from the held state, so a click that begins and ends between two
// frames still reaches the toolkit. host_ui_draw clears the latch.
static int s_button_held, s_button_pressed;
static std::atomic<int> s_bar_shown{0};
static int s_ran;                     // a command ran in this frame
static float s_bar_h = 20.0f;         // height of the top strip (measured once drawn)
// Who owns the mouse, published for host input, which reads it in its event watch and in its poll
// on another thread.
static std::atomic<int> s_captures{0};
// Where one item was drawn. Identifiers 0 and 1 stand for the two menu titles, negative ones for
// submenu headings and the rest for commands.
struct item_rect {
    int id;
    float x0, y0, x1, y1;
};
// Refilled in each frame that draws the bar. The tables need at most 28 entries: 2 titles, 3
// submenu headings and 23 commands.
static item_rect s_rects[32];
static int s_rect_count;

// Records the item ImGui submitted last, so it must be called straight after that item. Once the
// array is full, further items are dropped silently.
static void keep_rect(int id)
{
    if (s_rect_count >= (int)(sizeof s_rects / sizeof s_rects[0]))
        return;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    s_rects[s_rect_count++] = {id, a.x, a.y, b.x, b.y};
}

int host_ui_item_rect(int id, float *x0, float *y0, float *x1, float *y1)
{
    for (int i = 0; i < s_rect_count; i++)
        if (s_rects[i].id == id) {
            *x0 = s_rects[i].x0;
            *y0 = s_rects[i].y0;
            *x1 = s_rects[i].x1;
            *y1 = s_rects[i].y1;
            return 1;
        }
    return 0;
}

static int windowed(void) { return s_win && !(SDL_GetWindowFlags(s_win) & SDL_WINDOW_FULLSCREEN); }

// The s_win test comes first because no ImGui context exists before installation.
static int menu_open(void) { return s_win && ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId); }

// Whether the bar shows: in windowed mode, with the pointer over the top
// strip, or while one of its menus is open. No key shows it: the keys are the
// game's (F10 is the frame-rate key).
static int bar_wanted(void)
{
    // The open-menu test keeps the bar up while the pointer is down in a drop-down, outside the
    // strip.
    return windowed() && (menu_open() || (s_pointer_in && s_mouse_y >= 0 && s_mouse_y < s_bar_h));
}

static void update_capture(void)
{
    const int over_bar = s_pointer_in && s_mouse_y >= 0 && s_mouse_y < s_bar_h;
    // The bar must have been drawn and still be wanted. An open menu then claims the mouse
    // wherever the pointer is, so a click in a drop-down does not also fire in the game.
    s_captures.store(s_bar_shown && bar_wanted() && (over_bar || menu_open() || ImGui::GetIO().WantCaptureMouse));
}

int host_ui_captures_mouse(void) { return s_captures.load(); }
int host_ui_bar_shown(void) { return s_bar_shown; }

// Mouse coordinates in events are in the renderer's logical units: back to window pixels.
static void pointer_at(int x, int y)
{
    float wx = (float)x, wy = (float)y;
    int lw = 0, lh = 0;
    // Without a logical size the event coordinates already are window pixels and are kept as they
    // come.
    SDL_RenderGetLogicalSize(s_ren, &lw, &lh);
    if (lw > 0 && lh > 0) {
        int ix = 0, iy = 0;
        SDL_RenderLogicalToWindow(s_ren, (float)x, (float)y, &ix, &iy);
        wx = (float)ix;
        wy = (float)iy;
    }
    s_mouse_x = wx;
    s_mouse_y = wy;
    s_pointer_in = 1;
}

int host_ui_event(const SDL_Event *e)
{
    if (!s_win)
        return 0;
    // Taken before the event changes anything, so an event that ends the bar still asks for the
    // redraw that removes it.
    const int was = s_bar_shown || bar_wanted();
    switch (e->type) {
    case SDL_MOUSEMOTION:
        pointer_at(e->motion.x, e->motion.y);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        pointer_at(e->button.x, e->button.y);
        if (e->button.button == SDL_BUTTON_LEFT) {
            s_button_held = e->type == SDL_MOUSEBUTTONDOWN;
            s_button_pressed |= s_button_held;
        }
        break;
    case SDL_KEYDOWN:
        // The flag waits for host_ui_draw, which closes the menus inside an ImGui frame. With no
        // menu open, Escape leaves no trace here.
        if (e->key.keysym.sym == SDLK_ESCAPE && menu_open())
            s_escape = 1;
        break;
    case SDL_WINDOWEVENT:
        if (e->window.event == SDL_WINDOWEVENT_LEAVE)
            s_pointer_in = 0;
        break;
    default:
        return 0;
    }
    update_capture();
    // While the bar shows, every pointer or key change may change it.
    return was || bar_wanted();
}

static void draw_entry(const menu_entry &en)
{
    char text[160];
    menu_label(en.id, text, sizeof text);
    // The key hint after a tab is the shortcut column.
    const char *shortcut = nullptr;
    // Cutting at the tab makes two strings in one buffer: "Fullscreen\tF11" becomes the text
    // "Fullscreen" and the shortcut "F11".
    if (char *tab = strchr(text, '\t')) {
        *tab = 0;
        shortcut = tab + 1;
    }
    if (en.id == 0) {
        ImGui::TextDisabled("%s", text);
        return;
    }
    // The command runs at once, in the middle of the frame; s_ran makes host_ui_draw ask for
    // another one that shows its effect.
    if (ImGui::MenuItem(text, shortcut, menu_checked(en.id) != 0))
        s_ran |= menu_command(en.id);
    keep_rect(en.id);
}

static void draw_menu(int menu)
{
    int n = 0;
    const menu_entry *e = menu_entries(menu, &n);
    // The index advances inside the body: by one for a plain entry, by a whole group for a
    // submenu.
    for (int i = 0; i < n;) {
        if (e[i].separator_before && i > 0)
            ImGui::Separator();
        if (!e[i].submenu) {
            draw_entry(e[i++]);
            continue;
        }
        const char *sub = e[i].submenu;
        const int open = ImGui::BeginMenu(sub);
        // Negative identifiers keep headings apart from commands: the group that starts at row 5
        // is stored as -6.
        keep_rect(-1 - i);
        for (; i < n && e[i].submenu == sub; i++) {
            // The rows of a closed submenu are still stepped over, so that i ends up behind the
            // group.
            if (!open)
                continue;
            if (e[i].separator_before)
                ImGui::Separator();
            draw_entry(e[i]);
        }
        // ImGui allows EndMenu only after a BeginMenu that returned true.
        if (open)
            ImGui::EndMenu();
    }
}

int host_ui_draw(SDL_Renderer *ren)
{
    if (!s_win || ren != s_ren)
        return 0;
    const int show = bar_wanted();
    const int was_shown = s_bar_shown;
    s_rect_count = 0;
    if (!show) {
        s_bar_shown = 0;
        update_capture();
        return was_shown;  // one more frame closes its menus
    }
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // The pointer and the left button come from the window's own events.
    ImGuiIO &io = ImGui::GetIO();
    // -FLT_MAX is ImGui's value for no mouse, so nothing stays hovered once the pointer has left.
    io.MousePos = s_pointer_in ? ImVec2(s_mouse_x, s_mouse_y) : ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseDown[0] = s_button_pressed || s_button_held;
    io.MouseDown[1] = io.MouseDown[2] = false;
    // The button was pressed and released since the last frame. This frame shows it down, and the
    // next one, requested through the return value, shows it up and completes the click.
    const int pending = s_button_pressed && !s_button_held;
    s_button_pressed = 0;
    s_ran = 0;
    ImGui::NewFrame();
    // Level 0 closes the whole stack of popups, before the menus are submitted again below.
    if (s_escape && menu_open())
        ImGui::ClosePopupToLevel(0, false);
    s_escape = 0;
    if (ImGui::BeginMainMenuBar()) {
        if (ImGui::BeginMenu("Display")) {
            // Recorded before draw_menu submits further items, which would replace the title as
            // the last item.
            keep_rect(0);
            draw_menu(0);
            ImGui::EndMenu();
        } else {
            keep_rect(0);
        }
        if (ImGui::BeginMenu("Controls")) {
            keep_rect(1);
            draw_menu(1);
            ImGui::EndMenu();
        } else {
            keep_rect(1);
        }
        // Measured while the bar's own window is current; it replaces the starting guess of 20
        // pixels for the hover strip.
        s_bar_h = ImGui::GetWindowSize().y;
        ImGui::EndMainMenuBar();
    }
    ImGui::Render();
    // The bar is drawn in window pixels, over the picture.
    int lw = 0, lh = 0;
    // Saved because the bar must not be scaled and letterboxed with the picture. A size of 0 by 0
    // means none was set, so nothing is restored.
    SDL_RenderGetLogicalSize(ren, &lw, &lh);
    SDL_RenderSetLogicalSize(ren, 0, 0);
    SDL_RenderSetScale(ren, 1.0f, 1.0f);
    ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
    if (lw > 0 && lh > 0)
        SDL_RenderSetLogicalSize(ren, lw, lh);
    // Set before update_capture, which reads it.
    s_bar_shown = 1;
    update_capture();
    // A release not yet seen by the toolkit, a command that ran (the window
    // may have left windowed mode) or a bar just shown needs another frame.
    return pending || s_ran || !was_shown;
}

void host_ui_close(void)
{
    if (!s_win)
        return;
    // The backends go first, since they keep their data in the context destroyed after them.
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    s_win = nullptr;
    s_ren = nullptr;
    s_bar_shown = 0;
    s_captures.store(0);
}

void zel_menu_install(void)
{
    SDL_Window *win = xbox_HostWindowSdl();
    SDL_Renderer *ren = win ? SDL_GetRenderer(win) : nullptr;
    if (!ren || s_win)
        return;
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    // Null names stop ImGui from writing its settings and log files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Keeps the SDL backend from changing the mouse cursor.
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    if (!ImGui_ImplSDL2_InitForSDLRenderer(win) || !ImGui_ImplSDLRenderer_Init(ren)) {
        ImGui::DestroyContext();
        return;
    }
    // Set only after both backends have started, so a failed start leaves host_ui_event and
    // host_ui_draw inactive.
    s_win = win;
    s_ren = ren;
    printf("[ZEL] Display menu: Internal Resolution, Aspect Ratio, Frame Rate, Fullscreen; Controls menu: key bindings\n");
}
