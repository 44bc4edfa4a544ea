// Display settings and the settings file.
#pragma once

void zel_display_init(void);
