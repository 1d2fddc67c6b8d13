/*
 * Binds the page's command names for exports, saves, reads, the review folder and fix codes to the
 * functions that carry them out.
 */
#include "ipc/command_table.hpp"
#include "storage/commands.hpp"
#include "storage/files/file_access.hpp"
#include "storage/fix_codes.hpp"
#include "storage/review/card_review.hpp"

namespace ovik::storage {

void register_file_commands(ipc::CommandTable& t) {
    // The listed names stand for the function's last parameters, in their order; the leading
    // grants, database and vault are not named. A changed parameter list needs the same change
    // here.
    t.async("save_export", save_export, {"dir", "filename", "content"});
    t.async("save_export_bytes", save_export_bytes, {"dir", "filename", "dataB64"});
    t.async("save_export_chunk", save_export_chunk, {"dir", "filename", "dataB64", "first", "last"});
    t.sync("save_text_to", save_text_to, {"path", "content"});
    t.sync("read_file_b64", read_file_b64, {"path"});
    t.async("read_file_bytes", read_file_bytes, {"path"});
    t.async("review_list_dir", review_list_dir, {"root", "rel", "skip"});
    t.async("review_move", review_move, {"root", "rel", "dest", "reason", "name"});
    t.async("review_append", review_append, {"dest", "line"});
    t.sync("fix_verify", fix_verify, {"payload", "signature"});
}

}  // namespace ovik::storage
