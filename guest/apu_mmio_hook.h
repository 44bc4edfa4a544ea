// Decoding of host instructions that touch trapped device-register pages.
#pragma once

struct plat_fault_record;

// Nonzero when the fault was an access to a trapped device window and it
// has been performed.
int xbox_VehMmioFault(plat_fault_record *record);
