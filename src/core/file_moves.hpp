#pragma once
// Moving and copying files and folders of the data root. (Replacing a file is
// core::write_atomic.)
#include <string>

namespace ovik::core {

// Moves a file, by rename or else by copy and delete; a missing source is nothing to do, an
// existing target is never replaced.
void move_file(const std::string& source, const std::string& target);

// Moves a folder, by rename or else by merging a copy into the target and deleting the source.
void move_dir(const std::string& source, const std::string& target);

// Copies a folder tree into `target` (created as needed), replacing files of the same name.
void copy_dir(const std::string& source, const std::string& target);

}  // namespace ovik::core
