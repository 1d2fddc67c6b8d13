/*
 * Serves the account lobby, where devices of one account find each other through a relay, and the
 * steps by which a device takes over or merges a library after it is let in. Most lobby bodies
 * gather their states in a LobbyEnv, fetch the identity, open a relay client and call the lobby
 * module. Looking and asking for the join status share one path that can also apply an approval,
 * so they are not plain reads. The join steps share LobbyJoinState, guarded by its mutex when read
 * here, and one pair of merge file paths. Rounds and turning sync off enter through the functions
 * outside the unnamed namespace.
 */
#include "sync/commands/lobby_commands.hpp"

#include <cstdio>

#include "account/lobby_join.hpp"
#include "account/qel_token.hpp"
#include "core/clock.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "db/data_root.hpp"
#include "ipc/event_sink.hpp"
#include "sync/commands/status.hpp"
#include "sync/control/control_record.hpp"
#include "sync/control/sealed_to_device.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/lobby/join_library.hpp"
#include "sync/lobby/join_prepare.hpp"
#include "sync/lobby/lobby_answer.hpp"
#include "sync/lobby/lobby_approval.hpp"
#include "sync/lobby/lobby_ask.hpp"
#include "sync/lobby/lobby_groups.hpp"
#include "sync/lobby/lobby_keys.hpp"
#include "sync/round/schedule_rules.hpp"
#include "sync/state/process_state.hpp"
#include "sync/takeover/takeover.hpp"

namespace ovik::sync {
namespace {

using LookJson = nlohmann::ordered_json;

// What every lobby body works with, gathered once from the managed states.
struct LobbyEnv {
    // These are references, so a const LobbyEnv still gives its methods changeable states, and it
    // must not outlive the command body that built it.
    core::Runtime& rt;
    core::HttpEngine& http;
    account::QelSession& session;
    SyncState& state;
    vault::Vault& vault;
    db::Db& db;
    db::DataRoot& root;

