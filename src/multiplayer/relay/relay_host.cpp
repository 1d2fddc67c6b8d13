/*
 * Keeps a host's room open on the relay and lets guests reach the host's local server through it.
 * relay_host_start opens the room, then leaves relay_host_loop running on the room's strand; the
 * loop alternates between serving the control connection and reconnecting. Connections announced
 * there become separate relay_host_accept tasks, which go on when the control connection drops.
 * The outside sees progress through RelayRun::status, guarded by its mutex, and stops the room
 * through RelayRun::abort.
 */
#include "multiplayer/relay/relay.hpp"

#include <iostream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "multiplayer/relay/relay_bridge.hpp"
#include "multiplayer/relay/relay_control.hpp"
#include "multiplayer/relay/relay_host_open.hpp"
#include "multiplayer/relay/relay_room.hpp"

namespace ovik::multiplayer {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

void to_json(nlohmann::ordered_json& j, const RelayStatus& s) {
    j = nlohmann::ordered_json{{"state", s.state}, {"addr", s.addr}, {"expires", s.expires}};
    if (s.reason) j["reason"] = *s.reason;
}

namespace {

// The reason is replaced even by nothing, which clears an old one, while an absent expires leaves
// the stored time as it was.
void host_status_set(RelayRun& run, const std::function<void()>& notify, std::string state, std::optional<std::string> reason,
                std::optional<std::uint64_t> expires) {
    {
        std::lock_guard lock(run.mu);
        run.status.state = std::move(state);
        run.status.reason = std::move(reason);
        if (expires) run.status.expires = *expires;
    }
    // Called after the lock is released, so the callback can lock run.mu to read the new status.
    if (notify) notify();
}

// One guest connection the relay announced: a WebSocket of its own to the accept route, joined
// to the host's loopback server.
core::Task<void> relay_host_accept(std::shared_ptr<RelayRoom> room, std::string url, std::string key, tcp::endpoint local,
                                   RelayTiming timing) {
    auto connect = RelayWs::connect(url, {{"x-qel-room-key", key}}, timing.connect);
    auto conn = co_await std::move(connect);
    // No closer is registered while dialing, so an abort in that time shows only in this flag.
    if (std::holds_alternative<RelayErr>(conn) || room->aborted) co_return;
    RelayWs ws = std::get<RelayWs>(std::move(conn));
    tcp::socket sock(co_await net::this_coro::executor);
    auto [ec] = co_await sock.async_connect(local, relay_await);
    if (ec) co_return;
    sock.set_option(tcp::no_delay(true), ec);
    auto bridge = relay_bridge(room, std::move(ws), std::move(sock));
    co_await std::move(bridge);
}

// Reads the control connection until it ends; the close reason when the relay gave one.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): ws, base, key, room_id, timing are the awaiting caller's, which awaits this where it is made
core::Task<std::optional<std::string>> host_control_loop(std::shared_ptr<RelayRoom> room, RelayWs& ws, const std::string& base,
                                                    const std::string& key, const std::string& room_id, tcp::endpoint local,
                                                    const RelayTiming& timing) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    auto ex = co_await net::this_coro::executor;
    net::steady_timer ping(ex);
    bool done = false;
    // Without the socket close, the reader would stay in its read after an abort and the loop
    // would not end.
    RelayCloser reg(*room, [&] {
        done = true;
        ping.cancel();
        ws.close_socket();
    });
    std::optional<std::string> reason;
    auto reader = [&]() -> core::Task<void> {
        for (;;) {
            auto task = relay_read_frame(ws);
            RelayFrame f = co_await std::move(task);
            if (f.ended) break;
            if (!f.text) continue;
            auto ctl = relay_ctl_read(f.data);
            if (!ctl) continue;
            if (ctl->kind == "conn") {
                if (!relay_conn_name_ok(ctl->conn)) continue;
                // Spawned rather than awaited, so control messages are still read while a guest
                // connects. The task takes copies of its arguments because it can outlive this
                // loop and its references.
                room->rt.spawn_on(room->strand, "multiplayer relay connection",
                                  relay_host_accept(room, base + "/v1/accept/" + room_id + "/" + ctl->conn, key, local, timing));
            } else if (ctl->kind == "closing") {
                reason = ctl->reason;
                break;
            }
        }
        // Wakes the pinger, which could otherwise hold up the end of the loop for a whole ping
        // interval.
        done = true;
        ping.cancel();
    };
    auto pinger = [&]() -> core::Task<void> {
        for (;;) {
            ping.expires_after(timing.ping);
            auto [ec] = co_await ping.async_wait(relay_await);
            // A wait that had already expired when cancel() ran completes without an error, so
            // done has to be checked as well.
            if (ec || done) co_return;
            auto task = ws.ping();
            if (!co_await std::move(task)) {
                // A failed ping closes the socket to make the reader's pending read fail; the
                // reader then ends the loop.
                ws.close_socket();
                co_return;
            }
        }
    };
    auto a = reader();
    auto b = pinger();
    // Waits for both tasks, as they use this frame's timer, flag and reason by reference.
    co_await (std::move(a) && std::move(b));
    ws.close_socket();
    co_return reason;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): timing is the awaiting caller's, which awaits this where it is made
core::Task<void> host_sleep(std::shared_ptr<RelayRoom> room, const RelayTiming& timing, std::chrono::seconds d) {
    if (timing.sleep) {
        auto task = timing.sleep(d);
        co_await std::move(task);
        co_return;
    }
    net::steady_timer timer(co_await net::this_coro::executor, d);
    // An abort cuts the pause short; the caller then checks room->aborted.
    RelayCloser reg(*room, [&timer] { timer.cancel(); });
    co_await timer.async_wait(relay_await);
}

// The room's life: the control connection, and after it ends, reconnection with a doubling
// pause (up to 30 s) until the relay answers or refuses for good.
core::Task<void> relay_host_loop(std::shared_ptr<RelayRoom> room, std::shared_ptr<RelayRun> run, RelayWs ws, std::string base,
                                 std::string key, std::string room_id, tcp::endpoint local, std::function<void()> notify,
                                 RelayTiming timing) {
    for (;;) {
        auto loop = host_control_loop(room, ws, base, key, room_id, local, timing);
        auto reason = co_await std::move(loop);
        // An abort ends the loop without a status change or a notification.
        if (room->aborted) co_return;
        // These three reasons end the room for good. Another reason, or a connection lost without
        // one, leads to reconnecting.
        if (reason && (*reason == "cap" || *reason == "replaced" || *reason == "expired")) {
            host_status_set(*run, notify, "closed", *reason, std::nullopt);
            co_return;
        }
        host_status_set(*run, notify, "reconnecting", std::nullopt, std::nullopt);
        // The pause comes before the attempt and starts again at 1 s after each lost connection.
        // Repeated failures give 1, 2, 4, 8, 16 and then 30 s, since 32 is cut to the limit.
        std::chrono::seconds delay(1);
        for (;;) {
            auto pause = host_sleep(room, timing, delay);
            co_await std::move(pause);
            if (room->aborted) co_return;
            // Reconnecting sends the room key alone; the account token is used just for the first
            // opening.
            auto open = relay_host_open(base + "/v1/host", key, std::nullopt, timing.connect, timing.first_message);
            auto got = co_await std::move(open);
            if (room->aborted) co_return;
            if (auto* opened = std::get_if<HostOpened>(&got)) {
                ws = std::move(opened->ws);
                host_status_set(*run, notify, "open", std::nullopt, opened->expires);
                break;
            }
            const RelayErr& err = std::get<RelayErr>(got);
            // Network failures, timeouts and a missing opening message have refused unset and are
            // tried again, as are these two refusals. Other refusals close the room: "full" is
            // reported as "relay_full", "http_404" as "relay_down".
            if (!err.refused || err.text == "slow_down" || err.text == "auth_down") {
                delay = std::min(delay * 2, std::chrono::seconds(30));
                continue;
            }
            host_status_set(*run, notify, "closed", relay_error_word(err), std::nullopt);
            co_return;
        }
    }
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<std::shared_ptr<RelayRun>> relay_host_start(core::Runtime& rt, std::string base, RelayArgs args, tcp::endpoint local,
                                                       std::function<void()> notify, RelayTiming timing) {
    auto strand = rt.make_strand();
    // The opening runs on the strand so that the WebSocket is built with the strand as its
    // executor, the same one the room's later tasks and closers use.
    auto open = net::co_spawn(strand, relay_host_open(base + "/v1/host", args.key, args.token, timing.connect, timing.first_message), net::use_awaitable);
    auto got = co_await std::move(open);
    if (auto* err = std::get_if<RelayErr>(&got)) {
        // The log keeps the detail that the thrown word loses: Refused("http_500") is logged,
        // while the caller gets "relay_down".
        std::cerr << "[multiplayer] relay: " << err->debug() << "\n";
        throw Error(relay_error_word(*err));
    }
    HostOpened opened = std::get<HostOpened>(std::move(got));
    auto run = std::make_shared<RelayRun>();
    run->status = RelayStatus{"open", base + "/v1/join/" + opened.room, opened.expires, std::nullopt};
    auto room = std::make_shared<RelayRoom>(rt, strand);
    // RelayRoom has no lock, and its flag and closers belong to the strand, so the abort is posted
    // there instead of being run on the caller's thread.
    run->abort = [room] { net::post(room->strand, [room] { room->abort(); }); };
    rt.spawn_on(strand, "multiplayer relay room",
                relay_host_loop(room, run, std::move(opened.ws), base, args.key, opened.room, local, std::move(notify), timing));
    co_return run;
}

void relay_close(core::Runtime& rt, std::shared_ptr<RelayRun> run, std::chrono::steady_clock::duration after) {
    auto timer = std::make_shared<net::steady_timer>(rt.io_executor(), after);
    // The handler holds the timer and the run, which keeps both alive until it fires; without that
    // the timer would be destroyed on return and its wait cancelled. Even a zero delay does not
    // abort inside this call.
    timer->async_wait([timer, run](const boost::system::error_code&) {
        if (run->abort) run->abort();
    });
}

}  // namespace ovik::multiplayer
