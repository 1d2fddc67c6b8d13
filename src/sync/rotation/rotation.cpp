/*
 * Takes one device through a change of group key, with the records in the old key's box as the
 * state the members share. A step reads those records, opens the winning key or issues a new one,
 * puts it in force, passes it on to members who lack it and then checks whether the wait is over.
 * The stored rotation state carries the old key from step to step, because the saved group key is
 * already the new one once the rotation has started. Each sealed copy is tied to a label that the
 * sealing and the opening device must build alike.
 */
#include "sync/rotation/rotation.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "storage/settings_store.hpp"
#include "sync/control/outbox.hpp"
#include "sync/control/sealed_to_device.hpp"
#include "sync/group/admissions.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/keys/key_wipe.hpp"

namespace ovik::sync {
namespace {

// The issuer stands before the recipient, so a device opening a copy puts the sealer's id first
// and its own last. The group is the one derived from the old key on both sides, since the
// recipient has no other key before it opens the copy.
std::string rekey_label(const std::string& group, const std::string& issuer, const std::string& recipient) {
    return "qel-sync/v1/rekey|" + group + "|" + issuer + "|" + recipient;
}

// A view without a copy: the text must outlive the span. A temporary passed in a call lasts until
// that whole call expression ends.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> sorted(const DeviceSet& set) { return {set.begin(), set.end()}; }

std::string group_label(ControlCtx& ctx, const core::Key& key) {
    return gated_group_key(ctx.vault, ctx.db, key, ctx.scope).group;
}

// The new key sealed to one member, as Base64 text.
std::string seal_key_to(const DeviceKeyPair& own, const core::Key& member_public, const std::string& label,
                        const core::Key& key) {
    // The key travels as 64 hex digits, the form winner_key_open insists on. This text is a second
    // copy of the key, hence the wipe once it is sealed.
    std::string plain = core::hex(key);
    const auto sealed = seal_to_device(own, member_public, bytes_of(label), bytes_of(plain));
    core::wipe(plain.data(), plain.size());
    return core::base64_encode(sealed);
}

// The issuer's public key: an active member of the roster whose key reads.
std::optional<core::Key> active_public(const std::vector<Member>& roster, const std::string& device) {
    // The first entry that matches and is not marked removed decides; if its key does not read,
    // the result is none.
    for (const auto& m : roster)
        if (m.device == device && !m.removed) return key_from_hex(m.public_key);
    return std::nullopt;
}

// Opens this device's sealed copy of the winner's key; none when there is no usable copy yet.
std::optional<core::Key> winner_key_open(ControlCtx& ctx, const std::vector<ReadRecord>& rekeys,
                                         const std::vector<ReadRecord>& regrants, const DeviceSet& removed,
                                         const std::string& hash, const std::string& group) {
    const auto found = rotation_sealed_for(rekeys, regrants, removed, hash, ctx.identity.id);
    // None is not a failure: rotation_step then only tries to finish, and a later step looks
    // again, when a regrant may have arrived.
    if (!found) return std::nullopt;
    const auto issuer_public = active_public(roster_load(ctx.vault, ctx.db), found->issuer);
    // An issuer the roster does not list as active is treated like a copy that has not come yet,
    // not as damage.
    if (!issuer_public) return std::nullopt;
    const auto own = device_key_pair(ctx.files, ctx.identity, ctx.vault);
    const auto blob = core::base64_decode_checked(found->sealed);
    // Both the public key and the label follow the issuer named for the copy, not whoever posted
    // the record, so a rekey passed on by another member still opens.
    auto plain = open_sealed_to_device(own, *issuer_public, bytes_of(rekey_label(group, found->issuer, ctx.identity.id)), blob);
    const std::string text(plain.begin(), plain.end());
    core::wipe(plain);
    const bool hex64 = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                       });
    auto key = hex64 ? key_from_hex(text) : std::nullopt;
    // Ties the opened key to the record that won: a key whose hash differs from the announced one
    // throws, so this device cannot settle on a key the others did not choose.
    if (!key || epoch_hash(*key) != hash) throw Error(kDamagedRotationText);
    return key;
}

void own_entry_mark_removed(ControlCtx& ctx) {
    auto roster = roster_load(ctx.vault, ctx.db);
    for (auto& m : roster) {
        // An entry already marked is passed over, so repeated steps do not write the roster again.
        if (m.device != ctx.identity.id || m.removed) continue;
        m.removed = true;
        roster_upsert(ctx.vault, ctx.db, {m});
    }
}

