#pragma once
// Keeping the revocation list fresh: the fetch (conditional GET, check, store), the
// background loop (one tick at start, then every 60 seconds, ended by the root cancellation)
// and the two status commands. Database steps run on the blocking pool; the Db lock is never
// held across the request.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "extensions/ext_state.hpp"
#include "extensions/registry/client.hpp"
#include "extensions/registry/state.hpp"
#include "ipc/event_sink.hpp"

namespace ovik::db {
class Db;
}
namespace ovik::vault {
class Vault;
}

namespace ovik::extensions {

inline constexpr const char* kChangedEvent = "ext-registry-changed";

// What the registry operations need from the program.
struct RegistryContext {
    core::Runtime& runtime;
    core::HttpEngine& http;
    Registry& registry;
    ExtState& ext;
    db::Db& db;
    vault::Vault& vault;
};

std::int64_t reg_now(const Registry& reg);
// The registry keys, read at each verification (on the blocking pool).
core::Task<RegistryKeys> reg_keys(RegistryContext ctx);

core::Task<FetchResult> revocations_fetch(RegistryContext ctx, RegistryKeys keys, std::int64_t now);

// One tick of the loop.
core::Task<void> reg_refresh_tick(RegistryContext ctx, ipc::EventSink& events);
// The loop for the life of the process.
core::Task<void> reg_refresh(RegistryContext ctx, ipc::EventSink& events);

core::Task<nlohmann::ordered_json> ext_reg_refresh(RegistryContext ctx, ipc::EventSink& events);
nlohmann::ordered_json ext_reg_status(ExtState& ext, Registry& reg, vault::Vault& vault, db::Db& db);

}  // namespace ovik::extensions
