#pragma once
// A small archive built wholly in memory (sync's batches for the restore worker): each entry's
// bytes given up front, the finished zip handed back as bytes. Nothing touches the disk.
#include <string>
#include <utility>
#include <vector>

namespace ovik::backup {

// The zip of the (name, bytes) entries in order, stored as they are. Fails with the zip writer's text.
std::string archive_build_memory(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace ovik::backup