// Regrants to the members the winning key does not reach yet, and a copy of the winner for
// devices that share a mailbox only with this one.
void members_serve(ControlCtx& ctx, SyncTransport& transport, const core::Key& old, const core::Key& fresh,
                   const ReadRecord& winner, const std::vector<ReadRecord>& rekeys, const std::vector<ReadRecord>& regrants,
                   const DeviceSet& removed, const std::string& group) {
    const std::string hash = epoch_hash(fresh);
    std::vector<Member> to_serve, left_out;
    for (auto& m : rotation_to_serve(roster_load(ctx.vault, ctx.db), removed, rotation_covered(rekeys, regrants, hash))) {
        // Let in here only by a device this rotation leaves out, and unknown to the key's issuer:
        // it leaves with that device.
        const auto admitter = admitted_by(ctx.db, m.device);
        if (admitter && removed.contains(*admitter)) {
            m.removed = true;
            left_out.push_back(std::move(m));
        } else {
            to_serve.push_back(std::move(m));
        }
    }
    // Must be saved before rotation_finish loads the roster: an issuer waits for every entry not
    // marked removed, and these devices get no key to acknowledge.
    if (!left_out.empty()) roster_upsert(ctx.vault, ctx.db, left_out);
    if (to_serve.empty()) return;
    const auto own = device_key_pair(ctx.files, ctx.identity, ctx.vault);
    for (const auto& m : to_serve) {
        const auto member_public = key_from_hex(m.public_key);
        // Without a readable public key nothing can be sealed; the member stays uncovered and is
        // tried again on the next step.
        if (!member_public) continue;
        const nlohmann::json body{
            {"to", m.device}, {"hash", hash}, {"sealed", seal_key_to(own, *member_public, rekey_label(group, ctx.identity.id, m.device), fresh)}};
        // Goes into the old key's box, the one a member still lacking the new key can read.
        control_record_send(ctx, transport, ControlBox::group(old), "regrant", body, "rotation", std::nullopt);
    }
    // The issuer needs no copy of its own record, and an outbox entry for this hash means one was
    // already sent; without that check each step with someone to serve would post another.
    if (winner.from == ctx.identity.id || outbox_holds_rekey(outbox_load(ctx.vault, ctx.db), hash)) return;
    nlohmann::json copy = winner.body;
    // The copy goes out under this device's name, but its grants were sealed by the issuer.
    // Readers would otherwise pick the wrong public key and label. A copy of a copy keeps the
    // issuer it already names.
    if (!copy.contains("issuer")) copy["issuer"] = winner.from;
    // The reason "rotation-copy" differs from "rotation" so that outbox_issued does not take this
    // device for the issuer.
    control_record_send(ctx, transport, ControlBox::group(old), "rekey", copy, "rotation-copy", std::nullopt);
}

}  // namespace

std::string epoch_hash(const core::Key& key) { return core::bytes_sha256_hex(key); }

bool rotation_step(ControlCtx& ctx, SyncTransport& transport) {
    auto current = sync_key_load(ctx.vault, ctx.db);
    if (!current) return false;
    KeyWipe wipe_current(*current);
    const auto rotation = rotation_load(ctx.vault, ctx.db);
    // Once a rotation runs, the current key is the new one and the box to read belongs to the
    // stored old key. With no rotation stored, the current key is itself the one that may be
    // replaced.
    auto old = rotation ? key_from_hex(rotation->old) : current;
    if (!old) throw Error(kDamagedRotationStateText);
    KeyWipe wipe_old(*old);
    const std::string group = group_label(ctx, *old);
    const auto rekeys = control_records_read(ctx, transport, ControlBox::group(*old), "rekey", true, std::nullopt);
    if (rekeys.empty()) {
        rotation_finish(ctx, transport);
        return false;
    }
    const auto regrants = control_records_read(ctx, transport, ControlBox::group(*old), "regrant", true, std::nullopt);
    const DeviceSet removed = rekey_removed_union(rekeys);
    // Checked before any key is opened or issued, so a device left out neither takes a new key nor
    // hands one on.
    if (removed.contains(ctx.identity.id)) {
        own_entry_mark_removed(ctx);
        return true;
    }
    // A smaller hash that turns up later replaces the key in force: a device running on a key with
    // hash 7c... moves to 3a... once it can open that copy.
    auto winner = rekey_winner(rekeys, removed);
    // The rotation this device already runs wins over a later one of the same reach.
    if (winner && rotation && rotation->removed.size() == removed.size() &&
        body_text(winner->body, "hash") > epoch_hash(*current))
        winner.reset();
    std::optional<core::Key> fresh;
    bool issued_now = false;
    if (winner) {
        // When a winner exists but holds no usable copy for this device, it waits and does not
        // issue a key of its own.
        fresh = winner_key_open(ctx, rekeys, regrants, removed, body_text(winner->body, "hash"), group);
    } else if (rotation_designated(roster_load(ctx.vault, ctx.db), removed) == ctx.identity.id) {
        // Reached for example when one rekey removes x and another removes y: neither covers both,
        // so the designated member issues one that does, and the others wait for it.
        fresh = rekey_issue(ctx, transport, *old, removed);
        issued_now = true;
    }
    if (!fresh) {
        rotation_finish(ctx, transport);
        return false;
    }
    KeyWipe wipe_fresh(*fresh);
    // Skipped when the key and the number of devices left out are unchanged, because
    // rotation_start resets the stored acks to this device alone and posts another ack.
    if (*fresh != *current || (rotation && rotation->removed.size() != removed.size()))
        rotation_start(ctx, transport, *old, *fresh, removed);
    outbox_withdraw_stale_rekeys(ctx, transport, epoch_hash(*fresh));
    // A rekey issued in this very step already carries the members' grants, so only a winner read
    // from the box needs serving.
    if (winner && !issued_now) members_serve(ctx, transport, *old, *fresh, *winner, rekeys, regrants, removed, group);
    rotation_finish(ctx, transport);
    return false;
}

