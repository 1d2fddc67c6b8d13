/*
 * Carries bytes between paired connections held in memory. An endpoint looks its peer up in the
 * shared registry and asks it for a connection; the peer queues one end for its accept loop and
 * hands back the other, and both ends hold the same wire. A stream reads one of the wire's two
 * pipes and writes the other, so what one end writes the other end reads. Closing either end
 * closes the wire for both and breaks both pipes. State is guarded by mutexes, and signals only
 * tell a waiting coroutine to look at that state again.
 */
#pragma once
// An in-memory stand-in for the QUIC endpoint: endpoints found by id in one registry,
// connections as two byte pipes, every close and every byte written counted, so the direct
// sessions can be driven without sockets.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "platform/quic/quic_endpoint.hpp"

namespace ovik::test::dq {

namespace quic = platform::quic;
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One direction of a connection. The mutex guards the bytes, the counter and the flags; the signal
// carries no data.
struct Pipe {
    explicit Pipe(core::IoExecutor ex) : signal(ex, 1) {}
    std::mutex mu;
    std::deque<std::uint8_t> bytes;
    // Counts what was ever put and is not lowered by take, so it still shows that data came after
    // the pipe was drained.
    std::size_t written = 0;
    bool broken = false;
    bool ended = false;
    Signal signal;
    // The channel holds one pending wake-up, so a wake sent before the reader waits is not lost.
    // Further ones may be dropped, because one look at the state covers them all.
    void wake() { signal.try_send(boost::system::error_code{}); }
    void put(const core::Bytes& data) {
        {
            std::lock_guard lock(mu);
            // Thrown before anything is stored, so a refused write changes neither the bytes nor
            // the counter.
            if (broken) throw Error("the connection was closed");
            bytes.insert(bytes.end(), data.begin(), data.end());
            written += data.size();
        }
        wake();
    }
    std::size_t unread() {
        std::lock_guard lock(mu);
        return bytes.size();
    }
    core::Task<std::size_t> take(std::span<std::uint8_t> out) {
        for (;;) {
            {
                std::lock_guard lock(mu);
                // Buffered bytes come before the flags, so data put before a close can still be
                // read after it. With 10 bytes stored and room for 4, three calls return 4, 4 and
                // 2; the next one throws if the pipe is broken.
                if (!bytes.empty()) {
                    const std::size_t n = std::min(out.size(), bytes.size());
                    std::copy_n(bytes.begin(), n, out.begin());
                    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                    co_return n;
                }
                if (broken) throw Error("the connection was closed");
                if (ended) co_return 0;
            }
            // The lock's scope has ended before this suspension, so writers can get in meanwhile.
            // The tuple form returns an error as a value instead of throwing it, and the loop then
            // decides from the state.
            co_await signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }
};

class PipeStream : public quic::Stream {
public:
    PipeStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
    core::Task<void> write_all(core::Bytes data) override {
        // Stores everything at once and never waits for the reader: there is no flow control here.
        out_->put(data);
        co_return;
    }
    core::Task<std::size_t> read_some(std::span<std::uint8_t> out) override { return in_->take(out); }

private:
    std::shared_ptr<Pipe> in_, out_;
};

// What both ends of one connection share.
struct Wire {
    explicit Wire(core::IoExecutor ex) : to_acceptor(std::make_shared<Pipe>(ex)), to_dialler(std::make_shared<Pipe>(ex)) {}
    std::mutex mu;
    bool closed = false;
    std::string reason;     // of the first close
    int closed_by = -1;     // 0 the dialler, 1 the acceptor
    bool stream_open = false;
    std::shared_ptr<Pipe> to_acceptor, to_dialler;
    void close(int side, std::string why) {
        {
            std::lock_guard lock(mu);
            // The first close wins; a later one, from either end, leaves the reason and the side
            // as they are.
            if (closed) return;
            closed = true;
            reason = std::move(why);
            closed_by = side;
        }
        // Runs after the wire's mutex is released, so it is not held together with a pipe's.
        // Without the wake, a reader already waiting in take would not notice the break.
        for (auto* p : {to_acceptor.get(), to_dialler.get()}) {
            {
                std::lock_guard lock(p->mu);
                p->broken = true;
            }
            p->wake();
        }
    }
    bool is_closed() {
        std::lock_guard lock(mu);
        return closed;
    }
};

class FakeConn : public quic::Connection {
public:
    FakeConn(std::shared_ptr<Wire> wire, int side, quic::EndpointId remote)
        : wire(std::move(wire)), side(side), remote(remote) {}
    quic::EndpointId remote_id() const override { return remote; }
    quic::UdpAddr remote_addr() const override { return {boost::asio::ip::make_address("127.0.0.1"), 4000}; }
    bool path_direct() const override { return direct && !wire->is_closed(); }
    bool closed() const override { return wire->is_closed(); }
    std::optional<quic::CloseInfo> close_info() const override {
        std::lock_guard lock(wire->mu);
        if (!wire->closed) return std::nullopt;
        // Worked out for the end that asks: after the dialler closes, closed_by is 0, so side 0
        // gets false and side 1 gets true. The code given to close is not kept.
        return quic::CloseInfo{wire->closed_by != side, true, 0, wire->reason};
    }
    void close(std::uint64_t, std::string reason) override { wire->close(side, std::move(reason)); }
    void admit() override { admitted = true; }
    core::Task<bool> answers(std::chrono::milliseconds) override { co_return !wire->is_closed(); }
    core::Task<std::shared_ptr<quic::Stream>> open_stream() override {
        {
            std::lock_guard lock(wire->mu);
            if (wire->closed) throw Error("the connection was closed");
            wire->stream_open = true;
        }
        // The pipes are chosen by method, not by side: the dialler must open the stream and the
        // acceptor accept it, which takes the same two pipes the other way round.
        co_return std::make_shared<PipeStream>(wire->to_dialler, wire->to_acceptor);
    }
    // Like QUIC, the stream shows only once its first bytes arrived.
    core::Task<std::shared_ptr<quic::Stream>> accept_stream(std::chrono::milliseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (wire->is_closed()) co_return nullptr;
            {
                std::lock_guard lock(wire->to_acceptor->mu);
                if (wire->to_acceptor->written > 0)
                    co_return std::make_shared<PipeStream>(wire->to_acceptor, wire->to_dialler);
            }
            // Checked after the data, so even a limit of zero looks once for a stream that is
            // already there.
            if (std::chrono::steady_clock::now() >= deadline) co_return nullptr;
            // Short sleeps keep the deadline in force; a wait on the pipe's signal would not end
            // by itself when the limit passes.
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
    }

