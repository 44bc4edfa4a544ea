/*
 * Saves a byte vector to disk, counting a failed close as a failed write.
 */
#include "support/file_bytes.h"

#include <cstdio>

bool file_bytes_write(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // An empty vector may have a null data(), so fwrite is skipped.
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}
