/*
 * Carries sync records over one WebSocket by way of a pump that alone touches the connection. A
 * send frames a record and queues it for the writer half of the pump, while the reader half cuts
 * arriving bytes into units that a receive takes and decodes. Both sides share a RoomPipe and
 * reach it only on its strand, which is why the link's methods spawn or post onto that strand
 * instead of locking. The end travels through flags: a dropped link lets the writer finish and
 * close, and a finished pump shows as End once the received units are used up.
 */
#include "sync/room/room_link.hpp"

#include <deque>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/error.hpp"

namespace ovik::sync {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using multiplayer::relay_await;

// Both queues and their wake-ups; touched only on `strand`.
struct RoomPipe {
    // The timers serve as condition variables: a waiter tests its state, sleeps on a timer and
    // tests again after a cancel(). With everything on one strand, nothing can change between the
    // test and the sleep, so a wake-up is not lost.
    explicit RoomPipe(core::IoStrand s) : strand(s), in_signal(s), out_signal(s), space_signal(s), room_signal(s) {}
    core::IoStrand strand;
    std::deque<core::Bytes> incoming;
    std::size_t incoming_bytes = 0;
    std::deque<core::Bytes> outgoing;
    bool reading_done = false;  // the connection ended, failed or sent an oversized unit
    bool pump_ended = false;    // nothing more arrives or leaves
    bool link_dropped = false;  // the link is gone: nobody reads or sends any more
    bool woken = false;         // the next take that finds nothing returns at once
    net::steady_timer in_signal;
    net::steady_timer out_signal;
    net::steady_timer space_signal;
    net::steady_timer room_signal;  // the incoming queue has room again
};

// Waits on `timer` until `deadline` or a cancel() of another step.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): timer is the pipe's, which the awaiting caller holds
core::Task<void> wait_signal(net::steady_timer& timer, Clock::time_point deadline) {
    // A cancel() completes the wait early and an expiry completes it on time. Neither is told to
    // the caller, which has to look at the state again.
    timer.expires_at(deadline);
    co_await timer.async_wait(relay_await);
}

// Most significant byte first: 65,541 goes out as 00 01 00 05. Only the low 32 bits are written,
// which is enough because send() checks the frame against kRoomUnitLimit first.
void put_be32(core::Bytes& out, std::size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((n >> shift) & 0xff));
}

std::size_t get_be32(const core::Bytes& b, std::size_t at) {
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more shifted
    // by 24 would not fit. The caller makes sure four bytes are there.
    return (std::size_t{b[at]} << 24) | (std::size_t{b[at + 1]} << 16) | (std::size_t{b[at + 2]} << 8) | std::size_t{b[at + 3]};
}

core::Task<void> pump_reader(std::shared_ptr<RoomPipe> p, std::shared_ptr<multiplayer::RelayWs> ws) {
    core::Bytes buffer;
    std::size_t start = 0;  // the first byte of buffer not yet cut
    for (bool going = true; going;) {
        boost::beast::flat_buffer message;
        auto read = ws->read(message);
        if (!co_await std::move(read)) break;
        if (ws->got_text()) continue;  // the relay's words in the stream change nothing
        const auto* bytes = static_cast<const std::uint8_t*>(message.data().data());
        // Message boundaries mean nothing here. If 12 bytes arrive and the first unit has length
        // 5, that unit uses 4 + 5 = 9 bytes and the other 3 stay in the buffer as the beginning of
        // the next length.
        buffer.insert(buffer.end(), bytes, bytes + message.size());
        while (buffer.size() - start >= 4) {
            const std::size_t n = get_be32(buffer, start);
            // The length is tested before the body is awaited, so a huge announced size never
            // makes the buffer grow towards it. Units cut earlier stay queued and can still be
            // taken.
            if (n > kRoomUnitLimit) {
                going = false;
                break;
            }
            if (buffer.size() - start - 4 < n) break;
            const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(start + 4);
            p->incoming.emplace_back(from, from + static_cast<std::ptrdiff_t>(n));
            p->incoming_bytes += n;
            start += 4 + n;
        }
        // Cut bytes are erased once per message rather than once per unit, which saves moving the
        // remainder for every small unit.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
        p->in_signal.cancel();
        // A session that reads slowly holds the sender back instead of filling memory.
        while (going && !p->link_dropped && p->incoming_bytes >= kRoomIncomingBytes) {
            auto wait = wait_signal(p->room_signal, Clock::time_point::max());
            co_await std::move(wait);
        }
        if (p->link_dropped) break;
    }
    // Set before the wake-up, so the writer finds it when it resumes from its sleep and goes on to
    // the closing.
    p->reading_done = true;
    p->out_signal.cancel();
}

