// Kernel layer start-up and shut-down, and the binding of the image's kernel imports.
#pragma once

void xbox_kernel_init(void);
void xbox_kernel_shutdown(void);
void xbox_kernel_bridge_init(void);
