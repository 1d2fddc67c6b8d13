// One QUIC connection on ngtcp2: the callbacks, the write loop, the timer and the ways it ends.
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

// Flow-control windows: what a reader that stops may leave unread, and the most the auto-tuning
// grows them to while the reader keeps up.
constexpr std::uint64_t qconn_stream_window = 1024 * 1024;
constexpr std::uint64_t qconn_max_stream_window = 16 * 1024 * 1024;
constexpr std::uint64_t qconn_conn_window = 3 * 1024 * 1024 / 2;
constexpr std::uint64_t qconn_max_conn_window = 24 * 1024 * 1024;
// The largest datagram path MTU discovery may settle on: a 9000-byte jumbo frame's.
constexpr std::size_t qconn_max_udp_payload = 9000 - 48;
// Probed in this order: an Ethernet frame's payload (IPv6 headers counted), then the jumbo's.
constexpr std::array<std::uint16_t, 2> qconn_pmtud_probes{1500 - 48, qconn_max_udp_payload};
// Packets per write round before the strand is handed to other work.
constexpr int qconn_burst = 64;
// How long a close waits for the peer to acknowledge what was written.
constexpr std::chrono::seconds qconn_flush_limit{3};

ConnCore* qconn_self(void* user_data) { return static_cast<ConnCore*>(user_data); }

ngtcp2_conn* qconn_get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

void qconn_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    core::random_bytes(std::span<std::uint8_t>(dest, len));
}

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

struct ConnCallbacks {
    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        ConnCore* c = qconn_self(user_data);
        if (!tls_alpn_matches(c->tls, c->binding.pin) || !c->binding.pin.seen) {
            if (c->binding.pin.refusal.empty()) c->binding.pin.refusal = "the other side does not speak this protocol";
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        c->handshake_done = true;
        c->changed.notify();
        c->ep->dial_changed.notify();
        if (c->server) c->ep->handshake_completed(c->shared_from_this());
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t len, void* user_data, void*) {
        ConnCore* c = qconn_self(user_data);
        auto it = c->streams.find(stream_id);
        if (it == c->streams.end()) return 0;
        StreamCore& s = *it->second;
        s.rbuf.insert(s.rbuf.end(), data, data + len);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
        s.readable.notify();
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                        std::uint64_t len, void* user_data, void*) {
        ConnCore* c = qconn_self(user_data);
        auto it = c->streams.find(stream_id);
        if (it == c->streams.end()) return 0;
        StreamCore& s = *it->second;
        s.acked = std::max(s.acked, offset + len);
        while (!s.chunks.empty() && s.base + s.chunks.front().size() <= s.acked) {
            s.base += s.chunks.front().size();
            s.chunks.pop_front();
        }
        return 0;
    }

    static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
        ConnCore* c = qconn_self(user_data);
        if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
        auto s = std::make_shared<StreamCore>();
        s->id = stream_id;
        c->streams[stream_id] = s;
        c->incoming.push_back(s);
        c->changed.notify();
        return 0;
    }

    static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                            void*) {
        ConnCore* c = qconn_self(user_data);
        auto it = c->streams.find(stream_id);
        if (it == c->streams.end()) return 0;
        auto s = it->second;
        if (!s->fin) s->reset = true;
        c->streams.erase(it);
        s->readable.notify();
        s->writable.notify();
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user_data,
                            void*) {
        ConnCore* c = qconn_self(user_data);
        auto it = c->streams.find(stream_id);
        if (it == c->streams.end()) return 0;
        it->second->reset = true;
        it->second->readable.notify();
        it->second->writable.notify();
        return 0;
    }

    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
        ConnCore* c = qconn_self(user_data);
        auto it = c->streams.find(stream_id);
        if (it != c->streams.end()) it->second->blocked = false;
        return 0;
    }

    static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
        qconn_self(user_data)->changed.notify();
        return 0;
    }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                     void* user_data) {
        ConnCore* c = qconn_self(user_data);
        cid->datalen = cidlen;
        core::random_bytes(std::span<std::uint8_t>(cid->data, cidlen));
        if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_key.data(), c->ep->reset_key.size(),
                                                         cid) != 0)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        std::string key = cid_key(cid->data, cid->datalen);
        c->cids.insert(key);
        c->ep->route(key, c->shared_from_this());
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        ConnCore* c = qconn_self(user_data);
        std::string key = cid_key(cid->data, cid->datalen);
        c->cids.erase(key);
        c->ep->unroute(key);
        return 0;
    }

    static ngtcp2_callbacks table(bool server) {
        ngtcp2_callbacks cb{};
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = qconn_rand;
        cb.handshake_completed = handshake_completed;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked_stream_data_offset;
        cb.stream_open = stream_open;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.extend_max_stream_data = extend_max_stream_data;
        cb.extend_max_local_streams_bidi = extend_max_streams;
        cb.get_new_connection_id = get_new_connection_id;
        cb.remove_connection_id = remove_connection_id;
        return cb;
    }

    static void settings_and_params(const EndpointConfig& cfg, ngtcp2_settings& settings,
                                    ngtcp2_transport_params& params) {
        ngtcp2_settings_default(&settings);
        settings.initial_ts = quic_now();
        settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
        settings.max_stream_window = qconn_max_stream_window;
        settings.max_window = qconn_max_conn_window;
        // Path MTU discovery may raise datagrams from 1200 bytes up to a jumbo frame where the
        // path carries them (loopback, LANs with jumbo frames): far fewer packets per byte.
        // The sockets set DF, so a probe too big for the path is lost, never fragmented.
        settings.max_tx_udp_payload_size = qconn_max_udp_payload;
        settings.pmtud_probes = qconn_pmtud_probes.data();
        settings.pmtud_probeslen = qconn_pmtud_probes.size();
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = qconn_stream_window;
        params.initial_max_stream_data_bidi_remote = qconn_stream_window;
        params.initial_max_stream_data_uni = 0;
        params.initial_max_data = qconn_conn_window;
        params.initial_max_streams_bidi = 1;
        params.initial_max_streams_uni = 0;
        params.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle.count()) * NGTCP2_MILLISECONDS;
        params.max_datagram_frame_size = 0;
    }
};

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
    binding.ref.get_conn = qconn_get_conn;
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

