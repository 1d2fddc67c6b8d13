/*
 * Runs a join from both ends: a device posts a request to the join box, and members read, approve
 * or refuse it. A member may first hand out a pairing code, whose secret is kept in PairTables; a
 * request whose MAC proves that secret can be approved by join_requests_answer, while the rest
 * wait for a person. Refusals are sealed to the requester, which matches them by `rid` to the
 * request still in its outbox. A refusal is also marked in the member's database, so that request
 * is not shown again.
 */
#include "sync/control/join_requests.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "sync/control/grants.hpp"
#include "sync/control/outbox.hpp"
#include "sync/control/pair_codes.hpp"
#include "sync/control/sealed_to_device.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {

namespace {

const std::string* join_body_text(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> join_body_integer(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    // The library holds non-negative integers as unsigned when it parses them, so the range is
    // tested here: 9223372036854775808 is refused rather than turned negative. A float such as 1.0
    // reaches the end and is refused too.
    if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// One mark per device, holding the `rid` of the request last refused; a later refusal replaces it.
std::string join_mark_key(const std::string& device) { return "join_denied:" + device; }

// The answering member's loop: the gate and its membership on each transport, then the step.
void as_member_on_each(ControlCtx& ctx, const TransportList& list, const std::function<void(SyncTransport&)>& step) {
    transports_until_success(list, [&](SyncTransport& transport) {
        sync_gate_check(ctx.vault, ctx.db);
        if (!device_in_group(ctx.vault, ctx.db, ctx.files, ctx.identity)) throw Error(kNotInGroupText);
        step(transport);
    });
}

JoinRequest request_of(const std::vector<JoinRequest>& requests, const std::string& device) {
    const auto it = std::find_if(requests.begin(), requests.end(), [&](const JoinRequest& r) { return r.device == device; });
    if (it == requests.end()) throw Error(kRequestGoneText);
    return *it;
}

}  // namespace

SyncPairing pair_start(ControlCtx& ctx, PairTables& tables) {
    {
        // This first load just proves sync is on; the copy is not kept, and the key is loaded
        // again for the group code.
        auto key = sync_key_load(ctx.vault, ctx.db);
        if (!key) throw Error(kSyncNotOnText);
        core::wipe(*key);
    }
    sync_gate_check(ctx.vault, ctx.db);
    if (!device_in_group(ctx.vault, ctx.db, ctx.files, ctx.identity)) throw Error(kNotInGroupText);
    PairSecret secret{};
    core::random_bytes(secret);
    // Stored before the code text is returned, so a request made with the code can be checked as
    // soon as it arrives.
    tables.offer_put(ctx.identity.id, secret, ctx.now_ms() + kPairCodeLifeMs);
    SyncPairing out;
    out.payload = pair_code_text(ctx.identity.id, secret);
    core::wipe(secret);
    if (auto key = sync_key_load(ctx.vault, ctx.db)) {
        out.group_code = pair_group_code(*key);
        core::wipe(*key);
    }
    return out;
}

std::string join_request_post(ControlCtx& ctx, SyncTransport& transport, const std::string& name,
                              const std::optional<PairSecret>& secret) {
    sync_gate_check(ctx.vault, ctx.db);
    const DeviceKeyPair own = device_key_pair(ctx.files, ctx.identity, ctx.vault);
    // An older request has to go first: join_denial_check takes the `rid` of the first "join"
    // entry in the outbox, and with two of them it would look for a refusal of the old one.
    outbox_withdraw_join(ctx, transport);
    sync_state_delete(ctx.db, "join_denial");
    nlohmann::json pair = nullptr;
    if (secret) pair = pair_join_mac(*secret, ctx.identity.id, own.public_key);
    // A new id for each request, 16 bytes as 32 hex characters: the mark left by a refused request
    // does not hide the next one.
    std::array<std::uint8_t, 16> rid{};
    core::random_bytes(rid);
    // `device` repeats the record's sender because join_requests_read drops a request where the
    // two differ.
    const nlohmann::json body = {{"device", ctx.identity.id}, {"rid", core::hex(rid)},
                                 {"public", core::hex(own.public_key)}, {"name", name},
                                 {"at", ctx.now_ms()},          {"pair", pair}};
    control_record_send(ctx, transport, ControlBox::join(), "join", body, "join", std::nullopt);
    return pair_group_code(own.public_key);
}

std::string join_request_work(ControlCtx& ctx, const TransportList& list, const std::string& name) {
    SyncTransport* transport = device_transport(list);
    if (!transport) throw Error(kNoTransportText);
    return join_request_post(ctx, *transport, name, std::nullopt);
}

void pair_code_join(ControlCtx& ctx, PairTables& tables, const std::string& name, const std::string& code,
                    const TransportList& list) {
    SyncTransport* transport = device_transport(list);
    if (!transport) throw Error(kNoTransportText);
    sync_gate_check(ctx.vault, ctx.db);
    // Parsed before anything is stored, so a code that does not parse leaves no joining entry.
    const PairCode parsed = pair_code_parse(code);
    // Stored before the request goes out: grants_read needs the issuer and secret to recognise the
    // grant that answers it.
    tables.join_put(ctx.identity.id, PairTables::Joining{parsed.issuer, parsed.secret, ctx.now_ms() + kPairCodeLifeMs});
    join_request_post(ctx, *transport, name, parsed.secret);
}

// The MAC covers the device id and the public key, so a body with either changed does not verify;
// the leading "join" sets it apart from a grant's MAC.
bool pair_join_verify(const nlohmann::json& body, const std::string& device, const core::Key& public_key,
                      const PairSecret& secret) {
    const std::string* mac = join_body_text(body, "pair");
    if (!mac) return false;
    const std::array<Span, 3> fields = {core::as_bytes("join"), core::as_bytes(device), Span(public_key)};
    return pair_mac_verify(secret, *mac, fields);
}

std::vector<JoinRequest> join_requests_read(ControlCtx& ctx, PairTables& tables, SyncTransport& transport) {
    std::set<std::string> active;
    // Removed members are left out, so a device taken out of the group can ask again.
    for (const Member& m : roster_load(ctx.vault, ctx.db))
        if (!m.removed) active.insert(m.device);
    auto offer = tables.offer_counting(ctx.identity.id, ctx.now_ms());

    std::map<std::string, JoinRequest> by_device;
    for (const ReadRecord& r : control_records_read(ctx, transport, ControlBox::join(), "join", false, kJoinBoxReadLimit)) {
        const std::string* public_hex = join_body_text(r.body, "public");
        auto public_key = public_hex ? key_from_hex(*public_hex) : std::nullopt;
        if (!public_key) continue;
        const auto at = join_body_integer(r.body, "at");
        if (!at) continue;
        const std::string* device = join_body_text(r.body, "device");
        if (!device || *device != r.from || active.contains(r.from)) continue;
        const std::string* rid_text = join_body_text(r.body, "rid");
        const std::string rid = rid_text ? *rid_text : std::string();
        if (sync_state_fetch(ctx.db, join_mark_key(r.from)) == rid) continue;
        const auto held = by_device.find(r.from);
        // One request per device, the one with the latest `at`. Records come highest seq first:
        // with `at` 5000, 5000, then 7000, the second is dropped on the tie and the third replaces
        // the first.
        if (held != by_device.end() && *at <= held->second.at) continue;

        JoinRequest request;
        request.device = r.from;
        request.rid = rid;
        const std::string* name = join_body_text(r.body, "name");
        request.name = name ? std::string(core::utf8_prefix(*name, kJoinNameMax)) : std::string();
        request.public_key = *public_key;
        request.at = *at;
        // The secret travels with the request, since grants_send needs it to make the grant's own
        // MAC.
        if (offer && pair_join_verify(r.body, r.from, *public_key, *offer)) request.paired = *offer;
        by_device.insert_or_assign(r.from, std::move(request));
    }
    if (offer) core::wipe(*offer);
    std::vector<JoinRequest> out;
    // The map yields device id order, not time order, and this order also decides who is first in
    // join_requests_answer.
    for (auto& [device, request] : by_device) out.push_back(std::move(request));
    return out;
}

void sync_join_approve_work(ControlCtx& ctx, PairTables& tables, const TransportList& list, const std::string& device) {
    as_member_on_each(ctx, list, [&](SyncTransport& transport) {
        // The box is read again at this moment, so the grant is sealed to the public key of the
        // request as it stands now.
        const JoinRequest request = request_of(join_requests_read(ctx, tables, transport), device);
        grants_send(ctx, transport, request);
    });
}

void sync_join_deny_work(ControlCtx& ctx, PairTables& tables, const TransportList& list, const std::string& device) {
    as_member_on_each(ctx, list, [&](SyncTransport& transport) {
        const JoinRequest request = request_of(join_requests_read(ctx, tables, transport), device);
        join_denied_mark(ctx.db, device, request.rid);
        std::string by;
        for (const Member& m : roster_load(ctx.vault, ctx.db))
            if (m.device == ctx.identity.id) {
                by = m.name;
                break;
            }
        const DeviceKeyPair own = device_key_pair(ctx.files, ctx.identity, ctx.vault);
        // The `rid` in the sealed text ties the refusal to one request; without it an old refusal
        // could end a newer request.
        const nlohmann::json plain = {{"rid", request.rid}, {"by", by}, {"at", ctx.now_ms()}};
        std::string text;
        try {
            text = plain.dump();
        } catch (const nlohmann::json::exception& e) {
            throw Error(e.what());
        }
        const std::string label = denial_label(ctx.identity.id, device);
        const auto sealed = seal_to_device(own, request.public_key, core::as_bytes(label), core::as_bytes(text));
        const nlohmann::json body = {
            {"to", device}, {"from_public", core::hex(own.public_key)}, {"sealed", core::base64_encode(sealed)}};
        control_record_send(ctx, transport, ControlBox::join(), "denied", body, "denied:" + device + ":" + request.rid,
                            std::nullopt);
    });
}

void join_denied_mark(db::Db& db, const std::string& device, const std::string& rid) {
    sync_state_set(db, join_mark_key(device), rid);
}

// The label names the kind and both devices, refusing one first, and has to be built alike at both
// ends, or the text does not open.
std::string denial_label(const std::string& refusing, const std::string& requester) {
    return "qel-sync/v1/denied|" + refusing + "|" + requester;
}

bool join_denial_check(ControlCtx& ctx, SyncTransport& transport) {
    std::string rid;
    {
        const auto outbox = outbox_load(ctx.vault, ctx.db);
        const auto pending = std::find_if(outbox.begin(), outbox.end(), [](const Kept& e) { return e.why == "join"; });
        // With no request pending there is nothing to refuse, and the box is not read.
        if (pending == outbox.end()) return false;
        const std::string* text = join_body_text(pending->body, "rid");
        if (!text) return false;
        rid = *text;
    }
    const DeviceKeyPair own = device_key_pair(ctx.files, ctx.identity, ctx.vault);
    for (const ReadRecord& r : control_records_read(ctx, transport, ControlBox::join(), "denied", false, kJoinBoxReadLimit)) {
        const std::string* to = join_body_text(r.body, "to");
        if (!to || *to != ctx.identity.id) continue;
        const std::string* from_public = join_body_text(r.body, "from_public");
        const std::string* sealed_text = join_body_text(r.body, "sealed");
        auto sender = from_public ? key_from_hex(*from_public) : std::nullopt;
        auto sealed = sealed_text ? core::base64_decode(*sealed_text) : std::nullopt;
        if (!sender || !sealed) continue;
        nlohmann::json plain;
        try {
            const auto bytes = open_sealed_to_device(own, *sender, core::as_bytes(denial_label(r.from, ctx.identity.id)), *sealed);
            plain = core::json_read_strict_or_discarded(core::json_text(bytes));
        } catch (const Error&) {
            continue;
        }
        // A text that did not parse is no object, so this gives null and the record is passed
        // over.
        const std::string* refused = join_body_text(plain, "rid");
        if (!refused || *refused != rid) continue;
        const std::string* by = join_body_text(plain, "by");
        Denial denial{by ? std::string(core::utf8_prefix(*by, kJoinNameMax)) : std::string(), r.from,
                      join_body_integer(plain, "at").value_or(0)};
        // Once withdrawn, the request is no longer pending, so the next check returns early and
        // the same refusal is not received twice.
        outbox_withdraw_join(ctx, transport);
        join_denial_receive(ctx.db, denial);
        return true;
    }
    return false;
}

RequestsAnswered join_requests_answer(ControlCtx& ctx, PairTables& tables, SyncTransport& transport) {
    RequestsAnswered out;
    // With A and B both proved and C not, A is approved and B and C wait, B without its secret.
    for (JoinRequest& request : join_requests_read(ctx, tables, transport)) {
        // A code that leaked to two devices still lets in only the first: the others wait
        // for the person like any request.
        if (!request.paired || !out.approved.empty()) {
            if (request.paired) core::wipe(*request.paired);
            request.paired.reset();
            out.waiting.push_back(std::move(request));
            continue;
        }
        grants_send(ctx, transport, request);
        // The offer is removed only after the grant was sent; a send that throws leaves it in
        // place for another try.
        tables.offer_remove(ctx.identity.id);
        out.approved.push_back(request.device);
    }
    return out;
}

}  // namespace ovik::sync
