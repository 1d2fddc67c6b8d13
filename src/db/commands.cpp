#include "db/data_root.hpp"
#include "ipc/command_table.hpp"

namespace ovik::db {

void register_commands(ipc::CommandTable& t) {
    t.sync("data_dir_get", data_dir_get, {"pointerPath"});
    t.sync("data_dir_set", data_dir_set, {"pointerPath", "dir"});
    t.sync("path_exists", path_exists, {"path"});
    t.sync("claim_data_root", claim_data_root, {"root", "accountId"});
    t.sync("release_data_root", release_data_root, {"root", "accountId"});
}

}  // namespace ovik::db
