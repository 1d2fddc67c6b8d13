// One QUIC connection on ngtcp2: its setup, the write loop, the timer and the ways it ends.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/random.hpp"
#include "platform/quic/quic_core.hpp"

namespace ovik::platform::quic {

namespace {

// A segmented send's bounds (the kernel takes at most 64 segments and one datagram's size).
constexpr std::size_t qconn_batch_bytes = 60000;
constexpr std::size_t qconn_batch_packets = 48;
// Packets per write round before the strand is handed to other work.
constexpr int qconn_burst = 64;
// How long a close waits for the peer to acknowledge what was written.
constexpr std::chrono::seconds qconn_flush_limit{3};

ngtcp2_cid qconn_random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = cid_len;
    core::random_bytes(std::span<std::uint8_t>(cid.data, cid_len));
    return cid;
}

std::string qconn_alert_text(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return name ? std::string(name) : "alert " + std::to_string(alert);
}

}  // namespace


std::uint64_t quic_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

core::Task<void> Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, deadline);
    waiting_.push_back(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::erase(waiting_, &timer);
}

void Wakeup::notify() {
    for (auto* t : waiting_) t->cancel();
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint, bool is_server, UdpAddr peer_addr)
    : ep(std::move(endpoint)),
      server(is_server),
      remote(peer_addr),
      created(std::chrono::steady_clock::now()),
      timer(ep->strand),
      pending_timer(ep->strand) {
    local = ep->socket_for(remote).local_endpoint();
    binding.ref.get_conn = conn_of_ref;
    binding.ref.user_data = this;
    binding.pin.server = server;
    binding.pin.alpn = ep->config.alpn;
}

ConnCore::~ConnCore() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

ngtcp2_path ConnCore::path() {
    ngtcp2_path p{};
    p.local.addr = local.data();
    p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    p.remote.addr = remote.data();
    p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    return p;
}

void ConnCore::start_client(const EndpointId& peer) {
    binding.pin.expected = peer;
    ngtcp2_cid dcid = qconn_random_cid();
    ngtcp2_cid scid = qconn_random_cid();
    ngtcp2_callbacks cb = conn_callbacks(false);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    conn_settings(ep->config, settings, params);
    // The dial's own limit ends a handshake that gets no answer (as a timeout, not a failure).
    settings.handshake_timeout = UINT64_MAX;
    ngtcp2_path p = path();
    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                    this);
    if (rv != 0) throw ovik::Error(std::string("QUIC setup failed: ") + ngtcp2_strerror(rv));
    tls = tls_session_new(ep->identity, &binding);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    ngtcp2_conn_set_keep_alive_timeout(conn,
                                       static_cast<ngtcp2_duration>(ep->config.keep_alive.count()) * NGTCP2_MILLISECONDS);
    std::string key = cid_key(scid.data, scid.datalen);
    cids.insert(key);
    ep->route(key, shared_from_this());
}

void ConnCore::start_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& odcid, const ngtcp2_cid& retry_scid) {
    ngtcp2_cid scid = qconn_random_cid();
    ngtcp2_callbacks cb = conn_callbacks(true);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    conn_settings(ep->config, settings, params);
    settings.handshake_timeout = static_cast<ngtcp2_duration>(ep->config.pending_limit.count()) * NGTCP2_MILLISECONDS;
    settings.token = hd.token;
    settings.tokenlen = hd.tokenlen;
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    params.original_dcid = odcid;
    params.original_dcid_present = 1;
    params.retry_scid = retry_scid;
    params.retry_scid_present = 1;
    params.disable_active_migration = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_key.data(),
                                                     ep->reset_key.size(), &scid) != 0)
        throw ovik::Error("QUIC setup failed: stateless reset token");
    params.stateless_reset_token_present = 1;
    ngtcp2_path p = path();
    int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, this);
    if (rv != 0) throw ovik::Error(std::string("QUIC setup failed: ") + ngtcp2_strerror(rv));
    tls = tls_session_new(ep->identity, &binding);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    ngtcp2_conn_set_keep_alive_timeout(conn,
                                       static_cast<ngtcp2_duration>(ep->config.keep_alive.count()) * NGTCP2_MILLISECONDS);
    for (const ngtcp2_cid* id : std::initializer_list<const ngtcp2_cid*>{&scid, &retry_scid}) {
        std::string key = cid_key(id->data, id->datalen);
        cids.insert(key);
        ep->route(key, shared_from_this());
    }
}

