#pragma once
// HTTP/1.1 over one connection's stream (conn_stream.hpp): reading a request with its framing
// checked, writing a reply whole or chunked, and draining a refused body. Every call runs on
// the connection's strand.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/conn_stream.hpp"
#include "core/http_message.hpp"

namespace ovik::core {

struct HttpReadLimits {
    std::size_t head = 8 * 1024;   // the request line and the headers
    std::size_t body = 1024 * 1024;  // a longer body is left unread (body_too_long)
};

struct HttpRead {
    std::optional<HttpRequest> request;  // nothing: the peer closed, failed, was too slow or sent no HTTP
    // Set instead when the framing is refused: 400 (Transfer-Encoding with Content-Length, or
    // chunked not the final coding) or 501 (a coding other than chunked). Answered, then the
    // connection closes, so no body is ever read as a request.
    unsigned refused = 0;
};

// What a server asks of each request head as it is read.
struct HttpHeadRules {
    // Once the head's first byte has come, the whole head must within this, however the
    // bytes trickle in; unset: only the request's own limit.
    std::optional<std::chrono::steady_clock::duration> limit;
    // Shown the head (no body yet) once it is whole; false ends the read without a request.
    std::function<bool(const HttpRequest&)> admit;
};

// One request read in two steps, for a server that judges the head before the body is sent.
class RequestReader {
public:
    explicit RequestReader(HttpReadLimits limits);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // The request, which must arrive within `limit` (the limit is off once it has); with
    // `with_body` false only its head (a declared length is not judged yet). `pending` holds
    // bytes read past the request before, and keeps those read past this one.
    Task<HttpRead> read(ConnStream& s, std::string& pending, std::chrono::steady_clock::duration limit, bool with_body,
                        HttpHeadRules head = {});
    // Whether the whole request has been read (a request without a body, once its head has).
    bool done() const;
    // After read(..., false): the body, up to the limit, into `req` (body, keep_alive). False
    // when it passed the limit, or the peer closed, failed or was cut off.
    Task<bool> read_body(ConnStream& s, std::string& pending, HttpRequest& req);

private:
    struct Parser;
    HttpReadLimits limits_;
    std::unique_ptr<Parser> parser_;
};

// The next request with its body, as RequestReader::read.
Task<HttpRead> read_request(ConnStream& s, std::string& pending, HttpReadLimits limits,
                            std::chrono::steady_clock::duration limit);

// A whole reply; with `head_only` only its head, with the body's length. In `version` 10 the
// status line says HTTP/1.0 and a kept connection says so. False when the peer went.
Task<bool> write_reply(ConnStream& s, const HttpReply& reply, bool head_only, bool keep, unsigned version = 11);

// The head of a chunked reply, then its chunks (an empty piece is skipped: it would end the
// body), then the last chunk. False when the peer went.
Task<bool> write_chunked_head(ConnStream& s, unsigned status, const HttpHeaders& headers, bool keep);
Task<bool> write_chunk(ConnStream& s, std::string piece);
Task<bool> write_last_chunk(ConnStream& s);

// After refusing a body unread: reads what the peer still sends (at most `most` bytes, 2 s),
// so closing does not reset the connection under the refusal before the peer has read it.
Task<void> drain(ConnStream& s, std::size_t most);

}  // namespace ovik::core
