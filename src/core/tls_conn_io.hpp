#pragma once
// HTTP/1.1 over one served TLS connection (see tls_server.hpp): the handshake, reading a
// request, writing a reply whole or chunked, and the close. Every call runs on the
// connection's strand; a time limit is the stream's own expiry, so a silent peer holds only
// its own coroutine.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "core/runtime.hpp"
#include "core/tls_server.hpp"

namespace ovik::core {

using TlsHeaders = std::vector<std::pair<std::string, std::string>>;

struct TlsRequest {
    std::string method;
    std::string path;            // without the query
    std::string query;           // after '?', undecoded
    TlsHeaders headers;          // names in lower case, in arrival order
    std::string body;            // empty when too long
    bool body_too_long = false;  // the body passed the limit and was not read
    bool keep_alive = false;     // what the request asks for
};

// The peer's address without the port; an IPv4-mapped one as IPv4; empty when unknown.
std::string tls_peer_address(TlsConn& c);

// The server side of the handshake, within `limit`. False when it failed or timed out.
Task<bool> tls_handshake(TlsConn& c, std::chrono::steady_clock::duration limit);

// The next request, which must arrive within `limit` (the limit is off once it has). Nothing
// when the peer closed, failed or was too slow; a body over `body_limit` is left unread.
Task<std::optional<TlsRequest>> tls_read_request(TlsConn& c, boost::beast::flat_buffer& buffer, std::size_t body_limit,
                                                 std::chrono::steady_clock::duration limit);

// A whole reply; with `head` only its head, with the body's length. False when the peer went.
Task<bool> tls_write_reply(TlsConn& c, unsigned status, const TlsHeaders& headers, const std::string& body, bool head,
                           bool keep);

// The head of a chunked reply, then its chunks (a piece must not be empty: that would end the
// body), then the last chunk. False when the peer went.
Task<bool> tls_write_chunked_head(TlsConn& c, unsigned status, const TlsHeaders& headers, bool keep);
Task<bool> tls_write_chunk(TlsConn& c, const std::string& piece);
Task<bool> tls_write_last_chunk(TlsConn& c);

// After refusing a body unread: reads what the peer still sends (at most `most` bytes, 2 s),
// so closing does not reset the connection under the refusal before the peer has read it.
Task<void> tls_drain(TlsConn& c, std::size_t most);

// The TLS close, 2 s at most.
Task<void> tls_close(TlsConn& c);

}  // namespace ovik::core
