// Executable images for the loader's tests, written by the repository's image
// tool (tools/xbe_write) from descriptions the tests give, and a capture of
// what the code under test writes to standard error.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct xbe_tool_result {
    int status;                 // the tool's exit code (-1: it could not be run)
    std::string error;          // what it wrote to standard error
    std::vector<uint8_t> image; // the image, when one was written
    bool output_left;           // whether any output file (or its temporary) exists after a failure
};

// Path of the image tool in the build tree.
std::string xbe_tool_path(void);
// Writes the description to a file, runs the tool on it with the extra options
// and collects the result. The files are removed afterwards.
xbe_tool_result xbe_tool_run(const std::string &description, const std::vector<std::string> &options = {});

// Reads a whole file; empty when it cannot be read.
std::vector<uint8_t> xbe_read_file(const std::string &path);

// Sends standard error (file descriptor 2) to a temporary file until
// stderr_capture_end, which restores it and returns what was written.
void stderr_capture_begin(void);
std::string stderr_capture_end(void);
