/*
 * Links the guest layout to the window by passing it the UTF-16 title setter as a callback.
 */
#include "host/host_plug.h"

#include "guest/xbox_memory_layout.h"
#include "host/fb_present_sdl.h"

void host_plug(void) { xbox_LayoutSetWindowTitle(xbox_FramebufferWindowSetTitle); }
