#pragma once
// The guest event stream: one long GET that carries the whole table as the guest is to see
// it, built fresh under the host lock on every wake-up, the chat's messages as a difference
// against what this stream already sent.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "multiplayer/host/guest_request.hpp"
#include "multiplayer/host/host_state.hpp"
#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

struct StreamCursor {
    std::string guest;
    std::vector<core::HttpHeader> headers;  // of the opening request: the token is checked again
    std::optional<std::vector<GuestMsg>> sent_msgs;
    std::uint64_t game_seen = 0;
    std::uint64_t talk_mark = 0;
};

// The next message's JSON text for the cursor's guest; updates the cursor. Under the lock.
std::string guest_view_message_locked(HostState& s, StreamCursor& c);

// Lowers the guest's stream count when the stream ends, however it ends.
class StreamGuard {
public:
    StreamGuard(std::string guest, std::shared_ptr<HostState> s) : guest_(std::move(guest)), s_(std::move(s)) {}
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;
    ~StreamGuard();

private:
    std::string guest_;
    std::shared_ptr<HostState> s_;
};

struct StreamOpen {
    StreamCursor cursor;
    std::string first;
    std::shared_ptr<WakeHub::Chan> wake;
    std::unique_ptr<StreamGuard> guard;
};

// Opens the seated guest's stream (the count raised, the first message built), or the refusal.
std::variant<StreamOpen, HttpReply> stream_open(const std::shared_ptr<HostState>& s, const HttpRequest& req, Seat seat);

// The headers of the 200 reply that starts the stream.
HttpReply stream_head();

// Writes one piece of the stream; false when the connection failed.
using StreamWrite = std::function<core::Task<bool>(std::string)>;

// The first message, one message per wake-up, keep-alive comments when idle, then the final
// "stopped" event when the host stopped. Returns when the stream is over.
core::Task<void> stream_run(std::shared_ptr<HostState> s, StreamOpen open, StreamWrite write);

}  // namespace ovik::multiplayer
