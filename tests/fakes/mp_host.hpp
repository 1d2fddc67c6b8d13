#pragma once
// A scripted stand-in for a multiplayer host's HTTPS server on 127.0.0.1, for the guest's
// tests: the certificate is the one given (guests pin its fingerprint); each route answers
// with the next scripted reply (else 404 {"error":"no_route"}); a reply may stream its body
// in chunks, with pauses, and then hold the connection open or end it. It closes each
// connection after its reply unless told to keep them alive. Every request is recorded and
// every connection counted. It runs its own loop on one thread; the destructor ends it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovik::fakes {

class FakeMpHost {
public:
    struct Reply {
        unsigned status = 200;
        std::string content_type = "application/json";
        std::string body;
        // When not empty: a chunked body, one write per entry, `pause` before each.
        std::vector<std::string> chunks;
        std::chrono::milliseconds pause{0};
        bool hold = false;  // keep the connection open after the chunks
        std::chrono::milliseconds delay{0};  // before the head
        bool no_length = false;  // a plain body without Content-Length (ends at close)
        std::string declared_length;  // a Content-Length of its own
    };
    struct Request {
        std::string method, target, authorization, content_type, body;
    };

    FakeMpHost(std::string cert_pem, std::string key_pem);
    ~FakeMpHost();
    FakeMpHost(const FakeMpHost&) = delete;
    FakeMpHost& operator=(const FakeMpHost&) = delete;

    std::uint16_t port() const;
    std::string addr() const;  // "127.0.0.1:PORT"
    // Replies for `path` (the target without its query), in order; the last one repeats.
    void script(const std::string& path, std::vector<Reply> replies);
    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& path) const;
    bool wait_requests(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const;
    // Ends every held connection.
    void release();
    // Replies that have a length leave the connection open for the next request.
    void keep_alive(bool on);
    // Connections accepted so far (each begins with a TLS handshake), and those still open.
    std::size_t connections() const;
    std::size_t open_connections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ovik::fakes
