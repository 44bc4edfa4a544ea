// A small guest world for tests: the guest address space built by the layout
// from a minimal executable image that the image tool writes.
#pragma once
#include <cstdint>
#include <string>

// Builds the address space (code at 0x11000..0x13000, data at 0x14000). The
// layout's report goes to *log when it is given. 1 on success.
int guest_world_start(std::string *log = nullptr);
// Releases it again.
void guest_world_stop(void);
// Host address of a guest address.
uint8_t *guest_world_host(uint32_t va);
uint32_t guest_world_rd32(uint32_t va);
void guest_world_wr32(uint32_t va, uint32_t value);
