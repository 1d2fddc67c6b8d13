/*
 * Connects to one peer and, once connected, runs the direct session on that connection until it
 * ends. A failed connect is only logged and the task finishes normally, so the caller learns
 * nothing from it.
 */
#include <cstdio>

#include "core/error.hpp"
#include "sync/direct/direct_session.hpp"
#include "sync/direct/direct_table.hpp"

namespace ovik::sync {

namespace {

constexpr auto kDialLimit = std::chrono::seconds(20);

}  // namespace

core::Task<void> direct_dial(DirectCtx ctx, std::shared_ptr<platform::quic::Endpoint> endpoint, PeerAddr peer,
                             std::string device) {
    std::shared_ptr<platform::quic::Connection> conn;
    std::optional<std::string> failure;
    bool timed_out = false;
    try {
        // The endpoint accepts only a peer that proves `peer.id`'s key.
        auto connect = endpoint->connect(peer.id, peer.addrs, kDialLimit);
        conn = co_await std::move(connect);
    } catch (const platform::quic::ConnectTimeout&) {
        timed_out = true;
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    // No exception but an empty connection counts as no answer too, so past the next two checks
    // `conn` is set.
    if (timed_out || (!failure && !conn)) {
        std::fprintf(stderr, "[sync] direct: %s did not answer\n", device.c_str());
        co_return;
    }
    if (failure) {
        std::fprintf(stderr, "[sync] direct: could not reach %s: %s\n", device.c_str(), failure->c_str());
        co_return;
    }
    // The session needs the own id to settle which of two connections to the same peer stays and
    // to build the link id.
    const std::optional<platform::quic::EndpointId> own = ctx.own_id ? ctx.own_id() : std::nullopt;
    if (!own) {
        conn->close(0, std::string(kReasonDone));
        if (ctx.raise_direct) ctx.raise_direct();
        co_return;
    }
    DirectSessionStart start;
    // With no stream or first frame set, the session opens the stream itself; a dialled session is
    // also claimed without the session cap.
    start.dialled = true;
    start.own = *own;
    auto session = direct_session_run(ctx, conn, std::move(start));
    co_await std::move(session);
}

}  // namespace ovik::sync
