// What the fuzz targets share: a guest memory window the guest services can
// reach, a temporary folder, and writing a file whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum : uint32_t { FUZZ_GUEST_BYTES = 16u << 20 };

// Reserves and commits the guest memory once (read-write) and points the
// guest globals at it; the same base afterwards.
uint8_t *fuzz_guest_memory(void);
// Calls a guest service with 32-bit arguments on a guest stack at stack_va:
// the return address, then the arguments. Traps unless the service popped
// exactly pop bytes.
void fuzz_guest_call(void (*service)(void), uint32_t stack_va, const uint32_t *args, int count, uint32_t pop);
// A new folder under /tmp for this process (removed at exit).
const std::string &fuzz_temp_dir(void);
void fuzz_write_file(const std::string &path, const void *data, size_t size);

// The switch state the stand-in host input poll hands to the board.
void fuzz_set_host_input(const uint8_t *bytes, size_t size);
