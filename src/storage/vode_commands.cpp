/*
 * Binds the chat and vector command names to the functions that answer them, each with the names
 * of its arguments.
 */
#include "storage/commands.hpp"

#include "ipc/command_table.hpp"
#include "storage/vode_delta.hpp"
#include "storage/vode_list.hpp"
#include "storage/vode_save.hpp"
#include "storage/vode_vectors.hpp"

namespace ovik::storage {

// Each list follows the order of its function's own parameters: vode_save_delta takes root, vault
// and db, then id, base, head, start, delete_count, items and len. Change a signature and its list
// together.
void register_vode_commands(ipc::CommandTable& t) {
    t.async("vode_save", vode_save, {"vodeJson"});
    t.async("vode_load", vode_load, {"id"});
    t.sync("vode_set_timestamps", vode_set_timestamps, {"id", "createdAt?", "updatedAt"});
    t.async("vode_save_delta", vode_save_delta, {"id", "base", "head", "start", "deleteCount", "items", "len"});
    t.async("vode_list", vode_list_text, {"cardId"});
    t.async("vode_list_recent", vode_list_recent_text, {"limit"});
    t.async("vode_previews", vode_previews, {"ids"});
    t.async("vode_search", vode_search, {"query", "limit?"});
    t.async("vec_put", vec_put, {"vodeId", "rows"});
    t.async("vec_list", vec_list, {"vodeId"});
    t.sync("vec_delete", vec_delete, {"vodeId", "keys"});
    t.sync("vec_clear", vec_clear, {"vodeId"});
    t.sync("vec_count", vec_count, {"vodeId"});
}

}  // namespace ovik::storage
