#pragma once
// A loopback stand-in for the maker's relay service (plain "ws://127.0.0.1:PORT"):
//   - /v1/host checks the room key header and, on a room's first opening, the bearer token,
//     then sends {"open":{"room":..,"expires":..}}; it can refuse ({"error":word}), stay silent,
//     send {"closing":{"reason":..}} or drop the connection;
//   - a guest side: every TCP connection to guest_port() is announced to the host as a
//     {"conn":{"conn":name}} and bridged, byte for byte, to the host's /v1/accept/<room>/<conn>.
//   - /v1/join/<room>?c=<client id>: a guest's WebSocket, announced to the host like a raw guest
//     connection and bridged, frame by frame, to the host's accept WebSocket;
//   - /v1/sync/...: the sync mailbox, endpoint and lobby routes (fakes/relay_sync.hpp);
//   - /v1/invite: POST (bearer token) parks a payload under a new code; GET /v1/invite/<code>
//     gives it once, then 410 "used" (404 "no_code" when unknown); DELETE (bearer) drops it.
// It runs its own loop on one thread; the destructor ends it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/relay_sync.hpp"

namespace ovik::fakes {

class FakeRelay {
public:
    struct Options {
        std::string room_key = "room-key-0123456789";
        std::string token = "access-token";
        std::string room = "room-abcdef12";
        std::uint64_t expires = 1900000000;
    };
    explicit FakeRelay(Options options);
    FakeRelay() : FakeRelay(Options{}) {}
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::string base() const;  // "ws://127.0.0.1:PORT"
    std::uint16_t guest_port() const;

    // The next `count` host openings are refused with HTTP `status` and {"error": word}
    // (an empty word: no body).
    void refuse_next(unsigned status, std::string word, int count = 1);
    // The next host opening gets no opening message.
    void silent_next();
    // To the open host control connection.
    void send_closing(const std::string& reason);
    // Announces conn names, in order, with no guest behind them (the host's accepts are refused).
    void announce(std::vector<std::string> conns);
    // The targets of every guest join asked for, in order; refuse_joins(true) answers them 503.
    std::vector<std::string> join_targets() const;
    void refuse_joins(bool refuse);
    // Accept routes the host asked for, whether or not a guest waited there.
    int accept_attempts() const;
    void drop_host();

    // The next invite-route answer is this status and body, whatever the route would say.
    void script_invite(unsigned status, std::string body);
    struct InviteRequest {
        std::string method, target, authorization, body;
    };
    std::vector<InviteRequest> invite_requests() const;

    // Host openings accepted so far; waits until there are `n` (false on time-out).
    int host_opens() const;
    bool wait_host_opens(int n, std::chrono::milliseconds timeout) const;
    // Whether each accepted host opening carried the bearer token.
    std::vector<bool> bearer_seen() const;
    // The conn names announced, in order, and the accept connections the host made.
    std::vector<std::string> conns() const;
    int accepts() const;
    // True once the host's control connection is closed (after an open).
    bool wait_host_closed(std::chrono::milliseconds timeout) const;
    // The code of the first close frame read on a bridged WebSocket of `side` ("host": an
    // accept connection, "guest": a join connection; 0 when the frame had no code), waiting up
    // to `timeout` for one.
    std::optional<std::uint16_t> wait_close_from(const std::string& side, std::chrono::milliseconds timeout) const;

    // Sync rooms: /v1/host?kind=sync names its room by the first 32 hex digits of SHA-256 over
    // the room key's text (the bearer token on its first opening, the key alone after); a join of a room nobody hosts is answered {"error":"no_room"}; a
    // second host of a room tells the first "replaced". The next sync host or join openings
    // are refused with HTTP `status` and {"error": word}.
    void sync_refuse_next(unsigned status, std::string word, int count = 1);
    // To every open sync host: {"closing":{"reason":..}}, then a close.
    void sync_closing(const std::string& reason);
    // Drops every open sync host's connection without a word.
    void sync_drop_hosts();
    // What the sync rooms saw, in order: "host R", "join R" (each asked), "opened R" (and then
    // "opened without a token R" when no bearer token came), "closed R", "accepted R".
    std::vector<std::string> sync_log() const;
    // Waits until `entry` occurs `n` times in the log.
    bool wait_sync_log(const std::string& entry, int n, std::chrono::milliseconds timeout) const;

    // The sync routes under /v1/sync/ (boxes, endpoint, lobby).
    RelaySync& sync();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ovik::fakes
