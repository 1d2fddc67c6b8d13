// The endpoint: UDP sockets, connection-id routing, version negotiation, Retry and stateless
// resets, the admission caps of strangers, and the public handles that hop onto its strand.
#include "platform/quic/quic_endpoint.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

#include "core/ed25519.hpp"
#include "core/http_listener.hpp"
#include "core/random.hpp"
#include "platform/quic/quic_core.hpp"

namespace ovik::platform::quic {

namespace {

// Datagrams leave with DF set and the kernel's path MTU cache ignored: path MTU discovery
// then learns the path's limit from which probes arrive, and no datagram is fragmented.
void quic_set_dont_fragment(boost::asio::ip::udp::socket& sock, bool v6) {
    const int probe = v6 ? IPV6_PMTUDISC_PROBE : IP_PMTUDISC_PROBE;
    if (v6)
        ::setsockopt(sock.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
    else
        ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
}

using Clock = std::chrono::steady_clock;

// Measured with quic_now() from writing the token to verifying it in on_new_initial; an older
// token fails there and its packet is dropped.
constexpr ngtcp2_duration qep_retry_token_life = 10 * NGTCP2_SECONDS;

// Turns an IPv4 address written in its v4-mapped IPv6 form back into plain IPv4. Without this
// qep_connect would take it for IPv6 and skip it on an endpoint that has no v6 socket.
UdpAddr qep_plain(UdpAddr a) {
    if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
        return UdpAddr(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.address().to_v6()), a.port());
    return a;
}

class StreamHandle;

// The application's side of a connection, usable from any thread. What it answers directly is
// either copied at construction, atomic or under facts_mutex; the rest is posted or spawned onto
// the endpoint's strand, where ConnCore's other state lives.
class ConnHandle : public Connection, public std::enable_shared_from_this<ConnHandle> {
public:
    // Has to run on the strand, since it reads the core's fields unguarded; qep_accept and
    // qep_connect both build it there. The id stays all zero when no peer key was seen.
    explicit ConnHandle(std::shared_ptr<ConnCore> c) : c_(std::move(c)) {
        if (c_->binding.pin.seen) id_ = *c_->binding.pin.seen;
        addr_ = c_->remote;
    }
    ~ConnHandle() override {
        // The last handle gone: the connection has no one left to serve.
        auto c = c_;
        // The lambda holds its own pointer, so the core outlives this handle until the close has
        // run. StreamHandle owns a pointer to the handle, so this waits for the last stream handle
        // too.
        boost::asio::post(c->ep->strand, [c] { c->close_app(0, ""); });
    }
    EndpointId remote_id() const override { return id_; }
    UdpAddr remote_addr() const override { return addr_; }
    // Says no more than that the connection is not closed.
    bool path_direct() const override { return !c_->closed_flag.load(); }
    bool closed() const override { return c_->closed_flag.load(); }
    std::optional<CloseInfo> close_info() const override {
        std::lock_guard lock(c_->facts_mutex);
        return c_->close_info;
    }
    void close(std::uint64_t code, std::string reason) override {
        auto c = c_;
        boost::asio::post(c->ep->strand, [c, code, reason = std::move(reason)]() mutable {
            c->close_app(code, std::move(reason));
        });
    }
    void admit() override {
        auto c = c_;
        // Posted, because admission edits the pending queue and its timer. Until it has run, the
        // connection can still be evicted or time out.
        boost::asio::post(c->ep->strand, [c] { c->ep->admit(c); });
    }
    core::Task<std::shared_ptr<Stream>> open_stream() override;
    core::Task<std::shared_ptr<Stream>> accept_stream(std::chrono::milliseconds limit) override;
    core::Task<bool> answers(std::chrono::milliseconds limit) override;

private:
    std::shared_ptr<ConnCore> c_;
    EndpointId id_{};
    UdpAddr addr_;
};

// A reader's place on its stream for one wait: gone with the wait, however that ends, so the
// stack never feeds a taker that left.
class TakerSeat {
public:
    // Stores a raw pointer, so the taker must outlive the seat; take_on_strand makes sure of it by
    // holding the shared_ptr for the whole coroutine.
    TakerSeat(StreamCore& s, StreamTaker* t) : s_(s), t_(t) { s_.taker = t_; }
    ~TakerSeat() {
        // recv_stream_data may already have emptied the seat, or another reader may have sat down
        // since; clearing without the comparison would unseat that other reader.
        if (s_.taker == t_) s_.taker = nullptr;
    }
    TakerSeat(const TakerSeat&) = delete;
    TakerSeat& operator=(const TakerSeat&) = delete;

private:
    StreamCore& s_;
    StreamTaker* t_;
};

class StreamHandle : public Stream {
public:
    StreamHandle(std::shared_ptr<Connection> owner, std::shared_ptr<ConnCore> c, std::shared_ptr<StreamCore> s)
        : owner_(std::move(owner)), c_(std::move(c)), s_(std::move(s)) {}
    // With nothing allowed ahead the write takes the strand path and ends once ngtcp2 has taken
    // all its bytes. That is not yet an acknowledgement from the peer.
    core::Task<void> write_all(core::Bytes data) override { return write_ahead(std::move(data), 0); }
    core::Task<void> write_ahead(core::Bytes data, std::size_t ahead) override {
        std::vector<core::Bytes> parts;
        parts.push_back(std::move(data));
        return write_parts_ahead(std::move(parts), ahead);
    }
    // While the bytes ahead stay within `ahead`, the write is handed to the strand and this
    // returns at once, on the caller's thread: no hop there and back for each write. The parts
    // are queued at the call, in the order of the calls.
    core::Task<void> write_parts_ahead(std::vector<core::Bytes> parts, std::size_t ahead) override {
        // Sums the parts first because one offset range is reserved for all of them together.
        std::uint64_t size = 0;
        for (const auto& part : parts) size += part.size();
        // fetch_add gives the old offset, so `end` is where this write stops. With 5000 posted,
        // 3000 new bytes and 6000 taken, 2000 bytes would be ahead: an `ahead` of 4096 returns at
        // once, one of 1000 goes through the strand and waits there.
        const std::uint64_t end = s_->posted.fetch_add(size) + size;
        // A closed connection or reset stream goes the slow way on purpose, because
        // write_on_strand is where the error is thrown to the caller.
        if (ahead > 0 && !c_->closed_flag.load() && !s_->reset && end - s_->taken.load(std::memory_order_acquire) <= ahead) {
            bool post = false;
            {
                std::lock_guard lock(s_->inbox_mutex);
                for (auto& part : parts)
                    if (!part.empty()) s_->inbox.push_back(std::move(part));
                // One post serves a whole batch: the first writer posts the drain, and later ones
                // add to the inbox until inbox_on_strand clears the flag under the same mutex.
                post = !s_->inbox_posted;
                s_->inbox_posted = true;
            }
            if (post) boost::asio::post(c_->ep->strand, [c = c_, s = s_] { inbox_on_strand(*c, *s); });
            return written_now();
        }
        return boost::asio::co_spawn(c_->ep->strand, write_on_strand(c_, s_, std::move(parts), ahead),
                                     boost::asio::use_awaitable);
    }
    core::Task<std::size_t> read_some(std::span<std::uint8_t> out) override {
        // The span is filled later on the strand, so the caller has to keep its memory alive until
        // the read has finished.
        return boost::asio::co_spawn(c_->ep->strand, read_on_strand(c_, s_, out), boost::asio::use_awaitable);
    }
    core::Task<bool> read_taking(std::shared_ptr<StreamTaker> taker) override {
        return boost::asio::co_spawn(c_->ep->strand, take_on_strand(c_, s_, std::move(taker)),
                                     boost::asio::use_awaitable);
    }

private:
    static core::Task<void> write_on_strand(std::shared_ptr<ConnCore> c, std::shared_ptr<StreamCore> s,
                                            std::vector<core::Bytes> parts, std::size_t ahead) {
        // Earlier writes may still sit in the inbox with their drain not yet run; queuing this one
        // first would put the stream's bytes out of order.
        inbox_on_strand(*c, *s);
        if (c->closed) throw ovik::Error(c->failure);
        if (s->reset) throw ovik::Error("the other side reset the stream");
        const std::uint64_t before = s->queued;
        const std::uint64_t end = queue_on_strand(*c, *s, std::move(parts));
        // Nothing was added because the parts were empty, so there is no progress to wait for.
        if (end == before) co_return;
        // Done once the stack took all but `ahead` bytes: flow control holds us here while the
        // peer does not read.
        while (s->written + ahead < end) {
            // Checked again after each wakeup, because `writable` is also notified when the stream
            // is reset or closed. With `end` at 8000 and `ahead` at 1000, the loop ends once
            // `written` reaches 7000.
            if (c->closed) throw ovik::Error(c->failure);
            if (s->reset) throw ovik::Error("the other side reset the stream");
            co_await s->writable.wait_until(Clock::time_point::max());
        }
    }
    static core::Task<void> written_now() { co_return; }
    // Queues the parts and lets the stack take what it can; returns the offset after them. A
    // connection or stream that broke takes nothing: a later write says so.
    static std::uint64_t queue_on_strand(ConnCore& c, StreamCore& s, std::vector<core::Bytes> parts) {
        if (c.closed || s.reset) return s.queued;
        const std::uint64_t from = s.queued;
        for (auto& part : parts) {
            if (part.empty()) continue;
            // The size is added before the move, which leaves the part without its bytes.
            s.queued += part.size();
            s.chunks.push_back(std::move(part));
        }
        if (s.queued != from) c.flush();
        return s.queued;
    }
    // The writes that returned at once, before anything written after them.
    static void inbox_on_strand(ConnCore& c, StreamCore& s) {
        std::vector<core::Bytes> parts;
        {
            // The lock covers just the handover, so a writer on another thread is not held up by
            // the flush that follows. Taking the parts and clearing the flag in one step means a
            // part is either in this batch or brings a new post with it.
            std::lock_guard lock(s.inbox_mutex);
            parts = std::move(s.inbox);
            // A moved-from vector is valid but its content is unspecified; this makes it surely
            // empty for the next writer.
            s.inbox.clear();
            s.inbox_posted = false;
        }
        queue_on_strand(c, s, std::move(parts));
    }
    // The order of the checks is the contract: buffered bytes come out first, then the end of the
    // stream, then errors. Data that arrived before a reset or close is therefore still delivered.
    // A result of 0 means the end, or that `out` was empty.
    static core::Task<std::size_t> read_on_strand(std::shared_ptr<ConnCore> c, std::shared_ptr<StreamCore> s,
                                                  std::span<std::uint8_t> out) {
        if (out.empty()) co_return 0;
        for (;;) {
            if (s->unread() > 0) co_return c->take(*s, out.data(), out.size());
            if (s->fin) co_return 0;
            if (s->reset) throw ovik::Error("the other side reset the stream");
            if (c->closed) throw ovik::Error(c->failure);
            co_await s->readable.wait_until(Clock::time_point::max());
        }
    }

