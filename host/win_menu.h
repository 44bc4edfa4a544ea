// The window's menu bar.
#pragma once

void zel_menu_install(void);
