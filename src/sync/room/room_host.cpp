/*
 * Keeps this device waiting as host of a relay room, over several connections if need be, until a
 * stop, a failure, the relay's closing reason or a lack of members to serve ends the stay. For
 * each connection room_host_wait runs a reader and host_serve together on one strand, where they
 * share a message queue, an end mark and a timer used as a wake-up. Accepted connections become
 * tasks on strands of their own, so the common room state is touched only under its mutex.
 * room_host_wait clears the hosting mark at its end, but setting it is left to the caller.
 */
#include "sync/room/room_host.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "multiplayer/relay/relay_control.hpp"
#include "multiplayer/relay/relay_host_open.hpp"
#include "sync/room/room_link.hpp"
#include "sync/room/room_session.hpp"

namespace ovik::sync {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using multiplayer::relay_await;
using multiplayer::RelayWs;

// If the stay began with vault "a", both an open vault "b" and no open vault count as a stop.
bool room_stop_asked(const RoomCtx& ctx, const LiveStop& stop, const std::string& vault) {
    if (stop->load() || ctx.rt.stopping()) return true;
    return !ctx.vault_identity || ctx.vault_identity() != vault;
}

core::Task<void> room_pause(RoomCtx ctx, LiveStop stop, std::chrono::milliseconds total) {
    net::steady_timer timer(co_await net::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + total;
    // The flag and the runtime are looked at after each step of at most 250 ms; the vault is not,
    // so room_host_wait asks room_stop_asked after the pause.
    while (std::chrono::steady_clock::now() < until && !stop->load() && !ctx.rt.stopping()) {
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250),
                                                                          until - std::chrono::steady_clock::now()));
        co_await timer.async_wait(relay_await);
    }
}

void room_hosting_set(const RoomCtx& ctx, bool on) {
    {
        std::lock_guard hold(ctx.state.mu);
        ctx.state.hosting = on;
        // Starting to host clears an old failure note; ending leaves the note as it is.
        if (on) ctx.state.last_note.reset();
    }
    if (ctx.raise_direct) ctx.raise_direct();
}

