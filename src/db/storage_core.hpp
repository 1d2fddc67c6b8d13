#pragma once
// The file operations every part of the back end that keeps files goes through: the blob
// folder, new identifiers, the sealed-file readers and the file and folder moves.
// (Replacing a file is core::write_atomic.)
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/data_root.hpp"
#include "vault/vault.hpp"

namespace ovik::db {

// The data root followed by "/blobs" (not created), or "data root is not set".
std::string blobs_dir(const DataRoot& root);

// 16 random bytes as 32 lower-case hex digits.
std::string new_id();

// The file's content, opened with the data key when it starts "OVIK1"; nothing when the file
// cannot be read or a sealed one does not open (locked vault, wrong key, damage).
std::optional<std::vector<std::uint8_t>> file_read_maybe_sealed(const vault::Vault& vault, const std::string& path);

// A sealed document opened and decoded as UTF-8 (invalid sequences become U+FFFD); nothing
// on any failure, a plain file included.
std::optional<std::string> blob_read_open(const vault::Vault& vault, const std::string& path);

// The file's bytes; a missing file fails with the sentence for the user, any other failure
// with the system's text.
std::vector<std::uint8_t> blob_missing_error(const std::string& path);

// "{kind} not found: {id}" when `db_failure` is NoRows, else the failure's own text.
std::string not_found_error(std::string_view kind, std::string_view id, const std::exception& db_failure);
std::string not_found_error(std::string_view kind, std::string_view id, std::exception_ptr db_failure);

// Moves a file, by rename or else by copy and delete; a missing source is nothing to do, an
// existing target is never replaced.
void move_file(const std::string& source, const std::string& target);

// Moves a folder, by rename or else by merging a copy into the target and deleting the source.
void move_dir(const std::string& source, const std::string& target);

// Copies a folder tree into `target` (created as needed), replacing files of the same name.
void copy_dir(const std::string& source, const std::string& target);

}  // namespace ovik::db
