// Formatted printing for the guest: one engine behind RtlSprintf,
// RtlSnprintf, RtlVsprintf and RtlVsnprintf, which rebuilds each conversion of
// a guest format for the host's formatter and takes the arguments from a
// guest argument list (32-bit words; a 64-bit argument takes the next two
// words, low first, at 4-byte alignment as the guest's calling convention
// places them).
//
// Conversions: d i u x X o c (32-bit, or 64-bit with ll, q or I64; l is
// 32-bit), s (8-bit guest text; 0 prints "(null)"), S, ls and ws (UTF-16
// guest text, written as code-page 1252, "?" where it has no byte), e f g E G
// (a double), p ("%08x", "%#08x" with "#"), n (the count so far stored at a
// guest address), %% ; any other character is written as "%" and itself.
// Width and precision are capped at FORMAT_SCRATCH - 1; text is read only
// from readable guest memory and %n stores only into writable guest memory.
#pragma once
#include <cstdint>

enum : uint32_t {
    FORMAT_SCRATCH = 512,        // the host formatter's buffer for one conversion
    FORMAT_PLAIN_CAPACITY = 65536,  // RtlSprintf and RtlVsprintf
    FORMAT_TEXT_MAX = 0x100000,  // longest guest format or %s text read
};

// Formats into out (capacity bytes, always terminated when capacity > 0);
// answers the characters written without the terminating zero (at most
// capacity - 1). format is a terminated host string; args is the guest
// address of the first argument.
uint32_t bridge_format_printf(char *out, uint32_t capacity, const char *format, uint32_t args);
