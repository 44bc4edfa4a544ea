#include "kernel/kernel_hal.h"

static xbox_launch_handler s_launch_handler;

void xbox_SetLaunchHandler(xbox_launch_handler handler) { s_launch_handler = handler; }

xbox_launch_handler xbox_GetLaunchHandler(void) { return s_launch_handler; }
