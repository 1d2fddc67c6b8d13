#pragma once
// The devices step: the one place a device reads and answers its group's control records over
// one transport. It notices being left behind, registers a device that holds the key but is
// missing from the roster, lets devices in (at once by this device's pairing code, else after
// the person approves), takes a grant when it is the one joining, picks up a refusal, runs the
// rotation step and re-sends its outbox. The poll runs it over every transport and merges.
#include "sync/control/control_record.hpp"
#include "sync/control/pair_tables.hpp"
#include "sync/devices_step/poll.hpp"
#include "sync/transport/sync_transport.hpp"

namespace ovik::sync {

Poll devices_step(ControlCtx& ctx, PairTables& tables, SyncTransport& transport);

// The step over each transport in order, merged; a failing transport is passed over. When all
// fail, the first failure; with none, kNoTransportText. After a join the offers are dropped.
Poll sync_poll_work(ControlCtx& ctx, PairTables& tables, const TransportList& transports);

}  // namespace ovik::sync
