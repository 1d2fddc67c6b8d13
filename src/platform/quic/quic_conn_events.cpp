// What ngtcp2 tells a connection (the callbacks) and the settings it starts with.
#include <algorithm>
#include <array>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/random.hpp"
#include "platform/quic/quic_core.hpp"

namespace ovik::platform::quic {

namespace {

// Flow-control windows: what a reader that stops may leave unread, and the most the auto-tuning
// grows them to while the reader keeps up.
constexpr std::uint64_t qev_stream_window = 1024 * 1024;
constexpr std::uint64_t qev_max_stream_window = 16 * 1024 * 1024;
// One and a half stream windows, 1572864 bytes: a stream whose reader stopped ties up 1 MiB at
// first and leaves 512 KiB of connection credit for the others.
constexpr std::uint64_t qev_conn_window = 3 * 1024 * 1024 / 2;
constexpr std::uint64_t qev_max_conn_window = 24 * 1024 * 1024;
// The largest datagram path MTU discovery may settle on: a 9000-byte jumbo frame's.
constexpr std::size_t qev_max_udp_payload = 9000 - 48;
// Probed in this order: an Ethernet frame's payload (IPv6 headers counted), then the jumbo's.
constexpr std::array<std::uint16_t, 2> qev_pmtud_probes{1500 - 48, qev_max_udp_payload};

ConnCore* qev_self(void* user_data) { return static_cast<ConnCore*>(user_data); }

// The connection whose packets this thread is decrypting; null outside a ConnReading scope.
// Thread-local, so reading on one thread does not disturb the count on another.
thread_local ConnCore* qev_reading = nullptr;

void qev_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    core::random_bytes(std::span<std::uint8_t>(dest, len));
}

// Where a callback here gets a user_data, it is the ConnCore. They run inside a call into ngtcp2,
// so they change state and wake waiters but leave sending to a later flush.
// NGTCP2_ERR_CALLBACK_FAILURE makes the surrounding ngtcp2 call fail.
struct ConnEvents {
    static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                       const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                       std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
        const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
        // A packet counts only once it has authenticated, so a forged or damaged one does not pass
        // for a sign of life in qep_answers.
        if (rv == 0 && qev_reading) ++qev_reading->opened;
        return rv;
    }
    // ALPN must match and the peer's key must have been seen before the connection counts as
    // usable. Failing here leaves handshake_done false, so qep_connect cannot pick this
    // connection, and a server does not queue it for accept.
    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        ConnCore* c = qev_self(user_data);
        if (!tls_alpn_matches(c->tls, c->binding.pin) || !c->binding.pin.seen) {
            if (c->binding.pin.refusal.empty()) c->binding.pin.refusal = "the other side does not speak this protocol";
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        c->handshake_done = true;
        // Set before the endpoint hears of the connection, because eviction ranks it by this flag.
        // The dereference relies on the check above that pin.seen holds a key.
        if (c->server && c->ep->config.expected_peer) c->expected = c->ep->config.expected_peer(*c->binding.pin.seen);
        c->changed.notify();
        c->ep->dial_changed.notify();
        if (c->server) c->ep->handshake_completed(c->shared_from_this());
        return 0;
    }