    // True once the taker wants no more, false when the stream ended while it still wanted some.
    // Bytes beyond its wish stay in rbuf for the next read.
    static core::Task<bool> take_on_strand(std::shared_ptr<ConnCore> c, std::shared_ptr<StreamCore> s,
                                           std::shared_ptr<StreamTaker> taker) {
        for (;;) {
            while (s->unread() > 0) {
                const std::size_t n = std::min(taker->want(), s->unread());
                if (n == 0) co_return true;
                // Fed before consumed() is told, because the span points into rbuf and the bytes
                // have to be read while they still count as unread.
                taker->take(std::span<const std::uint8_t>(s->rbuf.data() + s->rpos, n));
                c->consumed(*s, n);
            }
            if (taker->want() == 0) co_return true;
            if (s->fin) co_return false;
            if (s->reset) throw ovik::Error("the other side reset the stream");
            if (c->closed) throw ovik::Error(c->failure);
            // The stack feeds it from here until it wants no more (or the stream ends or breaks).
            TakerSeat seat(*s, taker.get());
            // Woken when recv_stream_data has filled the taker, or by a FIN, reset or close. The
            // seat ends with this pass, so the checks above run with no taker set and any leftover
            // in rbuf is handled there first.
            co_await s->readable.wait_until(Clock::time_point::max());
        }
    }

