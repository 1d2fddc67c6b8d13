#pragma once
// The bridge's address card: {"port":N,"token":"..."}, the one line that tells a page, a test
// or a script where the headless shell listens and how to get in.
#include <cstdint>
#include <filesystem>
#include <string>

namespace ovik::platform {

// The JSON line, without a line break.
std::string bridge_line(std::uint16_t port, const std::string& token);

// Writes `line` to `path` with mode 0600 through a temporary file and a rename, so a reader
// never sees half a file or a readable token. A missing folder is created 0700.
void write_bridge_file(const std::filesystem::path& path, const std::string& line);

}  // namespace ovik::platform
