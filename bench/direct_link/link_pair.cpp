// The direct link pair: two endpoints, one connection, the link on each end.
#include <chrono>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "core/random.hpp"
#include "direct_link/direct_link_bench.hpp"
#include "sync/direct/direct_frames.hpp"
#include "sync/direct/direct_sessions.hpp"
#include "sync/direct/frame_queue.hpp"

namespace ovik::bench {

namespace quic = platform::quic;
using namespace std::chrono_literals;

namespace {

quic::UdpAddr loopback_at(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

// Port 0 lets the system choose a free port, which port() reports afterwards. The random secret
// gives each endpoint its own identity, and both offer the same ALPN name, without which the
// handshake would fail.
std::shared_ptr<quic::Endpoint> loopback_endpoint(core::Runtime& rt) {
    quic::EndpointConfig c;
    core::random_bytes(c.secret);
    c.alpn = std::string(sync::kDirectAlpn);
    c.v4 = loopback_at(0);
    return quic::endpoint_open(rt, c);
}

core::Task<void> send_copies(std::shared_ptr<sync::DirectLink> link, sync::SyncRecord record, std::size_t count) {
    // Waiting for each send before starting the next keeps the records in order and lets a slow
    // receiver hold the sender back.
    for (std::size_t i = 0; i < count; ++i) {
        auto send = link->send(record);
        co_await std::move(send);
    }
}

// Fails on an early end or on a body of another size, so a transfer that returns has delivered all
// the records.
core::Task<void> receive_copies(std::shared_ptr<sync::DirectLink> link, std::size_t count, std::size_t body) {
    for (std::size_t i = 0; i < count; ++i) {
        auto receive = link->receive();
        const std::optional<sync::SyncRecord> got = co_await std::move(receive);
        if (!got || got->body.size() != body) throw Error("the link ended early or changed a record");
    }
}

std::shared_ptr<sync::DirectLink> link_on(core::Runtime& rt, std::shared_ptr<quic::Stream> stream,
                                          std::shared_ptr<quic::Connection> conn, const quic::EndpointId& own,
                                          const quic::EndpointId& peer) {
    auto queue = std::make_shared<sync::FrameQueue>(rt.io_executor(), sync::kFrameQueueBytes);
    // The pump and the link share the queue, so the pump must be running before anything is
    // received on the link.
    rt.spawn("bench link reader", sync::frame_pump(stream, conn, queue));
    return std::make_shared<sync::DirectLink>(queue, sync::direct_link_id(own, peer), stream, conn);
}

}  // namespace

sync::SyncRecord record_of(std::size_t body) {
    sync::SyncRecord r;
    r.group = std::string(32, 'g');
    r.device = std::string(32, 'd');
    r.kind = "push";
    r.seq = 1;
    r.body.resize(body);
    // Random bytes cannot be compressed, so the size on the wire stays close to body.
    core::random_bytes(r.body);
    return r;
}

LinkPair::LinkPair(core::Runtime& rt) : rt_(rt), a_(loopback_endpoint(rt)), b_(loopback_endpoint(rt)) {
    // Both endpoints are already open at this point, since b's id and chosen port are needed to
    // connect.
    ca_ = rt.wait(a_->connect(b_->id(), {loopback_at(b_->port())}, 5s));
    auto sa = rt.wait(ca_->open_stream());
    la_ = link_on(rt, sa, ca_, a_->id(), b_->id());
    // The peer sees the stream with its first bytes.
    rt.spawn("bench first record", send_copies(la_, record_of(16), 1));
    cb_ = rt.wait(b_->accept());
    if (!cb_) throw std::runtime_error("no connection came in");
    cb_->admit();
    auto sb = rt.wait(cb_->accept_stream(5s));
    if (!sb) throw std::runtime_error("no stream came in");
    lb_ = link_on(rt, sb, cb_, b_->id(), a_->id());
    // Takes the opening record off the stream. Left there, it would be the first one read by
    // transfer, where its 16-byte body would normally fail the size check.
    rt.wait(receive_copies(lb_, 1, 16));
}

// The links hold the streams and connections, so they are let go first. The endpoints are closed
// last, through the runtime, which must therefore outlive the pair.
LinkPair::~LinkPair() {
    la_.reset();
    lb_.reset();
    ca_->close(0, "done");
    ca_.reset();
    cb_.reset();
    rt_.wait(a_->close(500ms));
    rt_.wait(b_->close(500ms));
}

void LinkPair::transfer(const sync::SyncRecord& record, std::size_t count) {
    // The sender runs beside the receiver, because sending everything first would stall once the
    // buffers were full. It holds its own copies of the link pointer and the record. Run one
    // transfer at a time, as two would read each other's records.
    rt_.spawn_on(rt_.make_strand(), "bench link sender", send_copies(la_, record, count));
    rt_.wait(receive_copies(lb_, count, record.body.size()));
}

}  // namespace ovik::bench
