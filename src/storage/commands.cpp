/*
 * Binds the command names the page calls to the storage functions that do the work. Each entry
 * pairs a name with a function and, where the page sends arguments, the list of their names.
 * Commands that read a folder of the user's disk go through a wrapper that checks the folder
 * against the stored grants before the real body runs.
 */
#include "storage/commands.hpp"

#include "ipc/command_table.hpp"
#include "storage/card_art.hpp"
#include "storage/card_folders.hpp"
#include "storage/card_lorebooks.hpp"
#include "storage/card_merge.hpp"
#include "storage/card_scans.hpp"
#include "storage/card_site.hpp"
#include "storage/card_tags.hpp"
#include "storage/files/file_grants.hpp"
#include "storage/image_sweeps.hpp"
#include "storage/import_log.hpp"
#include "storage/cards_list.hpp"
#include "storage/cards_load.hpp"
#include "storage/cards_save.hpp"
#include "storage/settings_store.hpp"
#include "storage/snapshots.hpp"
#include "storage/tags.hpp"

namespace ovik::storage {
namespace {

// A listing of the user's disk: only of a folder chosen in a folder dialog.
template <auto Body>
auto in_granted_folder(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dir) {
    // The grants are loaded on each call, ahead of the check that relies on them. The check's
    // result is not used, so a refusal can stop the body only by throwing. `dir` is moved last
    // because the check still reads it.
    grants.load(db, vault);
    grants.granted_folder(dir);
    return Body(std::move(dir));
}

}  // namespace

// The name lists cover only what the page sends: card_save also takes the data root, images, vault
// and database, yet lists just its last three parameters. Names follow the order of the C++
// parameters, since a function pointer carries no parameter names; swapping two would pair values
// with the wrong parameters. A trailing "?" goes with a std::optional parameter, as with
// `folderId?` and card_save's `folder_id`.
void register_commands(ipc::CommandTable& t) {
    t.async("settings_get", settings_get, {"key"});
    t.async("settings_set", settings_set, {"key", "value"});
    t.async("settings_get_many", settings_get_many, {"keys"});
    t.async("settings_list_keys", settings_list_keys);

    t.async("snapshot_push", snapshot_push, {"cardId", "ts", "value", "cap"});
    t.async("snapshot_list", snapshot_list_text, {"cardId", "limit?", "offset?"});
    t.sync("snapshot_clear", snapshot_clear, {"cardId"});

    // This is the overload without a clock, which passes the system clock on to card_save_at.
    t.async("card_save", card_save, {"cardJson", "encryptImages", "folderId?"});
    t.async("card_load", card_load, {"id"});
    t.async("card_merge_import", card_merge_import, {"cardJson", "encryptImages", "targetId"});
    // Bound to the text variant, not to card_list, so no vector of rows is built only to be turned
    // into JSON. All three arguments may be left out.
    t.async("card_list", card_list_text, {"folderId?", "query?", "limit?"});
    t.async("all_tags", all_tags);
    t.async("card_image_get", card_image_get, {"id"});
    t.async("card_image_set", card_image_set, {"id", "dataUri", "encrypt", "userChange?"});
    t.sync("card_image_clear", card_image_clear, {"id"});
    t.async("cards_detect_animated", cards_detect_animated);

    t.async("persona_count", persona_count);
    t.async("favorite_count", favorite_count);
    t.async("folder_counts", folder_counts);
    t.async("cards_add_tags", cards_add_tags, {"ids", "add"});
    t.async("cards_remove_tags", cards_remove_tags, {"ids", "remove"});
    t.async("tags_delete", tags_delete, {"names"});
    t.async("tags_rewrite", tags_rewrite, {"mapping"});
    t.async("tags_merge", tags_merge, {"sources", "target"});
    t.sync("cards_move_by_tag", cards_move_by_tag, {"tag", "folderId?"});
    t.sync("cards_move_to_folder", cards_move_to_folder, {"ids", "folderId?"});
    t.sync("card_set_folder", card_set_folder, {"id", "folderId?"});
    t.sync("card_set_favorite", card_set_favorite, {"id", "favorite"});
    t.async("card_note_previews", card_note_previews, {"ids"});
    t.async("cards_with_lorebooks", cards_with_lorebooks);

    t.async("import_log_add", import_log_add, {"entries"});
    t.async("import_log_runs", import_log_runs, {"limit", "beforeAt?", "beforeRun?"});
    t.async("import_log_entries", import_log_entries, {"runId"});
    t.async("import_log_clear", import_log_clear);

    t.async("card_set_ovik_link", card_set_ovik_link, {"cardId", "ovikId", "versionId?", "versionNum?"});
    t.async("cards_site_rescan", cards_site_rescan);
    t.async("cards_site_set", cards_site_set, {"updates"});
    t.async("cards_site_rows", cards_site_rows);
    t.async("cards_present", cards_present, {"ids"});

    // The template argument is the real body, and the wrapper's own parameters are what the table
    // sees: grants, database and vault first, then `dir` as the one named argument.
    t.async("scan_card_files", in_granted_folder<scan_card_files>, {"dir"});
    t.async("card_dir_stat", in_granted_folder<card_dir_stat>, {"dir"});
    t.async("st_scan_folder", in_granted_folder<st_scan_folder>, {"dir"});
    t.async("blobs_relocate", blobs_relocate, {"oldDir", "newDir"});

    t.async("theme_bg_sweep", theme_bg_sweep);
    t.async("mp_images_sweep", mp_images_sweep, {"game?"});
}

}  // namespace ovik::storage
