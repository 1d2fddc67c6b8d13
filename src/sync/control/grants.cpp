/*
 * Carries the group key from a member to a joining device and puts it in force there. The member
 * side adds the requester to the roster, then posts the key and roster sealed to the requester's
 * public key. The joining side opens the grants addressed to it and takes one: at once when its
 * MAC proves the pairing code, else by an accept that names the sender. Taking saves the key and
 * roster, withdraws the join request and answers with an ack in the new key's box.
 */
#include "sync/control/grants.hpp"

#include <array>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "storage/settings_store.hpp"
#include "sync/control/outbox.hpp"
#include "sync/control/pair_codes.hpp"
#include "sync/control/sealed_to_device.hpp"
#include "sync/group/group_store.hpp"
#include "sync/keys/key_wipe.hpp"

namespace ovik::sync {

namespace {

// A roster travels whole inside a grant; deeper nesting is damage.
constexpr int kGrantDepth = 64;

// Null for a body that is no object, a missing key or a value that is no string, so a malformed
// record can be skipped without an exception. The pointer is into `body` and lasts no longer than
// it.
const std::string* grant_body_text(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Sealing and opening must build the same text, granting device first: A admitting B gives
// "qel-sync/v1/grant|A|B". The reader fills in the record's sender, so a grant posted under
// another id does not open.
std::string grant_label(const std::string& granting, const std::string& joining) {
    return "qel-sync/v1/grant|" + granting + "|" + joining;
}

std::string json_dump_checked(const nlohmann::ordered_json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

// The fields and their order are those of pair_grant_mac. The hash is of the key that was actually
// opened, so a MAC made for another key does not count.
bool pair_grant_verify(const PairTables::Joining& joining, const ReadRecord& record, const std::string& me,
                       const std::string& epoch_hash) {
    if (record.from != joining.issuer) return false;
    const std::string* mac = grant_body_text(record.body, "pair");
    if (!mac) return false;
    const std::array<Span, 4> fields = {core::as_bytes("grant"), core::as_bytes(record.from), core::as_bytes(me),
                                        core::as_bytes(epoch_hash)};
    return pair_mac_verify(joining.secret, *mac, fields);
}

}  // namespace

std::string pair_grant_mac(const PairSecret& secret, const std::string& granting, const std::string& joining,
                           const std::string& epoch_hash) {
    core::Key key = pair_key(secret);
    KeyWipe wipe(key);
    const std::array<Span, 4> fields = {core::as_bytes("grant"), core::as_bytes(granting), core::as_bytes(joining),
                                        core::as_bytes(epoch_hash)};
    core::Key tag = hmac_fields(key, fields);
    KeyWipe wipe_tag(tag);
    return core::hex(tag);
}

void grants_send(ControlCtx& ctx, SyncTransport& transport, const JoinRequest& request) {
    auto group = sync_key_load(ctx.vault, ctx.db);
    if (!group) throw Error(kSyncNotOnText);
    KeyWipe wipe_group(*group);
    // Comes before the roster is loaded for the payload, so the requester finds itself in the
    // roster it receives.
    roster_upsert(ctx.vault, ctx.db,
                  {Member{request.device, core::hex(request.public_key), std::nullopt, request.name, ctx.now_ms(), false,
                          std::nullopt}});
    std::string epoch = core::hex(*group);
    const nlohmann::ordered_json payload = {{"epoch", epoch}, {"roster", members_json(roster_load(ctx.vault, ctx.db))}};
    core::wipe(epoch.data(), epoch.size());
    const DeviceKeyPair own = device_key_pair(ctx.files, ctx.identity, ctx.vault);
    std::string text = json_dump_checked(payload);
    const auto sealed = seal_to_device(own, request.public_key, core::as_bytes(grant_label(ctx.identity.id, request.device)),
                                       core::as_bytes(text));
    core::wipe(text.data(), text.size());
    // Null for a request no code proved; at the other end it is not a string, so the grant stays
    // an offer.
    nlohmann::json pair = nullptr;
    if (request.paired)
        pair = pair_grant_mac(*request.paired, ctx.identity.id, request.device, core::bytes_sha256_hex(*group));
    const nlohmann::json body = {{"to", request.device},
                                 {"from_public", core::hex(own.public_key)},
                                 {"sealed", core::base64_encode(sealed)},
                                 {"pair", pair}};
    // Goes to the join box because the requester does not have this group key yet and could not
    // reach its group box.
    control_record_send(ctx, transport, ControlBox::join(), "grant", body, "grant:" + request.device, core::hex(*group));
}

std::vector<KeyGrant> grants_read(ControlCtx& ctx, PairTables& tables, SyncTransport& transport) {
    const DeviceKeyPair own = device_key_pair(ctx.files, ctx.identity, ctx.vault);
    const auto joining = tables.join_counting(ctx.identity.id, ctx.now_ms());
    std::vector<KeyGrant> out;
    for (const ReadRecord& r : control_records_read(ctx, transport, ControlBox::join(), "grant", false, kJoinBoxReadLimit)) {
        const std::string* to = grant_body_text(r.body, "to");
        const std::string* sealed_text = grant_body_text(r.body, "sealed");
        const std::string* from_public = grant_body_text(r.body, "from_public");
        if (!to || *to != ctx.identity.id || !sealed_text || !from_public) continue;
        auto sealed = core::base64_decode(*sealed_text);
        auto sender = key_from_hex(*from_public);
        if (!sealed || !sender) continue;
        KeyGrant grant;
        try {
            core::Bytes plain =
                open_sealed_to_device(own, *sender, core::as_bytes(grant_label(r.from, ctx.identity.id)), *sealed);
            const auto doc = core::json_read_strict_or_discarded(core::json_text(plain), core::JsonRepeats::Refuse, kGrantDepth);
            core::wipe(plain);
            const std::string* epoch = grant_body_text(doc, "epoch");
            auto key = epoch ? key_from_hex(*epoch) : std::nullopt;
            if (!key) continue;
            // at() throws when there is no roster; the catch below takes any standard exception,
            // so that grant is passed over like one that does not open.
            auto roster = members_read(doc.at("roster"));
            if (!roster) {
                core::wipe(*key);
                continue;
            }
            grant.key = *key;
            core::wipe(*key);
            grant.roster = std::move(*roster);
        } catch (const std::exception&) {
            continue;  // not for this device, from another sender, or damaged
        }
        grant.from = r.from;
        grant.paired = joining && pair_grant_verify(*joining, r, ctx.identity.id, core::bytes_sha256_hex(grant.key));
        out.push_back(std::move(grant));
    }
    return out;
}

// The ack goes last: when an earlier step throws, none is sent and the granting device keeps its
// grant in the outbox.
void grant_take(ControlCtx& ctx, SyncTransport& transport, const KeyGrant& grant) {
    sync_key_save(ctx.vault, ctx.db, grant.key);
    roster_upsert(ctx.vault, ctx.db, grant.roster);
    storage::settings_delete(ctx.db, "sync_stale");
    outbox_withdraw_join(ctx, transport);
    control_record_send(ctx, transport, ControlBox::group(grant.key), "ack", nlohmann::json::object(), "joined:" + grant.from,
                        std::nullopt);
}

void sync_join_accept_work(ControlCtx& ctx, PairTables& tables, const TransportList& list, const std::string& from) {
    transports_until_success(list, [&](SyncTransport& transport) {
        sync_gate_check(ctx.vault, ctx.db);
        // Grants come newest first, so the first match is the newest; throwing after the loop lets
        // the next transport be tried.
        for (const KeyGrant& grant : grants_read(ctx, tables, transport))
            if (grant.from == from) return grant_take(ctx, transport, grant);
        throw Error(kOfferGoneText);
    });
}

GrantsAnswered grants_answer(ControlCtx& ctx, PairTables& tables, SyncTransport& transport) {
    GrantsAnswered out;
    for (KeyGrant& grant : grants_read(ctx, tables, transport)) {
        // Offers gathered so far are dropped: of an unproved X, a proved Y and a Z, in that order,
        // Y is taken and Z is not looked at.
        if (grant.paired) {
            grant_take(ctx, transport, grant);
            // Removed once the grant is taken, so a failure there leaves the code in place to
            // prove it on another try.
            tables.join_remove(ctx.identity.id);
            out.joined = true;
            out.offers.clear();
            return out;
        }
        out.offers.push_back(std::move(grant));
    }
    return out;
}

}  // namespace ovik::sync
