// The kernel's data exports and the offsets of their objects in the kernel
// data block, as the tests expect them.
#pragma once
#include <cstdint>

struct data_export_row {
    uint32_t ordinal, offset;
};

inline constexpr data_export_row k_data_export_rows[] = {
    {322, 0x000}, {324, 0x010}, {156, 0x020}, {164, 0x030}, {259, 0x040}, {16, 0x050},
    {326, 0x060}, {64, 0x070},  {70, 0x080},  {22, 0x090},  {30, 0x0A0},  {31, 0x0B0},
    {71, 0x0C0},  {157, 0x0D0}, {356, 0x0E0}, {323, 0x100}, {325, 0x110}, {353, 0x120},
    {354, 0x130}, {355, 0x300}, {41, 0x420},  {42, 0x460},  {40, 0x4A0},  {357, 0x500},
};

// The offset of a data export's object, -1 for any other ordinal.
inline int64_t data_export_offset(uint32_t ordinal)
{
    for (const data_export_row &d : k_data_export_rows)
        if (d.ordinal == ordinal)
            return d.offset;
    return -1;
}
