// The kernel's export vocabulary: ordinals 1 to 378, each with its name, the
// bytes its stdcall arguments take on the guest stack, whether it is a data
// export, and its adapter when one exists.
#pragma once
#include <cstdint>

#include "guest/recomp.h"

enum : uint32_t {
    KERNEL_ORDINAL_COUNT = 378,
    KERNEL_ARGS_UNKNOWN = 255,  // argument bytes of an ordinal whose size is not known
};

// Flags of an export.
enum : uint8_t {
    KX_IMPORTED = 1,  // this title imports it
    KX_CENSUS = 2,    // the start-up census counts it as resolved
    KX_DATA = 4,      // a data export: bound to its object in the kernel data block
};

struct kernel_export {
    const char *name;   // "" for an ordinal the kernel does not name
    uint8_t arg_bytes;  // 0 for data exports; KERNEL_ARGS_UNKNOWN when unknown
    uint8_t flags;
    recomp_func adapter;  // null: none (yet)
};

// Indexed by ordinal; row 0 is unused.
extern const kernel_export g_kernel_exports[KERNEL_ORDINAL_COUNT + 1];

// The title's own import list (its imported ordinals, then zeros), used by the
// start-up census when no guest import table can be read.
extern const uint32_t g_thunk_ordinals[KERNEL_ORDINAL_COUNT];

// The row of an ordinal, or null outside 1..378.
const kernel_export *kernel_export_of(uint32_t ordinal);
