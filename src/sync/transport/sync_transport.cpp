/*
 * Picks among a device's transports and fills in the group that mailbox frames leave out. serve
 * notes a box's group and supply copies it into records read from that box, so serve has to run
 * first; for an unknown box, supply leaves the group empty.
 */
#include "sync/transport/sync_transport.hpp"

#include <algorithm>
#include <array>

#include "core/error.hpp"

namespace ovik::sync {

SyncTransport* device_transport(const TransportList& list) {
    if (list.empty()) return nullptr;
    const auto relay = std::find_if(list.begin(), list.end(), [](const NamedTransport& t) { return t.name == "relay"; });
    // The pointer is borrowed from the entry's shared_ptr, so the list or another owner must
    // outlive its use.
    return relay != list.end() ? relay->transport.get() : list.front().transport.get();
}

void transports_until_success(const TransportList& list, const std::function<void(SyncTransport&)>& step) {
    std::optional<std::string> held;
    for (const NamedTransport& t : list) {
        try {
            step(*t.transport);
            return;
        } catch (const std::exception& e) {
            // A gone text followed by "relay_full" reports "relay_full"; "relay_full" followed by
            // a gone text keeps "relay_full". If both are gone texts, the later one is reported.
            if (!held || *held == kRequestGoneText || *held == kOfferGoneText) held = error_text(e);
        }
    }
    throw Error(held.value_or(kNoTransportText));
}

core::Bytes mailbox_frame(const SyncRecord& record) { return record_frame(record, false); }

void BoxGroups::serve(const vault::Vault& vault, const std::string& box, const BoxSpec& spec) {
    // Without keys there is no group name to note, so an earlier entry for the box stays as it
    // was.
    if (spec.purpose != BoxPurpose::Join && spec.keys == nullptr) return;
    std::string group = spec.purpose == BoxPurpose::Join ? derive_join_key(vault).group : spec.keys->group;
    groups_.insert_or_assign(box, std::move(group));
}

void BoxGroups::supply(const std::string& box, SyncRecord& record) const {
    if (!record.group.empty()) return;
    if (const auto it = groups_.find(box); it != groups_.end()) record.group = it->second;
}

void BoxGroups::supply(const std::string& box, std::vector<SyncRecord>& records) const {
    for (SyncRecord& r : records) supply(box, r);
}

bool is_control_kind(std::string_view kind) {
    static constexpr std::array<std::string_view, 10> kinds = {"ack",    "join",   "note",   "addr",    "grant",
                                                               "rekey",  "denied", "roster", "regrant", "retired"};
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace ovik::sync
