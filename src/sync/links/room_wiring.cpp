/*
 * Builds the relay room's context as a set of callbacks over the application's services. Building
 * it reads no vault, roster or session: each callback looks at the current state when it is
 * called, so a link hook set later is used without building the context again.
 */
#include "sync/links/room_wiring.hpp"

#include "account/qel_token.hpp"
#include "core/error.hpp"
#include "multiplayer/relay/relay_address.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/ledger/group_reads.hpp"
#include "sync/room/room_keys.hpp"
#include "sync/state/sync_context.hpp"

namespace ovik::sync {
namespace {

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

RoomCtx room_ctx_of(const RoomServices& s) {
    RoomCtx c{s.rt, s.state.room};
    // The callbacks capture these addresses and not `s`, which is only a reference to the caller's
    // struct and may be gone when they run.
    SyncState* state = &s.state;
    vault::Vault* vault = &s.vault;
    db::Db* db = &s.db;
    db::DataRoot* root = &s.root;
    // This lambda hands on a task and is no coroutine itself, so a missing `live_run` throws at
    // the call, before anything is awaited.
    c.live_run = [state](std::unique_ptr<PeerLink> link, LiveStop stop, PeerKnown known) -> core::Task<LiveEnd> {
        if (!state->live_run) throw Error("live sessions are not available");
        return state->live_run(std::move(link), std::move(stop), std::move(known));
    };
    c.vault_identity = [root] { return root->peek(); };
    // Sync being off gives false, while the gate check can refuse only by throwing, so a caller
    // must handle both.
    c.may_open = [state, vault, db, root] {
        if (!sync_is_on_for_vault(*vault, *db)) return false;
        sync_gate_check(*vault, *db);
        const DeviceIdentity me = sync_context_get(*state, *root);
        return device_in_group(*vault, *db, state->devices, me);
    };
    c.signed_in = [vault, db] {
        const auto stored = account::session_load(*vault, *db);
        // A stored session counts while `ended` is absent or empty; any text in it means signed
        // out.
        return stored && (!stored->ended || stored->ended->empty());
    };
    c.candidates = [state, vault, db, root] {
        const DeviceIdentity me = sync_context_get(*state, *root);
        std::vector<std::string> fresh;
        // Only the freshness read may fail quietly; a failure to load the identity or the roster
        // reaches the caller.
        if (state->round.direct_fresh) {
            try {
                fresh = state->round.direct_fresh(*vault, *db, unix_ms());
            } catch (const std::exception&) {
                // No records read: none counts as fresh.
            }
        }
        return room_candidates_of(roster_load(*vault, *db), me.id, fresh);
    };
    c.direct_live = [state](const std::string& device) { return state->round.direct_live && state->round.direct_live(device); };
    c.direct_dial_last = [state](const std::string& device) -> std::optional<std::int64_t> {
        // Without the hook the device reads as never dialled.
        if (!state->round.direct_dial_last) return std::nullopt;
        return state->round.direct_dial_last(device);
    };
    c.keys = [state, vault, db, root] { return room_keys_of(*vault, *db, sync_context_get(*state, *root)); };
    c.token = [rt = &s.rt, http = &s.http, session = &s.session, account = s.account, vault, db] {
        return account::account_token_for_relay_blocking(account::AccountCtx{*rt, *http, *vault, *db, *session, account});
    };
    c.relay_base = [] { return multiplayer::relay_base_url(); };
    c.raise_direct = [events = &s.events] {
        try {
            events->emit("sync://direct", ipc::EventPayload(nullptr));
        } catch (const std::exception&) {
            // The page may be gone.
        }
    };
    c.now_ms = [] { return unix_ms(); };
    return c;
}

}  // namespace ovik::sync
