#pragma once
// Running a mailbox command over every way this device reaches its group's mailboxes now: the
// sync folder, and the relay while the person is signed in. `sync_lock` (of the sync state)
// serialises all mailbox work of the process; a command holds it across its whole body, from
// before the sync gate is asked.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"
#include "sync/relay/relay_open.hpp"
#include "sync/transport/sync_transport.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// What building the list noticed about the ways it left out.
struct TransportNotes {
    bool wait = false;                   // the relay asked this device to wait
    std::optional<std::string> failure;  // the first failure to reach a mailbox
};

inline constexpr const char* kRelayWaitText = "The sync server asked this device to wait. Try again in a minute.";

// The one sentence a command without any transport fails with.
std::string transports_empty_text(const TransportNotes& notes);

// Opens the sync folder's mailbox; throws when there is none or it cannot be opened.
using FolderOpen = std::function<std::shared_ptr<SyncTransport>(vault::Vault&, db::Db&)>;
// The mailbox of the `sync_folder` setting.
FolderOpen sync_folder_open();

inline constexpr const char* kRelayUnreachableText = "The sync server could not be reached.";

// The ways to try, in list order; either may be empty.
struct TransportOpen {
    FolderOpen folder;
    RelayOpen relay;

    TransportOpen(FolderOpen f = {}, RelayOpen r = {}) : folder(std::move(f)), relay(std::move(r)) {}  // NOLINT(google-explicit-constructor)
};

class SyncState;
// The sync folder and the relay of the process's sync state.
TransportOpen sync_transports_open(const SyncState& state);

// The gate (its failure or refusal is thrown), then the folder when it opens (left out without a
// note when it does not), then the relay: while its slow-down window is open only the wait is
// noted; nobody signed in is left out without a note; any other failure to get its client notes
// kRelayUnreachableText.
TransportList transports_list(vault::Vault& vault, db::Db& db, const TransportOpen& open, TransportNotes& notes);

// Takes `sync_lock`, builds the list and runs `body(list)` with a list that is never empty.
template <class Body>
auto with_transports(std::mutex& sync_lock, vault::Vault& vault, db::Db& db, const TransportOpen& open, Body&& body) {
    std::lock_guard hold(sync_lock);
    TransportNotes notes;
    const TransportList list = transports_list(vault, db, open, notes);
    if (list.empty()) throw Error(transports_empty_text(notes));
    return std::forward<Body>(body)(list);
}

}  // namespace ovik::sync
