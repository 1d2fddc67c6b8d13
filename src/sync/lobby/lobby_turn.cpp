/*
 * Runs one round of the lobby for one open vault. lobby_turn decides whether the device is in a
 * group: if not, it clears this device's asks, advert and published views, and if so it hands over
 * to lobby_member_turn. That one refreshes the advert, drops lapsed entries, takes up new
 * requests, checks revealed nonces and publishes the result, in that order. The lists are shared,
 * so each is touched under its own mutex, and no lock is held during a relay call or the change
 * callback.
 */
#include "sync/lobby/lobby_turn.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "sync/control/sealed_to_device.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/lobby/lobby_groups.hpp"
#include "sync/lobby/lobby_keys.hpp"

namespace ovik::sync {

namespace {

// The order of entries counts, so the same asks in another order are a change.
bool lobby_views_same(const std::vector<LobbyAsking>& a, const std::vector<LobbyAsking>& b, const std::vector<LobbyGroup>& ga,
               const std::vector<LobbyGroup>& gb) {
    return a == b && ga == gb;
}

void lobby_publish(LobbyLists& lists, std::vector<LobbyAsking> asks, std::vector<LobbyGroup> groups,
                   const std::function<void()>& changed) {
    {
        std::lock_guard hold(lists.published_mutex);
        if (lobby_views_same(asks, lists.published_asks, groups, lists.published_groups)) return;
        lists.published_asks = std::move(asks);
        lists.published_groups = std::move(groups);
    }
    // Called after the lock is released, so the callback can take published_mutex itself to read
    // the new views. Equal views have returned above and cause no call.
    if (changed) changed();
}

void lobby_take_down_quietly(const LobbyOps& ops, const RelayClient& client, const LobbyPost& post) {
    try {
        ops.remove(client, post.id, post.secret);
    } catch (const std::exception&) {
        // It lapses by its lifetime.
    }
}

// Whether `members` is an array holding `device` as a text.
bool lobby_lists_device(const nlohmann::json& body, const std::string& device) {
    if (!body.is_object()) return false;
    const auto it = body.find("members");
    if (it == body.end() || !it->is_array()) return false;
    for (const auto& m : *it)
        if (m.is_string() && m.get_ref<const std::string&>() == device) return true;
    return false;
}

void lobby_member_turn(LobbyLists& lists, const LobbyCtx& ctx, const RelayClient& client, std::int64_t now,
                 const std::function<void()>& changed, const LobbyOps& ops) {
    const auto& me = ctx.identity.id;
    // A throw from here on ends the turn in lobby_turn, which logs it. The views published earlier
    // then stay as they are.
    if (sync_gate(ctx.vault, ctx.db) == Gate::Blocked) throw Error(kGateOffText);
    auto key = sync_key_load(ctx.vault, ctx.db);
    if (!key) throw Error(kSyncNotOnText);
    const auto group_keys = derive_group_key(ctx.vault, *key, ctx.scope ? ctx.scope(ctx.db) : std::nullopt);
    core::wipe(*key);
    const auto group = derive_lobby_key(ctx.vault, group_keys);
    const auto pair = device_key_pair(ctx.files, ctx.identity, ctx.vault);
    const auto roster = roster_load(ctx.vault, ctx.db);

    AdvertSpec advert;
    advert.device = me;
    advert.public_key = pair.public_key;
    advert.group = group;
    advert.since = now;
    std::set<std::string> members;
    bool first = true;
    for (const auto& m : roster) {
        if (m.device == me) advert.name = m.name;
        if (!m.removed) members.insert(m.device);
        // The group's start is the earliest added_at in the roster, removed members included: 500,
        // 300 and 700 give 300. The first entry replaces the preset time outright, so that time
        // stands only for an empty roster.
        advert.since = first ? m.added_at : std::min(advert.since, m.added_at);
        first = false;
    }

    auto lobby = ops.read(client);
    // After a post the lobby is read again, so that the groups below are built with the new advert
    // in it.
    if (lobby_advert_refresh(ctx.db, client, advert, now, lobby, ops)) lobby = ops.read(client);
    auto groups = lobby_groups(lobby, group, members, now);
    const auto requests = lobby_requests_for(lobby, group);
    std::vector<LobbyRecord> request_records;
    // The splits look only at a record's value, so the id stays empty. Passing just the requests
    // matters: a reveal or nonce with the same rid must not keep an ask alive once its request is
    // gone.
    for (const auto& r : requests) request_records.push_back(LobbyRecord{{}, r});

    std::vector<LobbyAsk> dropped_asks;
    {
        std::lock_guard hold(lists.asks_mutex);
        // The list is moved out and the kept part put back under one lock, so no other thread sees
        // it empty. The removals wait until the locks are released, because they call the relay.
        auto [lapsed, kept] = lobby_asks_split(std::move(lists.asks), me, now, request_records);
        lists.asks = std::move(kept);
        dropped_asks = std::move(lapsed);
    }
    std::vector<LobbyAnswered> dropped_answers;
    {
        std::lock_guard hold(lists.answered_mutex);
        auto [lapsed, kept] = lobby_answers_split(std::move(lists.answered), me, request_records);
        lists.answered = std::move(kept);
        dropped_answers = std::move(lapsed);
    }
    for (const auto& a : dropped_asks) lobby_take_down_quietly(ops, client, a.nonce_post);
    for (const auto& a : dropped_answers) lobby_take_down_quietly(ops, client, a.answer_post);

    std::set<std::string> answered;
    {
        std::lock_guard hold(lists.answered_mutex);
        for (const auto& a : lists.answered) answered.insert(a.rid);
    }
    for (const auto& body : requests) {
        const auto rid = lobby_text(body, "rid");
        const auto asker = lobby_key(body, "public");
        const auto commit = lobby_key(body, "commit");
        // An approval lets in the device the request names, so one that names none is not taken up.
        auto device = lobby_text(body, "device");
        // A request needs a key, a commitment and two ids of exactly 32 characters, and must not
        // have been answered already.
        if (!asker || !commit || rid.size() != kLobbyIdChars || device.size() != kLobbyIdChars || answered.contains(rid))
            continue;
        {
            std::lock_guard hold(lists.asks_mutex);
            // Only this device's asks count towards the limit, as other vaults share the list. A
            // request already held is skipped before the limit is tested; once it is reached, no
            // later request could be taken up either, so the loop ends.
            std::size_t mine = 0;
            bool held = false;
            for (const auto& a : lists.asks) {
                if (a.device != me) continue;
                ++mine;
                held = held || a.rid == rid;
            }
            if (held) continue;
            if (mine >= kLobbyAsksMax) break;
        }
        LobbyAsk ask;
        ask.device = me;
        ask.rid = rid;
        ask.asker = std::move(device);
        ask.name = lobby_name_cut(body);
        ask.public_key = *asker;
        ask.commit = *commit;
        // The asker's commitment came with its request, before this nonce is posted, so the asker
        // cannot pick its own nonce to suit this one and steer the code.
        core::random_bytes(ask.nonce);
        ask.at = now;
        const nlohmann::json record{{"v", 1}, {"t", "nonce"}, {"rid", rid}, {"device", me}, {"nonce", core::hex(ask.nonce)}};
        // The post comes before the ask is listed. If it throws, nothing is kept, and a later turn
        // can take the request up again with a new nonce.
        ask.nonce_post = lobby_post(client, record, kLobbyShortTtl, ops);
        std::lock_guard hold(lists.asks_mutex);
        lists.asks.push_back(std::move(ask));
    }

    // This goes over the lobby as read before the nonces above were posted, so the reveal that
    // answers a new nonce is picked up in a later turn.
    for (const auto& r : lobby) {
        if (!lobby_kind_is(r.value, "reveal") || !lobby_lists_device(r.value, me)) continue;
        auto revealed = lobby_key(r.value, "nonce");
        if (!revealed) continue;
        const auto rid = lobby_record_rid(r.value);
        std::lock_guard hold(lists.asks_mutex);
        for (auto& a : lists.asks) {
            // An ask that is ready ignores further reveals, so its code cannot change after it is
            // shown.
            if (a.device != me || a.ready || a.rid != rid) continue;
            // A reveal that does not match changes nothing, and a later one can still make the ask
            // ready.
            if (lobby_commit(a.public_key, *revealed) == a.commit) {
                a.ready = true;
                a.their_nonce = *revealed;
            }
        }
        core::wipe(*revealed);
    }

    // lobby_asks_view locks asks_mutex itself, so it must be called with that lock free.
    lobby_publish(lists, lobby_asks_view(lists, me, pair.public_key), std::move(groups), changed);
}

}  // namespace

std::int64_t lobby_now_ms() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The time is in whole seconds: 1234567 ms gives 1234000. A clock set before 1970 gives 0.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs) * 1000;
}

