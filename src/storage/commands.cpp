#include "ipc/command_table.hpp"
#include "storage/cards_list.hpp"
#include "storage/cards_load.hpp"
#include "storage/cards_save.hpp"
#include "storage/settings_store.hpp"
#include "storage/snapshots.hpp"
#include "storage/tags.hpp"

namespace ovik::storage {

void register_commands(ipc::CommandTable& t) {
    t.async("settings_get", settings_get, {"key"});
    t.async("settings_set", settings_set, {"key", "value"});
    t.async("settings_get_many", settings_get_many, {"keys"});
    t.async("settings_list_keys", settings_list_keys);

    t.async("snapshot_push", snapshot_push, {"cardId", "ts", "value", "cap"});
    t.async("snapshot_list", snapshot_list, {"cardId", "limit?", "offset?"});
    t.sync("snapshot_clear", snapshot_clear, {"cardId"});

    t.async("card_save", card_save, {"cardJson", "encryptImages", "folderId?"});
    t.async("card_load", card_load, {"id"});
    t.async("card_list", card_list, {"folderId?", "query?", "limit?"});
    t.async("all_tags", all_tags);
}

}  // namespace ovik::storage
