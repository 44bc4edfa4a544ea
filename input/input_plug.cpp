/*
 * Hands pointers to the input layer's functions to the window, menu and device-register modules,
 * through two constant tables and one plain handler.
 */
#include "input/input_plug.h"

#include "audio/apu_mmio_hook.h"
#include "host/fb_present_sdl.h"
#include "host/win_menu.h"
#include "input/host_input.h"
#include "input/keyboard_sdl.h"
#include "input/ohci_mmio_hook.h"
#include "input/xinput_device.h"

// A key action added on one side alone stops the build here.
static_assert((int)MENU_KEY_ACTIONS == (int)KEY_ACTION_COUNT, "the menu lists every key action");

// Filled by position, so the order must follow the members of fb_input_hooks.
static const fb_input_hooks k_window = {
    xbox_InputSdlInit, xbox_InputSetMainPump, host_input_sdl_setup, host_input_view_set, xbox_InputSdlEvent,
    xbox_InputAnyOpen,
};

static const menu_key_bindings k_keys = {
    zel_key_action_name, zel_key_name, zel_key_learn, zel_key_learning, zel_key_defaults,
};

void input_plug(void)
{
    xbox_FramebufferSetInput(&k_window);
    menu_set_key_bindings(&k_keys);
    xbox_MmioSetUsbWindow(xbox_OhciHandleMmio);
}