std::uint64_t lobby_asks_waiting(LobbyLists& lists, std::int64_t now_ms) {
    std::lock_guard hold(lists.asks_mutex);
    // Counts asks of all devices in the list, ready or not, and leaves out lapsed ones that no
    // turn has dropped yet.
    return static_cast<std::uint64_t>(
        std::count_if(lists.asks.begin(), lists.asks.end(), [&](const LobbyAsk& a) { return now_ms - a.at <= kLobbyAskLifeMs; }));
}

std::vector<LobbyAsking> lobby_asks_view(LobbyLists& lists, const std::string& device, const core::Key& own_public) {
    std::vector<LobbyAsking> out;
    std::lock_guard hold(lists.asks_mutex);
    for (const auto& a : lists.asks)
        if (a.device == device && a.ready)
            out.push_back(LobbyAsking{a.rid, a.name, lobby_code(a.public_key, own_public, a.their_nonce, a.nonce)});
    return out;
}

void lobby_turn(LobbyLists& lists, const LobbyCtx& ctx, const std::optional<RelayClient>& client, std::int64_t now_ms,
                const std::function<void()>& changed, const LobbyOps& ops) {
    if (!client) return;
    try {
        if (!device_in_group(ctx.vault, ctx.db, ctx.files, ctx.identity)) {
            {
                // The inner block releases the lock before the advert's removal calls the relay.
                // Erasing an ask also wipes its nonces.
                std::lock_guard hold(lists.asks_mutex);
                std::erase_if(lists.asks, [&](const LobbyAsk& a) { return a.device == ctx.identity.id; });
            }
            lobby_advert_remove(ctx.db, &*client);
            // Empty lists clear the page's views, and the callback runs only if something was
            // shown before.
            lobby_publish(lists, {}, {}, changed);
            return;
        }
        lobby_member_turn(lists, ctx, *client, now_ms, changed, ops);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[sync] lobby: %s\n", e.what());
    }
}

}  // namespace ovik::sync
