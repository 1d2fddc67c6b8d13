#include "media/image_ws.hpp"

#include <atomic>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/base64.hpp"
#include "core/error.hpp"

namespace ovik::media {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using WsStream = websocket::stream<beast::tcp_stream>;

// Shared by the registry and the reader, so it lives until the later of the two lets go.
struct ImageWsRegistry::Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(core::IoStrand strand) : strand(strand), ws(strand) {}
    core::IoStrand strand;
    WsStream ws;
    // Set by image_ws_close: the reader ends without a last event.
    std::atomic<bool> cancelled{false};

    void cancel() {
        // Set before the socket work is posted, so a reader woken by the shutdown already sees it.
        // It is atomic because the caller may not be on the strand.
        cancelled = true;
        // The socket may only be touched on its strand. The captured shared pointer keeps the
        // connection alive until the posted work has run.
        asio::post(strand, [self = shared_from_this()] {
            beast::error_code ec;
            beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(self->ws).cancel();
        });
    }
};

std::uint64_t ImageWsRegistry::insert(const std::string& id, std::shared_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    const std::uint64_t serial = next_serial_++;
    // An id already in use gets its entry replaced, and the fresh serial tells the two apart.
    entries_[id] = Entry{serial, std::move(conn)};
    return serial;
}

void ImageWsRegistry::remove_own(const std::string& id, std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // An earlier reader must not remove its successor: if serial 1 was replaced by 2 under the
    // same id, a call with 1 leaves the entry alone.
    if (it != entries_.end() && it->second.serial == serial) entries_.erase(it);
}

std::shared_ptr<ImageWsRegistry::Connection> ImageWsRegistry::take(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    auto conn = std::move(it->second.conn);
    entries_.erase(it);
    return conn;
}

bool ImageWsRegistry::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(id);
}