    // Bytes go to a waiting taker or into rbuf. Say the taker wants 1000 and the packet brings
    // 1200: 1000 are taken and owed as credit, the taker then wants 0 and loses its seat, and the
    // last 200 wait in rbuf, without credit until a reader consumes them.
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t len, void* user_data, void*) {
        ConnCore* c = qev_self(user_data);
        auto it = c->streams.find(stream_id);
        if (it == c->streams.end()) return 0;
        StreamCore& s = *it->second;
        std::size_t off = 0;
        try {
            // Unread bytes in rbuf are older than this packet's, so handing the packet straight
            // over while some remain would put the stream out of order.
            if (s.taker && s.unread() == 0) {
                // A reader waits: the bytes go to it as they are, and their credit with them.
                while (off < len) {
                    const std::size_t w = std::min(s.taker->want(), len - off);
                    if (w == 0) break;
                    s.taker->take(std::span<const std::uint8_t>(data + off, w));
                    off += w;
                }
                c->owe(s, off);
                // Woken only once it wants no more: not for every packet.
                if (s.taker->want() == 0) s.taker = nullptr;
            }
            s.rbuf.insert(s.rbuf.end(), data + off, data + len);
        } catch (const std::exception&) {
            // The insert or the taker may throw, and an exception must not unwind through ngtcp2's
            // C frames, so it becomes a failed callback.
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
        // A seated taker that still wants bytes is left asleep unless the stream ended; without
        // the FIN case it would wait for bytes that never come.
        if (!s.taker || s.fin) s.readable.notify();
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                        std::uint64_t len, void* user_data, void*) {
        ConnCore* c = qev_self(user_data);
        auto it = c->streams.find(stream_id);
        if (it == c->streams.end()) return 0;
        StreamCore& s = *it->second;
        s.acked = std::max(s.acked, offset + len);
        // Frees whole chunks only, since ngtcp2 may still retransmit from the memory of an
        // unacknowledged one. With chunks of 1000 and 500 bytes and an acknowledgement up to 1200,
        // the first goes and base becomes 1000; the second stays until 1500.
        while (!s.chunks.empty() && s.base + s.chunks.front().size() <= s.acked) {
            s.base += s.chunks.front().size();
            s.chunks.pop_front();
        }
        return 0;
    }

    static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
        ConnCore* c = qev_self(user_data);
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
        ConnCore* c = qev_self(user_data);
        auto it = c->streams.find(stream_id);
        if (it == c->streams.end()) return 0;
        // A reference of its own: erasing the map entry could otherwise destroy the stream before
        // its waiters are woken.
        auto s = it->second;
        // Closed without a FIN, the stream is incomplete, so a reader gets an error in place of a
        // normal end.
        if (!s->fin) s->reset = true;
        c->streams.erase(it);
        s->readable.notify();
        s->writable.notify();
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user_data,
                            void*) {
        ConnCore* c = qev_self(user_data);
        auto it = c->streams.find(stream_id);
        if (it == c->streams.end()) return 0;
        it->second->reset = true;
        it->second->readable.notify();
        it->second->writable.notify();
        return 0;
    }

    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
        ConnCore* c = qev_self(user_data);
        auto it = c->streams.find(stream_id);
        // Lifts the hold on the stream. Writers are not woken here: they wait for `written` to
        // move, and more credit alone does not move it.
        if (it != c->streams.end()) it->second->blocked = false;
        return 0;
    }

    static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
        // Wakes qep_open_stream, which tries again now that the peer allows more streams.
        qev_self(user_data)->changed.notify();
        return 0;
    }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                     void* user_data) {
        ConnCore* c = qev_self(user_data);
        cid->datalen = cidlen;
        core::random_bytes(std::span<std::uint8_t>(cid->data, cidlen));
        // Derived from the id and the endpoint's key alone, so EndpointCore::on_datagram can
        // produce the same token later for an id it has no connection for.
        if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_key.data(), c->ep->reset_key.size(),
                                                         cid) != 0)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        std::string key = cid_key(cid->data, cid->datalen);
        c->cids.insert(key);
        c->ep->route(key, c->shared_from_this());
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        ConnCore* c = qev_self(user_data);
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
        cb.decrypt = decrypt;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = qev_rand;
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
        settings.max_stream_window = qev_max_stream_window;
        settings.max_window = qev_max_conn_window;
        // Path MTU discovery may raise datagrams from 1200 bytes up to a jumbo frame where the
        // path carries them (loopback, LANs with jumbo frames): far fewer packets per byte.
        // The sockets set DF, so a probe too big for the path is lost, never fragmented.
        settings.max_tx_udp_payload_size = qev_max_udp_payload;
        // The settings hold just a pointer, which stays good after this returns because the table
        // has static storage.
        settings.pmtud_probes = qev_pmtud_probes.data();
        settings.pmtud_probeslen = qev_pmtud_probes.size();
        ngtcp2_transport_params_default(&params);
        // These limits bind the peer: how much it may send on streams we opened (local) and on
        // those it opened (remote) before it is given more credit.
        params.initial_max_stream_data_bidi_local = qev_stream_window;
        params.initial_max_stream_data_bidi_remote = qev_stream_window;
        params.initial_max_stream_data_uni = 0;
        params.initial_max_data = qev_conn_window;
        params.initial_max_streams_bidi = 1;
        params.initial_max_streams_uni = 0;
        params.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle.count()) * NGTCP2_MILLISECONDS;
        params.max_datagram_frame_size = 0;
    }
};

}  // namespace

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

ngtcp2_callbacks conn_callbacks(bool server) { return ConnEvents::table(server); }

// Scopes on one thread must not nest: the destructor sets null and does not bring back an outer
// connection.
ConnReading::ConnReading(ConnCore* c) { qev_reading = c; }
ConnReading::~ConnReading() { qev_reading = nullptr; }

void conn_settings(const EndpointConfig& cfg, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    ConnEvents::settings_and_params(cfg, settings, params);
}

}  // namespace ovik::platform::quic