// Takes the unit by value, so the bytes live in this coroutine until the last write is over. A
// unit of 150,000 bytes leaves as messages of 65,536, 65,536 and 18,928 bytes.
core::Task<bool> write_unit(std::shared_ptr<multiplayer::RelayWs> ws, core::Bytes unit) {
    for (std::size_t at = 0; at < unit.size(); at += kRoomMessageBytes) {
        const std::size_t n = std::min(kRoomMessageBytes, unit.size() - at);
        auto write = ws->write(net::const_buffer(unit.data() + at, n));
        if (!co_await std::move(write)) co_return false;
    }
    co_return true;
}

// Queued units come first, then the test for a dropped link, then the ping. Because of this order,
// units queued before the link was dropped are still written while the connection holds, and pings
// go out only when the queue is empty.
core::Task<void> pump_writer(std::shared_ptr<RoomPipe> p, std::shared_ptr<multiplayer::RelayWs> ws, std::chrono::milliseconds ping) {
    Clock::time_point next_ping = Clock::now();
    while (!p->reading_done) {
        if (!p->outgoing.empty()) {
            core::Bytes unit = std::move(p->outgoing.front());
            p->outgoing.pop_front();
            p->space_signal.cancel();
            auto write = write_unit(ws, std::move(unit));
            if (!co_await std::move(write)) break;
            continue;
        }
        if (p->link_dropped) break;
        if (Clock::now() >= next_ping) {
            auto sent = ws->ping();
            if (!co_await std::move(sent)) break;
            next_ping = Clock::now() + ping;
            continue;
        }
        auto wait = wait_signal(p->out_signal, next_ping);
        co_await std::move(wait);
    }
    // A close message without a code; a peer that reads nothing more cannot hold it up.
    net::steady_timer bound(p->strand, std::chrono::seconds(2));
    // Cancelling the timer calls this handler with an error, so only a real expiry closes the
    // socket. The captured ws keeps the connection alive until the handler has run.
    bound.async_wait([ws](const boost::system::error_code& ec) {
        if (!ec) ws->close_socket();
    });
    auto close = ws->close();
    co_await std::move(close);
    bound.cancel();
    ws->close_socket();
}

core::Task<void> pump(std::shared_ptr<RoomPipe> p, std::shared_ptr<multiplayer::RelayWs> ws, std::chrono::milliseconds ping,
                      std::stop_token stop) {
    // The program's end ends the link: the reader then ends, and the writer after it.
    core::CancelOnStop on_stop(std::move(stop), p->strand, [ws] { ws->close_socket(); });
    auto reader = pump_reader(p, ws);
    auto writer = pump_writer(p, ws, ping);
    // Returns when both halves are over. Each ends the other: a finished reader sets reading_done
    // for the writer, and the writer's closing of the socket makes a pending read fail.
    co_await (std::move(reader) && std::move(writer));
    // From here senders give up and takers get End. The flag has to be set before the cancels, or
    // a woken waiter would test it too early and sleep again.
    p->pump_ended = true;
    p->outgoing.clear();
    p->in_signal.cancel();
    p->space_signal.cancel();
}

// Holds the sender back while 16 units wait; the seventeenth goes in when the writer takes one
// out. A unit being written has already left the queue and does not count.
core::Task<void> pipe_put(std::shared_ptr<RoomPipe> p, core::Bytes unit) {
    while (!p->pump_ended && p->outgoing.size() >= kRoomOutgoingUnits) {
        auto wait = wait_signal(p->space_signal, Clock::time_point::max());
        co_await std::move(wait);
    }
    if (p->pump_ended) co_return;  // the end shows on the next receive
    p->outgoing.push_back(std::move(unit));
    p->out_signal.cancel();
}

struct Taken {
    PeerLink::Received::Kind kind = PeerLink::Received::Kind::End;
    core::Bytes unit;
};

