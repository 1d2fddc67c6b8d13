#pragma once
// One WebSocket to the relay, plain (loopback only) or TLS, behind a narrow face: only
// relay_ws.cpp compiles Beast's WebSocket templates. Each operation's task is awaited by the
// caller where it is made; a buffer it names is the caller's until then.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/runtime.hpp"

namespace ovik::multiplayer {

inline constexpr auto relay_await = boost::asio::as_tuple(boost::asio::use_awaitable);

// A failure of a relay connection: refused with the relay's word, or no usable answer.
struct RelayErr {
    bool refused = false;
    std::string text;
    std::string debug() const;  // Refused("auth") / Net("timeout")
};
std::string relay_error_word(const RelayErr& e);

using RelayHeaders = std::vector<std::pair<std::string, std::string>>;

class RelayWs {
public:
    RelayWs();
    ~RelayWs();
    RelayWs(RelayWs&&) noexcept;
    RelayWs& operator=(RelayWs&&) noexcept;

    // Dials `url` with `headers` on the request; the whole of it (resolve, connect, TLS, the
    // upgrade) within `bound`, else Net("timeout"). A declined upgrade is Refused with the
    // body's "error" word, or "http_{status}".
    static core::Task<std::variant<RelayWs, RelayErr>> connect(std::string url, RelayHeaders headers,
                                                              std::chrono::steady_clock::duration bound);

    // One whole message appended to `buffer`; false at the end of the connection.
    core::Task<bool> read(boost::beast::flat_buffer& buffer);
    // Whether the last message read was text.
    bool got_text() const;
    core::Task<bool> write(boost::asio::const_buffer data);
    core::Task<bool> ping();
    // A close frame without a code; its failure does not matter.
    core::Task<void> close();
    // Drops the socket: every waiting operation ends.
    void close_socket();
    // Binary messages, each write one frame of up to `bytes`, masked and sent in one write.
    void bridge_mode(std::size_t bytes);

    struct Impl;
    explicit RelayWs(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovik::multiplayer
