#pragma once
// Reading a whole file, keeping the system's error code for callers that tell causes apart.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_buffer.hpp"

namespace ovik::core {

// 0 and the file's bytes in `out`, or the errno of the failure (`out` then unspecified).
int read_file_errno(const std::string& path, std::vector<std::uint8_t>& out);

// The same read straight into a buffer that is not zero-filled first: for large files.
int read_file_errno(const std::string& path, ByteBuffer& out);

// The file's bytes, or the system's error text.
std::vector<std::uint8_t> read_file(const std::string& path);

// Failures of read_small_file_errno that are not the system's.
inline constexpr int kNotRegularFile = -1;
inline constexpr int kFileTooLarge = -2;

// A small file at a path that came from outside (the page, a stored pointer): opened without
// blocking and without following a final symbolic link, so a FIFO, a device or a link to one
// cannot hold the caller or feed it without end; only a regular file of at most `max_bytes` is
// read. 0 and the bytes in `out`, kNotRegularFile, kFileTooLarge or the errno of the failure
// (EISDIR for a folder).
int read_small_file_errno(const std::string& path, std::vector<std::uint8_t>& out, std::size_t max_bytes);

// The same read from a descriptor already open (at its current offset, which is the start for
// a fresh one): only a regular file of at most `max_bytes`.
int read_regular_fd(int fd, std::vector<std::uint8_t>& out, std::size_t max_bytes);

// The text of a failure code of the readers above: "not a regular file", "file is too large"
// or the system's error text.
std::string read_error_text(int code);

}  // namespace ovik::core
