/*
 * Answers one ready ask, by a grant or a denial posted to the lobby. Both paths look the ask up
 * under the asks lock, post their record, and only then move the request from the waiting asks to
 * the answered list and take its nonce record down. The grant path also gathers the keys and the
 * roster, seals them to the request's key and registers an admission before it posts. The sync
 * lock is held for the whole answer, while the list locks are held briefly and not across relay
 * calls.
 */
#include "sync/lobby/lobby_answer.hpp"

#include <optional>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "sync/control/sealed_to_device.hpp"
#include "sync/group/admissions.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/lobby/lobby_keys.hpp"
#include "sync/records/sync_clock.hpp"

namespace ovik::sync {

namespace {

// What an answer needs of this device's ready ask `rid`: the asking device and its request key.
struct AskAnswered {
    std::string asker;
    core::Key public_key{};
};

// Copies the values out so that the caller goes on without the lock. An ask that is unknown,
// belongs to another device id or is not ready yet gives none.
std::optional<AskAnswered> lobby_ask_public(LobbyLists& lists, const std::string& device, const std::string& rid) {
    std::lock_guard hold(lists.asks_mutex);
    for (const auto& a : lists.asks)
        if (a.device == device && a.rid == rid && a.ready) return AskAnswered{a.asker, a.public_key};
    return std::nullopt;
}

void lobby_answer_remember(LobbyLists& lists, const LobbyCtx& ctx, const std::string& rid, const RelayClient& client,
                           const LobbyOps& ops, LobbyPost answer) {
    {
        // The answer is recorded before the ask is taken out, so there is no moment at which the
        // request is in neither list. The two locks are taken one after the other and not nested.
        std::lock_guard hold(lists.answered_mutex);
        lists.answered.push_back(LobbyAnswered{ctx.identity.id, rid, std::move(answer)});
    }
    std::vector<LobbyAsk> removed;
    {
        std::lock_guard hold(lists.asks_mutex);
        std::vector<LobbyAsk> kept;
        for (auto& a : lists.asks) (a.device == ctx.identity.id && a.rid == rid ? removed : kept).push_back(std::move(a));
        lists.asks = std::move(kept);
    }
    // Runs with both list locks released, so a slow relay does not hold up other users of the
    // lists.
    for (const auto& a : removed) {
        try {
            ops.remove(client, a.nonce_post.id, a.nonce_post.secret);
        } catch (const std::exception&) {
            // It lapses by its lifetime.
        }
    }
}

}  // namespace

void lobby_grants_send(LobbyLists& lists, const LobbyCtx& ctx, const RelayClient& client, const LobbyOps& ops,
                       const std::string& rid) {
    const auto& me = ctx.identity.id;
    // These checks come before any key is read: a blocked gate, a device outside the group or a
    // vanished ask ends the call with no secret loaded.
    if (sync_gate(ctx.vault, ctx.db) == Gate::Blocked) throw Error(kGateOffText);
    if (!device_in_group(ctx.vault, ctx.db, ctx.files, ctx.identity)) throw Error(kNotInGroupText);
    const auto asker = lobby_ask_public(lists, me, rid);
    if (!asker) throw Error(kNoLongerWaitingText);
    auto key = sync_key_load(ctx.vault, ctx.db);
    if (!key) throw Error(kSyncNotOnText);
    std::string epoch = core::hex(*key);
    core::wipe(*key);
    const auto roster = roster_load(ctx.vault, ctx.db);
    // Stays empty when the roster has no entry for this device.
    std::string by;
    for (const auto& m : roster)
        if (m.device == me) by = m.name;
    std::string dek;
    // The group key's text is already in memory here, so a failure to read the vault's key has to
    // wipe it before passing the error on.
    try {
        dek = vault_key_hex(ctx.vault);
    } catch (...) {
        core::wipe(epoch);
        throw;
    }
    std::string payload = grant_payload_text(by, dek, epoch, roster);
    core::wipe(dek);
    core::wipe(epoch);
    const auto pair = device_key_pair(ctx.files, ctx.identity, ctx.vault);
    // Ties the sealed payload to this request and both public keys. The asking side builds the
    // same context from its own copies, so a grant made for another request or another key pair
    // does not open there.
    const auto context = lobby_grant_context(rid, asker->public_key, pair.public_key);
    core::Bytes sealed;
    try {
        sealed = seal_to_device(pair, asker->public_key, text_bytes(context), text_bytes(payload));
    } catch (...) {
        core::wipe(payload);
        throw;
    }
    core::wipe(payload);
    const nlohmann::json record{{"v", 1},
                                {"t", "grant"},
                                {"rid", rid},
                                {"device", me},
                                {"from_public", core::hex(pair.public_key)},
                                {"sealed", core::base64_encode(sealed)}};
    // The device this lets in announces itself in its first note: this device takes that record
    // on this approval's word, and its own notes then carry it to the other members. Only the
    // device the request named can use it up.
    lobby_admission_add(ctx.db, rid, asker->asker, sync_now_ms());
    // The admission is already in place when the asker can first read the grant. If the post fails
    // it is dropped again, so no admission stays behind for a grant that was not sent.
    LobbyPost posted;
    try {
        posted = lobby_post(client, record, kLobbyShortTtl, ops);
    } catch (...) {
        lobby_admission_drop(ctx.db, rid);
        throw;
    }
    lobby_answer_remember(lists, ctx, rid, client, ops, std::move(posted));
}

void lobby_deny(LobbyLists& lists, const LobbyCtx& ctx, const RelayClient& client, const LobbyOps& ops,
                const std::string& rid) {
    // A denial hands out no keys, so it needs neither the gate nor the membership check, only an
    // ask that is still ready.
    if (!lobby_ask_public(lists, ctx.identity.id, rid)) throw Error(kNoLongerWaitingText);
    const nlohmann::json record{{"v", 1}, {"t", "denied"}, {"rid", rid}, {"device", ctx.identity.id}};
    // If this throws, the ask stays in the list and can still be answered.
    auto posted = lobby_post(client, record, kLobbyShortTtl, ops);
    lobby_answer_remember(lists, ctx, rid, client, ops, std::move(posted));
}

void lobby_answer_run(bool ok, std::mutex& sync_lock, LobbyLists& lists, const LobbyCtx& ctx,
                      const RelayClient& client, const std::string& rid, const LobbyOps& ops) {
    std::lock_guard hold(sync_lock);
    if (ok)
        lobby_grants_send(lists, ctx, client, ops, rid);
    else
        lobby_deny(lists, ctx, client, ops, rid);
}

}  // namespace ovik::sync
