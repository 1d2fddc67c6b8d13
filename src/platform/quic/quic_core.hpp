#pragma once
// The endpoint's inside: the shared state of one endpoint and its connections, all of it used
// on the endpoint's strand only. The public handles (quic_endpoint.hpp) post onto that strand.
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "core/byte_buffer.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_tls.hpp"

namespace ovik::platform::quic {

constexpr std::size_t cid_len = 18;

// The waiters of one condition on the strand: each wait is a timer of its own, so a notify
// wakes every one of them and a deadline needs nothing more.
class Wakeup {
public:
    // Returns when notified, at `deadline`, or at once when the awaiting task was cancelled.
    core::Task<void> wait_until(std::chrono::steady_clock::time_point deadline);
    void notify();

private:
    std::vector<boost::asio::steady_timer*> waiting_;
};

struct StreamCore {
    std::int64_t id = -1;
    // Received bytes the application has not taken; credit goes back as it takes them.
    std::vector<std::uint8_t> rbuf;
    std::size_t rpos = 0;
    // The reader waiting in read_taking: while it is set rbuf is empty, and what arrives goes
    // to it straight from the packet.
    StreamTaker* taker = nullptr;
    // Credit for bytes taken and not yet handed back: given in the next flush, once for all
    // the bytes of a batch of datagrams or reads.
    std::uint64_t owed = 0;
    bool fin = false;
    std::atomic<bool> reset{false};  // read by a writer's handle from any thread
    // Bytes handed to write_all, kept until the peer acknowledged them.
    std::deque<core::Bytes> chunks;
    std::uint64_t acked = 0;      // stream offset acknowledged so far
    std::uint64_t base = 0;       // stream offset of chunks.front()'s first byte
    std::uint64_t written = 0;    // stream offset handed to ngtcp2
    std::uint64_t queued = 0;     // stream offset written by the application
    // The writer's handle, on its own thread: the offset it wrote (some may still be on its
    // way to the strand), and `written` as the strand last told it.
    std::atomic<std::uint64_t> posted{0};
    std::atomic<std::uint64_t> taken{0};
    // Writes that returned at once and wait for the strand, in order. Every write on the
    // strand takes them first: a write may run on the strand before the drain posted for them.
    std::mutex inbox_mutex;
    std::vector<core::Bytes> inbox;
    bool inbox_posted = false;
    bool blocked = false;         // flow control holds it this round
    Wakeup readable;
    Wakeup writable;
    std::size_t unread() const { return rbuf.size() - rpos; }
};

class EndpointCore;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
    ConnCore(std::shared_ptr<EndpointCore> ep, bool server, UdpAddr remote);
    ~ConnCore();
    ConnCore(const ConnCore&) = delete;
    ConnCore& operator=(const ConnCore&) = delete;

    // Build the ngtcp2 connection; throw ovik::Error.
    void start_client(const EndpointId& peer);
    void start_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& odcid, const ngtcp2_cid& retry_scid);

    void on_datagram(const UdpAddr& from, const std::uint8_t* data, std::size_t len);
    void flush();
    // The application's close: after the peer acknowledged what was written, within a bound.
    void close_app(std::uint64_t code, std::string reason);
    void close_now(std::uint64_t code, std::string reason);
    // The stack's own refusal of a connection it will not keep (eviction, time out of admission).
    void refuse(std::string text);
    // Ends the connection without a word to the peer.
    void drop(std::string text);
    void release();  // gone: routes and timers forgotten

    std::shared_ptr<StreamCore> open_stream();  // nullptr while streams are blocked
    std::size_t take(StreamCore& s, std::uint8_t* out, std::size_t n);
    // The application took the next `n` bytes of rbuf.
    void consumed(StreamCore& s, std::size_t n);
    // `n` more bytes of `s` were taken: their credit goes back with the next flush.
    void owe(StreamCore& s, std::size_t n);
    // A flush once the strand's current work is done; many asks, one flush.
    void flush_soon();
    // Sends an ack-eliciting packet (a PING when nothing else is due) now.
    void ping_now();

    std::shared_ptr<EndpointCore> ep;
    bool server;
    UdpAddr remote;
    UdpAddr local;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    TlsBinding binding;
    std::set<std::string> cids;  // routing keys of this connection
    std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
    std::deque<std::shared_ptr<StreamCore>> incoming;  // peer streams not yet accepted

    bool handshake_done = false;
    bool closed = false;  // no more application traffic
    bool gone = false;    // routing removed
    bool admitted = false;
    bool expected = false;  // the handshake proved a key the endpoint expects
    std::chrono::steady_clock::time_point created;
    std::string failure;  // the stack's text once closed
    // Read by the handles from any thread.
    std::atomic<bool> closed_flag{false};
    mutable std::mutex facts_mutex;
    std::optional<CloseInfo> close_info;

    // Packets of the peer's that decrypted (only the peer holds the keys); while someone waits
    // for the peer to answer (answers()), `changed` is notified for each.
    std::uint64_t opened = 0;
    int listening = 0;
    bool ping_wanted = false;  // ping_now() asked, and no packet has gone out since
    Wakeup changed;  // handshake, close, new stream, a packet opened while listening
    boost::asio::steady_timer timer;
    boost::asio::steady_timer pending_timer;

