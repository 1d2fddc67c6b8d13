#pragma once
// The registry's database step and its change event, shared by its refresh and its installs.
#include <exception>
#include <utility>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/registry/refresh.hpp"

namespace ovik::extensions {

// A database step on the blocking pool: lock, tables, then `f`.
template <class F>
auto on_registry_db(const RegistryContext& ctx, F f) {
    return ctx.runtime.run_blocking([&db = ctx.db, f = std::move(f)]() mutable {
        auto conn = db.lock();
        ext_tables_ensure(*conn);
        return f(*conn);
    });
}

// Tells the page the registry changed; a page that is gone changes nothing here.
inline void emit_registry_changed(ipc::EventSink& events) {
    try {
        events.emit(kChangedEvent, nullptr);
    } catch (const std::exception&) {
        // The page is gone.
    }
}

}  // namespace ovik::extensions