    std::shared_ptr<Connection> owner_;  // keeps the connection open while the stream is used
    std::shared_ptr<ConnCore> c_;
    std::shared_ptr<StreamCore> s_;
};

// Waits without a deadline while the peer's stream limit is used up; extend_max_streams notifies
// `changed` when the limit grows. The handle passed in becomes the stream's owner and keeps the
// connection open.
core::Task<std::shared_ptr<Stream>> qep_open_stream(std::shared_ptr<ConnHandle> h, std::shared_ptr<ConnCore> c) {
    for (;;) {
        if (auto s = c->open_stream()) co_return std::make_shared<StreamHandle>(h, c, s);
        co_await c->changed.wait_until(Clock::time_point::max());
    }
}

// Gives nullptr at the deadline or once the connection closed. Streams that are already queued
// come first, so they are handed out even after either of these.
core::Task<std::shared_ptr<Stream>> qep_accept_stream(std::shared_ptr<ConnHandle> h, std::shared_ptr<ConnCore> c,
                                                      Clock::time_point deadline) {
    for (;;) {
        if (!c->incoming.empty()) {
            auto s = c->incoming.front();
            c->incoming.pop_front();
            co_return std::make_shared<StreamHandle>(h, c, s);
        }
        if (c->closed || Clock::now() >= deadline) co_return nullptr;
        co_await c->changed.wait_until(deadline);
    }
}

// Asks for a sign of life: true if a packet from the peer decrypted after the ping and the
// connection is still open. False at once before the handshake is done.
core::Task<bool> qep_answers(std::shared_ptr<ConnCore> c, Clock::time_point deadline) {
    if (c->closed || !c->handshake_done) co_return false;
    // While this is above zero `changed` is notified for each packet that decrypts; otherwise the
    // wait below could sleep through the answer.
    ++c->listening;
    // Taken before the ping goes out, so that anything opened afterwards counts as the answer.
    const std::uint64_t before = c->opened;
    c->ping_now();
    while (c->opened == before && !c->closed && Clock::now() < deadline) co_await c->changed.wait_until(deadline);
    --c->listening;
    co_return c->opened != before && !c->closed;
}

core::Task<bool> ConnHandle::answers(std::chrono::milliseconds limit) {
    // The deadline is fixed at the call, so time spent waiting for the strand counts against the
    // limit.
    return boost::asio::co_spawn(c_->ep->strand, qep_answers(c_, Clock::now() + limit), boost::asio::use_awaitable);
}

core::Task<std::shared_ptr<Stream>> ConnHandle::open_stream() {
    return boost::asio::co_spawn(c_->ep->strand, qep_open_stream(shared_from_this(), c_), boost::asio::use_awaitable);
}

core::Task<std::shared_ptr<Stream>> ConnHandle::accept_stream(std::chrono::milliseconds limit) {
    return boost::asio::co_spawn(c_->ep->strand, qep_accept_stream(shared_from_this(), c_, Clock::now() + limit),
                                 boost::asio::use_awaitable);
}

// Hands out connections in the order their handshakes finished. Gives nullptr once the endpoint
// closes or accepting has stopped, even if some are still in `ready`.
core::Task<std::shared_ptr<Connection>> qep_accept(std::shared_ptr<EndpointCore> ep) {
    for (;;) {
        while (ep->accepting && !ep->ready.empty()) {
            auto c = ep->ready.front();
            ep->ready.pop_front();
            // A connection may have closed while it waited in the queue; such a one is dropped and
            // the next is looked at.
            if (!c->closed) co_return std::make_shared<ConnHandle>(c);
        }
        if (ep->closing || !ep->accepting) co_return nullptr;
        co_await ep->ready_changed.wait_until(Clock::time_point::max());
    }
}

// Dials all usable addresses in parallel and returns a handle to one connection whose handshake
// finished. The others are closed, so the caller is left with a single connection to the peer.
core::Task<std::shared_ptr<Connection>> qep_connect(std::shared_ptr<EndpointCore> ep, EndpointId peer,
                                                    std::vector<UdpAddr> addrs, std::chrono::milliseconds limit) {
    if (ep->closing) throw ovik::Error("the endpoint is closed");
    // Every address at once; the first handshake to complete wins.
    std::vector<std::shared_ptr<ConnCore>> tries;
    for (auto addr : addrs) {
        addr = qep_plain(addr);
        // Without a v6 socket this address cannot be reached; if no address is left, the check
        // after the loop throws.
        if (addr.address().is_v6() && !ep->v6) continue;
        auto c = std::make_shared<ConnCore>(ep, false, addr);
        c->start_client(peer);
        ep->live.insert(c);
        c->flush();
        tries.push_back(c);
    }
    if (tries.empty()) throw ovik::Error("no address to reach the other side at");
    auto deadline = Clock::now() + limit;
    for (;;) {
        std::shared_ptr<ConnCore> won;
        bool all_closed = true;
        for (auto& c : tries) {
            if (!c->closed) all_closed = false;
            // If several finished before this ran, the one earliest in `addrs` wins. A finished
            // connection that has closed again does not count.
            if (!won && !c->closed && c->handshake_done) won = c;
        }
        if (won) {
            for (auto& c : tries)
                if (c != won) c->close_now(0, "");
            co_return std::make_shared<ConnHandle>(won);
        }
        // No attempt is left to wait for, so the failure is reported before the deadline, with the
        // text of the last address tried.
        if (all_closed) throw ovik::Error(tries.back()->failure);
        if (Clock::now() >= deadline || ep->closing) {
            for (auto& c : tries) c->drop("no answer");
            // Closing and running out of time both end here, but only the latter throws
            // ConnectTimeout, so a caller can tell an unanswered dial from a closed endpoint.
            if (ep->closing) throw ovik::Error("the endpoint is closed");
            throw ConnectTimeout("no answer");
        }
        // dial_changed belongs to the endpoint, so other dials wake this one too; that is why each
        // pass examines its own tries again.
        co_await ep->dial_changed.wait_until(deadline);
    }
}

// Closes in two stages: each connection is asked to finish what was written, and whatever is still
// open at the deadline is cut off by shutdown().
core::Task<void> qep_close(std::shared_ptr<EndpointCore> ep, std::chrono::milliseconds limit) {
    // Set before anything else, so that from here on new dials throw and new Initial packets are
    // ignored; otherwise connections could be added while the old ones are being closed.
    ep->closing = true;
    ep->ready_changed.notify();
    ep->dial_changed.notify();
    // Iterates over a copy, so the loop stays valid if closing a connection changes `live`.
    auto live = ep->live;
    for (auto& c : live) c->close_app(0, "");
    auto deadline = Clock::now() + limit;
    for (;;) {
        bool open = std::any_of(ep->live.begin(), ep->live.end(), [](auto& c) { return !c->closed; });
        if (!open || Clock::now() >= deadline) break;
        for (auto& c : ep->live) {
            if (!c->closed) {
                co_await c->changed.wait_until(deadline);
                // `live` may have changed while this was suspended, so the iterator is not used
                // again; the outer loop starts over and looks for the next one still open.
                break;
            }
        }
    }
    ep->shutdown();
}

// The endpoint's listener stops as every listener does: accepting ends first (accept() then
// answers nothing), then the connections and the sockets close.
class EndpointHandle : public Endpoint {
public:
    explicit EndpointHandle(std::shared_ptr<EndpointCore> ep)
        : ep_(std::move(ep)), stop_(std::make_shared<core::ListenerHandle>(ep_->rt, core::ListenerOptions{.name = "quic"})) {
        // The callbacks capture the core and not `this`, so they can still run after the handle is
        // gone.
        stop_->set_stop(
            ep_->strand,
            [ep = ep_] {
                ep->accepting = false;
                ep->ready_changed.notify();
            },
            [ep = ep_] { ep->shutdown(); });
    }
    ~EndpointHandle() override {
        auto ep = ep_;
        // shutdown() touches strand-only state, so it is posted, and the captured pointer keeps
        // the core alive until it has run.
        boost::asio::post(ep->strand, [ep] { ep->shutdown(); });
    }
    EndpointId id() const override { return ep_->id; }
    // start() replaces the configured endpoint with the bound one, so this is the real port even
    // when 0 was asked for.
    std::uint16_t port() const override { return ep_->config.v4.port(); }
    void add_own_addr(UdpAddr addr) override {
        std::lock_guard lock(mutex_);
        // An address that is already listed is ignored. The list has its own mutex and needs no
        // trip to the strand.
        if (std::find(own_.begin(), own_.end(), addr) == own_.end()) own_.push_back(addr);
    }
    std::vector<UdpAddr> own_addrs() const override {
        std::lock_guard lock(mutex_);
        return own_;
    }
    core::Task<std::shared_ptr<Connection>> accept() override {
        return boost::asio::co_spawn(ep_->strand, qep_accept(ep_), boost::asio::use_awaitable);
    }
    core::Task<std::shared_ptr<Connection>> connect(EndpointId peer, std::vector<UdpAddr> addrs,
                                                    std::chrono::milliseconds limit) override {
        return boost::asio::co_spawn(ep_->strand, qep_connect(ep_, peer, std::move(addrs), limit),
                                     boost::asio::use_awaitable);
    }
    core::Task<void> close(std::chrono::milliseconds limit) override {
        // Accepting ends before the connections are closed, so accept() does not hand out one that
        // is about to go.
        stop_->stop_accepting();
        return boost::asio::co_spawn(ep_->strand, qep_close(ep_, limit), boost::asio::use_awaitable);
    }

private:
    std::shared_ptr<EndpointCore> ep_;
    std::shared_ptr<core::ListenerHandle> stop_;
    mutable std::mutex mutex_;
    std::vector<UdpAddr> own_;
};

}  // namespace

// Loops because read_some may return fewer bytes than asked. False means the stream ended early;
// the bytes read until then are in `out` but their number is not reported. An empty span gives
// true without reading.
core::Task<bool> Stream::read_exact(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto task = read_some(out.subspan(got));
        std::size_t n = co_await std::move(task);
        if (n == 0) co_return false;
        got += n;
    }
    co_return true;
}

