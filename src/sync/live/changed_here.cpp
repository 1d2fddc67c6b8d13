/*
 * Hands written items to the live channels, then to the page as one event. Every page event here
 * passes through one function that swallows standard exceptions, so a failed emit does not reach
 * the caller.
 */
#include "sync/live/changed_here.hpp"

namespace ovik::sync {

void live_event(ipc::EventSink* events, const std::string& event, const ipc::EventPayload& payload) {
    if (!events) return;
    try {
        events->emit(event, payload);
    } catch (const std::exception&) {
        // The page misses one refresh; nothing else depends on it.
    }
}

void applied_event(ipc::EventSink* events, const std::vector<LiveItem>& items) {
    // An empty list raises no event, though `changed_here` still passes it to the channels.
    if (items.empty()) return;
    ipc::EventPayload pairs = ipc::EventPayload::array();
    for (const auto& [kind, id] : items) pairs.push_back(ipc::EventPayload::array({kind, id}));
    live_event(events, "sync://applied", pairs);
}

void changed_here(LiveChannels& channels, const db::Db& db, const std::vector<LiveItem>& items, ipc::EventSink* events,
                  const LiveInbox* from) {
    channels.send(db, items, from);
    applied_event(events, items);
}

}  // namespace ovik::sync
