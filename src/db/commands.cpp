#include "db/commands.hpp"

#include "db/account_registry.hpp"
#include "db/db.hpp"
#include "db/data_root.hpp"
#include "db/db_compact.hpp"
#include "db/open.hpp"
#include "ipc/command_table.hpp"

namespace ovik::db {
namespace {

nlohmann::ordered_json compact_info(Db& db) {
    const auto info = db_compact_info(db);
    return {{"fileBytes", info.file_bytes}, {"reclaimBytes", info.reclaim_bytes}, {"homeAttached", info.home_attached}};
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    t.sync("data_dir_get", data_dir_get, {"pointerPath"});
    t.sync("data_dir_set", data_dir_set, {"pointerPath", "dir"});
    t.sync("path_exists", path_exists, {"path"});
    t.sync("claim_data_root", claim_data_root, {"root", "accountId"});
    t.sync("release_data_root", release_data_root, {"root", "accountId"});
    t.sync("db_card_count", db_card_count);
    t.sync("account_registry_read", account_registry_read);
    t.sync("account_registry_write", account_registry_write, {"contents"});
    t.async("db_compact_info", compact_info);
}

}  // namespace ovik::db
