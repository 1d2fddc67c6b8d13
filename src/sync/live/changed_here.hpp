#pragma once
// Announcing that sync wrote items into this library: every live session of the database
// pushes them on (so a third linked device gets them too), then the page hears
// `sync://applied` with the [kind, id] pairs. Never fails.
#include <vector>

#include "db/db.hpp"
#include "ipc/event_sink.hpp"
#include "sync/state/live_channels.hpp"

namespace ovik::sync {

// Raises one page event and swallows its failure; without a sink, nothing.
void live_event(ipc::EventSink* events, const std::string& event, const ipc::EventPayload& payload = nullptr);

// The page's half alone: `sync://applied` with the [kind, id] pairs, when there are any.
void applied_event(ipc::EventSink* events, const std::vector<LiveItem>& items);

// `from` is the inbox of the session that wrote the items, if one did: its peer sent them.
void changed_here(LiveChannels& channels, const db::Db& db, const std::vector<LiveItem>& items, ipc::EventSink* events,
                  const LiveInbox* from = nullptr);

}  // namespace ovik::sync