    std::shared_ptr<Wire> wire;
    int side;
    quic::EndpointId remote;
    std::atomic<bool> direct{true};
    std::atomic<bool> admitted{false};
};

class FakeEndpoint;
struct Registry {
    std::mutex mu;
    // Weak, so the registry keeps no endpoint alive; a dial to one that is gone times out like a
    // dial to an unknown id.
    std::map<quic::EndpointId, std::weak_ptr<FakeEndpoint>> endpoints;
};

class FakeEndpoint : public quic::Endpoint, public std::enable_shared_from_this<FakeEndpoint> {
public:
    FakeEndpoint(core::IoExecutor ex, std::shared_ptr<Registry> reg, quic::EndpointId id)
        : ex_(ex), reg_(std::move(reg)), id_(id), signal_(ex, 1) {}
    static std::shared_ptr<FakeEndpoint> make(core::IoExecutor ex, std::shared_ptr<Registry> reg, quic::EndpointId id) {
        auto e = std::make_shared<FakeEndpoint>(ex, reg, id);
        std::lock_guard lock(reg->mu);
        // A second endpoint made with the same id replaces the first, and later dials reach the
        // new one.
        reg->endpoints[id] = e;
        return e;
    }
    quic::EndpointId id() const override { return id_; }
    std::uint16_t port() const override { return 4000; }
    void add_own_addr(quic::UdpAddr) override {}
    std::vector<quic::UdpAddr> own_addrs() const override { return {}; }

    // The acceptor's end of a new connection from `from`; the dialler's end is answered.
    std::shared_ptr<FakeConn> incoming(const quic::EndpointId& from) {
        auto wire = std::make_shared<Wire>(ex_);
        auto mine = std::make_shared<FakeConn>(wire, 1, from);
        {
            std::lock_guard lock(mu_);
            queue_.push_back(mine);
            // accept empties the queue, so this second list is what lets close still reach
            // connections already handed out.
            accepted.push_back(mine);
        }
        signal_.try_send(boost::system::error_code{});
        return std::make_shared<FakeConn>(wire, 0, id_);
    }
    core::Task<std::shared_ptr<quic::Connection>> accept() override {
        for (;;) {
            {
                std::lock_guard lock(mu_);
                // Looked at before closed_, so connections queued before the close are still
                // handed out, and only then does accept return null.
                if (!queue_.empty()) {
                    auto c = queue_.front();
                    queue_.pop_front();
                    co_return c;
                }
                if (closed_) co_return nullptr;
            }
            co_await signal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }
    core::Task<std::shared_ptr<quic::Connection>> connect(quic::EndpointId peer, std::vector<quic::UdpAddr>,
                                                          std::chrono::milliseconds) override {
        std::shared_ptr<FakeEndpoint> other;
        {
            std::lock_guard lock(reg_->mu);
            const auto it = reg_->endpoints.find(peer);
            if (it != reg_->endpoints.end()) other = it->second.lock();
        }
        if (!other) throw quic::ConnectTimeout("timed out");
        // Called with no lock held, since it takes the peer's mutex: two endpoints dialling each
        // other cannot deadlock.
        auto conn = other->incoming(id_);
        std::lock_guard lock(mu_);
        dialled.push_back(conn);
        co_return conn;
    }
    // Ends every connection, as a real endpoint's close does.
    core::Task<void> close(std::chrono::milliseconds) override {
        std::vector<std::shared_ptr<FakeConn>> all;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            all = accepted;
            all.insert(all.end(), dialled.begin(), dialled.end());
        }
        // Works on the copied list, outside the lock. The 0 is the code argument; each connection
        // passes its own side to the wire.
        for (const auto& c : all) c->close(0, "endpoint closed");
        // Wakes a waiting accept so that it sees closed_ and returns null.
        signal_.try_send(boost::system::error_code{});
        co_return;
    }

    std::vector<std::shared_ptr<FakeConn>> accepted_now() {
        std::lock_guard lock(mu_);
        return accepted;
    }

private:
    std::vector<std::shared_ptr<FakeConn>> accepted, dialled;
    core::IoExecutor ex_;
    std::shared_ptr<Registry> reg_;
    quic::EndpointId id_;
    std::mutex mu_;
    std::deque<std::shared_ptr<FakeConn>> queue_;
    bool closed_ = false;
    Signal signal_;
};

}  // namespace ovik::test::dq
