/*
 * Reads what the relay says on a control connection. relay_next_ctl waits for one message under a
 * time bound, taking frames from relay_read_frame and passing the first text to relay_ctl_read,
 * which turns JSON into a RelayCtl. Bad input and lost connections come back as values, so a
 * caller tells them apart by RelayFrame::ended or an empty optional.
 */
#include "multiplayer/relay/relay_control.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "core/json_strict.hpp"
#include "multiplayer/host/records.hpp"

namespace ovik::multiplayer {

std::optional<RelayCtl> relay_ctl_read(std::string_view text) {
    try {
        auto j = core::json_read_strict(text);
        // Exactly one key is required because that key is the message kind; this also keeps
        // begin() below off an empty object.
        if (!j.is_object() || j.size() != 1) return std::nullopt;
        auto it = j.begin();
        const Json& v = it.value();
        // Finds a field by name in an object or by position in an array, so {"conn": {"conn":
        // "abcdefgh"}} and {"conn": ["abcdefgh"]} read alike. A bare value such as {"conn":
        // "abcdefgh"} has neither and gives nothing.
        auto field = [&](const char* name, std::size_t index) -> const Json* {
            if (v.is_object()) return v.contains(name) ? &v[name] : nullptr;
            if (v.is_array()) return index < v.size() ? &v[index] : nullptr;
            return nullptr;
        };
        RelayCtl c;
        c.kind = it.key();
        if (c.kind == "open") {
            auto* room = field("room", 0);
            auto* exp = field("expires", 1);
            if (!room || !room->is_string() || !exp || !exp->is_number_unsigned()) return std::nullopt;
            c.room = room->get<std::string>();
            c.expires = exp->get<std::uint64_t>();
        } else if (c.kind == "conn") {
            auto* conn = field("conn", 0);
            if (!conn || !conn->is_string()) return std::nullopt;
            c.conn = conn->get<std::string>();
        } else if (c.kind == "closing") {
            auto* reason = field("reason", 0);
            if (!reason || !reason->is_string()) return std::nullopt;
            c.reason = reason->get<std::string>();
        } else {
            return std::nullopt;
        }
        return c;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool relay_conn_name_ok(std::string_view conn) {
    // The name becomes the last part of an address path, so "/", "?" and "%" must stay out or it
    // would change the route.
    if (conn.size() < 8 || conn.size() > 64) return false;
    for (char c : conn)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): ws is the awaiting caller's, which awaits this where it is made
core::Task<RelayFrame> relay_read_frame(RelayWs& ws) {
    boost::beast::flat_buffer buffer;
    auto task = ws.read(buffer);
    // A normal close and a network error both end up here; the caller cannot tell them apart.
    if (!co_await std::move(task)) co_return RelayFrame{true, false, {}};
    co_return RelayFrame{false, ws.got_text(), boost::beast::buffers_to_string(buffer.data())};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): ws is the awaiting caller's, which awaits this where it is made
core::Task<std::optional<RelayCtl>> relay_next_ctl(RelayWs& ws, std::chrono::steady_clock::duration bound) {
    auto ex = co_await boost::asio::this_coro::executor;
    // One timer covers the whole wait, so skipped binary frames do not extend it. Closing the
    // socket is what makes the pending read return.
    boost::asio::steady_timer timer(ex, bound);
    bool timed_out = false;
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) {
            timed_out = true;
            ws.close_socket();
        }
    });
    std::optional<RelayCtl> out;
    for (;;) {
        auto task = relay_read_frame(ws);
        RelayFrame f = co_await std::move(task);
        if (f.ended) break;
        if (!f.text) continue;
        out = relay_ctl_read(f.data);
        break;
    }
    timer.cancel();
    // Even if a message was read, the socket is already closed once the timer has fired, so the
    // message is dropped.
    if (timed_out) co_return std::nullopt;
    co_return out;
}

}  // namespace ovik::multiplayer
