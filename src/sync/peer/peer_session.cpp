/*
 * Proves to each other that two devices belong to the same sync group, then carries sealed JSON
 * records between them in order. The handshake reads its keys and roster on the blocking pool,
 * swaps hellos with fresh nonces and then proofs bound to the link. Outgoing records carry their
 * own seq and that of the record sent before; incoming ones are queued when their predecessor has
 * come and held until then otherwise. Both directions keep their position in the shared
 * PeerSession, so calls that send must follow one another, and so must calls that receive. Ending
 * the session stores the last seq received, where the next one starts.
 */
#include "sync/peer/peer_session.hpp"

#include <array>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/parallel_wait.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "core/x25519.hpp"
#include "db/connection.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/keys/key_wipe.hpp"

namespace ovik::sync {

namespace {

// Serves both as the info of the proof key's derivation and as the first field of the tag, so both
// ends need the same text or no proof verifies.
constexpr std::string_view kProofLabel = "qel-sync/v1/peer-proof";
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kPeerNameChars = 80;

constexpr const char* kClosedText = "The other device closed the connection.";
constexpr const char* kHeldTooManyText = "too many sync records out of order";

using Pieces = std::vector<std::optional<core::Bytes>>;

// Compresses one piece, given the text before it and whether it is the last: in 100 bytes cut 40,
// 40, 20, the third has `at` 80 and 80 + 20 == 100. Each job writes its own slot, so the jobs need
// no lock, and the shared pointers keep text and slots alive while they run.
core::Task<void> record_piece_job(std::shared_ptr<const std::string> text, std::shared_ptr<Pieces> out, std::size_t i,
                                  std::size_t at, std::size_t n) {
    const Span all = core::as_bytes(*text);
    (*out)[i] = record_deflate_piece(all.first(at), all.subspan(at, n), at + n == all.size());
    co_return;
}

// A large plaintext's compression, its pieces side by side on the blocking pool (a whole
// 20 MB chat takes a third of a second on one thread); none when a piece failed.
core::Task<std::optional<core::Bytes>> record_pack_pieces(core::BlockingExecutor pool,
                                                          std::shared_ptr<const std::string> text,
                                                          std::vector<Span> pieces) {
    auto out = std::make_shared<Pieces>(pieces.size());
    using Op = decltype(boost::asio::co_spawn(pool, std::declval<core::Task<void>>(), boost::asio::deferred));
    std::vector<Op> ops;
    // The pieces are spans into this same text, so the pointer difference is each one's offset.
    const auto* base = core::as_bytes(*text).data();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto job = record_piece_job(text, out, i, static_cast<std::size_t>(pieces[i].data() - base), pieces[i].size());
        // A deferred spawn starts nothing yet; the jobs begin together when parallel_wait's task
        // is awaited.
        ops.push_back(boost::asio::co_spawn(pool, core::handed_back(std::move(job)), boost::asio::deferred));
    }
    auto all = core::parallel_wait(std::move(ops));
    co_await std::move(all);
    std::size_t total = 0;
    for (const auto& piece : *out) {
        // One missing piece makes the joined stream useless, so the sealing gets the plain text
        // without a packed form.
        if (!piece) co_return std::nullopt;
        total += piece->size();
    }
    core::Bytes packed;
    packed.reserve(total);
    for (const auto& piece : *out) packed.insert(packed.end(), piece->begin(), piece->end());
    co_return packed;
}

// What the handshake needs from the vault, read in one go on the blocking pool.
struct HandshakeInputs {
    RosterTable roster;
    std::string own_name;
    core::Key peer_key{};
    core::Key secret{};
    HandshakeInputs() = default;
    HandshakeInputs(const HandshakeInputs&) = default;
    HandshakeInputs(HandshakeInputs&&) = default;
    // Runs for moved-from instances too, so the copies left on the way back from the pool are
    // wiped as well.
    ~HandshakeInputs() {
        core::wipe(peer_key);
        core::wipe(secret);
    }
};

// Reads a member of a peer's JSON, which may have any shape. A value that is no object, a missing
// or non-string member, bad hex and a wrong length all give nothing; a 16-byte nonce must be 32
// hex digits. A result therefore has exactly `bytes` bytes, which the copies in the handshake rely
// on.
std::optional<std::vector<std::uint8_t>> hex_member(const nlohmann::json& doc, const char* name, std::size_t bytes) {
    if (!doc.is_object()) return std::nullopt;
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    auto decoded = core::hex_decode(it->get_ref<const std::string&>());
    if (!decoded || decoded->size() != bytes) return std::nullopt;
    return decoded;
}

// Reads the vault, the database and the device files, so it runs on the blocking pool. It needs
// the session's keys and identity set, and throws when this device is not in the group.
HandshakeInputs handshake_inputs(const PeerSession& s) {
    const PeerServices& sv = s.services;
    if (!device_in_group(sv.vault, sv.db, sv.files, s.identity)) throw Error(kNotInGroupText);
    HandshakeInputs in;
    bool own_found = false;
    for (const Member& m : roster_load(sv.vault, sv.db)) {
        // A removed member stays in the table without a key, so the handshake can tell it from a
        // device the roster does not list.
        in.roster.emplace(m.device, m.removed ? std::nullopt : key_from_hex(m.public_key));
        if (!own_found && m.device == s.identity.id) {
            in.own_name = m.name;
            own_found = true;
        }
    }
    in.peer_key = hkdf_derive32(sv.vault, s.keys, "qel-sync/v1/peer");
    in.secret = device_secret_get(sv.files, s.identity, sv.vault, "key");
    return in;
}

// The tag covers the link's binding, so it does not fit another link, and both nonces, so it does
// not fit another session. Sender and receiver have fixed places: our own tag sent back to us does
// not match what we expect from the peer.
core::Key proof_tag(const core::Key& proof_key, std::span<const std::uint8_t> binding, const std::string& sender,
                    const std::string& receiver, std::span<const std::uint8_t> sender_nonce,
                    std::span<const std::uint8_t> receiver_nonce) {
    const Span fields[] = {core::as_bytes(kProofLabel), binding,      core::as_bytes(sender),
                           core::as_bytes(receiver),    sender_nonce, receiver_nonce};
    return hmac_fields(proof_key, fields);
}

// Must list the same fields in the same order as proof_tag. The sender here is the device that
// made the tag, so the caller passes the peer's id and nonce first.
bool proof_verify(const core::Key& proof_key, std::span<const std::uint8_t> binding, const std::string& sender,
                  const std::string& receiver, std::span<const std::uint8_t> sender_nonce,
                  std::span<const std::uint8_t> receiver_nonce, std::span<const std::uint8_t> tag) {
    const Span fields[] = {core::as_bytes(kProofLabel), binding,      core::as_bytes(sender),
                           core::as_bytes(receiver),    sender_nonce, receiver_nonce};
    return hmac_fields_verify(proof_key, fields, tag);
}

// Gives 0 for a device with no row yet.
std::uint64_t stored_last_seq(db::Db& db, const std::string& device) {
    auto conn = db.lock();
    auto st = conn->prepare("SELECT last_seq FROM sync_peers WHERE device=?1");
    st.bind_all(device);
    return st.step() ? static_cast<std::uint64_t>(st.get_int64(0)) : 0;
}

// MAX keeps the stored seq from going back when sessions end out of order: with 40 stored, saving
// 37 leaves 40 but still updates `at`.
void last_seq_store(db::Db& db, const std::string& device, std::uint64_t seq, std::int64_t at) {
    auto conn = db.lock();
    conn->prepare(
            "INSERT INTO sync_peers (device, last_seq, at) VALUES (?1, ?2, ?3) "
            "ON CONFLICT(device) DO UPDATE SET last_seq=MAX(last_seq, excluded.last_seq), at=excluded.at")
        .bind_all(device, static_cast<std::int64_t>(seq), at)
        .run();
}

// A record past this size is opened on the blocking pool: a 20 MB chat's takes a tenth of a
// second to decrypt and inflate, which the I/O thread would spend away from every other socket.
constexpr std::size_t kOpenHereBytes = std::size_t{64} << 10;

// The record handed back with its plaintext.
core::Task<std::pair<SyncRecord, core::Bytes>> record_open(std::shared_ptr<PeerSession> s, SyncRecord record) {
    // A body of exactly 65536 bytes is still opened here. In both branches the plaintext is made
    // before the record is moved into the pair, because opening reads the record.
    if (record.body.size() <= kOpenHereBytes) {
        core::Bytes plaintext = sync_record_open(s->keys, record, record.kind, s->peer, s->recv_last);
        co_return std::pair{std::move(record), std::move(plaintext)};
    }
    // The session's task waits here, so nothing else reads or changes the session meanwhile.
    auto open = s->services.rt.run_blocking([s, record = std::move(record)]() mutable {
        core::Bytes plaintext = sync_record_open(s->keys, record, record.kind, s->peer, s->recv_last);
        return std::pair{std::move(record), std::move(plaintext)};
    });
    co_return co_await std::move(open);
}

}  // namespace

