// 8-bit text: the one fixed code page of the guest's narrow strings.
//
// Guest file names and the Rtl ANSI/OEM conversions use Windows code page
// 1252 through this table and never through the host locale (no setlocale).
// The five bytes that code page leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) map to the control characters of the same value, as the system's own
// conversion does, so every byte round-trips.
#pragma once

#include <cstddef>
#include <cstdint>

// The UTF-16 code unit of one code-page byte.
uint16_t plat_cp1252_to_unicode(uint8_t byte);
// The code-page byte of a UTF-16 code unit; -1 when the code page has none.
int plat_unicode_to_cp1252(uint16_t unit);

// Converts code-page text of `len` bytes to NUL-terminated UTF-8 in `out`
// (`cap` bytes). Answers the UTF-8 length without the NUL, or -1 when it does
// not fit: a converted name is never cut.
long plat_cp1252_to_utf8(const char *text, size_t len, char *out, size_t cap);
// Converts NUL-terminated UTF-8 to NUL-terminated code-page text. Answers the
// length, or -1 when it does not fit, the UTF-8 is malformed, or a character
// has no code-page byte.
long plat_utf8_to_cp1252(const char *utf8, char *out, size_t cap);