    account::AccountCtx account() const {
        return account::AccountCtx{rt, http, vault, db, session, core::endpoints().account};
    }
    DeviceIdentity identity() const { return sync_context_get(state, root); }
    LobbyCtx ctx(const DeviceIdentity& id) const { return LobbyCtx{vault, db, state.devices, id, vault_scope_read()}; }
};

// For example, "  Desk  " becomes "Desk", while a name of spaces alone falls back to the device's
// default name.
std::string lobby_device_name(const std::string& name) {
    auto shown = std::string(core::trim_unicode_space(name));
    return shown.empty() ? device_default_name() : shown;
}

// A failed emit is swallowed so that an answer or a round that has done its work is not reported
// as failed just because nobody could be notified.
void lobby_changed(ipc::EventSink& events) {
    try {
        events.emit("sync://lobby", LookJson(nullptr));
    } catch (const std::exception&) {
        // The page may be gone.
    }
}

LobbyApproved lobby_approved(const LobbyEnv& env, VaultSyncLocks& locks, account::LobbyJoinState& join,
                             const DeviceIdentity& identity, std::string name) {
    // The environment, locks and join state are captured by reference, so this callback must not
    // be kept beyond the command that made it. The identity and the trimmed name are copied in.
    // The place is built when the callback runs, not when it is made.
    return [&env, &locks, &join, identity, name = lobby_device_name(name)](const std::string& group,
                                                                           const GrantPayload& payload) {
        const LobbyJoinPlace place{env.vault, env.db, env.root, env.state.devices, locks, env.state.worker_wake, join};
        return lobby_approval_apply(place, identity, group, payload, name);
    };
}

JoinView lobby_join_status_run(const LobbyEnv& env, VaultSyncLocks& locks, account::LobbyJoinState& join,
                               const DeviceIdentity& identity, const RelayClient& client, const std::string& name) {
    // The approval callback goes in with the view request, so an approval found while reading the
    // status can be applied in the same call.
    return lobby_join_view(env.state.lobby, identity.id, client, lobby_now_ms(),
                           lobby_approved(env, locks, join, identity, name));
}

// This device's own group in the lobby: its id and its live members, when it syncs in one.
std::optional<std::pair<std::string, std::set<std::string>>> lobby_own_group(const LobbyEnv& env,
                                                                             const DeviceIdentity& identity) {
    bool member = false;
    std::optional<core::Key> key;
    try {
        // The gate is asked only once the device is known to be in a group, and the key is loaded
        // only if both hold. Any failure in these checks counts as having no own group, so the
        // lobby can still be shown.
        member = device_in_group(env.vault, env.db, env.state.devices, identity) &&
                 sync_gate(env.vault, env.db) == Gate::Open;
        if (member) key = sync_key_load(env.vault, env.db);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // With member false no key was loaded, so this exit leaves nothing to wipe.
    if (!member || !key) return std::nullopt;
    std::set<std::string> devices;
    for (const auto& m : roster_load(env.vault, env.db))
        if (!m.removed) devices.insert(m.device);
    std::string group;
    try {
        // The id is derived in two steps, from the sync key and the vault scope to the group key,
        // then to the lobby key. The result is the name lobby_groups uses to recognise this
        // device's own group, so both steps must match what the other devices derive.
        group = derive_lobby_key(env.vault, derive_group_key(env.vault, *key, vault_scope_read()(env.db)));
    } catch (const std::exception&) {
        // The key is wiped on this path as well as after success, since the early return would
        // skip the wipe below.
        core::wipe(*key);
        return std::nullopt;
    }
    core::wipe(*key);
    return std::pair{std::move(group), std::move(devices)};
}

LookJson sync_lobby_look(core::Runtime& rt, core::HttpEngine& http, account::QelSession& session, SyncState& state,
                     VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, db::DataRoot& root,
                     account::LobbyJoinState& join, std::string name) {
    const LobbyEnv env{rt, http, session, state, vault, db, root};
    const auto identity = env.identity();
    const auto own = lobby_own_group(env, identity);
    const auto client = lobby_relay_client(env.account());
    const auto lobby = relay_lobby_read(client);
    const auto now = lobby_now_ms();
    const auto groups = lobby_groups(lobby, own ? std::optional(own->first) : std::nullopt,
                                     own ? own->second : std::set<std::string>{}, now);
    // The status run comes before the pending join is read, because applying an approval is given
    // the same join state and can change what is pending.
    const auto view = lobby_join_status_run(env, locks, join, identity, client, name);
    LobbyPending pending;
    {
        // Only the two values needed are copied under the lock, the approver and whether a group
        // is set; the JSON is built after the lock is released. With no join under way, pending
        // keeps its default.
        std::lock_guard hold(join.mutex);
        if (join.join) pending = std::pair{join.join->approver, join.join->group.has_value()};
    }
    return lobby_look_json(groups, view, pending);
}

void sync_lobby_ask(core::Runtime& rt, core::HttpEngine& http, account::QelSession& session, SyncState& state,
                    vault::Vault& vault, db::Db& db, db::DataRoot& root, std::string group, std::string name) {
    const LobbyEnv env{rt, http, session, state, vault, db, root};
    const auto identity = env.identity();
    const auto client = lobby_relay_client(env.account());
    lobby_ask(state.lobby, identity.id, client, group, name, lobby_now_ms());
}

LookJson sync_lobby_join_status(core::Runtime& rt, core::HttpEngine& http, account::QelSession& session, SyncState& state,
                            VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, db::DataRoot& root,
                            account::LobbyJoinState& join, std::string name) {
    const LobbyEnv env{rt, http, session, state, vault, db, root};
    const auto identity = env.identity();
    const auto client = lobby_relay_client(env.account());
    return join_view_json(lobby_join_status_run(env, locks, join, identity, client, name));
}

void sync_lobby_cancel(core::Runtime& rt, core::HttpEngine& http, account::QelSession& session, SyncState& state,
                       vault::Vault& vault, db::Db& db, db::DataRoot& root) {
    const LobbyEnv env{rt, http, session, state, vault, db, root};
    const auto identity = env.identity();
    // With no relay client the command ends quietly and withdraws nothing; the page gets no
    // sign-in error here, unlike when asking.
    if (const auto client = lobby_relay_client_or_none(env.account()))
        lobby_requests_withdraw(state.lobby, identity.id, &*client);
}

LookJson sync_lobby_requests(SyncState& state, vault::Vault& vault, db::DataRoot& root) {
    const auto identity = sync_context_get(state, root);
    {
        // With no ask for this device the answer is an empty array, and the device key pair is not
        // needed. The lock covers this check alone: lobby_asks_view is given the lobby state
        // afresh, so the asks may have changed in between.
        std::lock_guard hold(state.lobby.asks_mutex);
        if (std::none_of(state.lobby.asks.begin(), state.lobby.asks.end(),
                         [&](const LobbyAsk& a) { return a.device == identity.id; }))
            return LookJson::array();
    }
    const auto pair = device_key_pair(state.devices, identity, vault);
    return lobby_asking_json(lobby_asks_view(state.lobby, identity.id, pair.public_key));
}

void sync_lobby_answer(core::Runtime& rt, core::HttpEngine& http, account::QelSession& session, SyncState& state,
                       vault::Vault& vault, db::Db& db, db::DataRoot& root, ipc::EventSink& events, std::string rid,
                       bool ok) {
    const LobbyEnv env{rt, http, session, state, vault, db, root};
    const auto identity = env.identity();
    const auto client = lobby_relay_client(env.account());
    // The answer must succeed before the steps below: if it throws, no watch starts and no event
    // is sent. After a yes, the watch gets the roster's size at that moment, removed members
    // included, so a roster of 3 rows passes 3. The event is sent after a refusal too.
    lobby_answer_run(ok, state.sync_lock, state.lobby, env.ctx(identity), client, rid);
    // The device let in is listed only once its first note is read here: read soon.
    if (ok) sync_grant_watch(state.schedule, round_now_ms(core::system_clock()), roster_load(vault, db).size());
    lobby_changed(events);
}

// Hands a coroutine task to the command table, where the other bodies here return finished
// results. This function only builds the account context and does not wait for the task.
core::Task<void> sync_join_prepare(core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db,
                                   account::QelSession& session, account::LobbyJoinState& join) {
    return sync_join_prepare_run(account::AccountCtx{rt, http, vault, db, session, core::endpoints().account}, join);
}

// Export, finish, drop and done all take their paths from here, so they agree on the finished file
// and the partial one.
MergeCopy merge_copy() {
    const auto place = takeover_place();
    return MergeCopy{place.merge_file(), place.merge_partial()};
}

void sync_join_key(account::LobbyJoinState& join, vault::Vault& vault) { join_key_install(join, vault); }

void sync_merge_export(library::BackupJob& job, vault::Vault& vault, db::Db& db, db::DataRoot& root,
                       media::ImagesDir& images, account::LobbyJoinState& join, nlohmann::json settings,
                       std::map<std::string, std::string> extra_images) {
    // Dividing and multiplying by 1000 drops the milliseconds: 12345 becomes 12000. The join
    // finish rounds its time in the same way.
    merge_export(MergeExportPlace{job, vault, db, root, images}, join, merge_copy(), std::move(settings),
                 std::move(extra_images), lobby_now_ms() / 1000 * 1000);
}

LookJson sync_join_finish(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db,
                          db::DataRoot& root, account::LobbyJoinState& join, std::string name,
                          std::optional<std::string> aside_id, std::optional<std::string> aside_name) {
    // Reading and claiming the identity are passed as callbacks, so join_finish decides when each
    // happens. They hold the state and the root by reference and are meant for this call alone.
    const JoinFinishPlace place{vault, db, state.devices, locks, root,
                                [&state, &root] { return sync_context_get(state, root); },
                                [&state, &root](const std::string& id) { return sync_context_claim(state, root, id); }};
    const JoinFinishArgs args{std::move(name), std::move(aside_id), std::move(aside_name),
                              lobby_now_ms() / 1000 * 1000};
    const auto merge = join_finish(place, join, args, merge_copy().file);
    // The reply carries a merge field in either case: it is null when join_finish returns no
    // merge.
    return LookJson{{"merge", merge ? LookJson(*merge) : LookJson(nullptr)}};
}

void sync_join_drop(account::LobbyJoinState& join) { join_drop(join, merge_copy()); }

void sync_merge_done() { merge_done(merge_copy()); }

}  // namespace

RelayClient lobby_relay_client(const account::AccountCtx& c) {
    try {
        return relay_client_new(c);
    } catch (const account::NoSession&) {
        // Only a missing session gets the sign-in words; other errors pass through unchanged.
        throw Error(kLobbySignInText);
    }
}

std::optional<RelayClient> lobby_relay_client_or_none(const account::AccountCtx& c) {
    try {
        return relay_client_new(c);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void lobby_turn_for_round(SyncState& state, const account::AccountCtx& c, const DeviceIdentity& identity,
                          ipc::EventSink& events) {
    const LobbyCtx ctx{c.vault, c.db, state.devices, identity, vault_scope_read()};
    // Signed out, the turn is still called, with no client in place of one. The callback raises
    // the page event through lobby_changed, so a failed emit cannot break off the round.
    lobby_turn(state.lobby, ctx, lobby_relay_client_or_none(c), lobby_now_ms(), [&events] { lobby_changed(events); });
}

void lobby_leave(const account::AccountCtx& c) {
    const auto client = lobby_relay_client_or_none(c);
    try {
        // The removal is called even without a client, with a null pointer. An exception from it
        // is logged and dropped, so that sync_disable can go on to stop sync and clear its
        // settings.
        lobby_advert_remove(c.db, client ? &*client : nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[sync] lobby: %s\n", e.what());
    }
}

void register_lobby_commands(ipc::CommandTable& t) {
    t.async("sync_lobby_look", sync_lobby_look, {"name"});
    t.async("sync_lobby_ask", sync_lobby_ask, {"group", "name"});
    t.async("sync_lobby_join_status", sync_lobby_join_status, {"name"});
    t.async("sync_lobby_cancel", sync_lobby_cancel);
    t.async("sync_lobby_requests", sync_lobby_requests);
    t.async("sync_lobby_answer", sync_lobby_answer, {"rid", "ok"});
    t.async("sync_join_prepare", sync_join_prepare);
    t.async("sync_join_key", sync_join_key);
    t.async("sync_merge_export", sync_merge_export, {"settings", "extraImages"});
    t.async("sync_join_finish", sync_join_finish, {"name", "asideId?", "asideName?"});
    t.async("sync_join_drop", sync_join_drop);
    t.async("sync_merge_done", sync_merge_done);
}

}  // namespace ovik::sync
