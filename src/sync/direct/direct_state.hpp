#pragma once
// The process-wide state of direct sync, kept in the sync state: the sessions' tables, the
// running worker (at most one, for the open vault), the dial-gap table, the release flag of a
// router mapping left by an earlier run, and what the worker calls of the QUIC stack, the
// sessions, the router and the relay room (the application fills these; tests fake them).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime.hpp"
#include "multiplayer/portmap/port_mapping.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "sync/direct/direct_sessions.hpp"
#include "sync/notes/addr_record.hpp"

namespace ovik::sync {

// The relay room as the status shows it.
struct RoomView {
    std::string state = "off";
    std::vector<std::pair<std::string, std::string>> peers;
    std::optional<std::string> note;
};

struct DirectOps {
    std::function<std::shared_ptr<platform::quic::Endpoint>(platform::quic::EndpointConfig)> open;
    std::function<core::Task<void>(DirectCtx, std::shared_ptr<platform::quic::Endpoint>)> accept_loop;
    std::function<core::Task<void>(DirectCtx, std::shared_ptr<platform::quic::Endpoint>, PeerAddr, std::string)> dial;
    std::function<void(DirectTables&)> sessions_stop_all;
    std::function<std::vector<std::pair<std::string, std::string>>(DirectTables&)> peers;
    std::function<std::optional<std::string>(DirectTables&)> note;
    std::function<std::vector<std::string>(DirectTables&, std::int64_t, std::int64_t)> ended_recent;
    // The router: a UDP mapping of a port, its removal and its renewal.
    std::function<core::Task<multiplayer::MapGrant>(std::uint16_t)> map;
    std::function<core::Task<void>(multiplayer::MapRecord)> unmap;
    std::function<core::Task<void>(multiplayer::MapRecord)> renew;
    // This machine's outbound LAN address and first global IPv6 address, as text.
    std::function<std::optional<std::string>()> lan_ip;
    std::function<std::optional<std::string>()> global_ipv6;
    // The relay room: stopping its sessions, ending one device's session, its view.
    std::function<void()> room_stop_all;
    std::function<void(const std::string&)> room_stop_device;
    std::function<RoomView()> room_view;
};

// The renewal task's sleep, on a strand of its own, and its stop.
struct DirectRenewal {
    explicit DirectRenewal(core::Runtime& rt) : strand(rt.make_strand()), timer(strand) {}
    std::atomic<bool> stop{false};
    core::IoStrand strand;
    boost::asio::steady_timer timer;
};

struct DirectRunning {
    std::string vault;  // the open vault's folder at the start
    Addr own;           // `at` 0
    std::optional<multiplayer::MapRecord> map;
    std::shared_ptr<platform::quic::Endpoint> endpoint;
    std::shared_ptr<DirectRenewal> renewal;
    bool relay = false;
};

struct DirectSync {
    DirectTables tables;
    DirectOps ops;
    std::mutex worker_lock;
    std::optional<DirectRunning> running;
    std::mutex gap_lock;
    std::map<std::string, std::int64_t> dial_gap;  // device -> Unix ms of the last dial; never shrinks
    // Endpoint ids of the members' kept records as of the last dial pass.
    std::mutex known_lock;
    std::set<platform::quic::EndpointId> known;
    std::atomic<bool> release{false};
    // Set by the first start of the endpoint in this run: the firewall question is asked once.
    std::atomic<bool> firewall_asked{false};
};

}  // namespace ovik::sync
