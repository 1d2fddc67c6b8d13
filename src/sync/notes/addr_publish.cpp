/*
 * Posts and withdraws this device's endpoint record, stores the records received from others and
 * picks whom to dial, with sync_state rows as the only memory these functions keep between calls.
 * Publishing and withdrawing share one `myaddr:` row per label, holding the seq, time and hash of
 * the last post. Received records go to one `addr:` row per device, which the dial list later
 * looks up for each roster member.
 */
#include "sync/notes/addr_publish.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/note_writer.hpp"

namespace ovik::sync {
namespace {

constexpr std::size_t kAddrDeviceIdChars = 32;

// A row that does not parse counts as nothing posted, so the next publish posts again and
// overwrites it.
std::optional<AddrPosted> addr_posted_load(db::Db& db, const std::string& label) {
    const auto text = sync_state_fetch(db, addr_posted_key(label));
    if (!text) return std::nullopt;
    try {
        return addr_posted_read(*text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// An unreadable copy counts as none: the device is not dialled, and its next valid record is kept
// whatever its seq.
std::optional<AddrSeen> addr_seen_load(db::Db& db, const std::string& device) {
    const auto text = sync_state_fetch(db, addr_seen_key(device));
    if (!text) return std::nullopt;
    try {
        return addr_seen_read(*text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

bool direct_address_publish(const RecordPoster& p, db::Db& db, const std::string& label, const Addr& own, std::int64_t now) {
    const std::string box = p.transport.address_box(p.vault, BoxSpec::group(p.keys));
    const std::string hash = addr_hash(own);
    const auto posted = addr_posted_load(db, label);
    // Both conditions must hold to skip: a changed address is posted at once, an unchanged one
    // after 25 days. Posted at 0, it is skipped at 2,159,999,999 and posted at 2,160,000,000.
    // Reposting at 25 days leaves five days before receivers stop dialling a 30-day-old record.
    if (posted && posted->hash == hash && now - posted->at < kAddrRepostMs) return false;
    if (own.relay) p.transport.publish_endpoint(own.endpoint);
    Addr out = own;
    out.at = now;
    const std::string body = addr_write(out);
    const std::uint64_t seq = record_seq_next(p.files, p.identity);
    // Booked before it goes out, so a run that ends before the `myaddr:` row is written finds
    // the record again and takes it down; an earlier booking left by a broken run stays as it is.
    const bool booked = !posting_read(db, label).has_value();
    if (booked) sync_state_set(db, posting_key(label), nlohmann::json{{"box", box}, {"seqs", {seq}}}.dump());
    sync_note_seal(p, box, seq, "addr", body);
    // Taken down only after the new record is out, so a failed post leaves the earlier one in
    // place with its row still naming it.
    if (posted) sync_records_take_down(p, box, {posted->seq});
    sync_state_set(db, addr_posted_key(label), addr_posted_write(AddrPosted{seq, now, hash}));
    // Dropped only once the `myaddr:` row names the new seq, so at each moment one of the two rows
    // leads to the record. A booking that this call did not make is left alone.
    if (booked) sync_state_delete(db, posting_key(label));
    return true;
}

int direct_address_withdraw(const RecordPoster& p, db::Db& db, const std::string& label) {
    const auto posted = addr_posted_load(db, label);
    if (!posted) return 0;
    sync_state_delete(db, addr_posted_key(label));
    const std::string box = p.transport.address_box(p.vault, BoxSpec::group(p.keys));
    sync_records_take_down(p, box, {posted->seq});
    return 1;
}

bool direct_addr_take(const SyncGroupKeys& keys, db::Db& db, const std::string& me, const SyncRecord& r) {
    if (r.device == me || r.device.size() != kAddrDeviceIdChars) return false;
    // Checked before the record is opened. With seq 7 kept, 6 and 7 are refused and 8 goes on, so
    // an older record arriving late cannot replace a newer one.
    if (const auto kept = addr_seen_load(db, r.device); kept && kept->seq >= r.seq) return false;
    Addr addr;
    try {
        const auto plain = sync_record_open(keys, r, "addr", r.device, 0);
        addr = addr_read(core::json_text(plain));
    } catch (const Error&) {
        return false;
    }
    // A refusal here or above leaves the copy kept earlier untouched.
    if (addr.v != 1 || !endpoint_id_valid(addr.endpoint)) return false;
    sync_state_set(db, addr_seen_key(r.device), addr_seen_write(AddrSeen{r.seq, std::move(addr)}));
    return true;
}

std::vector<std::pair<std::string, Addr>> direct_dial_candidates(const vault::Vault& vault, db::Db& db, const std::string& me,
                                                                 std::int64_t now) {
    std::vector<std::pair<std::string, Addr>> out;
    for (const auto& m : roster_load(vault, db)) {
        if (m.removed || m.device == me) continue;
        auto seen = addr_seen_load(db, m.device);
        // The age runs from `at`, which the publishing device set, not from when the record
        // arrived. Exactly 30 days is already too old.
        if (!seen || now - seen->addr.at >= kAddrDialWindowMs) continue;
        out.emplace_back(m.device, std::move(seen->addr));
    }
    return out;
}

}  // namespace ovik::sync
