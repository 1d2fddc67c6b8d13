#pragma once
// What the page reads of direct sync: whether the worker runs, its endpoint, relay and router
// mapping, the linked devices, the note, and the relay room's view. Reads process-wide state
// only, one table at a time, and never fails.
#include <nlohmann/json.hpp>

#include "sync/direct/direct_state.hpp"

namespace ovik::sync {

nlohmann::ordered_json sync_direct_status_build(DirectSync& direct);

}  // namespace ovik::sync
