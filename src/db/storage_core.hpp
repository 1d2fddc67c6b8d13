#pragma once
// The blob folder of the data root and the failure texts of stored items. (New ids are
// core/ids.hpp, file moves core/file_moves.hpp, sealed reads vault/sealed_files.hpp.)
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_buffer.hpp"
#include "core/crypto.hpp"
#include "db/data_root.hpp"
#include "vault/vault.hpp"

namespace ovik::db {

// The data root followed by "/blobs" (not created), or "data root is not set".
std::string blobs_dir(const DataRoot& root);

// The file's bytes; a missing file fails with the sentence for the user, any other failure
// with the system's text.
std::vector<std::uint8_t> blob_missing_error(const std::string& path);
// A large document's sealed file opened with the vault key a piece at a time (each piece of
// plaintext also to `sink`), its failures as above or open_blob's.
core::ByteBuffer blob_missing_error(const vault::Vault& vault, const std::string& path, const core::PieceSink& sink);

// "{kind} not found: {id}" when `db_failure` is NoRows, else the failure's own text.
std::string not_found_error(std::string_view kind, std::string_view id, const std::exception& db_failure);
std::string not_found_error(std::string_view kind, std::string_view id, std::exception_ptr db_failure);

}  // namespace ovik::db
