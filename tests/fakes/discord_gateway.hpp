#pragma once
// A stand-in for Discord's gateway: a WebSocket server on 127.0.0.1, plain or over TLS (with a
// throw-away CA the client is handed), scripted per connection and recording every frame it
// receives with its time. Its connections run on one thread of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::fakes {

struct GatewayStep {
    enum class Kind { Send, Binary, AwaitOp, Sleep, Close, CloseFrame, Drop, Shut, Reset, Hold, NoAck };
    Kind kind = Kind::Hold;
    std::string text;
    int op = 0;
    std::chrono::milliseconds ms{0};
    std::optional<std::uint16_t> code;  // Close: none sends a close frame without a code

    static GatewayStep send(const nlohmann::json& j) { return {Kind::Send, j.dump()}; }
    static GatewayStep text_frame(std::string t) { return {Kind::Send, std::move(t)}; }
    static GatewayStep binary(std::string t) { return {Kind::Binary, std::move(t)}; }
    static GatewayStep hello(std::uint64_t interval_ms) {
        return send({{"op", 10}, {"d", {{"heartbeat_interval", interval_ms}}}});
    }
    static GatewayStep ready(const std::string& session, const std::string& resume_url, std::uint64_t s = 1,
                             const std::string& bot_id = "900") {
        return send({{"op", 0}, {"t", "READY"}, {"s", s},
                     {"d", {{"session_id", session}, {"resume_gateway_url", resume_url},
                            {"user", {{"id", bot_id}, {"username", "qelbot"}}}, {"application", {{"id", "800"}}}}}});
    }
    static GatewayStep dispatch(const std::string& t, const nlohmann::json& d, std::uint64_t s) {
        return send({{"op", 0}, {"t", t}, {"s", s}, {"d", d}});
    }
    // Waits until the client sent a frame with this op (counted from the last one awaited).
    static GatewayStep await_op(int op, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        GatewayStep s{Kind::AwaitOp};
        s.op = op;
        s.ms = limit;
        return s;
    }
    static GatewayStep sleep(std::chrono::milliseconds d) {
        GatewayStep s{Kind::Sleep};
        s.ms = d;
        return s;
    }
    static GatewayStep close(std::optional<std::uint16_t> code) {
        GatewayStep s{Kind::Close};
        s.code = code;
        return s;
    }
    // Sends a close frame and leaves the closing handshake unfinished: from here on nothing of
    // the client is read (its answer stays unread) and the connection stays open until a later
    // step ends it (shut, reset, drop) or the client does.
    static GatewayStep close_frame(std::optional<std::uint16_t> code) {
        GatewayStep s{Kind::CloseFrame};
        s.code = code;
        return s;
    }
    static GatewayStep drop() { return {Kind::Drop}; }
    // Ends the sending side only (a FIN), keeping the socket.
    static GatewayStep shut() { return {Kind::Shut}; }
    // Ends the connection with a reset (RST).
    static GatewayStep reset() { return {Kind::Reset}; }
    static GatewayStep hold() { return {Kind::Hold}; }
    // From here on, heartbeats (op 1) go unanswered; until then each gets an op 11.
    static GatewayStep no_ack() { return {Kind::NoAck}; }
};

using GatewayScript = std::vector<GatewayStep>;

struct GatewayFrame {
    int connection = 0;
    std::string text;    // a text frame's payload
    bool close = false;  // the client's close frame (or the end of its stream)
    std::optional<std::uint16_t> close_code;
    std::chrono::steady_clock::time_point at;
};

class DiscordGateway {
public:
    enum class Transport { Plain, Tls };
    explicit DiscordGateway(Transport transport = Transport::Tls);
    ~DiscordGateway();
    DiscordGateway(const DiscordGateway&) = delete;
    DiscordGateway& operator=(const DiscordGateway&) = delete;

    // Connection i plays scripts[i], the last one again for every later connection. Set
    // before the client connects.
    void script(std::vector<GatewayScript> scripts);

    std::string url() const;  // "wss://127.0.0.1:PORT" or "ws://..."
    std::uint16_t port() const;
    const std::string& ca_pem() const;

    // Sends a text frame on the newest connection (one that holds).
    void send(const std::string& text);
    // Sends `count` frames back to back on the newest connection, each made by `make(i)` just
    // before it is written (so a time stamped into it is the time it left).
    void send_many(int count, std::function<std::string(int)> make);

    std::vector<GatewayFrame> frames() const;
    // The request target of each completed WebSocket handshake, in order.
    std::vector<std::string> targets() const;
    int accepted() const;  // TCP connections accepted, handshakes or not
    // Waits until `done` holds (checked on every recorded change) or the time is up.
    // Generous: a loaded sanitizer run can stall a reconnect for seconds.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The parsed frames the client sent with `op`, in order.
std::vector<nlohmann::json> frames_with_op(const std::vector<GatewayFrame>& frames, int op);

}  // namespace ovik::fakes
