// The floor: the link's frames over GnuTLS TLS 1.3 on a loopback TCP socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>

#include "core/random.hpp"
#include "direct_link/direct_link_bench.hpp"
#include "support/loopback_tcp.hpp"
#include "sync/direct/direct_frames.hpp"

namespace ovik::bench {

namespace {

// TLS 1.3 with only the cipher and group the QUIC handshake settles on.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519";

// GnuTLS reports failure as a negative code, so zero and the positive byte counts of send and
// receive pass through unharmed.
void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string("tls floor: ") + what + ": " + gnutls_strerror(rc));
}

// A TLS record holds at most 16 KiB of plaintext, so one send may take only part of the frame. A
// frame of 1 MiB needs at least 64 passes, each moving on by the count GnuTLS returned.
void send_all(gnutls_session_t s, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const auto w = gnutls_record_send(s, p, n);
        // GnuTLS wants an interrupted send repeated with the same arguments, so p and n must stay
        // untouched here.
        if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
        check(static_cast<int>(w), "send");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void read_all(gnutls_session_t s, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const auto r = gnutls_record_recv(s, p, n);
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
        check(static_cast<int>(r), "receive");
        // Zero means the other end closed the stream. Without this throw n would stay the same and
        // the loop would never end.
        if (r == 0) throw std::runtime_error("tls floor: the stream ended early");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

// Repeats the handshake over non-fatal codes, such as an interrupted call or a warning alert. Only
// success or a fatal error leaves the loop, and the latter throws.
void handshake(gnutls_session_t s) {
    int rc;
    do rc = gnutls_handshake(s);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    check(rc, "handshake");
}

core::Key random_secret() {
    core::Key k{};
    core::random_bytes(k);
    return k;
}

}  // namespace

TlsFloor::TlsFloor(core::Runtime& rt) : rt_(rt), identity_(random_secret()) {
    const auto sockets = loopback_tcp_pair();
    client_fd_ = sockets.client;
    server_fd_ = sockets.server;
    int one = 1;
    // Turns off Nagle's algorithm on both ends, so a short last segment is not held back waiting
    // for an acknowledgement.
    for (int fd : {client_fd_, server_fd_}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    check(gnutls_certificate_allocate_credentials(&client_cred_), "credentials");
    check(gnutls_init(&client_, GNUTLS_CLIENT), "client");
    check(gnutls_init(&server_, GNUTLS_SERVER), "server");
    check(gnutls_priority_set_direct(client_, kPriority, nullptr), "priorities");
    check(gnutls_priority_set_direct(server_, kPriority, nullptr), "priorities");
    check(gnutls_credentials_set(client_, GNUTLS_CRD_CERTIFICATE, client_cred_), "credentials");
    // The session keeps a pointer to the credentials and not a copy, so identity_ has to live as
    // long as server_ uses it.
    check(gnutls_credentials_set(server_, GNUTLS_CRD_CERTIFICATE, identity_.credentials()), "credentials");
    gnutls_transport_set_int(client_, client_fd_);
    gnutls_transport_set_int(server_, server_fd_);

    std::promise<void> served;
    auto done = served.get_future();
    // Each side of a handshake waits for the other's messages, so the server's half runs on a
    // blocking thread while the client's runs here. One thread doing them in turn would wait
    // forever.
    rt_.post_blocking([this, &served] {
        try {
            handshake(server_);
            served.set_value();
        } catch (...) {
            // Carries a failure over to the constructing thread, where done.get() throws it again.
            served.set_exception(std::current_exception());
        }
    });
    handshake(client_);
    done.get();
}

TlsFloor::~TlsFloor() {
    // The sessions go before the credentials they point to, and before the sockets they use.
    gnutls_deinit(client_);
    gnutls_deinit(server_);
    gnutls_certificate_free_credentials(client_cred_);
    ::close(client_fd_);
    ::close(server_fd_);
}

std::string TlsFloor::cipher() const { return gnutls_cipher_get_name(gnutls_cipher_get(client_)); }

// Wraps the record once and sends the same bytes count times from a blocking thread, while this
// thread reads them back. Both must run at once: a round is far larger than the socket buffers, so
// sending it all before reading would block.
void TlsFloor::transfer(const sync::SyncRecord& record, std::size_t count) {
    const core::Bytes wire = sync::frame_wrap(sync::record_frame(record, true));
    std::promise<void> sent;
    auto done = sent.get_future();
    rt_.post_blocking([this, &wire, &sent, count] {
        try {
            for (std::size_t i = 0; i < count; ++i) send_all(client_, wire.data(), wire.size());
            sent.set_value();
        } catch (...) {
            sent.set_exception(std::current_exception());
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t head[4];
        read_all(server_, head, 4);
        // The frame starts with its length in four bytes, highest first, not counting those four:
        // 00 01 00 10 gives 65536 + 16 = 65552 bytes still to read.
        const std::size_t n = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
        core::Bytes frame(n);
        read_all(server_, frame.data(), n);
        // What the link's reader hands on is the record, so the floor reads it out too.
        if (sync::record_header_read(frame).body.size() != record.body.size()) throw std::runtime_error("tls floor: a changed record");
    }
    // The sending task borrows wire from this stack frame, so the call waits for it to finish
    // before returning.
    done.get();
}

}  // namespace ovik::bench
