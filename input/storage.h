// The board's stores and clock: the 64 KiB battery-backed backup memory
// ("backup.bin") and the 512-byte EEPROM ("eeprom.bin") in the save folder,
// the real-time clock, and the light-gun calibration the title keeps in them.
#pragma once
#include <cstdint>

#include "guest/marlune_profile.h"

// The gun calibration as the input layer uses it (c0..c9): c2, c4, c6 the X
// readings at the left, centre and right points minus 128; c1, c5, c9 128
// minus the Y readings at the top, centre and bottom points.
struct gun_calibration {
    int16_t c[GUN_CALIBRATION_WORDS];
};

// Guest services (no host arguments; offset, size, buffer, flags on the
// guest stack; eax = 0; 20 bytes popped).
void marlune_backup_read(void);
void marlune_backup_write(void);
void marlune_eeprom_read(void);
void marlune_eeprom_write(void);
// (ignored, size, buffer, ignored): the first min(size, 16) bytes of the
// BCD clock record of the host's local time.
void marlune_rtc_read(void);

// 1 with *out filled when the title's stored calibration is valid, else 0.
int marlune_gun_calibration(gun_calibration *out);

// Forgets what the stores loaded: the next use of each reads its file again,
// as at the start of a run.
void marlune_storage_forget(void);

// The 16-byte clock record of a broken-down local time: year % 100, month,
// day, weekday (0 = Sunday), hour, minute, second in packed BCD, then zeros.
void marlune_rtc_record(const struct tm *t, uint8_t out[16]);
