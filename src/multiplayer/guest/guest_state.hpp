#pragma once
// The guest client's state: at most one live session (the game whose mirror chat holds the
// connection), the latest join's abort, one pending text-or-draft request for the whole
// program, and the relay tunnels. Locks are held only for copies and swaps, never across a
// network wait; an abort only requests a stop and never waits.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/record_decode.hpp"
#include "multiplayer/relay/relay.hpp"

namespace ovik::multiplayer {

// A joined game as the page saved it.
struct GuestSession {
    std::vector<std::string> addrs;
    std::string fp;
    std::string token;
};

// Shared between the live session and its stream task, each behind its own lock.
struct CurrentAddr {
    std::mutex mu;
    std::string addr;
};
struct LastRecord {
    std::mutex mu;
    std::optional<std::string> view;  // the JSON text of the last view sent
    nlohmann::json state;             // the last state sent, without `fp`
};

struct SeatSnapshot {
    std::vector<std::string> addrs;
    std::string fp;
    std::string token;
    std::string current;
};

std::string seat_key(std::string_view fp, std::string_view token);

class MpGuest {
public:
    static constexpr std::string_view state_key = "guest";

    RelayTunnels tunnels;

    // Makes `session` the live one; the previous one's stream is stopped (a pending text or
    // draft of it is left alone). Returns the shares the new stream task gets.
    struct Started {
        std::shared_ptr<CurrentAddr> current;
        std::shared_ptr<LastRecord> last;
        std::stop_token stop;
    };
    Started connect(const GuestSession& session);
    // Ends the live session when its fp matches (any token), stopping its stream and its
    // pending request.
    void disconnect(const std::string& fp);
    // The same, only for the exact seat.
    void seat_end(const std::string& fp, const std::string& token);
    // The snapshot for the live seat (whole texts, case included), or nothing.
    std::optional<SeatSnapshot> seat(const std::string& fp, const std::string& token);
    // null, or {fp, token, view, state}.
    nlohmann::json last() const;

    // The latest join's stop source replaces the earlier one (which goes on).
    std::stop_token join_begin();
    void join_cancel();

    // The pending text or draft: a new one stops the earlier (any seat).
    std::stop_token pending_set(const std::string& key);
    void pending_cancel(const std::string& key);

    void typing_off_set(const std::string& fp, const std::string& token);
    bool typing_allowed(const std::string& fp, const std::string& token);

private:
    struct Live {
        GuestSession session;
        std::shared_ptr<CurrentAddr> current;
        std::shared_ptr<LastRecord> last;
        std::stop_source stream;
        bool typing_off = false;
    };
    std::optional<Live> take_if(const std::string& fp, const std::string* token);

    mutable std::mutex live_mu_;
    std::optional<Live> live_;
    std::mutex join_mu_;
    std::optional<std::stop_source> join_;
    std::mutex pending_mu_;
    std::optional<std::pair<std::string, std::stop_source>> pending_;
};

}  // namespace ovik::multiplayer

namespace ovik::ipc {
template <>
struct Record<multiplayer::GuestSession> {
    static constexpr std::string_view name = "GuestSession";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("addrs", &multiplayer::GuestSession::addrs),
        field::required("fp", &multiplayer::GuestSession::fp),
        field::required("token", &multiplayer::GuestSession::token),
    };
};
}  // namespace ovik::ipc