// The fallback for a Stream without an override: it joins the parts into one buffer at the cost of
// a copy. StreamHandle overrides it and queues the parts as they are.
core::Task<void> Stream::write_parts_ahead(std::vector<core::Bytes> parts, std::size_t ahead) {
    core::Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    auto write = write_ahead(std::move(all), ahead);
    co_await std::move(write);
}

core::Task<bool> Stream::read_taking(std::shared_ptr<StreamTaker> taker) {
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    std::vector<std::uint8_t> buf;
    for (;;) {
        const std::size_t want = taker->want();
        if (want == 0) co_return true;
        // Never asks for more than the taker wants, so bytes meant for the next reader stay in the
        // stream. The cap bounds the buffer: a wish for 200000 bytes is first read in a piece of
        // up to 65536.
        buf.resize(std::min(want, kPiece));
        auto read = read_some(buf);
        const std::size_t n = co_await std::move(read);
        if (n == 0) co_return false;
        taker->take(std::span<const std::uint8_t>(buf).first(n));
    }
}

// Members are built in the order the class declares them: `config` has to come before `id` and
// `identity`, which read its secret, and `strand` before the socket that runs on it.
EndpointCore::EndpointCore(core::Runtime& runtime, EndpointConfig cfg)
    : rt(runtime),
      strand(runtime.make_strand()),
      config(std::move(cfg)),
      id(endpoint_id_of(config.secret)),
      identity(config.secret),
      v4(strand) {
    // Both keys are new for each endpoint object, so a Retry token made by an earlier one does not
    // verify here.
    core::random_bytes(retry_key);
    core::random_bytes(reset_key);
}

