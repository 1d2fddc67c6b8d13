/*
 * Takes a device's join request from the first post to the answer. Asking replaces any earlier
 * request, fixes the list of members advertised at that moment and posts a commitment to a secret
 * nonce. Each later check reads the lobby afresh and goes on from the stored state: first it waits
 * for members' nonces, then it reveals its own and stores the comparison codes, then it looks for
 * a denial or a grant. Requests sit in a shared list under a mutex that is released during relay
 * calls, so a request is matched again by device and id afterwards.
 */
#include "sync/lobby/lobby_ask.hpp"

#include <algorithm>
#include <optional>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "sync/control/sealed_to_device.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/lobby/lobby_groups.hpp"

namespace ovik::sync {

namespace {

// Matches only the kind and the request id and keeps the lobby's order. Who sent a record is left
// for the callers to check.
std::vector<nlohmann::json> lobby_records_for(const std::vector<LobbyRecord>& lobby, std::string_view kind,
                                              const std::string& rid) {
    std::vector<nlohmann::json> out;
    for (const auto& r : lobby)
        if (lobby_kind_is(r.value, kind) && lobby_text(r.value, "rid") == rid) out.push_back(r.value);
    return out;
}

// The pointer leads into `codes` and lasts only as long as that vector is unchanged. Null also
// serves as the answer that a device has no code.
const JoinCode* lobby_code_of(const std::vector<JoinCode>& codes, const std::string& device) {
    for (const auto& c : codes)
        if (c.device == device) return &c;
    return nullptr;
}

JoinView lobby_view_of(std::string state, std::string group, std::vector<JoinCode> codes = {},
                       std::optional<std::string> by = std::nullopt) {
    return JoinView{std::move(state), std::move(group), std::move(codes), std::move(by)};
}

// The payload of the first grant that passes every check, or none.
std::optional<GrantPayload> lobby_grant_take(const std::vector<LobbyRecord>& lobby, const LobbyRequest& request) {
    // Needs the codes to be set; lobby_join_view calls this only past its reveal step.
    const auto& codes = *request.codes;
    // A record that fails a check is skipped and does not end the search, so a malformed grant
    // cannot keep a good one behind it from being found.
    for (const auto& g : lobby_records_for(lobby, "grant", request.rid)) {
        const auto device = lobby_text(g, "device");
        // Only a member whose code was offered for comparison may grant.
        if (!lobby_code_of(codes, device)) continue;
        const LobbyMemberSeen* member = nullptr;
        for (const auto& m : request.members)
            if (m.device == device) member = &m;
        const auto from = lobby_key(g, "from_public");
        // The key named in the grant must be the one the member advertised when the request was
        // made; a key that changed since then is refused.
        if (!member || !from || *from != member->public_key) continue;
        const auto sealed = core::base64_decode(lobby_text(g, "sealed"));
        if (!sealed) continue;
        DeviceKeyPair own;
        own.secret = request.secret;
        own.public_key = request.public_key;
        // The order has to match the sealing side: request id, asker's key, granting member's key.
        const auto context = lobby_grant_context(request.rid, request.public_key, member->public_key);
        core::Bytes opened;
        try {
            opened = open_sealed_to_device(own, member->public_key, text_bytes(context), *sealed);
        } catch (const std::exception&) {
            continue;
        }
        auto payload = grant_payload_read(std::string_view(reinterpret_cast<const char*>(opened.data()), opened.size()));
        core::wipe(opened);
        if (payload) return payload;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Every request of `device`, taken out of the list; with `rid`, only while that request is
// still listed (nothing is taken otherwise). The caller holds the list's lock.
std::vector<LobbyRequest> lobby_requests_take_out(LobbyLists& lists, const std::string& device,
                                                  const std::string* rid = nullptr) {
    std::vector<LobbyRequest> removed;
    // With `rid` this works as a claim: an empty result tells the caller that another check was
    // first or that the request was replaced.
    if (rid && std::none_of(lists.requests.begin(), lists.requests.end(),
                            [&](const LobbyRequest& r) { return r.device == device && r.rid == *rid; }))
        return removed;
    std::vector<LobbyRequest> kept;
    for (auto& r : lists.requests) (r.device == device ? removed : kept).push_back(std::move(r));
    lists.requests = std::move(kept);
    return removed;
}

// Without a client the records stay on the relay, though the requests have already left the list.
// One failed removal does not stop the others.
void lobby_requests_take_down(const std::vector<LobbyRequest>& removed, const RelayClient* client, const LobbyOps& ops) {
    if (!client) return;
    for (const auto& r : removed)
        for (const auto& p : r.posted) {
            try {
                ops.remove(*client, p.id, p.secret);
            } catch (const std::exception&) {
                // It lapses by its lifetime.
            }
        }
}

}  // namespace

// The list is emptied first and the relay asked afterwards, so other checks see the request as
// gone at once and the lock is not held during the calls.
void lobby_requests_withdraw(LobbyLists& lists, const std::string& device, const RelayClient* client,
                             const LobbyOps& ops) {
    std::vector<LobbyRequest> removed;
    {
        std::lock_guard hold(lists.requests_mutex);
        removed = lobby_requests_take_out(lists, device);
    }
    lobby_requests_take_down(removed, client, ops);
}

void lobby_ask(LobbyLists& lists, const std::string& device, const RelayClient& client, const std::string& group,
               const std::string& name, std::int64_t now_ms, const LobbyOps& ops) {
    // A name of nothing but spaces becomes empty here and falls back to the device's default name,
    // cut to the same length.
    auto shown = std::string(core::utf8_prefix(core::trim_unicode_space(name), kLobbyNameChars));
    if (shown.empty()) shown = std::string(core::utf8_prefix(device_default_name(), kLobbyNameChars));
    lobby_requests_withdraw(lists, device, &client, ops);
    const auto lobby = ops.read(client);
    LobbyRequest request;
    // This snapshot decides who can take part: nonces and grants from devices that advertise later
    // are ignored. A group without a current advert ends the call before anything is posted.
    for (const auto& a : lobby_adverts_latest(lobby, now_ms))
        if (a.group == group) request.members.push_back(LobbyMemberSeen{a.device, a.public_key, a.name});
    if (request.members.empty()) throw Error(kNoAdvertText);

    core::random_bytes(request.secret);
    request.public_key = device_public_key(request.secret);
    core::random_bytes(request.nonce);
    core::Key rid{};
    core::random_bytes(rid);
    // Takes 16 of the random bytes, which makes an id of 32 hex digits.
    request.rid = core::hex(std::span<const std::uint8_t>(rid.data(), 16));
    request.device = device;
    request.group = group;
    request.at = now_ms;
    // Carries the commitment but not the nonce. Members answer with their nonces first, so this
    // device can no longer choose its own to suit theirs once it has seen them.
    const nlohmann::json body{{"v", 1},
                              {"t", "request"},
                              {"rid", request.rid},
                              {"device", device},
                              {"public", core::hex(request.public_key)},
                              {"commit", core::hex(lobby_commit(request.public_key, request.nonce))},
                              {"name", shown},
                              {"group", group},
                              {"at", now_ms}};
    // Listed only after the post succeeded, so a failed post leaves no request waiting for answers
    // that cannot come.
    request.posted.push_back(lobby_post(client, body, kLobbyShortTtl, ops));
    std::lock_guard hold(lists.requests_mutex);
    lists.requests.push_back(std::move(request));
}

JoinView lobby_join_view(LobbyLists& lists, const std::string& device, const RelayClient& client, std::int64_t now_ms,
                         const LobbyApproved& approved, const LobbyOps& ops) {
    std::string rid, group;
    std::int64_t at = 0;
    {
        std::lock_guard hold(lists.requests_mutex);
        const auto it = std::find_if(lists.requests.begin(), lists.requests.end(),
                                     [&](const LobbyRequest& r) { return r.device == device; });
        // With no request listed the default view is returned, and the relay is not contacted.
        if (it == lists.requests.end()) return JoinView{};
        rid = it->rid;
        group = it->group;
        at = it->at;
    }
    // A request exactly kLobbyAskLifeMs old still stands; one millisecond more ends it. This comes
    // before the lobby is read, so an expired request is not granted even if a grant is already
    // there.
    if (now_ms - at > kLobbyAskLifeMs) {
        lobby_requests_withdraw(lists, device, &client, ops);
        return lobby_view_of("expired", group);
    }
    const auto lobby = ops.read(client);
    LobbyRequest request;
    {
        // The request may have been withdrawn or replaced during the read. Matching the id as well
        // as the device keeps these records from being applied to a newer request.
        std::lock_guard hold(lists.requests_mutex);
        const auto it = std::find_if(lists.requests.begin(), lists.requests.end(),
                                     [&](const LobbyRequest& r) { return r.device == device && r.rid == rid; });
        if (it == lists.requests.end()) throw Error(kRequestEndedText);
        request = *it;
        // Only the working copy loses its posts; the listed request keeps them, as their secrets
        // are needed to take the records down.
        request.posted.clear();
    }

    if (!request.codes) {
        std::vector<JoinCode> codes;
        for (const auto& n : lobby_records_for(lobby, "nonce", rid)) {
            const auto theirs = lobby_key(n, "nonce");
            const auto from = lobby_text(n, "device");
            // The first readable nonce of a device counts and later ones are ignored: nonces from
            // A, A and B give one code for A and one for B.
            if (!theirs || lobby_code_of(codes, from)) continue;
            for (const auto& m : request.members) {
                if (m.device != from) continue;
                codes.push_back(JoinCode{m.device, m.name, lobby_code(request.public_key, m.public_key, request.nonce, *theirs)});
                break;
            }
        }
        // One member's nonce is enough to go on. The codes are then fixed, so a member whose nonce
        // arrives later gets no code and cannot answer this request.
        if (codes.empty()) return lobby_view_of("waiting", group);
        nlohmann::json members = nlohmann::json::array();
        for (const auto& c : codes) members.push_back(c.device);
        const nlohmann::json reveal{
            {"v", 1}, {"t", "reveal"}, {"rid", rid}, {"nonce", core::hex(request.nonce)}, {"members", members}};
        // The codes are stored only once the reveal is out. After a failed post the request still
        // has none, so the next check works them out again from the lobby.
        LobbyPost posted;
        try {
            posted = lobby_post(client, reveal, kLobbyShortTtl, ops);
        } catch (const std::exception&) {
            return lobby_view_of("waiting", group);  // the next check tries again
        }
        {
            std::lock_guard hold(lists.requests_mutex);
            // The reveal's post joins the request's own, so that a withdrawal takes both records
            // down.
            for (auto& r : lists.requests)
                if (r.device == device && r.rid == rid) {
                    r.posted.push_back(posted);
                    r.codes = codes;
                }
        }
        return lobby_view_of("compare", group, std::move(codes));
    }

    const auto& codes = *request.codes;
    // Denials are read before grants, so a denial wins when both are present. One from a device
    // without a code is ignored.
    for (const auto& d : lobby_records_for(lobby, "denied", rid)) {
        if (const auto* code = lobby_code_of(codes, lobby_text(d, "device"))) {
            const auto by = code->name;
            lobby_requests_withdraw(lists, device, &client, ops);
            return lobby_view_of("denied", group, {}, by);
        }
    }
    if (auto payload = lobby_grant_take(lobby, request)) {
        // Two checks at once can both find the grant: only the one that takes the request out
        // applies it, so the device enters its group once.
        std::vector<LobbyRequest> removed;
        {
            std::lock_guard hold(lists.requests_mutex);
            removed = lobby_requests_take_out(lists, device, &rid);
        }
        if (removed.empty()) throw Error(kRequestEndedText);
        // From here the request is out of the list, and both the relay calls and the approval run
        // without the list's lock.
        lobby_requests_take_down(removed, &client, ops);
        return approved(group, *payload);
    }
    // No valid answer yet, so the same codes are shown again.
    return lobby_view_of("compare", group, codes);
}

}  // namespace ovik::sync