// Fills the session's keys and identity before anything else, since handshake_inputs and the
// sealing of the first record read them from the session.
core::Task<PeerInfo> peer_session_start(std::shared_ptr<PeerSession> s, SyncGroupKeys keys, DeviceIdentity identity) {
    s->keys = std::move(keys);
    s->identity = std::move(identity);
    auto read = s->services.rt.run_blocking([s] { return handshake_inputs(*s); });
    HandshakeInputs in = co_await std::move(read);
    auto handshake = peer_session(s, in.peer_key, in.secret, in.own_name, std::move(in.roster));
    co_return co_await std::move(handshake);
}

// Both ends run these same steps, each sending before it reads, so neither has to be the one that
// opens. The order matters: the peer's id comes with its first record, its key is checked against
// the roster, and only then are the shared secret and the proofs made. Any failure throws, and
// PeerInfo is returned after the peer's proof has verified.
core::Task<PeerInfo> peer_session(std::shared_ptr<PeerSession> s, core::Key peer_key, core::Key device_secret,
                                  std::string own_name, RosterTable roster) {
    KeyWipe wipe_peer_key(peer_key);
    KeyWipe wipe_secret(device_secret);
    std::array<std::uint8_t, kNonceBytes> nonce{};
    // Fresh for each session, so a proof made for an earlier one does not verify in this one.
    core::random_bytes(nonce);
    const core::Key own_public = device_public_key(device_secret);

    auto send_hello = record_seal_next(
        s, "hello", nlohmann::json{{"nonce", core::hex(nonce)}, {"public", core::hex(own_public)}, {"name", own_name}});
    co_await std::move(send_hello);
    auto take_hello = session_next(s, "hello");
    const std::optional<nlohmann::json> hello = co_await std::move(take_hello);
    if (!hello) throw Error(kClosedText);
    const auto peer_nonce = hex_member(*hello, "nonce", kNonceBytes);
    const auto peer_public = hex_member(*hello, "public", 32);
    if (!peer_nonce || !peer_public) throw Error("a damaged hello");
    if (!s->peer) throw Error("no peer");
    // The id comes from the record that carried the hello, not from the hello's JSON.
    const std::string peer = *s->peer;

    const auto listed = roster.find(peer);
    if (listed == roster.end()) throw Error("That device is not in this sync group yet.");
    if (!listed->second) throw Error("That device was removed from sync.");
    // The hello's key has to equal the roster's; hex_member has made sure it has the 32 bytes
    // compared here.
    if (!std::equal(listed->second->begin(), listed->second->end(), peer_public->begin()))
        throw Error("That device's key is not the one this sync group knows for it.");

    // Our secret with the peer's public key gives the same value as the peer's secret with ours,
    // so both ends reach one proof key without sending it.
    core::Key shared = core::x25519_agree(device_secret, *peer_public);
    KeyWipe wipe_shared(shared);
    // The input key material is the peer key followed by the shared secret.
    std::array<std::uint8_t, 64> ikm{};
    std::copy(peer_key.begin(), peer_key.end(), ikm.begin());
    std::copy(shared.begin(), shared.end(), ikm.begin() + 32);
    // The key depends on both halves: the peer key derived from the group's keys, and the secret
    // shared by the two device keys. Having one of them is not enough to make a valid proof.
    core::Key proof_key = hkdf32(ikm, {}, {core::as_bytes(kProofLabel)});
    core::wipe(ikm);
    KeyWipe wipe_proof(proof_key);

    const std::vector<std::uint8_t> binding = s->link->binding();
    const core::Key own_tag = proof_tag(proof_key, binding, s->identity.id, peer, nonce, *peer_nonce);
    auto send_proof = record_seal_next(s, "proof", nlohmann::json{{"mac", core::hex(own_tag)}});
    co_await std::move(send_proof);
    auto take_proof = session_next(s, "proof");
    const std::optional<nlohmann::json> proof = co_await std::move(take_proof);
    if (!proof) throw Error(kClosedText);
    std::vector<std::uint8_t> tag;
    if (proof->is_object()) {
        const auto mac = proof->find("mac");
        // A missing or unreadable mac leaves the tag empty, and the check below decides on that
        // too.
        if (mac != proof->end() && mac->is_string()) tag = core::hex_decode(mac->get_ref<const std::string&>()).value_or(tag);
    }
    // Ids and nonces are swapped against our own tag above, because here the peer is the sender.
    if (!proof_verify(proof_key, binding, peer, s->identity.id, *peer_nonce, nonce, tag))
        throw Error("The other device could not prove it is in this sync group.");

    PeerInfo info;
    info.device = peer;
    std::copy(peer_public->begin(), peer_public->end(), info.public_key.begin());
    // The hello is an object, or hex_member would have found no nonce in it. The name is the
    // peer's own word, not the roster's; without one the session still stands.
    const auto name = hello->find("name");
    if (name != hello->end() && name->is_string())
        info.name = std::string(core::utf8_prefix(name->get_ref<const std::string&>(), kPeerNameChars));
    co_return info;
}