// IPv4 is required and failing to bind it throws; IPv6 is optional, and if its setup fails `v6`
// stays empty and the endpoint runs on IPv4 alone.
void EndpointCore::start() {
    boost::system::error_code ec;
    v4.open(boost::asio::ip::udp::v4(), ec);
    if (!ec) v4.bind(config.v4, ec);
    if (ec) throw ovik::Error("could not bind UDP " + config.v4.address().to_string() + ":" +
                              std::to_string(config.v4.port()) + ": " + ec.message());
    // Reads back what was bound: a configured port of 0 now holds the port the kernel chose, which
    // the v6 socket and port() rely on.
    config.v4 = v4.local_endpoint();
    // read_one calls recvmsg until the queue is empty; on a blocking socket that last call would
    // stall the strand.
    v4.non_blocking(true);
    quic_set_dont_fragment(v4, false);
    // Bigger buffers keep a fast sender's bursts; the kernel caps what it grants.
    v4.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ec);
    v4.set_option(boost::asio::socket_base::send_buffer_size(4 << 20), ec);
    receive_coalesced(v4);
    if (config.v6) {
        boost::asio::ip::udp::socket s(strand);
        boost::system::error_code e6;
        s.open(boost::asio::ip::udp::v6(), e6);
        // Keeps IPv4 traffic off this socket, which also lets both sockets be bound to the same
        // port number.
        if (!e6) s.set_option(boost::asio::ip::v6_only(true), e6);
        UdpAddr at = *config.v6;
        if (at.port() == 0) at.port(config.v4.port());
        if (!e6) s.bind(at, e6);
        if (!e6) {
            s.non_blocking(true, e6);
            quic_set_dont_fragment(s, true);
            s.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ec);
            s.set_option(boost::asio::socket_base::send_buffer_size(4 << 20), ec);
            // Moved to its final place before receiving starts, because receive() keeps a
            // reference to the socket across its waits.
            v6.emplace(std::move(s));
            receive_coalesced(*v6);
        }
    }
    auto self = shared_from_this();
    // Posted so that the first wait is set up on the strand, like all the later ones.
    boost::asio::post(strand, [self] {
        self->receive(self->v4);
        if (self->v6) self->receive(*self->v6);
    });
}

