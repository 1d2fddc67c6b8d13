#pragma once
// The bridge to a local image generator's WebSocket: the back end opens a plain ws:// socket
// for the page (some servers refuse one from the web view), sends the render request and relays
// every message as an "image-ws" event {id, text | bin, closed}; a last event with `closed`
// true ends a connection that was not closed by the page. One reader coroutine per connection
// on the runtime; no Origin or User-Agent is added to the upgrade.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "ipc/event_sink.hpp"

namespace ovik::media {

struct ImageWsLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds life{std::chrono::seconds(1200)};
};

// The open connections by the page's id. Each entry carries a serial of its own, so a reader
// ending after its id was reused removes only its own entry.
class ImageWsRegistry {
public:
    static constexpr std::string_view state_key = "image_ws";
    struct Connection;

    explicit ImageWsRegistry(ImageWsLimits limits = {}) : limits_(limits) {}
    const ImageWsLimits& limits() const { return limits_; }

    // Puts `conn` under `id`, dropping (not cancelling) an entry already there; its serial.
    std::uint64_t insert(const std::string& id, std::shared_ptr<Connection> conn);
    // Takes the entry out when it is still the one with `serial`.
    void remove_own(const std::string& id, std::uint64_t serial);
    // Takes the entry out, whichever it is.
    std::shared_ptr<Connection> take(const std::string& id);
    bool contains(const std::string& id) const;

private:
    struct Entry {
        std::uint64_t serial;
        std::shared_ptr<Connection> conn;
    };
    ImageWsLimits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::uint64_t next_serial_ = 1;
};

// "host:port" from a ws:// URL (":80" when it names no valid port). "Only ws:// URLs are
// supported.", "No host in the URL.".
std::string ws_connect_address(std::string_view url);

// Resolves once the socket is open and `send` has been sent. Fails with the URL texts, the
// resolver's, connection's or handshake's text, "Timed out connecting." after the connect limit.
core::Task<void> image_ws_open(core::Runtime& rt, ImageWsRegistry& registry, ipc::EventSink& events, std::string id,
                               std::string url, std::optional<std::string> send);
// Drops the connection without a last event; an id that is not open is no failure.
void image_ws_close(ImageWsRegistry& registry, std::string id);

}  // namespace ovik::media
