/*
 * Builds the list of transports that can be opened right now, folder ahead of relay, which is the
 * order transports_until_success tries them in. One that cannot be opened is left out instead of
 * failing the whole list. The relay's reasons go into the notes, from which transports_empty_text
 * picks a message.
 */
#include "sync/transports.hpp"

#include "account/qel_token.hpp"
#include "core/error.hpp"
#include "sync/folder_moved.hpp"
#include "sync/group/group_key.hpp"
#include "sync/process_state.hpp"
#include "sync/relay/relay_mailbox.hpp"
#include "sync/transport/folder_setting.hpp"

namespace ovik::sync {

std::string transports_empty_text(const TransportNotes& notes) {
    if (notes.wait) return kRelayWaitText;
    if (notes.failure) return *notes.failure;
    return kNoTransportText;
}

FolderOpen sync_folder_open() {
    return [](vault::Vault& vault, db::Db& db) -> std::shared_ptr<SyncTransport> {
        auto box = std::make_shared<FolderMailbox>(sync_folder_box(vault, db));
        folder_moved_check(db, *box);
        return box;
    };
}

TransportOpen sync_transports_open(const SyncState& state) { return {sync_folder_open(), state.relay}; }

namespace {

void relay_add(vault::Vault& vault, db::Db& db, const RelayOpen& open, TransportList& list, TransportNotes& notes) {
    // An active window means no client is opened at all. The same window is handed to the new
    // client below, before the client moves into its mailbox.
    if (open.window->active()) {
        notes.wait = true;
        return;
    }
    try {
        RelayClient client = open.client(vault, db);
        client.window = open.window;
        list.push_back({"relay", std::make_shared<RelayMailbox>(std::move(client), db)});
    } catch (const account::NoSession&) {
        // Nobody to reach the relay as: no relay, and nothing failed.
    } catch (const std::exception&) {
        if (!notes.failure) notes.failure = kRelayUnreachableText;
    }
}

}  // namespace

TransportList transports_list(vault::Vault& vault, db::Db& db, const TransportOpen& open, TransportNotes& notes) {
    // Outside the try blocks, so whatever this check throws reaches the caller instead of passing
    // for an empty list.
    sync_gate_check(vault, db);
    TransportList list;
    if (open.folder) {
        try {
            // A folder failure leaves no note: with no relay session either, transports_empty_text
            // falls through to kNoTransportText.
            if (auto box = open.folder(vault, db)) list.push_back({"folder", std::move(box)});
        } catch (const std::exception&) {
            // No folder, or one whose mailbox does not open: the other ways may still serve.
        }
    }
    if (open.relay) relay_add(vault, db, open.relay, list, notes);
    return list;
}

}  // namespace ovik::sync
