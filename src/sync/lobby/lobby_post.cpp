/*
 * Puts records into the lobby, takes them down and keeps one advert per database current. Each
 * post gets its own secret, which lobby_post returns with the record's id, since a later removal
 * needs both. For the advert the pair is stored as a row in the sync state together with a content
 * hash and the posting time. lobby_advert_refresh compares that row with the present content and
 * the lobby just read to decide whether to post, and lobby_advert_remove uses it to clean up.
 */
#include "sync/lobby/lobby_post.hpp"

#include <cstdio>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "sync/group/group_key.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/lobby/lobby_records.hpp"
#include "sync/relay/relay_pages.hpp"
#include "sync/relay/relay_refused.hpp"

namespace ovik::sync {

namespace {

// An advert kept this long or longer is posted again, days before the relay drops it.
constexpr std::int64_t kAdvertRefreshMs = 2'160'000'000;

// No row and a row of the wrong shape both give none, which makes the refresh post a new advert.
std::optional<LobbyPosted> lobby_posted_load(db::Db& db) {
    const auto text = sync_state_fetch(db, kLobbyAdvertKey);
    if (!text) return std::nullopt;
    return lobby_posted_read(core::json_read_strict_or_discarded(*text));
}

bool lobby_lists_id(const std::vector<LobbyRecord>& lobby, const std::string& id) {
    for (const auto& r : lobby)
        if (r.id == id) return true;
    return false;
}

}  // namespace

LobbyOps lobby_ops_relay() {
    return LobbyOps{sync_relay_post_lobby, relay_lobby_read, lobby_request};
}

LobbyPost lobby_post(const RelayClient& client, const nlohmann::json& body, std::uint64_t ttl_secs,
                     const LobbyOps& ops) {
    core::Key secret{};
    core::random_bytes(secret);
    LobbyPost out;
    // The secret is in the result before the post is made, so if the post throws, the destructor
    // of LobbyPost wipes it.
    out.secret = secret;
    core::wipe(secret);
    const auto digest = core::sha256(out.secret);
    core::Key hash{};
    std::copy(digest.begin(), digest.end(), hash.begin());
    out.id = ops.post(client, body, ttl_secs, hash);
    return out;
}

void lobby_request(const RelayClient& client, const std::string& id, const core::Key& secret) {
    // The id becomes part of the request path, so it is checked before the path is built.
    if (!relay_lobby_name_ok(id)) throw Error("not a lobby record");
    const auto reply = relay_call_shared(
        client, RelayRequest{"DELETE", "/v1/sync/lobby/" + id, {{"x-qel-del-secret", core::hex(secret)}}, {}});
    if (relay_2xx(reply.status) || reply.status == 404) return;
    if (reply.status == 403) throw RelayRefused(RelayRefusal::Forbidden);
    throw Error(relay_status_error(reply));
}

bool lobby_advert_refresh(db::Db& db, const RelayClient& client, const AdvertSpec& advert, std::int64_t now_ms,
                          const std::vector<LobbyRecord>& lobby, const LobbyOps& ops) {
    auto body = lobby_advert_body(advert.device, advert.public_key, advert.name, advert.group, advert.since);
    // The hash is taken before the time is added below; with the time in it, every refresh would
    // look like changed content.
    const auto hash = lobby_advert_hash(body);
    const auto kept = lobby_posted_load(db);
    // All four must hold to keep the old advert. One posted at 0 is kept at 2159999999 ms and
    // posted again at 2160000000, five days before its 30-day lifetime ends.
    if (kept && kept->hash == hash && kept->at > now_ms - kAdvertRefreshMs && lobby_lists_id(lobby, kept->id)) return false;

    body["at"] = now_ms;
    const auto posted = lobby_post(client, body, kLobbyAdvertTtl, ops);
    std::string del = core::hex(posted.secret);
    const auto row = lobby_posted_json(LobbyPosted{posted.id, del, hash, now_ms}).dump();
    core::wipe(del);
    // A failure here leaves the new advert to lapse by its lifetime and the old row as it was.
    sync_state_set(db, kLobbyAdvertKey, row);
    // The old advert goes only after the new one is posted and stored, so a failed post leaves the
    // old one listed and its secret still in the row.
    if (kept) {
        if (auto old = key_from_hex(kept->del); old && kept->del.size() == 64) {
            try {
                ops.remove(client, kept->id, *old);
            } catch (const std::exception&) {
                // It lapses by its lifetime.
            }
            core::wipe(*old);
        }
    }
    return true;
}

void lobby_advert_remove(db::Db& db, const RelayClient* client) {
    const auto kept = lobby_posted_load(db);
    if (kept && client && kept->del.size() == 64) {
        if (auto secret = key_from_hex(kept->del)) {
            try {
                lobby_request(*client, kept->id, *secret);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[sync] lobby: could not take the advert down: %s\n", e.what());
            }
            core::wipe(*secret);
        }
    }
    // The row goes even when there is no client or the removal failed. The delete secret goes with
    // it, so a record still in the lobby then stays until its lifetime ends.
    sync_state_delete(db, kLobbyAdvertKey);
}

std::vector<nlohmann::json> lobby_requests_for(const std::vector<LobbyRecord>& lobby,
                                               const std::optional<std::string>& group) {
    std::vector<nlohmann::json> out;
    if (!group) return out;
    // A record without a group reads as an empty text and so does not match a group id that has
    // characters.
    for (const auto& r : lobby)
        if (lobby_kind_is(r.value, "request") && lobby_text(r.value, "group") == *group) out.push_back(r.value);
    return out;
}

}  // namespace ovik::sync
