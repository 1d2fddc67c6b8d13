#include "db/commands.hpp"

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "db/account_registry.hpp"
#include "db/db.hpp"
#include "db/data_root.hpp"
#include "db/db_compact.hpp"
#include "db/open.hpp"
#include "ipc/command_table.hpp"
#include "platform/paths.hpp"

namespace ovik::db {
namespace {

// The pointer files are the program's own, in its data folder: the page names no other file.
std::string pointer_get(std::string pointer_path) {
    data_pointer_check(pointer_path, platform::app_data_dir().string());
    return data_dir_get(pointer_path);
}

void pointer_set(std::string pointer_path, std::string dir) {
    data_pointer_check(pointer_path, platform::app_data_dir().string());
    // The text is the next start's data folder; none (empty) leaves the default.
    if (const auto text = core::trim_unicode_space(dir); !text.empty() && !text.starts_with('/'))
        throw Error(std::string(kNotAbsolute));
    data_dir_set(pointer_path, dir);
}

nlohmann::ordered_json compact_info(Db& db) {
    const auto info = db_compact_info(db);
    return {{"fileBytes", info.file_bytes}, {"reclaimBytes", info.reclaim_bytes}, {"homeAttached", info.home_attached}};
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    t.sync("data_dir_get", pointer_get, {"pointerPath"});
    t.sync("data_dir_set", pointer_set, {"pointerPath", "dir"});
    t.sync("path_exists", path_exists, {"path"});
    t.sync("db_card_count", db_card_count);
    t.sync("account_registry_read", account_registry_read);
    t.sync("account_registry_write", account_registry_write, {"contents"});
    t.async("db_compact_info", compact_info);
}

}  // namespace ovik::db
