/*
 * Seals and posts records under this device's id and a seq, each with the hash of a secret derived
 * from the delete key, box, device and seq. A take-down derives the secret again from the same
 * four inputs, so it need not be stored. Without a delete key, records go out without a hash and
 * take-downs without a secret.
 */
#include "sync/transport/record_poster.hpp"

#include <cstdio>

#include "core/error.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/records/sync_record.hpp"

namespace ovik::sync {
namespace {

std::optional<core::Sha256Digest> post_del_hash(const RecordPoster& p, const std::string& box, std::uint64_t seq) {
    auto del = p.transport.del_key(p.vault, p.keys);
    if (!del) return std::nullopt;
    return record_del_hash(*del, box, p.identity.id, seq);
}

void post_sealed(const RecordPoster& p, const std::string& box, std::uint64_t seq, std::string_view kind,
                 std::string_view payload) {
    const SyncRecord record = sync_record_seal(p.keys, p.identity.id, seq, 0, kind, core::as_bytes(payload));
    p.transport.post(box, record, post_del_hash(p, box, seq));
}

}  // namespace

core::Sha256Digest record_del_hash(core::Key& del_key, std::string_view box, std::string_view device, std::uint64_t seq) {
    // The caller's key is spent after this call. post_del_hash hands over its own copy; the
    // take-down loop needs one key for several seqs and so calls derive_del_key itself.
    KeyWipe wipe_key(del_key);
    core::Key secret = derive_del_key(del_key, box, device, seq);
    KeyWipe wipe_secret(secret);
    return core::sha256(secret);
}

void sync_note_seal(const RecordPoster& p, const std::string& box, std::uint64_t seq, std::string_view kind,
                    std::string_view payload) {
    post_sealed(p, box, seq, kind, payload);
}

void sync_records_take_down(const RecordPoster& p, const std::string& box, const std::vector<std::uint64_t>& seqs) {
    std::optional<core::Key> del;
    try {
        del = p.transport.del_key(p.vault, p.keys);
    } catch (const Error&) {
        // Without the key the take-downs go ahead without secrets; a relay refuses them.
    }
    for (const std::uint64_t seq : seqs) {
        std::optional<core::Key> secret;
        if (del) secret = derive_del_key(*del, box, p.identity.id, seq);
        try {
            p.transport.take_down(box, p.identity.id, seq, secret);
        } catch (const Error& e) {
            std::fprintf(stderr, "%s%s\n", kTakeDownFailed, e.what());
        }
        // Placed behind the handler so the secret is also wiped after a take-down that threw
        // Error. `del` has to last until the loop ends, because each seq derives from it.
        if (secret) core::wipe(*secret);
    }
    if (del) core::wipe(*del);
}

}  // namespace ovik::sync
