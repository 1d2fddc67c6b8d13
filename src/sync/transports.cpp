#include "sync/transports.hpp"

#include "sync/group/group_key.hpp"

namespace ovik::sync {

std::string transports_empty_text(const TransportNotes& notes) {
    if (notes.wait) return kRelayWaitText;
    if (notes.failure) return *notes.failure;
    return kNoTransportText;
}

Transports transports_list(vault::Vault& vault, db::Db& db, const FolderOpen& folder, TransportNotes&) {
    sync_gate_check(vault, db);
    Transports list;
    if (folder) {
        try {
            if (auto box = folder(vault, db)) list.push_back({"folder", std::move(box)});
        } catch (const std::exception&) {
            // No folder, or one whose mailbox does not open: the other ways may still serve.
        }
    }
    return list;
}

const NamedTransport& transport_preferred(const Transports& list, std::string_view name) {
    if (list.empty()) throw Error(kNoTransportText);
    for (const auto& t : list)
        if (t.name == name) return t;
    return list.front();
}

}  // namespace ovik::sync
