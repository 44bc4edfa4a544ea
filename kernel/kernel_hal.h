// HAL and system services.
#pragma once

// Called when the title returns to firmware or launches another image.
typedef void (*xbox_launch_handler)(const char *path, void *launch_page);

void xbox_SetLaunchHandler(xbox_launch_handler handler);
xbox_launch_handler xbox_GetLaunchHandler(void);
