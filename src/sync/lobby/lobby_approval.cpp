/*
 * Carries an approval through on the asking device. A grant whose key equals the vault's enters
 * the group in place; any other grant is parked in the waiting-join slot. The prepare coroutine
 * later adds to that slot what the library being left held, a copy of its key and its account
 * session. The slot's mutex is not held across a co_await, so the coroutine checks for a waiting
 * join at its start and again before it writes.
 */
#include "sync/lobby/lobby_approval.hpp"

#include <array>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "storage/settings_store.hpp"
#include "sync/lobby/join_prepare.hpp"
#include "sync/group/membership.hpp"
#include "sync/lobby/lobby_ask.hpp"
#include "sync/lobby/lobby_keys.hpp"
#include "sync/notes/history_start.hpp"

namespace ovik::sync {

JoinView lobby_approval_apply(const LobbyJoinPlace& place, const DeviceIdentity& identity, const std::string& group,
                              const GrantPayload& payload, const std::string& name) {
    if (!vault_key_equals(place.vault, payload.dek)) {
        // A join that is still waiting is wiped before the new one takes its place, since only one
        // can wait at a time.
        std::lock_guard hold(place.join.mutex);
        if (place.join.join) account::lobby_join_wipe(*place.join.join);
        place.join.join =
            account::LobbyJoin{payload.dek, payload.by, group, payload.epoch, members_json(payload.roster).dump(), false};
        // Keeps the id the request was made under, because the approving member admits exactly
        // that device.
        place.join.join->device = identity.id;
        return JoinView{"approved", group, {}, payload.by};
    }
    group_adopt(place.vault, place.db, place.files, identity, payload.epoch, payload.roster, name);
    // Follows group_adopt because the library's records become changes within the group just
    // entered. The worker is woken last, when both are in place.
    library_history_start(place.locks.of(place.root.get()), place.db, place.vault, identity.id, OwnRecord::Announced);
    place.worker_wake.run();
    return JoinView{"joined", group, {}, payload.by};
}

namespace {

// The answer holds only for the moment of the call; the join can end as soon as the lock is
// released.
bool lobby_join_waiting(account::LobbyJoinState& join) {
    std::lock_guard hold(join.mutex);
    return join.join.has_value();
}

// Wipes the key copy on every way out that does not hand it on.
struct LobbyKeyCopy {
    core::Key key{};
    ~LobbyKeyCopy() { core::wipe(key); }
};

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): join is a managed state
core::Task<void> sync_join_prepare_run(account::AccountCtx c, account::LobbyJoinState& join) {
    if (!lobby_join_waiting(join)) throw Error(kRequestEndedText);
    // Shared by the blocking task and this coroutine, so the key is wiped when the last of them
    // lets go, on errors too.
    auto copy = std::make_shared<LobbyKeyCopy>();
    // Each task is built in a statement of its own (see the runtime's note on co_await temporaries).
    auto counting = c.rt.run_blocking([&c, copy] {
        // Counting and copying the key come before the session is touched, so a locked vault or a
        // failed query leaves the session where it was.
        std::array<std::int64_t, 3> out{table_row_count(c.db, "cards"), table_row_count(c.db, "chats"),
                                        table_row_count(c.db, "worldbooks")};
        copy->key = vault_key_copy(c.vault);
        return out;
    });
    const auto counts = co_await std::move(counting);
    std::optional<account::Stored> session;
    {
        // The gate is held until the session has left both the settings and the live state, and is
        // released before the slot's mutex is taken.
        auto hold = co_await c.session.gate.acquire();
        auto moving = c.rt.run_blocking([&c]() -> std::optional<account::Stored> {
            auto current = account::session_sync(c.vault, c.db, c.session);
            storage::settings_delete(c.db, account::kSessionKey);
            std::lock_guard live(c.session.live_mutex);
            c.session.live.reset();
            if (!current) return std::nullopt;
            return std::move(current->first);
        });
        session = co_await std::move(moving);
    }
    std::lock_guard hold(join.mutex);
    // The join may have ended during the awaits. There is then no slot to hold the session, so its
    // tokens are wiped before the error.
    if (!join.join) {
        if (session) {
            core::wipe(session->access);
            core::wipe(session->refresh);
        }
        throw Error(kRequestEndedText);
    }
    auto& j = *join.join;
    if (j.session) {
        core::wipe(j.session->access);
        core::wipe(j.session->refresh);
    }
    if (j.home_key) core::wipe(*j.home_key);
    j.counts = counts;
    j.session = std::move(session);
    j.home_key = copy->key;
}

}  // namespace ovik::sync
