/*
 * Turns low-level failures of stored items into text for the user. A missing blob file and a query
 * without a row get their own sentences; other failures keep the text they came with. Both blob
 * readers share one errno check, which returns normally on 0 so that the bytes already read can be
 * handed back.
 */
#include "db/storage_core.hpp"

#include <cerrno>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "db/no_rows.hpp"
#include "vault/crypto.hpp"

namespace ovik::db {

std::string blobs_dir(const DataRoot& root) { return root.get() + "/blobs"; }

namespace {

void throw_read_error(int err) {
    if (err == ENOENT)
        throw Error(
            "The saved data file for this item is missing (it was moved or deleted). Cards can be restored by "
            "re-importing them.");
    if (err != 0) throw_os_error(err);
}

}  // namespace

std::vector<std::uint8_t> blob_missing_error(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    throw_read_error(core::read_file_errno(path, bytes));
    return bytes;
}

core::ByteBuffer blob_missing_error(const vault::Vault& vault, const std::string& path, const core::PieceSink& sink) {
    core::ByteBuffer plain;
    throw_read_error(vault::open_file_with_vault_key(vault, path, sink, plain));
    return plain;
}

std::string not_found_error(std::string_view kind, std::string_view id, const std::exception& db_failure) {
    // Tested by type, so a changed message in NoRows does not affect it.
    if (dynamic_cast<const NoRows*>(&db_failure) != nullptr) {
        std::string text(kind);
        text += " not found: ";
        text += id;
        return text;
    }
    return error_text(db_failure);
}

std::string not_found_error(std::string_view kind, std::string_view id, std::exception_ptr db_failure) {
    try {
        // Rethrowing recovers the exception's real type, which the overload above needs to
        // recognise NoRows.
        std::rethrow_exception(db_failure);
    } catch (const std::exception& e) {
        return not_found_error(kind, id, e);
    } catch (...) {
        return error_text(std::current_exception());
    }
}

}  // namespace ovik::db
