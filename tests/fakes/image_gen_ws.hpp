#pragma once
// A local image generator's WebSocket, on 127.0.0.1 (a free port), for tests: it records each
// upgrade request and the first message it receives, then plays a script of text and binary
// messages and either closes, stays silent, or never answers the handshake at all. Each
// connection is served on its own thread; the destructor ends them all.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovik::fakes {

struct WsMessage {
    bool binary = false;
    std::string data;
};

struct WsScript {
    enum class End { Close, Silent };
    bool answer_handshake = true;
    // Waits for one message from the client before playing the script.
    bool wait_for_first = false;
    std::vector<WsMessage> messages;
    End end = End::Close;
};

struct WsUpgrade {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(const std::string& name) const;
};

class ImageGenWs {
public:
    explicit ImageGenWs(WsScript script);
    ~ImageGenWs();
    ImageGenWs(const ImageGenWs&) = delete;
    ImageGenWs& operator=(const ImageGenWs&) = delete;

    std::uint16_t port() const;
    std::string url(const std::string& path = "/ws") const;  // "ws://127.0.0.1:PORT/ws"
    std::vector<WsUpgrade> upgrades() const;
    std::vector<std::string> first_messages() const;
    // Connections the server has seen end (closed by either side).
    int ended() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovik::fakes
