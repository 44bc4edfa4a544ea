// The board's small services: firmware load, the DIP switches and the
// development-unit probe (guest services: no host arguments, guest stack).
#pragma once
#include <cstdint>

// One argument; eax = 1 (the firmware counts as loaded); 8 bytes popped.
void marlune_jamma_firmware_load(void);
// No arguments; eax = the DIP-switch word; 4 bytes popped.
void marlune_dip_switches(void);
// No arguments; sets the profile's development-unit flag word to 1; eax unchanged; 4 bytes popped.
void marlune_devunit_probe(void);

// The DIP-switch word: DIP parsed with automatic base when set, else the DIP
// value of the display option that RES selects.
uint32_t marlune_dip_value(void);
