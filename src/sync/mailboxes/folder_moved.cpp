#include "sync/mailboxes/folder_moved.hpp"

#include <string>

#include "core/crypto.hpp"
#include "core/sha256.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/addr_record.hpp"
#include "sync/notes/note_writer.hpp"
#include "sync/pictures/pic_records.hpp"

namespace ovik::sync {
namespace {

constexpr const char* kFolderTransport = "folder";
// The folder the bookkeeping belongs to, by a hash of its path: the path itself is a sealed
// setting.
constexpr const char* kFolderPostedKey = "posted_in:folder";

}  // namespace

void folder_moved_check(db::Db& db, const FolderMailbox& box) {
    const std::string here = core::bytes_sha256_hex(core::as_bytes(box.dir().string()));
    const auto before = sync_state_fetch(db, kFolderPostedKey);
    if (before == here) return;
    if (before) {
        const std::string t = kFolderTransport;
        for (const std::string& key : {"mynote:" + t, "mynote_hash:" + t, "gens:" + t, posting_key(t), addr_posted_key(t),
                                       pics_mine_key(t), pics_up_key(t)})
            sync_state_delete(db, key);
    }
    sync_state_set(db, kFolderPostedKey, here);
}

}  // namespace ovik::sync
