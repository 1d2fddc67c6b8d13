#pragma once
// Writing a whole buffer to a file descriptor, going on after short writes and interruptions.
#include <cstdint>
#include <span>

namespace ovik::core {

// 0 when all of `bytes` went out; else the errno of the failure, or -1 when the system wrote
// nothing without saying why.
int fd_write_all(int fd, std::span<const std::uint8_t> bytes);

// The same for a descriptor the caller opened and owns alone: on a failure it is closed and the
// failure thrown as core::Error (the system's text, or "failed to write whole buffer").
void fd_write_all_or_close(int fd, std::span<const std::uint8_t> bytes);

}  // namespace ovik::core
