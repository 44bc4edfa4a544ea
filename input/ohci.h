// The OHCI USB host controllers.
#pragma once

void xbox_OhciInit(void);