// Received units come before the end and before a wake-up, so nothing that arrived is lost when
// the connection closes. A limit of zero makes this a poll: a queued unit, or NothingYet at once.
core::Task<Taken> pipe_take(std::shared_ptr<RoomPipe> p, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        if (!p->incoming.empty()) {
            Taken t{PeerLink::Received::Kind::Record, std::move(p->incoming.front())};
            p->incoming.pop_front();
            // The count falls by the unit's body alone, just as the reader added it without the 4
            // length bytes; the two must match or the reading limit would drift.
            p->incoming_bytes -= t.unit.size();
            p->room_signal.cancel();
            co_return t;
        }
        if (p->pump_ended) co_return Taken{};
        if (p->woken || Clock::now() >= deadline) {
            p->woken = false;
            co_return Taken{PeerLink::Received::Kind::NothingYet, {}};
        }
        auto wait = wait_signal(p->in_signal, deadline);
        co_await std::move(wait);
    }
}

class RoomLink final : public PeerLink {
public:
    RoomLink(std::shared_ptr<RoomPipe> pipe, std::string group, std::vector<std::uint8_t> binding)
        : pipe_(std::move(pipe)), group_(std::move(group)), binding_(std::move(binding)) {}
    // Only posts, since the destructor may run off the strand. The posted step holds the pipe
    // itself, so it stays valid after the link is gone.
    ~RoomLink() override {
        net::post(pipe_->strand, [p = pipe_] {
            p->link_dropped = true;
            p->out_signal.cancel();
            p->room_signal.cancel();
        });
    }
    RoomLink(const RoomLink&) = delete;
    RoomLink& operator=(const RoomLink&) = delete;

    // Completes when the unit is queued, not when it has been written, so a return says nothing
    // about delivery.
    core::Task<void> send(SyncRecord record) override {
        const core::Bytes frame = record_frame(record, false);
        link_frame_check(frame.size(), kRoomUnitLimit);  // the other side would end the link on it
        core::Bytes unit;
        unit.reserve(4 + frame.size());
        put_be32(unit, frame.size());
        unit.insert(unit.end(), frame.begin(), frame.end());
        auto put = net::co_spawn(pipe_->strand, pipe_put(pipe_, std::move(unit)), net::use_awaitable);
        co_await std::move(put);
    }

    // Waits in slices of 250 ms and ignores NothingYet, so neither a time limit nor a waker call
    // ends it; only a record or the end does.
    core::Task<std::optional<SyncRecord>> receive() override {
        for (;;) {
            auto next = receive_within(std::chrono::milliseconds(250));
            Received got = co_await std::move(next);
            if (got.kind == Received::Kind::Record) co_return std::move(got.record);
            if (got.kind == Received::Kind::End) co_return std::nullopt;
        }
    }

    core::Task<Received> receive_within(std::chrono::milliseconds limit) override {
        auto take = net::co_spawn(pipe_->strand, pipe_take(pipe_, limit), net::use_awaitable);
        Taken t = co_await std::move(take);
        Received out;
        out.kind = t.kind;
        if (t.kind == Received::Kind::Record) {
            out.record = record_header_read(t.unit);
            // The frame travels without its group, so the link fills in its own.
            out.record.group = group_;
        }
        co_return out;
    }

    // Holds the pipe weakly: a waker kept longer than the link does not keep the queues in memory,
    // and calling it then does nothing. It can be called from other threads because it only posts.
    std::function<void()> waker() override {
        return [pipe = std::weak_ptr<RoomPipe>(pipe_)] {
            if (auto p = pipe.lock())
                net::post(p->strand, [p] {
                    p->woken = true;
                    p->in_signal.cancel();
                });
        };
    }

    std::vector<std::uint8_t> binding() const override { return binding_; }

private:
    std::shared_ptr<RoomPipe> pipe_;
    std::string group_;
    std::vector<std::uint8_t> binding_;
};

}  // namespace

std::unique_ptr<PeerLink> room_link_new(core::Runtime& rt, multiplayer::RelayWs ws, std::string group, std::string room_id,
                                        std::chrono::milliseconds ping) {
    auto pipe = std::make_shared<RoomPipe>(rt.make_strand());
    auto conn = std::make_shared<multiplayer::RelayWs>(std::move(ws));
    conn->bridge_mode(kRoomMessageBytes);
    rt.spawn_on(pipe->strand, "sync room link", pump(pipe, conn, ping, rt.stop_token()));
    // The 14 label bytes, the NUL among them, followed by the room id; with a 32-digit id the
    // binding has 46 bytes. Both ends must build it alike, so changing the label or the order
    // changes the binding.
    std::vector<std::uint8_t> binding(kRoomLinkLabel.begin(), kRoomLinkLabel.end());
    binding.insert(binding.end(), room_id.begin(), room_id.end());
    return std::make_unique<RoomLink>(std::move(pipe), std::move(group), std::move(binding));
}

}  // namespace ovik::sync