void ConnCore::on_datagram(const UdpAddr& from, const std::uint8_t* data, std::size_t len) {
    if (gone) return;
    if (closed) {
        // The peer has not heard the close yet: say it again, at most once for each packet.
        if (!close_pkt.empty() && close_repeats++ < 16) send_pkt(close_pkt.data(), close_pkt.size());
        return;
    }
    UdpAddr sender = from;
    ngtcp2_path p = path();
    p.remote.addr = sender.data();
    p.remote.addrlen = static_cast<ngtcp2_socklen>(sender.size());
    ngtcp2_pkt_info pi{};
    const std::uint64_t opened_before = opened;
    int rv = 0;
    {
        ConnReading reading(this);
        rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, quic_now());
    }
    if (listening > 0 && opened != opened_before) changed.notify();
    if (rv == 0) {
        // Answered once the batch of datagrams at hand is read.
        ep->dirty.insert(shared_from_this());
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        const ngtcp2_ccerr* err = ngtcp2_conn_get_ccerr(conn);
        {
            std::lock_guard lock(facts_mutex);
            close_info = CloseInfo{true, err->type == NGTCP2_CCERR_TYPE_APPLICATION, err->error_code,
                                   std::string(reinterpret_cast<const char*>(err->reason), err->reasonlen)};
        }
        finish(peer_close_text());
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        drop("the connection was dropped");
        return;
    }
    fail_lib(rv);
}

std::string ConnCore::peer_close_text() const {
    const ngtcp2_ccerr* err = ngtcp2_conn_get_ccerr(conn);
    std::string reason(reinterpret_cast<const char*>(err->reason), err->reasonlen);
    if (err->type == NGTCP2_CCERR_TYPE_APPLICATION)
        return "the other side closed the connection (" + std::to_string(err->error_code) +
               (reason.empty() ? "" : ": " + reason) + ")";
    if (err->error_code >= NGTCP2_CRYPTO_ERROR && err->error_code <= NGTCP2_CRYPTO_ERROR + 0xff)
        return "the other side refused the handshake (" +
               qconn_alert_text(static_cast<std::uint8_t>(err->error_code - NGTCP2_CRYPTO_ERROR)) + ")";
    if (!handshake_done) return "the other side refused the connection";
    return "the other side closed the connection (transport error " + std::to_string(err->error_code) + ")";
}

void ConnCore::fail_lib(int rv) {
    ngtcp2_ccerr err;
    ngtcp2_ccerr_default(&err);
    std::string text;
    if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        if (rv == NGTCP2_ERR_CRYPTO && alert != 0) {
            ngtcp2_ccerr_set_tls_alert(&err, alert, nullptr, 0);
        } else {
            ngtcp2_ccerr_set_liberr(&err, rv, nullptr, 0);
        }
        if (!binding.pin.refusal.empty()) {
            text = "the handshake failed: " + binding.pin.refusal;
        } else if (alert != 0) {
            text = "the handshake failed: " + qconn_alert_text(alert);
        } else {
            text = std::string("the handshake failed: ") + ngtcp2_strerror(rv);
        }
    } else {
        ngtcp2_ccerr_set_liberr(&err, rv, nullptr, 0);
        text = std::string("the connection failed: ") + ngtcp2_strerror(rv);
    }
    send_close(err);
    {
        std::lock_guard lock(facts_mutex);
        close_info = CloseInfo{false, false, err.error_code, text};
    }
    finish(text);
}

