/*
 * Binds the command names used by the page to this module's handlers, in one call on the command
 * table.
 */
#include "media/commands.hpp"

#include "ipc/command_table.hpp"
#include "media/art_probe.hpp"
#include "media/bg_anim.hpp"
#include "media/folder_backup_commands.hpp"
#include "media/folder_items.hpp"
#include "media/folder_tree.hpp"
#include "media/image_commands.hpp"
#include "media/image_ws.hpp"
#include "media/thumbs_backfill.hpp"

namespace ovik::media {

// The strings in braces name the arguments that come from the page, in the order of the handler's
// parameters. Renaming one here changes what the page has to send.
void register_commands(ipc::CommandTable& t) {
    t.async("image_get", image_get, {"key", "mime"});
    t.async("image_set", image_set_cmd, {"key", "dataUri", "encrypt"});
    t.async("image_delete", image_delete_cmd, {"key"});
    t.sync("images_move", images_move, {"oldDir", "newDir"});
    t.async("thumbs_pending_count", thumbs_pending_count);
    t.async("thumbs_backfill", thumbs_backfill);

    // Only `ids` is listed: the runtime, images directory and vault parameters of card_art_probe
    // are not page arguments.
    t.async("card_art_probe", card_art_probe, {"ids"});
    t.async("art_probe_bytes", art_probe_bytes, {"bytesB64"});
    t.async("art_reads_load", art_reads_load);
    // `rows` is read through the Record<ArtReadRow> specialization, which marks id, at and read as
    // required.
    t.async("art_reads_save", art_reads_save, {"rows", "prune"});

    // Both take the raw request body, so there are no argument names to list.
    t.async("anim_to_webp_cmd", anim_to_webp_cmd);
    t.async("bg_anim_reencode", bg_anim_reencode);

    t.async("image_ws_open", image_ws_open, {"id", "url", "send?"});
    t.sync("image_ws_close", image_ws_close, {"id"});

    t.async("folder_list", folder_list, {"kind?"});
    t.sync("folder_create", folder_create, {"name", "parentId?", "kind?"});
    t.sync("folder_rename", folder_rename, {"id", "name"});
    t.sync("folder_move", folder_move, {"id", "newParentId?"});
    t.sync("folder_delete", folder_delete, {"id"});
    t.sync("folder_set_hidden", folder_set_hidden, {"id", "hidden"});
    t.sync("folder_set_show_nested", folder_set_show_nested, {"id", "showNested"});
    t.async("folder_items_set", folder_items_set, {"kind", "itemIds", "folderId?"});
    t.async("folder_items_list", folder_items_list, {"kind"});

    t.async("folder_backup_now", folder_backup_now, {"reason?"});
    t.async("folder_backups_list", folder_backups_list);
    t.async("folder_backup_restore", folder_backup_restore, {"file"});
}

}  // namespace ovik::media