void ConnCore::start_client(const EndpointId& peer, std::chrono::milliseconds handshake_limit) {
    binding.pin.expected = peer;
    ngtcp2_cid dcid = qconn_random_cid();
    ngtcp2_cid scid = qconn_random_cid();
    ngtcp2_callbacks cb = ConnCallbacks::table(false);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    ConnCallbacks::settings_and_params(ep->config, settings, params);
    settings.handshake_timeout = static_cast<ngtcp2_duration>(handshake_limit.count()) * NGTCP2_MILLISECONDS;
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
    ngtcp2_callbacks cb = ConnCallbacks::table(true);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    ConnCallbacks::settings_and_params(ep->config, settings, params);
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
    int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, quic_now());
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

bool ConnCore::send_pkt(const std::uint8_t* data, std::size_t len) {
    boost::system::error_code ec;
    ep->socket_for(remote).send_to(boost::asio::buffer(data, len), remote, 0, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        blocked_pkt.assign(data, data + len);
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

void ConnCore::flush() {
    if (gone || closed) return;
    if (!blocked_pkt.empty()) {
        std::vector<std::uint8_t> pkt = std::move(blocked_pkt);
        blocked_pkt.clear();
        if (!send_pkt(pkt.data(), pkt.size())) return;
    }
    if (close_after_flush && all_acked()) {
        auto [code, reason] = std::move(*close_after_flush);
        close_after_flush.reset();
        close_now(code, std::move(reason));
        return;
    }
    std::vector<std::uint8_t>& buf = ep->tx_buf;
    buf.resize(ngtcp2_conn_get_max_tx_udp_payload_size(conn));
    for (auto& [id, s] : streams) s->blocked = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint64_t ts = quic_now();
    int sent = 0;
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
        ngtcp2_ssize accepted = -1;
        std::uint32_t flags = pick ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &accepted, flags,
                                                   pick ? pick->id : -1, vecs.data(), nvec, ts);
        if (pick && accepted > 0) {
            pick->written += static_cast<std::uint64_t>(accepted);
            pick->writable.notify();
        }
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (pick && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                         n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                pick->blocked = true;
                continue;
            }
            fail_lib(static_cast<int>(n));
            return;
        }
        if (n == 0) break;
        if (!send_pkt(buf.data(), static_cast<std::size_t>(n))) break;
        if (++sent >= qconn_burst) {
            // Let the strand read and serve others before the next burst.
            if (!flush_posted) {
                flush_posted = true;
                auto self = shared_from_this();
                boost::asio::post(ep->strand, [self] {
                    self->flush_posted = false;
                    self->flush();
                });
            }
            break;
        }
    }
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
    s.rpos += k;
    if (s.rpos == s.rbuf.size()) {
        s.rbuf.clear();
        s.rpos = 0;
    } else if (s.rpos >= 256 * 1024 && s.rpos * 2 >= s.rbuf.size()) {
        s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
        s.rpos = 0;
    }
    if (k > 0 && !closed && !gone) {
        // Credit goes back only now, as the application takes the bytes.
        ngtcp2_conn_extend_max_stream_offset(conn, s.id, k);
        ngtcp2_conn_extend_max_offset(conn, k);
        flush();
    }
    return k;
}

}  // namespace ovik::platform::quic