core::Task<void> record_seal_next(std::shared_ptr<PeerSession> s, std::string kind, nlohmann::json value) {
    auto seal = record_seal_text(std::move(s), std::move(kind), value.dump());
    co_await std::move(seal);
}

// Takes a seq, seals the text with the seq sent before it, and hands the record to the link.
// `sent_prev` is read before the send and changed after it, so a second call must wait for the
// first to finish, or both records would name the same predecessor. If 6 is refused after 5 was
// sent, the next record is 7 with predecessor 5, and the peer can take it straight after 5.
core::Task<void> record_seal_text(std::shared_ptr<PeerSession> s, std::string kind, std::string text) {
    // Most seqs are reserved already: only a new reservation writes the device file.
    std::optional<std::uint64_t> reserved = record_seq_reserved(s->services.files, s->identity);
    if (!reserved) {
        auto next = s->services.rt.run_blocking([s] { return record_seq_next(s->services.files, s->identity); });
        reserved = co_await std::move(next);
    }
    const std::uint64_t seq = *reserved;
    std::vector<Span> pieces = record_pieces(kind, core::as_bytes(text));
    SyncRecord record;
    // No pieces means the text is sealed right here, without going to the pool.
    if (pieces.empty()) {
        record = sync_record_seal(s->keys, s->identity.id, seq, s->sent_prev, kind, core::as_bytes(text));
    } else {
        // The pieces point into the text's buffer. Moving a long string hands that buffer over, so
        // they now point into `shared`; a copy would leave them behind.
        auto shared = std::make_shared<const std::string>(std::move(text));
        auto pack = record_pack_pieces(s->services.rt.blocking_executor(), shared, std::move(pieces));
        std::optional<core::Bytes> packed = co_await std::move(pack);
        // The lambda shares ownership of the text, which must outlive the sealing on the pool.
        auto seal = s->services.rt.run_blocking([s, shared, seq, prev = s->sent_prev, kind, packed = std::move(packed)]() mutable {
            return sync_record_seal_packed(s->keys, s->identity.id, seq, prev, kind, core::as_bytes(*shared), std::move(packed));
        });
        record = co_await std::move(seal);
    }
    auto send = s->link->send(std::move(record));
    co_await std::move(send);
    // Only now: a record the link refused unsent must not be the next one's predecessor, or
    // the peer would wait for it for good. Its seq is simply never seen.
    s->sent_prev = seq;
}

