// Calls of kernel exports the way translated code makes them: the arguments
// (last first) and a return address pushed on the guest stack, then an
// indirect call through the import slot, resolved by the runtime's fast and
// slow indirect-call lookups, which reach the kernel layer's dispatcher.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "support/guest_space.h"

// A return address inside the stand-in's code.
enum : uint32_t { KERNEL_CALL_RETURN = 0x00011FF0u };

// Once per process: makes a private working folder (the kernel log is written
// there), loads the stand-in image with the real loader, starts the kernel
// layer and binds the image's import table, as the boot does. False when the
// stand-in image is missing (a failure: standin_image_missing).
bool kernel_call_boot(void);
// The folder made by kernel_call_boot (empty before).
const std::string &kernel_call_dir(void);

// Binds a second import table, in guest heap memory, that imports every ordinal:
// slot i holds ordinal i + 1. Returns its guest address (0 on failure).
uint32_t kernel_call_bind_all(void);
// The import slot of an ordinal in that table.
uint32_t kernel_call_slot_va(uint32_t ordinal);

// Puts guest esp back at the main stack's top (less 256 bytes).
void kernel_call_reset_stack(void);
// Calls through the import slot at slot_va; returns guest eax.
uint32_t kernel_call_through(uint32_t slot_va, std::initializer_list<uint32_t> args,
                             uint32_t return_address = KERNEL_CALL_RETURN);
// Calls an ordinal through the table of kernel_call_bind_all.
uint32_t kernel_call(uint32_t ordinal, std::initializer_list<uint32_t> args = {});
