#pragma once
// What the direct link benchmark's parts share: a pair of direct links on loopback, the TLS
// over TCP floor they are measured against, and the live push latency run.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "core/runtime.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_tls.hpp"
#include "sync/direct/direct_link.hpp"
#include "sync/records/sync_record.hpp"

namespace ovik::bench {

// A record of `body` bytes as the live session sends them.
sync::SyncRecord record_of(std::size_t body);

// Two QUIC endpoints on 127.0.0.1, one connection and its stream, each end wrapped in the
// direct link the sessions use, with the link's reader running on both ends.
class LinkPair {
public:
    explicit LinkPair(core::Runtime& rt);
    ~LinkPair();
    LinkPair(const LinkPair&) = delete;
    LinkPair& operator=(const LinkPair&) = delete;

    // Sends `count` copies of `record` from one end and returns once the other end has read
    // them all.
    void transfer(const sync::SyncRecord& record, std::size_t count);

private:
    core::Runtime& rt_;
    std::shared_ptr<platform::quic::Endpoint> a_, b_;
    std::shared_ptr<platform::quic::Connection> ca_, cb_;
    std::shared_ptr<sync::DirectLink> la_, lb_;
};

// The same frames over GnuTLS TLS 1.3 on a loopback TCP socket, with the cipher the QUIC
// handshake picks (AES-128-GCM): the client writes on the blocking pool, the server reads here.
class TlsFloor {
public:
    explicit TlsFloor(core::Runtime& rt);
    ~TlsFloor();
    TlsFloor(const TlsFloor&) = delete;
    TlsFloor& operator=(const TlsFloor&) = delete;

    void transfer(const sync::SyncRecord& record, std::size_t count);
    std::string cipher() const;

private:
    core::Runtime& rt_;
    platform::quic::TlsIdentity identity_;
    gnutls_certificate_credentials_t client_cred_ = nullptr;
    gnutls_session_t client_ = nullptr, server_ = nullptr;
    int client_fd_ = -1, server_fd_ = -1;
};

// Save-to-peer latencies in milliseconds: two libraries of one group in this process, a live
// session between them over the direct link on 127.0.0.1, then `saves` card saves on one side,
// each timed from the save's return to the other's live session telling its page it applied it.
// Beside each, its floor: a loopback TCP round trip, one small file written and flushed and one
// SQLCipher commit, on the receiving library's disk.
struct LivePushRun {
    std::vector<double> latencies;
    std::vector<double> floor;
};
LivePushRun live_push_latencies(int saves);

}  // namespace ovik::bench
