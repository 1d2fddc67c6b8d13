#include "sync/round/changed_here.hpp"

namespace ovik::sync {

void changed_here(ipc::EventSink& events, const std::vector<std::pair<std::string, std::string>>& items) {
    if (items.empty()) return;
    ipc::EventPayload pairs = ipc::EventPayload::array();
    for (const auto& [kind, id] : items) pairs.push_back(ipc::EventPayload::array({kind, id}));
    try {
        events.emit("sync://applied", pairs);
    } catch (const std::exception&) {
        // The page may be gone; what was written stays written.
    }
}

}  // namespace ovik::sync