core::Key rekey_issue(ControlCtx& ctx, SyncTransport& transport, const core::Key& old, const DeviceSet& removed) {
    const std::string group = group_label(ctx, old);
    const auto own = device_key_pair(ctx.files, ctx.identity, ctx.vault);
    core::Key fresh{};
    core::random_bytes(fresh);
    nlohmann::json grants = nlohmann::json::object();
    for (const auto& m : roster_load(ctx.vault, ctx.db)) {
        // This device is not skipped: on a later step it meets its own rekey as the winner and
        // opens the key from its own grant.
        if (m.removed || removed.contains(m.device)) continue;
        const auto member_public = key_from_hex(m.public_key);
        if (!member_public) continue;
        grants[m.device] = seal_key_to(own, *member_public, rekey_label(group, ctx.identity.id, m.device), fresh);
    }
    // Lists the whole set left out, not just one request's part, since a rekey must cover every
    // removal to win.
    const nlohmann::json body{{"removed", sorted(removed)}, {"hash", epoch_hash(fresh)}, {"grants", std::move(grants)}};
    // The reason "rotation" is what later marks this device as the issuer, through outbox_issued.
    control_record_send(ctx, transport, ControlBox::group(old), "rekey", body, "rotation", std::nullopt);
    return fresh;
}

void rotation_start(ControlCtx& ctx, SyncTransport& transport, const core::Key& old, const core::Key& fresh,
                    const DeviceSet& removed) {
    sync_key_save(ctx.vault, ctx.db, fresh);
    std::vector<Member> marked;
    for (auto m : roster_load(ctx.vault, ctx.db)) {
        if (m.removed || !removed.contains(m.device)) continue;
        m.removed = true;
        marked.push_back(std::move(m));
    }
    if (!marked.empty()) roster_upsert(ctx.vault, ctx.db, marked);
    rotation_save(ctx.vault, ctx.db, Rotation{core::hex(old), sorted(removed), {ctx.identity.id}});
    // The body is empty because only the sender counts. Posting into the new key's box shows that
    // the sender holds that key.
    control_record_send(ctx, transport, ControlBox::group(fresh), "ack", nlohmann::json::object(), "rotation", std::nullopt);
}

void rotation_finish(ControlCtx& ctx, SyncTransport& transport) {
    auto rotation = rotation_load(ctx.vault, ctx.db);
    if (!rotation) return;
    auto current = sync_key_load(ctx.vault, ctx.db);
    if (!current) throw Error("sync is off");
    KeyWipe wipe_current(*current);
    const std::string hash = epoch_hash(*current);
    FinishInput in;
    // Acks from earlier steps are kept, so one that is no longer in the box still counts.
    in.acked.insert(rotation->acked.begin(), rotation->acked.end());
    for (const auto& ack : control_records_read(ctx, transport, ControlBox::group(*current), "ack", false, std::nullopt))
        in.acked.insert(ack.from);
    const auto outbox = outbox_load(ctx.vault, ctx.db);
    // Read before the rotation's outbox entries are withdrawn below, as those entries are the only
    // sign of having issued the key.
    in.issuer = outbox_issued(outbox, hash);
    auto old = key_from_hex(rotation->old);
    if (!old) throw Error(kDamagedRotationStateText);
    KeyWipe wipe_old(*old);
    if (!in.issuer) {
        const auto rekeys = control_records_read(ctx, transport, ControlBox::group(*old), "rekey", false, std::nullopt);
        in.others_rekey_present =
            std::any_of(rekeys.begin(), rekeys.end(), [&](const ReadRecord& r) { return body_text(r.body, "hash") == hash; });
    }
    in.roster = roster_load(ctx.vault, ctx.db);
    in.regrant_targets = outbox_regrant_targets(outbox);
    if (!rotation_complete(in)) {
        // Saves the union of old and new acks for the next step.
        rotation->acked = sorted(in.acked);
        rotation_save(ctx.vault, ctx.db, *rotation);
        return;
    }
    storage::settings_delete(ctx.db, "sync_rotation");
    outbox_withdraw_rotation(ctx, transport);
    // Only the issuer posts this. A device still on the old key that finds it there without a
    // grant for itself knows the group moved on.
    if (in.issuer)
        control_record_send(ctx, transport, ControlBox::group(*old), "retired", nlohmann::json{{"hash", hash}}, "retired",
                            std::to_string(ctx.now_ms()));
}

}  // namespace ovik::sync
