#include "sync/transports.hpp"

#include "sync/group/group_key.hpp"
#include "sync/transport/folder_setting.hpp"

namespace ovik::sync {

std::string transports_empty_text(const TransportNotes& notes) {
    if (notes.wait) return kRelayWaitText;
    if (notes.failure) return *notes.failure;
    return kNoTransportText;
}

FolderOpen sync_folder_open() {
    return [](vault::Vault& vault, db::Db& db) -> std::shared_ptr<SyncTransport> {
        return std::make_shared<FolderMailbox>(sync_folder_box(vault, db));
    };
}

TransportList transports_list(vault::Vault& vault, db::Db& db, const FolderOpen& folder, TransportNotes&) {
    sync_gate_check(vault, db);
    TransportList list;
    if (folder) {
        try {
            if (auto box = folder(vault, db)) list.push_back({"folder", std::move(box)});
        } catch (const std::exception&) {
            // No folder, or one whose mailbox does not open: the other ways may still serve.
        }
    }
    return list;
}

}  // namespace ovik::sync