void EndpointCore::receive_coalesced(boost::asio::ip::udp::socket& sock) {
    // Fewer, larger reads where the kernel offers it; read_one splits them again.
    int on = 1;
    ::setsockopt(sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
}

boost::asio::ip::udp::socket& EndpointCore::socket_for(const UdpAddr& to) {
    if (to.address().is_v6() && v6) return *v6;
    return v4;
}

// The error is dropped: a datagram that could not be sent is treated like one lost on the way.
void EndpointCore::send_to(const UdpAddr& to, const std::uint8_t* data, std::size_t len) {
    boost::system::error_code ec;
    socket_for(to).send_to(boost::asio::buffer(data, len), to, 0, ec);
}

// 3000 bytes with a segment of 1200 leave as datagrams of 1200, 1200 and 600. The segmented call
// is tried first, and a kernel or device that refuses it switches the endpoint to the loop for
// good.
boost::system::error_code EndpointCore::send_segments(const UdpAddr& to, const std::uint8_t* data, std::size_t len,
                                                      std::size_t segment) {
    auto& sock = socket_for(to);
    boost::system::error_code ec;
    if (segment == 0 || len <= segment) {
        sock.send_to(boost::asio::buffer(data, len), to, 0, ec);
        return ec;
    }
    if (gso) {
        UdpAddr dest = to;
        iovec iov{const_cast<std::uint8_t*>(data), len};
        msghdr msg{};
        msg.msg_name = dest.data();
        msg.msg_namelen = static_cast<socklen_t>(dest.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // The segment size travels as a control message; the buffer is aligned because it is
        // accessed through cmsghdr pointers.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto seg = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        if (::sendmsg(sock.native_handle(), &msg, 0) >= 0) return {};
        int err = errno;
        // Reported in asio's own terms, as the plain send does, so a caller checks for one kind of
        // full buffer.
        if (err == EAGAIN || err == EWOULDBLOCK) return boost::asio::error::would_block;
        // These four codes are read as segmentation being refused and fall through to the loop,
        // which sends the same bytes again singly. Other errors go back to the caller and leave
        // `gso` on.
        if (err != EIO && err != EINVAL && err != EOPNOTSUPP && err != ENOPROTOOPT) return {err, boost::system::system_category()};
        gso = false;  // no segmentation here: one datagram at a time from now on
    }
    for (std::size_t off = 0; off < len; off += segment) {
        sock.send_to(boost::asio::buffer(data + off, std::min(segment, len - off)), to, 0, ec);
        // Stops at the first failure; the datagrams before it have already left.
        if (ec) return ec;
    }
    return {};
}

// Each wait fires once, and the handler sets up the next. Capturing `self` keeps the endpoint
// alive while a wait is pending. At most 64 reads are made per turn, so a busy socket cannot keep
// the strand from its other work.
void EndpointCore::receive(boost::asio::ip::udp::socket& sock) {
    auto self = shared_from_this();
    sock.async_wait(boost::asio::socket_base::wait_read,
                    boost::asio::bind_executor(strand, [self, &sock](boost::system::error_code ec) {
                        // Closing the socket in shutdown() cancels the wait; returning without a
                        // new one ends the loop and releases `self`.
                        if (ec == boost::asio::error::operation_aborted || !sock.is_open()) return;
                        // Read what is queued, then answer every connection once for the batch.
                        for (int i = 0; i < 64 && sock.is_open(); ++i)
                            if (!self->read_one(sock)) break;
                        // The set is taken out first, so the loop does not walk a container that a
                        // flush might change. Being a set, it gives one flush per connection
                        // however many datagrams were read.
                        auto dirty = std::move(self->dirty);
                        self->dirty.clear();
                        for (auto& c : dirty) c->flush();
                        if (sock.is_open()) self->receive(sock);
                    }));
}

bool EndpointCore::read_one(boost::asio::ip::udp::socket& sock) {
    // Each socket has its own receive buffer, picked by comparing addresses.
    auto& buf = &sock == &v4 ? rbuf_v4 : rbuf_v6;
    UdpAddr from;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = from.data();
    msg.msg_namelen = static_cast<socklen_t>(from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock.native_handle(), &msg, 0);
    if (n < 0) {
        // Empty, or an ICMP answer to an earlier send: the socket stays usable.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    // The full capacity was offered for the sender's address; this cuts it to the length the
    // kernel filled in, for IPv4 or IPv6.
    from.resize(msg.msg_namelen);
    auto len = static_cast<std::size_t>(n);
    // The kernel may hand several datagrams of one sender at once, each `segment` long.
    std::size_t segment = len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof size);
            if (size > 0) segment = static_cast<std::size_t>(size);
        }
    }
    // 3000 bytes with a segment of 1200 give datagrams at 0, 1200 and 2400, the last of 600 bytes.
    // An empty datagram skips the loop, so a segment of 0 cannot spin here. The socket is checked
    // each time because handling a datagram may close it.
    for (std::size_t off = 0; off < len && sock.is_open(); off += segment)
        on_datagram(from, buf.data() + off, std::min(segment, len - off));
    return true;
}