namespace {

// One leading "+" is allowed, so "+80" is valid. "80a" fails because parsing must reach the end,
// and 65536 fails on range.
bool valid_port(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() && value <= 65535;
}

struct Target {
    std::string host;  // as the resolver takes it (no brackets)
    std::string port;
    std::string authority;
    std::string path;
};

Target split(std::string_view url) {
    const std::string address = ws_connect_address(url);
    std::string_view rest = url.substr(5);
    const auto end = rest.find_first_of("/?");
    Target t;
    t.authority = std::string(rest.substr(0, end));
    t.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (t.path.starts_with('?')) t.path = "/" + t.path;
    const auto colon = address.rfind(':');
    t.host = address.substr(0, colon);
    t.port = address.substr(colon + 1);
    if (t.port.starts_with('+')) t.port.erase(0, 1);
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    return t;
}

ipc::EventPayload frame(const std::string& id) { return ipc::EventPayload{{"id", id}}; }

void emit_quietly(ipc::EventSink& events, const ipc::EventPayload& payload) {
    try {
        events.emit("image-ws", payload);
    } catch (const std::exception&) {
        // The page is gone.
    }
}

core::Task<void> connect(std::shared_ptr<ImageWsRegistry::Connection> conn, Target t) {
    tcp::resolver resolver(conn->strand);
    auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
    co_await beast::get_lowest_layer(conn->ws).async_connect(endpoints, asio::use_awaitable);
    // The plain upgrade: Beast's own User-Agent is taken out, nothing else is added.
    conn->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    co_await conn->ws.async_handshake(t.authority, t.path, asio::use_awaitable);
}

// The attempt's failure as a value: `||` waits for the first branch that succeeds, so a refusal
// must come back as a result to win over the timer.
core::Task<std::exception_ptr> connect_caught(std::shared_ptr<ImageWsRegistry::Connection> conn, Target t) {
    try {
        auto attempt = connect(conn, std::move(t));
        co_await std::move(attempt);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

core::Task<void> reader(std::shared_ptr<ImageWsRegistry::Connection> conn, ImageWsRegistry* registry,
                        ipc::EventSink* events, std::string id, std::uint64_t serial, std::chrono::milliseconds life,
                        std::stop_token stop) {
    // The stop callback holds a weak pointer so that it does not keep the connection alive by
    // itself.
    core::CancelOnStop on_stop(stop, conn->strand, [weak = std::weak_ptr(conn)] {
        if (auto c = weak.lock()) beast::get_lowest_layer(c->ws).cancel();
    });
    asio::steady_timer deadline(conn->strand);
    deadline.expires_after(life);
    auto read_all = [](std::shared_ptr<ImageWsRegistry::Connection> c, ipc::EventSink* ev,
                       std::string cid) -> core::Task<void> {
        beast::flat_buffer buffer;
        for (;;) {
            // Errors come back as values, so a broken connection ends this coroutine normally. If
            // it threw, `||` would go on waiting for the deadline.
            auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec || c->cancelled) co_return;
            ipc::EventPayload payload = frame(cid);
            const auto data = buffer.cdata();
            if (c->ws.got_text()) {
                payload["text"] = beast::buffers_to_string(data);
            } else {
                std::vector<std::uint8_t> bytes(n);
                asio::buffer_copy(asio::buffer(bytes), data);
                payload["bin"] = core::base64_encode(bytes);
            }
            payload["closed"] = false;
            // The next read appends to the same buffer, so the message must be dropped once
            // copied, or it would turn up again in front of the next one.
            buffer.consume(n);
            emit_quietly(*ev, payload);
        }
    };
    auto reading = read_all(conn, events, id);
    // The life limit runs from the reader's start and is not renewed by messages. Whichever side
    // finishes first cancels the other.
    co_await (std::move(reading) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // After image_ws_close the entry has already been taken, so there is nothing to remove and the
    // page is not told.
    if (!conn->cancelled) {
        ipc::EventPayload last = frame(id);
        last["closed"] = true;
        emit_quietly(*events, last);
        registry->remove_own(id, serial);
    }
    beast::error_code ec;
    beast::get_lowest_layer(conn->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(conn->ws).close();
}

}  // namespace

std::string ws_connect_address(std::string_view url) {
    if (!url.starts_with("ws://")) throw Error("Only ws:// URLs are supported.");
    std::string_view rest = url.substr(5);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    if (authority.empty()) throw Error("No host in the URL.");
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && !authority.ends_with(']') && valid_port(authority.substr(colon + 1)))
        return std::string(authority);
    return std::string(authority) + ":80";
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, registry, events outlive the runtime's tasks
core::Task<void> image_ws_open(core::Runtime& rt, ImageWsRegistry& registry, ipc::EventSink& events, std::string id,
                               std::string url, std::optional<std::string> send) {
    Target target = split(url);
    auto conn = std::make_shared<ImageWsRegistry::Connection>(rt.make_strand());
    // Everything on the connection's strand from here on.
    co_await asio::post(conn->strand, asio::use_awaitable);
    {
        asio::steady_timer limit(conn->strand);
        // One limit covers name lookup, TCP connect and the WebSocket handshake together.
        limit.expires_after(registry.limits().connect);
        auto attempt = connect_caught(conn, target);
        auto outcome = co_await (std::move(attempt) || limit.async_wait(asio::use_awaitable));
        // Index 1 means the timer won. Index 0 carries the attempt's exception, where null means
        // connected.
        if (outcome.index() == 1) throw Error("Timed out connecting.");
        if (auto failure = std::get<0>(outcome)) std::rethrow_exception(failure);
    }
    if (send) {
        conn->ws.text(true);
        co_await conn->ws.async_write(asio::buffer(*send), asio::use_awaitable);
    }
    // Registered only once connected and the first message is sent, so a failure above leaves no
    // entry. The reader needs the serial, so this comes before it starts.
    const std::uint64_t serial = registry.insert(id, conn);
    auto task = reader(conn, &registry, &events, id, serial, registry.limits().life, rt.stop_token());
    rt.spawn_on(conn->strand, "image_ws reader", std::move(task));
}

void image_ws_close(ImageWsRegistry& registry, std::string id) {
    // An unknown id, or one already closed, does nothing. The shutdown itself is posted to the
    // strand, not done before this returns.
    if (auto conn = registry.take(id)) conn->cancel();
}

}  // namespace ovik::media
