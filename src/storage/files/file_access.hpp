#pragma once
// The page's plain file operations: exports into a folder under a cleaned free name (never
// replacing a file), a text written to a save-dialog path, and whole-file reads. Exports are
// written in the clear. Each path is checked against the file grants before anything is
// created; the refusal is "Choose that file or folder in a file dialog first.".
//
// Every write goes through the checked folder's descriptor, opened without following links. A
// read takes only a regular file of at most 1 GiB ("{path}: not a regular file", "{path}: file
// is too large"), opened without blocking, so a FIFO or a device answers at once.
//
// Other failures: the system's text "{description} (os error {code})" ("{path}: " in front for
// the reads) and the base64 decoder's texts.
#include <string>

#include "db/db.hpp"
#include "ipc/invocation.hpp"
#include "storage/files/file_grants.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// export_file_name, then a leading '.' made '_', so that no export is a hidden file.
std::string export_command_name(std::string_view filename);

std::string save_export(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dir, std::string filename,
                        std::string content);
std::string save_export_bytes(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dir,
                              std::string filename, std::string data_b64);
// The part file's path, or after the last piece the final path.
std::string save_export_chunk(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dir,
                              std::string filename, std::string data_b64, bool first, bool last);
// Answers `path` as given.
std::string save_text_to(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string path, std::string content);
std::string read_file_b64(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string path);
ipc::RawBytes read_file_bytes(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string path);

}  // namespace ovik::storage