void ConnCore::send_close(const ngtcp2_ccerr& err) {
    if (gone || ngtcp2_conn_in_closing_period(conn) || ngtcp2_conn_in_draining_period(conn)) return;
    std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &err, quic_now());
    if (n <= 0) return;
    buf.resize(static_cast<std::size_t>(n));
    close_pkt = std::move(buf);
    send_pkt(close_pkt.data(), close_pkt.size());
}

void ConnCore::close_app(std::uint64_t code, std::string reason) {
    if (closed || gone) return;
    if (handshake_done && !all_acked() && !close_after_flush) {
        close_after_flush = std::make_pair(code, std::move(reason));
        flush_deadline = std::chrono::steady_clock::now() + qconn_flush_limit;
        arm_timer();
        return;
    }
    close_now(code, std::move(reason));
}

void ConnCore::close_now(std::uint64_t code, std::string reason) {
    if (closed || gone) return;
    ngtcp2_ccerr err;
    ngtcp2_ccerr_default(&err);
    ngtcp2_ccerr_set_application_error(&err, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    send_close(err);
    {
        std::lock_guard lock(facts_mutex);
        close_info = CloseInfo{false, true, code, reason};
    }
    finish("the connection was closed (" + std::to_string(code) + (reason.empty() ? "" : ": " + reason) + ")");
}

void ConnCore::refuse(std::string text) {
    if (closed || gone) return;
    ngtcp2_ccerr err;
    ngtcp2_ccerr_default(&err);
    ngtcp2_ccerr_set_transport_error(&err, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    send_close(err);
    {
        std::lock_guard lock(facts_mutex);
        close_info = CloseInfo{false, false, NGTCP2_CONNECTION_REFUSED, text};
    }
    finish(std::move(text));
}

void ConnCore::drop(std::string text) {
    if (!closed) {
        {
            std::lock_guard lock(facts_mutex);
            if (!close_info) close_info = CloseInfo{false, false, 0, text};
        }
        finish(std::move(text));
    }
    release();
}

bool ConnCore::all_acked() const {
    for (const auto& [id, s] : streams)
        if (s->acked < s->queued) return false;
    return true;
}

void ConnCore::finish(std::string text) {
    if (closed) return;
    closed = true;
    failure = std::move(text);
    closed_flag.store(true);
    pending_timer.cancel();
    ep->forget(shared_from_this());
    changed.notify();
    ep->dial_changed.notify();
    for (auto& [id, s] : streams) {
        s->readable.notify();
        s->writable.notify();
    }
    for (auto& s : incoming) s->readable.notify();
    // Keep the routes through the drain, so late packets meet the close and not a reset.
    ngtcp2_duration pto = conn ? ngtcp2_conn_get_pto(conn) : 0;
    drain_until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(3 * pto);
    arm_timer();
}

void ConnCore::release() {
    if (gone) return;
    gone = true;
    timer.cancel();
    pending_timer.cancel();
    auto self = shared_from_this();
    for (const auto& key : cids) ep->unroute(key);
    cids.clear();
    ep->live.erase(self);
    ep->forget(self);
}

bool ConnCore::send_pkt(const std::uint8_t* data, std::size_t len, std::size_t segment) {
    boost::system::error_code ec = ep->send_segments(remote, data, len, segment);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        blocked_pkt.assign(data, data + len);
        blocked_segment = segment;
        auto self = shared_from_this();
        ep->socket_for(remote).async_wait(boost::asio::socket_base::wait_write,
                                          boost::asio::bind_executor(ep->strand, [self](boost::system::error_code e) {
                                              if (!e) self->flush();
                                          }));
        return false;
    }
    // Any other failure (no route, the peer's port closed) is a lost packet: QUIC recovers or
    // the idle limit ends the connection.
    return true;
}

std::uint8_t* ConnCore::pkt_room(std::size_t max) {
    if (!txq.empty() && (txq.size() + max > qconn_batch_bytes || txq.size() / tx_segment >= qconn_batch_packets))
        if (!send_batch()) return nullptr;
    txq.resize(txq.size() + max);
    return txq.data() + txq.size() - max;
}

bool ConnCore::queue_written(std::size_t max, std::size_t len) {
    // Packets of one size go out together in one segmented send; a smaller one ends the batch.
    const std::size_t at = txq.size() - max;
    txq.resize(at + len);
    if (at == 0) {
        tx_segment = len;
    } else if (len > tx_segment) {
        // Larger than the batch's: the batch goes without it, and it starts the next.
        core::ByteBuffer pkt(txq.begin() + static_cast<std::ptrdiff_t>(at), txq.end());
        txq.resize(at);
        if (!send_batch()) return false;
        txq.assign(pkt.begin(), pkt.end());
        tx_segment = len;
    }
    if (len < tx_segment) return send_batch();
    return true;
}

bool ConnCore::send_batch() {
    if (txq.empty()) return true;
    bool ok = send_pkt(txq.data(), txq.size(), tx_segment);
    txq.clear();
    return ok;
}

void ConnCore::flush() {
    if (gone || closed) return;
    give_credit();
    if (!blocked_pkt.empty()) {
        std::vector<std::uint8_t> pkt = std::move(blocked_pkt);
        blocked_pkt.clear();
        if (!send_pkt(pkt.data(), pkt.size(), blocked_segment)) return;
    }
    if (close_after_flush && all_acked()) {
        auto [code, reason] = std::move(*close_after_flush);
        close_after_flush.reset();
        close_now(code, std::move(reason));
        return;
    }
    // Each packet is written where it waits for the segmented send, never copied there; the
    // room it is written in does not move while ngtcp2 builds it over several calls.
    const std::size_t max = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    txq.reserve(qconn_batch_bytes + max);
    std::uint8_t* pkt = nullptr;
    for (auto& [id, s] : streams) s->blocked = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint64_t ts = quic_now();
    int sent = 0;
    // ngtcp2 adds its keep-alive PING to a packet once none went out for the keep-alive time:
    // while a ping is wanted that time is a nanosecond, for this flush's packets only.
    const bool pinging = ping_wanted;
    if (pinging) ngtcp2_conn_set_keep_alive_timeout(conn, 1);
    for (;;) {
        StreamCore* pick = nullptr;
        for (auto& [id, s] : streams) {
            if (!s->blocked && s->written < s->queued) {
                pick = s.get();
                break;
            }
        }
        std::array<ngtcp2_vec, 4> vecs{};
        std::size_t nvec = 0;
        if (pick) {
            std::uint64_t off = pick->base;
            for (auto& chunk : pick->chunks) {
                std::uint64_t end = off + chunk.size();
                if (pick->written < end && nvec < vecs.size()) {
                    std::size_t from = static_cast<std::size_t>(pick->written > off ? pick->written - off : 0);
                    vecs[nvec].base = chunk.data() + from;
                    vecs[nvec].len = chunk.size() - from;
                    ++nvec;
                }
                off = end;
            }
        }
        if (!pkt) {
            pkt = pkt_room(max);
            if (!pkt) break;
        }
        ngtcp2_ssize accepted = -1;
        std::uint32_t flags = pick ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, pkt, max, &accepted, flags,
                                                   pick ? pick->id : -1, vecs.data(), nvec, ts);
        if (pick && accepted > 0) {
            pick->written += static_cast<std::uint64_t>(accepted);
            pick->taken.store(pick->written, std::memory_order_release);
            pick->writable.notify();
        }
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (pick && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                         n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                pick->blocked = true;
                continue;
            }
            txq.resize(txq.size() - max);
            fail_lib(static_cast<int>(n));
            return;
        }
        if (n == 0) break;
        pkt = nullptr;
        if (!queue_written(max, static_cast<std::size_t>(n))) break;
        if (++sent >= qconn_burst) {
            // Let the strand read and serve others before the next burst.
            flush_soon();
            break;
        }
    }
    if (pinging) {
        ngtcp2_conn_set_keep_alive_timeout(conn,
                                           static_cast<ngtcp2_duration>(ep->config.keep_alive.count()) * NGTCP2_MILLISECONDS);
        // Held back (pacing, a full window): the next flush, at the time ngtcp2 names, tries again.
        if (sent > 0) ping_wanted = false;
    }
    if (pkt) txq.resize(txq.size() - max);
    send_batch();
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm_timer();
}

