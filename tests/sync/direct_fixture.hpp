/*
 * Gives a test one device's state and the callbacks that the direct sessions run on. `Side` hands
 * out a context whose session callback runs `plan_live` with that side's plan, while other
 * callbacks read or count in the side itself. A test sets the plan, asks for the context, starts
 * the sessions and then polls with `eventually` until the tables and counters show the outcome.
 */
#pragma once
// What the direct-session tests share: endpoint ids, group keys, a stand-in live session and
// one side of a pair (its tables, its context and what it raised).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "sync/direct/direct_frames.hpp"
#include "sync/direct/direct_sessions.hpp"
#include "sync/direct/direct_table.hpp"
#include "sync/records/sync_record.hpp"

namespace ovik::test::dq {

using platform::quic::EndpointId;

inline EndpointId endpoint_of(std::uint8_t first) {
    // Ids differ only in their first byte, so a test can choose which of two sorts first.
    EndpointId id{};
    id.fill(0x11);
    id[0] = first;
    return id;
}

inline sync::SyncGroupKeys group_keys_of(char fill) {
    sync::SyncGroupKeys k;
    // The same character gives the same keys, and so the same group; another character makes a
    // foreign one.
    k.group = std::string(32, fill);
    k.seal.fill(static_cast<std::uint8_t>(fill));
    return k;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once. The sleep blocks the
    // calling thread, so call this from the test's thread and not from a coroutine.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A stand-in live session: a hello each way (the dialler's first), the peer named, then held
// until stopped or the stream ends when `hold`, and the planned ending.
struct LivePlan {
    sync::SyncGroupKeys keys;
    std::string device;
    bool hold = false;
    std::optional<std::string> error;
    std::vector<std::string> problems;
};

inline core::Task<sync::LiveEnd> plan_live(std::unique_ptr<sync::PeerLink> link, sync::LiveStop stop,
                                           sync::PeerKnown known, LivePlan plan) {
    const std::string body = "{}";
    auto send = link->send(sync::sync_record_seal(plan.keys, plan.device, 1, 0, "hello", core::as_bytes(body)));
    co_await std::move(send);
    auto receive = link->receive();
    std::optional<sync::SyncRecord> got = co_await std::move(receive);
    if (!got) co_return sync::LiveEnd{"The other device closed the connection.", {}};
    sync::sync_record_open(plan.keys, *got, "hello", std::nullopt, 0);
    // Reached only once the peer's hello was received and opened. A device of 32 times 'b' is
    // reported as "name of b".
    known(got->device, "name of " + got->device.substr(0, 1));
    // The 20 ms limit lets the stop flag be seen on a silent link. Records that arrive meanwhile
    // are dropped.
    while (plan.hold && !stop->load()) {
        auto next = link->receive_within(std::chrono::milliseconds(20));
        if ((co_await std::move(next)).kind == sync::PeerLink::Received::Kind::End) break;
    }
    co_return sync::LiveEnd{plan.error, plan.problems};
}

struct Side {
    Side(EndpointId id, char device, std::shared_ptr<platform::quic::Endpoint> ep)
        : id(id), device(32, device), ep(std::move(ep)) {
        plan.keys = group_keys_of('g');
        // The constructor's parameter hides the member: this-> picks the string of 32 characters,
        // not the single one.
        plan.device = this->device;
        // A known starting note, so a test can tell a note left untouched from one cleared or
        // replaced.
        sync::direct_note_set(tables, "before");
    }
    EndpointId id;
    std::string device;
    std::shared_ptr<platform::quic::Endpoint> ep;
    sync::DirectTables tables;
    // Atomic because the context's callbacks may use these on the runtime's threads while the test
    // reads or sets them.
    std::atomic<int> raised{0};
    std::atomic<bool> members_known{false};
    std::atomic<bool> running{true};
    LivePlan plan;
    std::chrono::milliseconds stream_limit{5'000};

    sync::DirectCtx ctx(core::Runtime& rt) {
        // A snapshot: changes to the plan after this call do not reach the context. The tables and
        // flags are used in place, so the side must outlive every session started from it.
        const LivePlan p = plan;
        return sync::DirectCtx{
            rt,
            tables,
            [p](std::unique_ptr<sync::PeerLink> link, sync::LiveStop stop, sync::PeerKnown known) {
                return plan_live(std::move(link), std::move(stop), std::move(known), p);
            },
            [this]() -> std::optional<EndpointId> {
                if (!running.load()) return std::nullopt;
                return id;
            },
            [this] { raised.fetch_add(1); },
            [](const std::string&) {},
            [this](const EndpointId&) { return members_known.load(); },
            [k = p.keys]() -> std::optional<sync::SyncGroupKeys> { return k; },
            stream_limit};
    }
    std::optional<std::string> note() { return sync::direct_note_get(tables); }
    std::size_t entries() { return sync::direct_session_count(tables); }
    bool named(const Side& peer) {
        const auto peers = sync::direct_peers(tables);
        // True only when this peer is the sole one listed; a second entry makes it false.
        return peers.size() == 1 && peers[0].first == peer.device;
    }
    // The connection this side's table keeps for `peer`, or nothing.
    std::shared_ptr<platform::quic::Connection> kept(const EndpointId& peer, EndpointId* dialler = nullptr) {
        // Held while both the connection and its dialler are read, so they come from the same
        // entry. With no entry, `dialler` is left as it was.
        std::lock_guard lock(tables.sessions_lock);
        const auto it = tables.sessions.find(peer);
        if (it == tables.sessions.end()) return nullptr;
        if (dialler) *dialler = it->second->dialler;
        return it->second->conn;
    }
};

// A hello sealed under `keys`, framed for the wire.
inline core::Bytes hello_frame(const sync::SyncGroupKeys& keys, const std::string& device) {
    const std::string body = "{}";
    return sync::frame_wrap(sync::record_frame(sync::sync_record_seal(keys, device, 1, 0, "hello", core::as_bytes(body)), true));
}

}  // namespace ovik::test::dq