namespace {

// The host connection's control messages, read beside the host's wait.
struct HostConn {
    explicit HostConn(RelayWs w, core::IoStrand s) : ws(std::move(w)), signal(s) {}
    RelayWs ws;
    net::steady_timer signal;
    std::deque<multiplayer::RelayCtl> ctls;
    bool ended = false;
};

core::Task<void> host_reader(std::shared_ptr<HostConn> h) {
    for (;;) {
        auto read = multiplayer::relay_read_frame(h->ws);
        multiplayer::RelayFrame f = co_await std::move(read);
        if (f.ended) break;
        // Control messages are text, so other frames are passed over without ending the reader.
        if (!f.text) continue;
        if (auto ctl = multiplayer::relay_ctl_read(f.data)) {
            h->ctls.push_back(std::move(*ctl));
            h->signal.cancel();
        }
    }
    h->ended = true;
    h->signal.cancel();
}

core::Task<void> room_accept(RoomCtx ctx, std::string url, RoomKeys keys, LiveStop parent) {
    // The relay gets the room key in a header here, not an account token.
    auto dial = RelayWs::connect(std::move(url), {{"x-qel-room-key", keys.secret}}, ctx.timing.connect);
    auto conn = co_await std::move(dial);
    if (!std::holds_alternative<RelayWs>(conn)) co_return;  // a failed accept leaves no trace
    auto link = room_link_new(ctx.rt, std::get<RelayWs>(std::move(conn)), keys.group, keys.room_id, ctx.timing.ping);
    auto session = room_session(ctx, std::move(link), std::move(parent));
    co_await std::move(session);
}

// After `idle_ms` without sessions: whether the room still serves anyone. A failure throws.
core::Task<bool> still_needed(RoomCtx ctx) {
    auto look = ctx.rt.run_blocking([ctx] {
        bool in = false;
        try {
            in = ctx.signed_in && ctx.signed_in();
        } catch (const std::exception&) {
            // A session that cannot be read counts as signed out.
        }
        // The inner catch covers the sign-in look-up alone: a roster failure must not read as
        // "nobody left to serve", so it is thrown on to host_serve.
        return std::make_pair(in, ctx.candidates ? ctx.candidates() : std::vector<RoomCandidate>{});
    });
    auto [in, candidates] = co_await std::move(look);
    if (!in) co_return false;
    // Without a direct_live function every candidate counts as not live, so a non-empty list keeps
    // the room open.
    co_return std::any_of(candidates.begin(), candidates.end(),
                          [&ctx](const RoomCandidate& c) { return !(ctx.direct_live && ctx.direct_live(c.device)); });
}

// Waiting as host on one connection until it ends.
core::Task<HostOutcome> host_serve(RoomCtx ctx, std::shared_ptr<HostConn> h, RoomKeys keys, LiveStop stop, std::string vault,
                                   std::shared_ptr<std::int64_t> last_activity) {
    // Kept from the "closing" message until the connection has ended, since the message alone does
    // not stop the loop.
    std::optional<std::string> reason;
    HostOutcome out;
    core::CancelOnStop on_stop(ctx.rt.stop_token(), h->signal.get_executor(), [h] { h->signal.cancel(); });
    for (;;) {
        if (room_stop_asked(ctx, stop, vault)) break;
        if (!h->ctls.empty()) {
            multiplayer::RelayCtl ctl = std::move(h->ctls.front());
            h->ctls.pop_front();
            if (ctl.kind == "conn" && multiplayer::relay_conn_name_ok(ctl.conn)) {
                ctx.rt.spawn_on(ctx.rt.make_strand(), "sync room accept",
                                room_accept(ctx, ctx.relay_base() + "/v1/accept/" + keys.room_id + "/" + ctl.conn, keys, stop));
            } else if (ctl.kind == "closing") {
                reason = ctl.reason;
            }
            // Back to the top after each message, so a stop is noticed even while more are queued.
            continue;
        }
        if (h->ended) {
            if (reason == "cap") {
                h->ws.close_socket();
                // Returns straight away with the socket closed and no closing handshake; the text
                // goes to the caller as the failure.
                co_return HostOutcome{HostEnd::Failed, kRoomCapText};
            }
            if (reason == "replaced") out.end = HostEnd::Retry;
            else if (reason != "expired") out.end = HostEnd::Rehost;
            break;
        }
        // Setting the expiry anew gives each wait its full length; messages that arrive meanwhile
        // cancel it.
        h->signal.expires_after(ctx.timing.control_wait);
        auto [ec] = co_await h->signal.async_wait(relay_await);
        if (ec || !h->ctls.empty() || h->ended) continue;
        // Nothing came.
        bool any = false;
        {
            std::lock_guard hold(ctx.state.mu);
            any = !ctx.state.sessions.empty();
        }
        const std::int64_t now = ctx.now_ms();
        // Sessions are looked at only after a quiet wait. If the last activity was at 0, the
        // default limit brings the need check at 120,000, and a positive answer puts the next one
        // another 120,000 ms away.
        if (any) {
            *last_activity = now;
        } else if (now - *last_activity >= ctx.timing.idle_ms) {
            bool needed = false;
            try {
                auto check = still_needed(ctx);
                needed = co_await std::move(check);
            } catch (const std::exception& e) {
                out = HostOutcome{HostEnd::Failed, error_text(e)};
                break;
            }
            if (!needed) break;
            *last_activity = now;
        }
    }
    // Rehost follows only from a connection that has already ended, so the handshake is left out
    // for it.
    if (out.end != HostEnd::Rehost) {
        auto close = h->ws.close();
        co_await std::move(close);
    }
    // The reader may still be waiting for a frame after a stop; closing the socket ends that read,
    // without which the joint wait in room_host_wait would not finish.
    h->ws.close_socket();
    co_return out;
}

}  // namespace

core::Task<HostOutcome> room_host_wait(RoomCtx ctx, RelayWs first, RoomKeys keys, LiveStop stop, std::string vault) {
    // Lives outside the loop so that reconnecting does not count as activity.
    auto last_activity = std::make_shared<std::int64_t>(ctx.now_ms());
    RelayWs ws = std::move(first);
    HostOutcome out;
    for (;;) {
        auto h = std::make_shared<HostConn>(std::move(ws), ctx.rt.make_strand());
        auto reader = host_reader(h);
        auto serve = host_serve(ctx, h, keys, stop, vault, last_activity);
        // Both on the connection's strand, which the reader's signal shares.
        auto both = net::co_spawn(h->signal.get_executor(), std::move(reader) && std::move(serve), net::use_awaitable);
        // Completes once reader and server have both returned; the reader yields nothing, so the
        // value is the server's outcome.
        out = co_await std::move(both);
        if (out.end != HostEnd::Rehost) break;
        auto wait = room_pause(ctx, stop, ctx.timing.rehost_pause);
        co_await std::move(wait);
        if (room_stop_asked(ctx, stop, vault)) {
            // Replaces the Rehost outcome, so the caller sees a plain end without a failure text.
            out = HostOutcome{};
            break;
        }
        // The room's key alone opens it again.
        auto open = multiplayer::relay_host_open(ctx.relay_base() + "/v1/host?kind=sync", keys.secret, std::nullopt,
                                                 ctx.timing.connect, ctx.timing.first_message);
        auto got = co_await std::move(open);
        if (!std::holds_alternative<multiplayer::HostOpened>(got)) {
            out = HostOutcome{};
            break;
        }
        // `ws` was moved into the last HostConn; the reopened connection fills it again for the
        // next round.
        ws = std::move(std::get<multiplayer::HostOpened>(got).ws);
    }
    room_hosting_set(ctx, false);
    co_return out;
}

}  // namespace ovik::sync
