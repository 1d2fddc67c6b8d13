#pragma once
// One HTTP exchange on a connection of its own, driven by the reader: wait for the answer's
// head, then take the body piece by piece as curl delivers it. While a piece waits to be
// taken the transfer is paused, so at most one piece is held whatever the body's size.
// Redirects are never followed here; callers decide each hop themselves.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/abort_signal.hpp"
#include "models/address_category.hpp"

namespace ovik::models {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct TransferSpec {
    std::string method = "GET";  // an upper-case token; HEAD asks for no body
    std::string url;             // absolute, as parse_url wrote it
    HeaderPairs headers;         // sent as given, in order
    std::optional<std::string> body;
    std::string user_agent;      // curl's own header, left out when `headers` name one
    std::chrono::milliseconds connect_timeout{0};        // 0: curl's default
    std::optional<std::chrono::milliseconds> total_timeout;  // the whole exchange, body included
    bool no_proxy = false;       // true: no proxy at all, neither configured nor from the system
    // "host:port:addr[,addr]" lines: the name is looked up nowhere else.
    std::vector<std::string> pinned;
    // When set, a socket is opened only to one of these addresses.
    std::optional<std::vector<IpAddr>> allowed_peers;
};

class HttpStream {
public:
    enum class Step { Ready, Piece, End, Failed, Aborted };

    HttpStream(TransferSpec spec, std::shared_ptr<AbortSignal> abort = nullptr);
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // Ready once the final (non-1xx) head has arrived; Failed when no answer came.
    Step wait_head();
    // Piece (replacing `piece`), End, Failed or Aborted.
    Step next_piece(std::string& piece);

    long status() const { return status_; }
    const HeaderPairs& headers() const { return headers_; }  // as received, in order
    std::optional<std::string> header(std::string_view name) const;  // the first of that name
    std::optional<std::uint64_t> content_length() const;
    // The address the connection reached, when curl reports one.
    std::optional<IpAddr> peer() const;
    const std::string& url() const { return spec_.url; }

    // After Failed: curl's summary of the failure and its detail, outermost first.
    std::vector<std::string> failure_causes() const;
    bool timed_out() const;

    struct Transfer;

private:
    Step pump(bool want_head);

    TransferSpec spec_;
    std::shared_ptr<AbortSignal> abort_;
    std::unique_ptr<Transfer> t_;
    long status_ = 0;
    HeaderPairs headers_;
};

}  // namespace ovik::models
