#pragma once
// The request and reply every HTTP server of the program speaks, whatever its transport: the
// connection loop (http_serve.hpp) reads the one and writes the other, routes see nothing else.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace ovik::core {

using HttpHeader = std::pair<std::string, std::string>;
using HttpHeaders = std::vector<HttpHeader>;

struct HttpRequest {
    std::string method;
    std::string path;            // without the query
    std::string query;           // after '?', undecoded
    HttpHeaders headers;         // names in lower case, in arrival order
    std::string body;            // empty when too long
    bool body_too_long = false;  // the body passed the server's limit and was not read
    std::string peer;            // the address without the port, IPv4-mapped IPv6 as IPv4; empty when unknown
    bool tls = false;
    bool keep_alive = false;  // what the request asks for
    unsigned version = 11;    // 10, 11, or 20 for HTTP/2

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
    const std::string* find_header(std::string_view name) const;
    // An HTTP/1.1 GET asking to become a WebSocket (Connection names "upgrade", Upgrade
    // names "websocket").
    bool websocket_upgrade() const;
};

// A reply body that arrives over time (a provider's answer, a relay buffer): the loop takes it
// piece by piece and writes each as a chunk. Abort cuts the connection, so the peer sees the
// body break off instead of a normal end.
struct ReplyStream {
    enum class Step { Piece, End, Abort };
    virtual ~ReplyStream() = default;
    // Called on the connection's strand, one call at a time.
    virtual Task<Step> next(std::string& piece) = 0;
};

struct HttpReply {
    unsigned status = 200;
    // In the order they are written. A content-length given here is written where it stands
    // (and not again); otherwise the loop adds it after the others.
    HttpHeaders headers;
    std::string body;
    // When set, the body comes from here piece by piece (chunked) and `body` is not sent.
    std::shared_ptr<ReplyStream> stream;
    // The connection closes after this reply, whatever the request asked.
    bool close = false;
    // The connection closes without this reply or any other being written.
    bool drop = false;
    // No Content-Length at all: a body-less reply whose fixed form has none (a 204).
    bool no_length = false;
};

}  // namespace ovik::core
