#pragma once
// The live session's event stream: one server-sent-event connection to the host, tried over
// the session's addresses with back-off, every view merged whole and every state change
// raised to the page ("mp-guest://state", "mp-guest://view"). It ends by itself only in a
// final state ("gone", "pin", "stopped"); otherwise when its stop token fires.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "ipc/event_sink.hpp"
#include "multiplayer/guest/guest_state.hpp"

namespace ovik::multiplayer {

struct StreamTiming {
    // The wait between passes (tests record it instead of sleeping); default: a timer.
    std::function<core::Task<void>(std::chrono::seconds)> sleep;
    // An open stream silent this long counts as a read failure (the host sends a keep-alive
    // every 15 s).
    std::chrono::steady_clock::duration silence = std::chrono::seconds(45);
};

struct StreamEnv {
    core::HttpEngine* http = nullptr;
    RelayTunnels* tunnels = nullptr;
    ipc::EventSink* events = nullptr;
    StreamTiming timing;
};

// Starts the stream task of a session made live by MpGuest::connect, on a strand of its own.
void stream_start(StreamEnv env, GuestSession session, MpGuest::Started shares);

}  // namespace ovik::multiplayer