private:
    ngtcp2_path path();
    void arm_timer();
    void on_timer();
    void finish(std::string text);  // closed: wake everyone, keep routes through the drain
    void send_close(const ngtcp2_ccerr& err);
    void fail_lib(int rv);
    void give_credit();
    bool send_pkt(const std::uint8_t* data, std::size_t len, std::size_t segment = 0);
    // Room for a packet of up to `max` bytes at the end of the batch (sent first when full);
    // nullptr when the socket took no more.
    std::uint8_t* pkt_room(std::size_t max);
    // The packet just written in that room is `len` bytes; false when a send failed.
    bool queue_written(std::size_t max, std::size_t len);
    bool send_batch();
    bool all_acked() const;
    std::string peer_close_text() const;

    std::optional<std::pair<std::uint64_t, std::string>> close_after_flush;
    std::chrono::steady_clock::time_point flush_deadline;
    std::chrono::steady_clock::time_point drain_until;
    std::chrono::steady_clock::time_point armed_at;
    std::vector<std::uint8_t> close_pkt;  // the close, repeated while draining
    int close_repeats = 0;
    bool flush_posted = false;
    std::uint64_t conn_owed = 0;  // the connection's share of the streams' owed credit
    std::vector<std::uint8_t> blocked_pkt;  // packets the full socket buffer did not take
    std::size_t blocked_segment = 0;
    core::ByteBuffer txq;  // packets of one size waiting for one segmented send
    std::size_t tx_segment = 0;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    EndpointCore(core::Runtime& rt, EndpointConfig config);
    void start();  // binds; throws ovik::Error

    core::Runtime& rt;
    core::IoStrand strand;
    EndpointConfig config;
    EndpointId id;
    TlsIdentity identity;
    std::array<std::uint8_t, 32> retry_key{};  // made at open: Retry tokens
    std::array<std::uint8_t, 32> reset_key{};  // made at open: stateless reset tokens
    boost::asio::ip::udp::socket v4;
    std::optional<boost::asio::ip::udp::socket> v6;
    std::vector<UdpAddr> own;
    std::map<std::string, std::shared_ptr<ConnCore>> routes;
    std::deque<std::shared_ptr<ConnCore>> pending;   // unadmitted incoming, oldest first
    std::deque<std::shared_ptr<ConnCore>> ready;     // handshake done, not yet accepted
    std::set<std::shared_ptr<ConnCore>> live;        // every connection not yet gone
    Wakeup ready_changed;
    Wakeup dial_changed;  // a dialled connection finished its handshake or closed
    std::set<std::shared_ptr<ConnCore>> dirty;  // read from in this batch: to answer after it
    bool closing = false;
    bool accepting = true;  // accept() hands out connections (false once the listener stopped)

    boost::asio::ip::udp::socket& socket_for(const UdpAddr& to);
    void send_to(const UdpAddr& to, const std::uint8_t* data, std::size_t len);
    // Sends `len` bytes as datagrams of `segment` bytes each (the last may be shorter), in one
    // call where the kernel segments UDP; 0 or a single datagram is a plain send.
    boost::system::error_code send_segments(const UdpAddr& to, const std::uint8_t* data, std::size_t len,
                                            std::size_t segment);
    bool gso = true;  // the kernel took segmented sends so far
    void route(const std::string& cid, const std::shared_ptr<ConnCore>& c);
    void unroute(const std::string& cid);
    void handshake_completed(const std::shared_ptr<ConnCore>& c);
    void forget(const std::shared_ptr<ConnCore>& c);  // out of pending/ready/live
    void admit(const std::shared_ptr<ConnCore>& c);
    void shutdown();

private:
    void receive(boost::asio::ip::udp::socket& sock);
    bool read_one(boost::asio::ip::udp::socket& sock);  // false once nothing is queued
    static void receive_coalesced(boost::asio::ip::udp::socket& sock);
    void on_datagram(const UdpAddr& from, const std::uint8_t* data, std::size_t len);
    void on_new_initial(const UdpAddr& from, const ngtcp2_pkt_hd& hd, const std::uint8_t* data, std::size_t len);
    void make_room_for(const UdpAddr& from);
    // Refuses the pending connection that `pred` picks out and that matters least (see
    // quic_endpoint.cpp); false when `pred` picks none.
    bool evict_one(const std::function<bool(const ConnCore&)>& pred, const char* text);
    std::vector<std::uint8_t> rbuf_v4 = std::vector<std::uint8_t>(65536);
    std::vector<std::uint8_t> rbuf_v6 = std::vector<std::uint8_t>(65536);
};

std::uint64_t quic_now();  // ngtcp2's clock: steady nanoseconds
// A connection's callbacks (client or server), its settings and transport parameters, and the
// way from the TLS session's pointer back to it.
ngtcp2_callbacks conn_callbacks(bool server);
// While it lives, the packets that decrypt on this thread count as `c`'s (ConnCore::opened):
// ngtcp2's decrypt callback knows no connection.
class ConnReading {
public:
    explicit ConnReading(ConnCore* c);
    ~ConnReading();
    ConnReading(const ConnReading&) = delete;
    ConnReading& operator=(const ConnReading&) = delete;
};
void conn_settings(const EndpointConfig& cfg, ngtcp2_settings& settings, ngtcp2_transport_params& params);
ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref);
std::string cid_key(const std::uint8_t* data, std::size_t len);

}  // namespace ovik::platform::quic
