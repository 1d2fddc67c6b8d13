#pragma once
// The decisions of a key rotation, on records already read and opened: who is left out, which
// `rekey` wins, who issues a combined one, where this device's sealed key lies, who still
// lacks the new key, when the rotation is complete and whether a device was left behind.
// Every device applies the same rules to the same records, so the group ends on one key.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/control/control_record.hpp"
#include "sync/group/member_records.hpp"

namespace ovik::sync {

using RecordRead = ReadRecord;

using DeviceSet = std::set<std::string>;

// A text member of an object body; empty when absent or not text.
std::string body_text(const nlohmann::json& body, const char* key);

// The union of the text items of every `rekey`'s `removed`.
DeviceSet rekey_removed_union(const std::vector<RecordRead>& rekeys);

// The winning `rekey`: among those whose sender is not left out and whose `removed` covers the
// whole set, the smallest `hash` (a missing one counts as empty), the first on equal hashes.
std::optional<RecordRead> rekey_winner(const std::vector<RecordRead>& rekeys, const DeviceSet& removed);

// The member that issues a combined `rekey` when none covers every removal: the smallest id
// among the members neither marked removed nor left out.
std::optional<std::string> rotation_designated(const std::vector<Member>& roster, const DeviceSet& removed);

// Where this device's sealed copy of the key `hash` lies: the first `rekey` granting it (its
// issuer the body's `issuer` when text, else the sender), else the first `regrant` to it.
// Records from devices left out are passed over.
struct SealedKey {
    std::string issuer;
    std::string sealed;  // standard Base64
};
std::optional<SealedKey> rotation_sealed_for(const std::vector<RecordRead>& rekeys, const std::vector<RecordRead>& regrants,
                                             const DeviceSet& removed, const std::string& hash, const std::string& me);

// The devices some `rekey` grants or some `regrant` addresses with the key `hash`.
DeviceSet rotation_covered(const std::vector<RecordRead>& rekeys, const std::vector<RecordRead>& regrants,
                           const std::string& hash);

// Members neither marked removed, nor left out, nor covered.
std::vector<Member> rotation_to_serve(const std::vector<Member>& roster, const DeviceSet& removed, const DeviceSet& covered);

// Whether the outbox holds this device's own `rekey` (why "rotation") for the key `hash`.
bool outbox_issued(const std::vector<Kept>& outbox, const std::string& hash);
// Whether the outbox holds any `rekey` entry for the key `hash` (own or copied).
bool outbox_holds_rekey(const std::vector<Kept>& outbox, const std::string& hash);
// The recipients of this device's `regrant` entries.
DeviceSet outbox_regrant_targets(const std::vector<Kept>& outbox);

// What finishing decides. `acked` is the union of the stored set and the `ack` senders;
// `others_rekey_present` whether another device's `rekey` for the current key is still in the
// old box.
struct FinishInput {
    Rotation rotation;
    DeviceSet acked;
    bool issuer = false;
    bool others_rekey_present = false;
    std::vector<Member> roster;
    DeviceSet regrant_targets;
};
// True when the rotation is complete; false when it must still wait.
bool rotation_complete(const FinishInput& in);

// The stale rule: a device on a key whose box holds a `retired` record is left behind unless
// some `rekey` there grants it a key or some `regrant` there is addressed to it. Which new key
// the retired records name does not matter: anyone holding the old key can post one.
bool rotation_left_behind(const std::vector<RecordRead>& retired, const std::vector<RecordRead>& rekeys,
                          const std::vector<RecordRead>& regrants, const std::string& me);

}  // namespace ovik::sync
