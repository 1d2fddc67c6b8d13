/*
 * Posts, reads and takes down sealed control records in a library's join box or a group key's box.
 * Each operation first turns a ControlBox into its keys and its id on the transport, with the gate
 * applied there. Posting draws a sequence number, seals and frames the record, and posts it with
 * the hash of a deletion secret; sending also keeps in the outbox what a later take-down needs.
 * Taking down derives or decodes that secret again from the kept entry.
 */
#include "sync/control/control_record.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "sync/group/group_store.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {

namespace {

// Control bodies are small objects; deeper nesting than this is damage.
constexpr int kBodyDepth = 64;

// The keys a box's records are sealed under, with its id on the transport.
struct AddressedBox {
    std::string id;
    std::optional<SyncGroupKeys> group;
    std::optional<JoinKeys> join;
};

// Sets exactly one of `group` and `join`; the callers test `group` and otherwise dereference
// `join`. The group key comes through the gated read, while the join keys come straight from the
// vault, so that branch calls the gate itself.
AddressedBox address(ControlCtx& ctx, SyncTransport& transport, const ControlBox& box) {
    AddressedBox out;
    if (box.epoch) {
        out.group = gated_group_key(ctx.vault, ctx.db, *box.epoch, ctx.scope);
        out.id = transport.address_box(ctx.vault, BoxSpec::group(*out.group));
    } else {
        sync_gate_check(ctx.vault, ctx.db);
        out.join = derive_join_key(ctx.vault);
        out.id = transport.address_box(ctx.vault, BoxSpec::join());
    }
    return out;
}

std::string body_text(const nlohmann::json& body) {
    try {
        return body.dump();
    } catch (const nlohmann::json::exception& e) {
        // dump() throws on text that is not valid UTF-8; callers get it as an Error like the other
        // failures here.
        throw Error(e.what());
    }
}

// Rounds the record's size up: 2049 bytes give (2049 + 1023) / 1024 = 3 KB, so a record just over
// a whole-KB limit does not show the limit's own number.
std::string too_large_text(std::size_t framed) {
    return "This sync record is too large for a mailbox (" + std::to_string((framed + 1023) / 1024) +
           " KB; the limit is " + std::to_string(kControlRecordLimit / 1024) + " KB).";
}

}  // namespace

std::int64_t ControlCtx::now_ms() const {
    return static_cast<std::int64_t>(core::unix_secs(clock.now())) * 1000;
}

VaultScopeRead vault_scope_read() {
    return [](db::Db& db) {
        auto conn = db.lock();
        return sync_vault_uuid(*conn);
    };
}

std::string control_box_address(ControlCtx& ctx, SyncTransport& transport, const ControlBox& box) {
    return address(ctx, transport, box).id;
}

ControlPosted control_record_post(ControlCtx& ctx, SyncTransport& transport, const ControlBox& box,
                                  std::string_view kind, const nlohmann::json& body) {
    const std::string text = body_text(body);
    const AddressedBox at = address(ctx, transport, box);
    // Drawn after addressing, so a blocked gate uses up no number, and before sealing, since the
    // record carries it.
    const std::uint64_t seq = record_seq_next(ctx.files, ctx.identity);
    const SyncRecord record = at.group ? sync_record_seal(*at.group, ctx.identity.id, seq, 0, kind, core::as_bytes(text))
                                       : sync_record_seal(*at.join, ctx.identity.id, seq, 0, kind, core::as_bytes(text));
    const std::size_t framed = mailbox_frame(record).size();
    // The limit is on the framed size, so the record has to be sealed first; kinds that are not
    // control kinds are not held to it.
    if (is_control_kind(kind) && framed > kControlRecordLimit) throw Error(too_large_text(framed));

    ControlPosted posted;
    posted.seq = seq;
    std::optional<core::Sha256Digest> hash;
    if (at.group) {
        // A group box's secret follows from the deletion key, box, sender and seq, so it need not
        // be returned; without a deletion key the record is posted with no hash.
        if (auto del = transport.del_key(ctx.vault, *at.group)) {
            KeyWipe wipe_del(*del);
            core::Key secret = derive_del_key(*del, at.id, ctx.identity.id, seq);
            hash = core::sha256(secret);
            core::wipe(secret);
        }
    } else {
        posted.del_secret.emplace();
        core::random_bytes(*posted.del_secret);
        hash = core::sha256(*posted.del_secret);
    }
    transport.post(at.id, record, hash);
    return posted;
}