void ConnCore::arm_timer() {
    if (gone) return;
    auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point at;
    if (closed) {
        at = drain_until;
    } else {
        ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        std::uint64_t qnow = quic_now();
        at = expiry == UINT64_MAX ? std::chrono::steady_clock::time_point::max()
                                  : now + std::chrono::nanoseconds(expiry > qnow ? expiry - qnow : 0);
        if (close_after_flush) at = std::min(at, flush_deadline);
    }
    // A timer due sooner than needed just fires early and looks again: far cheaper than
    // setting the timer anew for every packet.
    if (armed_at != std::chrono::steady_clock::time_point{} && armed_at <= at) return;
    armed_at = at;
    timer.expires_at(at);
    std::weak_ptr<ConnCore> weak = weak_from_this();
    timer.async_wait(boost::asio::bind_executor(ep->strand, [weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_timer();
    }));
}

void ConnCore::on_timer() {
    armed_at = {};
    if (gone) return;
    if (closed) {
        release();
        return;
    }
    if (close_after_flush && std::chrono::steady_clock::now() >= flush_deadline) {
        auto [code, reason] = std::move(*close_after_flush);
        close_after_flush.reset();
        close_now(code, std::move(reason));
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn, quic_now());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        drop(handshake_done ? "the connection timed out" : "no answer");
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        drop("no answer");
        return;
    }
    if (rv != 0) {
        fail_lib(rv);
        return;
    }
    flush();
}

