/*
 * Binds the worldbook, story and forge session functions to their command names, together with the
 * names of the arguments each takes from the page. Loads and saves, which handle whole documents,
 * are registered as async; lists and deletes are sync.
 */
#include "ipc/command_table.hpp"
#include "storage/commands.hpp"
#include "storage/lore/lore_store.hpp"

namespace ovik::storage {

void register_lore_commands(ipc::CommandTable& t) {
    t.sync("worldbook_list", worldbook_list);
    t.async("worldbook_load", worldbook_load, {"id"});
    t.async("worldbook_save", worldbook_save, {"worldbookJson"});
    t.sync("worldbook_delete", worldbook_delete, {"id"});
    t.sync("story_list", story_list);
    t.async("story_load", story_load, {"id"});
    t.async("story_save", story_save, {"storyJson"});
    t.sync("story_delete", story_delete, {"id"});
    t.sync("forge_session_list", forge_session_list);
    t.async("forge_session_load", forge_session_load, {"id"});
    t.async("forge_session_save", forge_session_save, {"sessionJson", "name"});
    t.sync("forge_session_delete", forge_session_delete, {"id"});
}

}  // namespace ovik::storage
