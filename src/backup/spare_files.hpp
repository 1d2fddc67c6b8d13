#pragma once
// One empty file made ahead in each folder a synced batch wrote a new file into: the next batch
// writes its first file of that folder into it, so the file system finds room for a new file
// after a batch has landed, not between a save on the other device and its showing here. A
// spare is named as a temporary file of this process ("spare.{pid}.0.tmp"), so a start after
// this process has ended tidies away one left unused.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace ovik::backup {

// `bytes` written into the spare of `folder`, which is claimed first (renamed, so no other
// writer fills it too): the temporary file to place. None when the folder has no spare, or the
// spare is not the plain private file this process made; then nothing was written. A failed
// write removes the file and throws the file system's text.
std::optional<std::string> spare_file_fill(const std::string& folder, std::span<const std::uint8_t> bytes);

// A spare made in each of `folders` that has none; one that cannot be made is left out.
void spare_files_make(const std::set<std::string>& folders) noexcept;

}  // namespace ovik::backup
