#pragma once
// Reading a whole file, keeping the system's error code for callers that tell causes apart.
#include <cstdint>
#include <string>
#include <vector>

namespace ovik::core {

// 0 and the file's bytes in `out`, or the errno of the failure (`out` then unspecified).
int read_file_errno(const std::string& path, std::vector<std::uint8_t>& out);

// The file's bytes, or the system's error text.
std::vector<std::uint8_t> read_file(const std::string& path);

}  // namespace ovik::core