// Gives the next record in order as parsed JSON, or nothing when the stream ends with nothing
// outstanding. One record from the link may queue none (it is held) or several (it closes a gap),
// hence the loop. A record of another kind than expected ends in an error.
core::Task<std::optional<nlohmann::json>> session_next(std::shared_ptr<PeerSession> s, std::string expected_kind) {
    while (s->queue.empty()) {
        auto receive = s->link->receive();
        std::optional<SyncRecord> record = co_await std::move(receive);
        if (!record) {
            // Records still held at the end wait for a predecessor that can no longer come, so
            // this is a loss and not a normal end.
            if (s->held.empty()) co_return std::nullopt;
            throw Error("Records from the other device are missing.");
        }
        auto take = records_receive(s, std::move(*record));
        co_await std::move(take);
    }
    // Moved out before the pop, which destroys the queue's element.
    auto [kind, plaintext] = std::move(s->queue.front());
    s->queue.pop_front();
    if (kind != expected_kind) throw Error("expected a " + expected_kind + " record, got " + kind);
    co_return core::json_read_strict(core::json_text(plaintext));
}

// Opens one record and puts it in its place. With 4 received last, 6 (after 5) and 7 (after 6) are
// held; when 5 (after 4) arrives, all three are queued as 5, 6, 7 and the last seq becomes 7.
core::Task<void> records_receive(std::shared_ptr<PeerSession> s, SyncRecord record) {
    if (!s->peer) {
        // The first record decides who the peer is, so its id must have 32 characters and differ
        // from our own.
        if (record.device == s->identity.id || record.device.size() != 32)
            throw Error("a sync record that claims to come from this device");
        // Starts from the last seq stored for this device, which the opening below is given to
        // check against.
        auto read = s->services.rt.run_blocking([s, device = record.device] { return stored_last_seq(s->services.db, device); });
        s->recv_last = co_await std::move(read);
        s->held.clear();
        s->held_bytes = 0;
        // Set once the stored seq is in place, and before record_open, which passes the peer on.
        s->peer = record.device;
    }
    auto open = record_open(s, std::move(record));
    auto [opened, plaintext] = co_await std::move(open);
    record = std::move(opened);
    // A predecessor of 0 is not waited for: such a record is queued at once.
    if (record.prev != 0 && record.prev != s->recv_last) {
        // A record that replaces one waiting for the same predecessor must not be counted on top
        // of it: with 100 bytes held, 50 in place of 30 makes 120.
        const auto same = s->held.find(record.prev);
        const std::size_t replaced = same == s->held.end() ? 0 : same->second.plaintext.size();
        if (s->held.size() >= kHeldRecordLimit) throw Error(kHeldTooManyText);
        if (s->held_bytes - replaced + plaintext.size() > s->held_bytes_limit) throw Error(kHeldTooManyText);
        s->held_bytes = s->held_bytes - replaced + plaintext.size();
        // Filed under the predecessor's seq, so that the arrival of that seq finds it with one
        // lookup.
        s->held.insert_or_assign(record.prev, HeldRecord{record.seq, std::move(record.kind), std::move(plaintext)});
        co_return;
    }
    s->recv_last = record.seq;
    s->queue.emplace_back(std::move(record.kind), std::move(plaintext));
    // Each step queues one held record and moves the last seq on to it, which may release the
    // next; it stops at the first gap.
    for (auto next = s->held.find(s->recv_last); next != s->held.end(); next = s->held.find(s->recv_last)) {
        s->recv_last = next->second.seq;
        s->held_bytes -= next->second.plaintext.size();
        s->queue.emplace_back(std::move(next->second.kind), std::move(next->second.plaintext));
        s->held.erase(next);
    }
    // Drops records waiting for a seq already passed: with 9 received last, one waiting for 7 goes
    // and one waiting for 12 stays. Left in place, they would use up the held limits and make
    // session_next report missing records at the end of the stream.
    std::erase_if(s->held, [&](const auto& entry) {
        if (entry.first > s->recv_last) return false;
        s->held_bytes -= entry.second.plaintext.size();
        return true;
    });
}

// Stores how far the peer's records were received, for stored_last_seq to start from next time.
// Without a peer, or with nothing received, there is nothing to store. A failed write is logged
// and not thrown, so it does not turn the end of a session into an error.
core::Task<void> peer_session_end(std::shared_ptr<PeerSession> s) {
    if (!s->peer || s->recv_last == 0) co_return;
    const std::string peer = *s->peer;
    const std::uint64_t last = s->recv_last;
    // Whole seconds: 12345 ms is stored as 12.
    const std::int64_t at = sync_now_ms() / 1000;
    auto store = s->services.rt.run_blocking([s, peer, last, at]() -> std::optional<std::string> {
        try {
            last_seq_store(s->services.db, peer, last, at);
            return std::nullopt;
        } catch (const std::exception& e) {
            return error_text(e);
        }
    });
    const std::optional<std::string> failure = co_await std::move(store);
    if (failure) std::fprintf(stderr, "[sync] could not save the last record from %s: %s\n", peer.c_str(), failure->c_str());
}

}  // namespace ovik::sync