void control_record_send(ControlCtx& ctx, SyncTransport& transport, const ControlBox& box, std::string_view kind,
                         const nlohmann::json& body, const std::string& why, const std::optional<std::string>& about) {
    // Posting comes first: when it throws, the outbox stays as it was.
    const ControlPosted posted = control_record_post(ctx, transport, box, kind, body);
    auto outbox = outbox_load(ctx.vault, ctx.db);
    Kept entry;
    entry.why = why;
    if (box.epoch) entry.epoch = core::hex(*box.epoch);
    entry.kind = std::string(kind);
    entry.body = body;
    entry.seq = posted.seq;
    entry.at = ctx.now_ms();
    if (posted.del_secret) entry.del = core::hex(*posted.del_secret);
    entry.about = about;
    outbox.push_back(std::move(entry));
    outbox_save(ctx.vault, ctx.db, outbox);
}

std::vector<ReadRecord> control_records_read(ControlCtx& ctx, SyncTransport& transport, const ControlBox& box,
                                             std::string_view kind, bool include_own,
                                             std::optional<std::size_t> limit) {
    const AddressedBox at = address(ctx, transport, box);
    std::vector<SyncRecord> records = transport.list(at.id);
    // Filtering comes before the limit, so records of other kinds do not use up its places.
    std::erase_if(records, [&](const SyncRecord& r) {
        return r.kind != kind || r.device.size() != kDeviceIdLength || (!include_own && r.device == ctx.identity.id);
    });
    std::stable_sort(records.begin(), records.end(), [](const SyncRecord& a, const SyncRecord& b) { return a.seq > b.seq; });
    // Counted before opening: with a limit of 64 and 3 records among them that do not open, at
    // most 61 come back.
    if (limit && records.size() > *limit) records.resize(*limit);

    std::vector<ReadRecord> out;
    for (const SyncRecord& r : records) {
        try {
            core::Bytes plain = at.group ? sync_record_open(*at.group, r, kind, std::nullopt, 0)
                                         : sync_record_open(*at.join, r, kind, std::nullopt, 0);
            auto body = core::json_read_strict_or_discarded(core::json_text(plain), core::JsonRepeats::Refuse, kBodyDepth);
            if (body.is_discarded()) continue;
            out.push_back({r.device, std::move(body)});
        } catch (const Error&) {
            // A record that does not open under this box's keys.
        }
    }
    return out;
}

void kept_take_down(ControlCtx& ctx, SyncTransport& transport, const Kept& entry) {
    std::optional<core::Key> secret;
    std::string box_id;
    if (entry.epoch) {
        auto key = key_from_hex(*entry.epoch);
        if (!key) throw Error("a damaged outbox entry");
        const AddressedBox at = address(ctx, transport, ControlBox::group(*key));
        core::wipe(*key);
        box_id = at.id;
        if (auto del = transport.del_key(ctx.vault, *at.group)) {
            // The same four inputs as at posting give the same secret, so a group entry needs no
            // stored secret, just its epoch and seq.
            secret = derive_del_key(*del, at.id, ctx.identity.id, entry.seq);
            core::wipe(*del);
        }
    } else {
        box_id = address(ctx, transport, ControlBox::join()).id;
        if (entry.del) secret = key_from_hex(*entry.del);
    }
    try {
        transport.take_down(box_id, ctx.identity.id, entry.seq, secret);
    } catch (...) {
        if (secret) core::wipe(*secret);
        throw;
    }
    if (secret) core::wipe(*secret);
}

}  // namespace ovik::sync