// Sorts a datagram in steps: an unsupported version gets a negotiation answer, a known id goes to
// its connection, a short header with an unknown id gets a stateless reset, and an Initial may
// start a connection. The rest is dropped in silence.
void EndpointCore::on_datagram(const UdpAddr& from, const std::uint8_t* data, std::size_t len) {
    ngtcp2_version_cid vc;
    // A short header does not carry the length of its connection id, so the length this endpoint
    // gives its ids has to be passed in.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_len);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only to a full-sized first packet, so the answer never outweighs the question.
        if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE || closing) return;
        std::array<std::uint8_t, 256> out{};
        std::uint8_t unused = 0;
        core::random_bytes(std::span<std::uint8_t>(&unused, 1));
        const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        // The ids trade places: the sender's source id becomes the answer's destination, which
        // lets the client match it to its attempt.
        ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                                              vc.dcid, vc.dcidlen, versions, 1);
        if (n > 0) send_to(from, out.data(), static_cast<std::size_t>(n));
        return;
    }
    if (rv != 0) return;
    auto it = routes.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != routes.end()) {
        // A pointer of its own, because handling the packet may remove the route and with it the
        // map's reference.
        auto c = it->second;
        c->on_datagram(from, data, len);
        return;
    }
    if ((data[0] & 0x80) == 0) {
        // A short-header packet of a connection we do not know (any more): a stateless reset,
        // always smaller than what came, so it never amplifies.
        if (len < 42 || vc.dcidlen != cid_len) return;
        ngtcp2_cid cid{};
        cid.datalen = vc.dcidlen;
        std::memcpy(cid.data, vc.dcid, vc.dcidlen);
        std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
        if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_key.data(), reset_key.size(), &cid) != 0)
            return;
        // One byte shorter than the packet that came, and 64 at most. A 42-byte packet gets 41
        // bytes, 25 random and the 16-byte token; a 1200-byte one gets 64, of which 48 are random.
        std::size_t total = std::min<std::size_t>(len - 1, 64);
        std::array<std::uint8_t, 64> random{};
        core::random_bytes(random);
        std::array<std::uint8_t, 64> out{};
        ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), random.data(),
                                                          total - NGTCP2_STATELESS_RESET_TOKENLEN);
        if (n > 0) send_to(from, out.data(), static_cast<std::size_t>(n));
        return;
    }
    // Placed after the route lookup, so connections that are winding down still get their packets
    // while new ones are turned away.
    if (closing) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    on_new_initial(from, hd, data, len);
}

// Runs twice for a new client. The first Initial has no Retry token and is answered with one; the
// second brings it back, and only then is a ConnCore created.
void EndpointCore::on_new_initial(const UdpAddr& from, const ngtcp2_pkt_hd& hd, const std::uint8_t* data,
                                  std::size_t len) {
    UdpAddr sender = from;
    if (hd.tokenlen == 0 || hd.token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) {
        // Every new connection first proves its address with a Retry round trip: no state is
        // kept for a sender that cannot receive at the address it claims.
        ngtcp2_cid scid{};
        scid.datalen = cid_len;
        core::random_bytes(std::span<std::uint8_t>(scid.data, cid_len));
        std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2> token{};
        // The token ties together the sender's address, the version, the new id and the id the
        // client first chose. The client has to return to that new id, so it shows up as hd.dcid
        // next time.
        ngtcp2_ssize tlen = ngtcp2_crypto_generate_retry_token2(
            token.data(), retry_key.data(), retry_key.size(), hd.version, sender.data(),
            static_cast<ngtcp2_socklen>(sender.size()), &scid, &hd.dcid, quic_now());
        if (tlen < 0) return;
        std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
        ngtcp2_ssize n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                   token.data(), static_cast<std::size_t>(tlen));
        if (n > 0) send_to(from, out.data(), static_cast<std::size_t>(n));
        return;
    }
    ngtcp2_cid odcid;
    // Also recovers the client's first destination id into `odcid`, which start_server needs along
    // with the Retry's id. A token that is too old or belongs to another address fails, and the
    // packet is dropped without an answer.
    if (ngtcp2_crypto_verify_retry_token2(&odcid, hd.token, hd.tokenlen, retry_key.data(), retry_key.size(),
                                          hd.version, sender.data(), static_cast<ngtcp2_socklen>(sender.size()),
                                          &hd.dcid, qep_retry_token_life, quic_now()) != 0)
        return;
    // Done after the token has verified, so a sender with a made-up address cannot push out anyone
    // who is waiting.
    make_room_for(from);
    auto c = std::make_shared<ConnCore>(shared_from_this(), true, from);
    try {
        c->start_server(hd, odcid, hd.dcid);
    } catch (const std::exception&) {
        // Setup may have got partway, so release() forgets what it registered; the connection was
        // not yet in `live` or `pending`.
        c->release();
        return;
    }
    live.insert(c);
    pending.push_back(c);
    c->pending_timer.expires_after(config.pending_limit);
    // A weak pointer, so the waiting timer does not keep its own connection alive.
    std::weak_ptr<ConnCore> weak = c;
    c->pending_timer.async_wait(boost::asio::bind_executor(strand, [weak](boost::system::error_code ec) {
        if (ec) return;
        // admit() cancels the timer, but a handler already queued still runs without an error; the
        // flag covers that case.
        if (auto conn = weak.lock(); conn && !conn->admitted) conn->refuse("not admitted in time");
    }));
    // The packet that opened the connection also carries its first handshake data, so it is fed in
    // like any other, after the connection is registered and its timer runs.
    c->on_datagram(from, data, len);
}

