#pragma once
// Extension storage in bulk, in plain text: every installed extension's rows exported as
// StorageDump records (whole-vault backups, `ext_storage_export`), imported back under the
// storage rules and quota (restore, `ext_storage_import`), and one chat's rows copied to a
// branch of it. The Connection forms run under the caller's Db lock (the backup holds it the
// same way); the command bodies lock it themselves.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/arg_decode.hpp"

namespace ovik::db {
class Connection;
class Db;
}  // namespace ovik::db
namespace ovik::vault {
class Vault;
}

namespace ovik::extensions {

struct StorageDump {
    std::string id;
    std::optional<std::string> author_key;
    std::vector<std::pair<std::string, std::string>> entries;                   // global scope
    std::vector<std::tuple<std::string, std::string, std::string>> scoped;      // scope, key, value
};
nlohmann::ordered_json storage_dump_json(const StorageDump& d);
// ipc::DecodeError when `id` or `entries` is missing or a member has the wrong shape.
StorageDump storage_dump_read(const nlohmann::json& j);

struct StorageImportResult {
    std::uint32_t written = 0;
    std::vector<std::string> skipped;
};
nlohmann::ordered_json storage_import_json(const StorageImportResult& r);

std::vector<StorageDump> ext_storage_export_all(db::Connection& conn, const vault::Vault& vault);
StorageImportResult ext_storage_import_dumps(db::Connection& conn, const vault::Vault& vault,
                                             const std::vector<StorageDump>& dumps);
// The ids whose rows stayed behind for their quota.
std::vector<std::string> ext_storage_copy_scope(db::Connection& conn, const std::string& from, const std::string& to);

// The command bodies.
nlohmann::ordered_json storage_export(vault::Vault& vault, db::Db& db);
nlohmann::ordered_json storage_import(vault::Vault& vault, db::Db& db, const std::vector<StorageDump>& dumps);
// A restore's import: locks the Db itself; returns the texts naming what stayed behind.
std::vector<std::string> ext_storage_restore(db::Db& db, const vault::Vault& vault, const std::vector<StorageDump>& dumps);
std::vector<std::string> storage_copy_vode(vault::Vault& vault, db::Db& db, const std::string& from, const std::string& to);

}  // namespace ovik::extensions

namespace ovik::ipc {

template <>
struct ArgDecoder<extensions::StorageDump> {
    static extensions::StorageDump decode(const Json& j) { return extensions::storage_dump_read(j); }
};

}  // namespace ovik::ipc
