#pragma once
// The relay room's context over the application's services: the open vault, its group key,
// the roster, the account session and token, the direct link's seams and the page's events.
#include "account/qel_session.hpp"
#include "core/endpoints.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "ipc/event_sink.hpp"
#include "sync/room/room_api.hpp"
#include "sync/state/process_state.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

struct RoomServices {
    core::Runtime& rt;
    SyncState& state;
    vault::Vault& vault;
    db::Db& db;
    db::DataRoot& root;
    account::QelSession& session;
    core::HttpEngine& http;
    core::AccountService account;
    ipc::EventSink& events;
};

// Every reference outlives the runtime.
RoomCtx room_ctx_of(const RoomServices& s);

}  // namespace ovik::sync