namespace {

// Who goes first when room is needed: a proven stranger (its handshake showed a key nobody
// expects), then one still in its handshake, an expected peer last.
int qep_evict_rank(const ConnCore& c) {
    // This flag is set when the handshake completes, so an expected peer that is still in its
    // handshake ranks 1 like anyone else.
    if (c.expected) return 2;
    return c.handshake_done ? 0 : 1;
}

}  // namespace

bool EndpointCore::evict_one(const std::function<bool(const ConnCore&)>& pred, const char* text) {
    std::shared_ptr<ConnCore> victim;  // the oldest of the lowest rank
    // `pending` is oldest first and the comparison is strict, so the oldest wins among equals:
    // ranks 1, 0, 0 pick the second. `victim` is a copy of the pointer and stays valid when the
    // entry leaves the queue.
    for (const auto& c : pending)
        if (pred(*c) && (!victim || qep_evict_rank(*c) < qep_evict_rank(*victim))) victim = c;
    if (!victim) return false;
    // The loops in make_room_for count on this taking the victim out of `pending`; if it stayed,
    // they would not come to an end.
    victim->refuse(text);
    return true;
}

void EndpointCore::make_room_for(const UdpAddr& from) {
    // A new stranger pushes out an older one: a flood cannot hold the door shut for long, and
    // an expected peer, once its handshake showed its key, is not pushed out by strangers.
    auto same = [&](const ConnCore& c) { return !c.expected && c.remote.address() == from.address(); };
    // Ports are ignored, so one host cannot get round the limit by changing them. With a limit of
    // 3 and three waiting from this address, one is refused and the newcomer makes three again. A
    // limit of 0 turns the check off.
    while (config.pending_per_source > 0 &&
           static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(), [&](const auto& c) { return same(*c); })) >=
               config.pending_per_source)
        if (!evict_one(same, "too many connections from one address")) break;
    // Here anyone may be picked, an expected peer too, but by rank only when no one else is
    // pending.
    while (!pending.empty() && pending.size() >= config.pending_cap)
        if (!evict_one([](const ConnCore&) { return true; }, "too many strangers")) break;
}

void EndpointCore::route(const std::string& cid, const std::shared_ptr<ConnCore>& c) { routes[cid] = c; }

void EndpointCore::unroute(const std::string& cid) { routes.erase(cid); }

// The connection also stays in `pending` until the application admits it, so being handed out by
// accept() does not stop the admission timer.
void EndpointCore::handshake_completed(const std::shared_ptr<ConnCore>& c) {
    ready.push_back(c);
    ready_changed.notify();
}

void EndpointCore::forget(const std::shared_ptr<ConnCore>& c) {
    std::erase(pending, c);
    std::erase(ready, c);
}

void EndpointCore::admit(const std::shared_ptr<ConnCore>& c) {
    // A second call does nothing.
    if (c->admitted) return;
    c->admitted = true;
    c->pending_timer.cancel();
    // Out of the queue, the connection no longer counts towards the caps and cannot be picked for
    // eviction.
    std::erase(pending, c);
}

// Reached from qep_close, from the listener's stop and from the handle's destructor, so it has to
// bear running more than once.
void EndpointCore::shutdown() {
    closing = true;
    auto all = live;
    for (auto& c : all) {
        // Closed before it is released and while the sockets are still open, so that a close
        // packet can go out to the peer.
        c->close_now(0, "");
        c->release();
    }
    routes.clear();
    dirty.clear();
    pending.clear();
    ready.clear();
    boost::system::error_code ec;
    v4.close(ec);
    if (v6) v6->close(ec);
    // Accepts and dials that are still waiting wake up, see `closing` and end.
    ready_changed.notify();
    dial_changed.notify();
}

std::shared_ptr<Endpoint> endpoint_open(core::Runtime& rt, EndpointConfig config) {
    // TLS stores the length of an ALPN name in one byte and does not allow an empty one, hence the
    // bounds.
    if (config.alpn.empty() || config.alpn.size() > 255) throw ovik::Error("a protocol identifier of 1 to 255 bytes is needed");
    auto core = std::make_shared<EndpointCore>(rt, std::move(config));
    // Kept out of the constructor because it calls shared_from_this(), which needs a shared_ptr to
    // exist already. If binding throws, no handle is made.
    core->start();
    return std::make_shared<EndpointHandle>(core);
}

EndpointId endpoint_id_of(const core::Key& secret) { return core::ed25519_public(secret); }

}  // namespace ovik::platform::quic
