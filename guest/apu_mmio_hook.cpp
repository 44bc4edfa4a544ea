/*
 * Declines each fault: the answer is 0 and the record goes unread.
 */
#include "guest/apu_mmio_hook.h"

int xbox_VehMmioFault(plat_fault_record *) { return 0; }
