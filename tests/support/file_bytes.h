// Whole files as bytes, for tests that craft files and compare them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Writes the bytes as the whole file (created or emptied); false on failure.
bool file_bytes_write(const std::string &path, const std::vector<uint8_t> &bytes);