std::shared_ptr<StreamCore> ConnCore::open_stream() {
    if (closed || gone) throw ovik::Error(failure);
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return nullptr;
    if (rv != 0) throw ovik::Error(std::string("could not open a stream: ") + ngtcp2_strerror(rv));
    auto s = std::make_shared<StreamCore>();
    s->id = sid;
    streams[sid] = s;
    return s;
}

std::size_t ConnCore::take(StreamCore& s, std::uint8_t* out, std::size_t n) {
    std::size_t k = std::min(n, s.unread());
    std::memcpy(out, s.rbuf.data() + s.rpos, k);
    consumed(s, k);
    return k;
}

void ConnCore::consumed(StreamCore& s, std::size_t n) {
    s.rpos += n;
    if (s.rpos == s.rbuf.size()) {
        s.rbuf.clear();
        s.rpos = 0;
    } else if (s.rpos >= 256 * 1024 && s.rpos * 2 >= s.rbuf.size()) {
        s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
        s.rpos = 0;
    }
    if (n == 0) return;
    owe(s, n);
    flush_soon();
}

void ConnCore::owe(StreamCore& s, std::size_t n) {
    // Credit goes back only for what the application took.
    s.owed += n;
    conn_owed += n;
}

void ConnCore::give_credit() {
    if (conn_owed == 0) return;
    for (auto& [id, s] : streams) {
        if (s->owed == 0) continue;
        ngtcp2_conn_extend_max_stream_offset(conn, id, s->owed);
        s->owed = 0;
    }
    ngtcp2_conn_extend_max_offset(conn, conn_owed);
    conn_owed = 0;
}

void ConnCore::ping_now() {
    if (gone || closed || !handshake_done) return;
    ping_wanted = true;
    flush();
}

void ConnCore::flush_soon() {
    if (flush_posted || gone || closed) return;
    flush_posted = true;
    auto self = shared_from_this();
    boost::asio::post(ep->strand, [self] {
        self->flush_posted = false;
        self->flush();
    });
}

}  // namespace ovik::platform::quic
