// Whole-file reads and writes. A write never destroys a good file: it goes to a temporary file
// beside the target, which is renamed over the target only once complete.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace morvel::fileio {

// The whole file; IoError with the operating system's text on failure.
std::vector<uint8_t> read_file(const std::string& path);

// Write `data` to `path` through a temporary file and a rename. On failure the old file is left
// untouched, the temporary file is removed, and IoError is thrown.
void write_file_atomic(const std::string& path, std::span<const uint8_t> data);

}  // namespace morvel::fileio
