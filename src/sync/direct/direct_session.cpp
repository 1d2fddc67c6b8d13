#include "sync/direct/direct_session.hpp"

#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "sync/direct/direct_frames.hpp"
#include "sync/direct/direct_link.hpp"
#include "sync/direct/direct_table.hpp"

namespace ovik::sync {

namespace {

constexpr auto kDirectPathWait = std::chrono::seconds(10);
constexpr auto kDirectPathStep = std::chrono::milliseconds(50);
// Many round trips, even on a slow path: a peer that still holds the connection answers well
// within it.
constexpr auto kRivalAnswerLimit = std::chrono::seconds(2);

core::Task<void> path_wait_sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// True once the selected path is direct; false when the wait ran out or the connection closed.
core::Task<bool> direct_path_wait(std::shared_ptr<platform::quic::Connection> conn) {
    const auto deadline = std::chrono::steady_clock::now() + kDirectPathWait;
    for (;;) {
        if (conn->path_direct()) co_return true;
        if (conn->closed() || std::chrono::steady_clock::now() >= deadline) co_return false;
        auto step = path_wait_sleep(kDirectPathStep);
        co_await std::move(step);
    }
}

// The peer's device id once the live session named it: a session that ends on its own after
// that is recorded for a redial.
struct PeerSlot {
    std::optional<std::string> device;
};

}  // namespace

std::int64_t direct_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void direct_outcome_report(DirectTables& tables, const LiveEnd& outcome) {
    if (outcome.error) {
        std::fprintf(stderr, "[sync] direct: %s\n", outcome.error->c_str());
        direct_note_set(tables, *outcome.error);
        return;
    }
    if (outcome.problems.empty()) {
        direct_note_set(tables, std::nullopt);
        return;
    }
    std::string note = "Some items did not sync: ";
    for (std::size_t i = 0; i < outcome.problems.size(); ++i) note += (i ? ", " : "") + outcome.problems[i];
    direct_note_set(tables, std::move(note));
}

core::Task<void> direct_session_run(DirectCtx ctx, std::shared_ptr<platform::quic::Connection> conn,
                                    DirectSessionStart start) {
    const platform::quic::EndpointId peer = conn->remote_id();
    const platform::quic::EndpointId dialler = start.dialled ? start.own : peer;
    LiveStop stop = std::make_shared<std::atomic<bool>>(false);
    const std::optional<std::size_t> cap = start.dialled ? std::nullopt : std::optional<std::size_t>(kDirectSessionCap);
    // A connection already held for this peer keeps its place only while the peer answers on
    // it: a device that was killed and started again dials anew while the old connection still
    // waits out its idle time here.
    std::optional<std::uint64_t> silent;
    if (auto rival = direct_session_rival(ctx.tables, peer, dialler)) {
        auto asking = rival->conn->answers(kRivalAnswerLimit);
        if (!co_await std::move(asking)) silent = rival->generation;
    }
    const auto generation = direct_session_claim(ctx.tables, peer, conn, dialler, stop, cap, silent);
    if (!generation) {
        conn->close(0, std::string(kReasonDone));
        if (ctx.raise_direct) ctx.raise_direct();
        co_return;
    }

    LiveEnd outcome;
    auto slot = std::make_shared<PeerSlot>();
    std::shared_ptr<FrameQueue> queue;
    try {
        auto path = direct_path_wait(conn);
        const bool direct = co_await std::move(path);
        std::shared_ptr<platform::quic::Stream> stream = start.stream;
        std::optional<std::string> broke;
        if (!direct) {
            outcome.error = kRelayedText;
        } else if (!stream) {
            try {
                auto open = conn->open_stream();
                stream = co_await std::move(open);
            } catch (const std::exception& e) {
                broke = error_text(e);
            }
            if (broke) outcome.error = kBrokeText + *broke;
        }
        if (!outcome.error) {
            queue = std::make_shared<FrameQueue>(ctx.rt.io_executor(), kFrameQueueBytes);
            if (start.first_frame) queue->push(Frame{std::move(*start.first_frame), {}});
            ctx.rt.spawn("direct link reader", frame_pump(stream, conn, queue));
            auto link = std::make_unique<DirectLink>(queue, direct_link_id(start.own, peer), stream, conn, ctx.frame_limit);
            DirectTables* tables = &ctx.tables;
            auto room_stop = ctx.room_stop_device;
            PeerKnown known = [tables, peer, gen = *generation, slot, room_stop](const std::string& device,
                                                                                const std::string& name) {
                direct_session_name(*tables, peer, gen, device, name);
                if (room_stop) room_stop(device);
                direct_note_set(*tables, std::nullopt);
                slot->device = device;
            };
            auto live = ctx.live_run(std::move(link), stop, std::move(known));
            outcome = co_await std::move(live);
        }
    } catch (const std::exception& e) {
        outcome.error = error_text(e);
    }
    if (slot->device && !stop->load()) direct_ended_record(ctx.tables, *slot->device, direct_unix_ms());
    direct_session_release(ctx.tables, peer, *generation);
    conn->close(0, std::string(kReasonDone));
    // A session replaced by a newer connection or stopped from outside ends with its link's
    // failure; that says nothing about direct sync, so it is logged and leaves the note alone.
    if (stop->load() && outcome.error)
        std::fprintf(stderr, "[sync] direct: %s\n", outcome.error->c_str());
    else
        direct_outcome_report(ctx.tables, outcome);
    // A clean end came from the other side: say what the reader saw, as an error is said.
    if (!outcome.error && !stop->load() && queue) {
        if (const auto why = queue->end_reason(); why && !why->empty()) {
            const std::string who = slot->device ? *slot->device : core::hex(peer);
            std::fprintf(stderr, "[sync] direct: the session with %s ended: %s\n", who.c_str(), why->c_str());
        }
    }
    if (ctx.raise_direct) ctx.raise_direct();
}

}  // namespace ovik::sync
