#pragma once
// The one announcement that sync wrote items into this library (a notes round's changes and
// pictures, a trash restore, a conflict resolution): the page hears `sync://applied` with the
// [kind, id] pairs in the order given. Nothing for an empty list; never fails.
#include <string>
#include <utility>
#include <vector>

#include "ipc/event_sink.hpp"

namespace ovik::sync {

void changed_here(ipc::EventSink& events, const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace ovik::sync
