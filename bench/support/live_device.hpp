/*
 * Opens a loopback endpoint for one test library and builds the context through which accepted or
 * dialled sessions reach that library's services and keys. Assign the event sink before asking for
 * a context, since each context keeps the pointer it found then.
 */
#pragma once
// One device of the live-session benchmarks: a QUIC endpoint on loopback, and the direct
// sessions' tables and context around its test library.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "core/random.hpp"
#include "ipc/event_sink.hpp"
#include "sync/direct/direct_session.hpp"
#include "sync/direct/direct_sessions.hpp"
#include "sync/live_library_fixture.hpp"
#include "sync/peer/peer_session.hpp"

namespace ovik::bench {

struct LiveDevice {
    static bool kNoLease(std::string_view, std::string_view) { return false; }

    LiveDevice(core::Runtime& rt, test::LiveLibrary& lib) : lib(lib) {
        platform::quic::EndpointConfig c;
        // Drawn afresh per device, so two devices in one process do not share a secret.
        core::random_bytes(c.secret);
        c.alpn = std::string(sync::kDirectAlpn);
        // Port 0 lets the system pick a free port, so several devices can be open at once; a
        // dialler reads the real one from the endpoint.
        c.v4 = {boost::asio::ip::make_address("127.0.0.1"), 0};
        ep = platform::quic::endpoint_open(rt, c);
    }
    sync::DirectCtx ctx(core::Runtime& rt) {
        // The callbacks capture these locals instead of the device itself, but the library and
        // runtime must still outlive them.
        test::LiveLibrary* l = &lib;
        ipc::EventSink* events = this->events;
        const platform::quic::EndpointId own = ep->id();
        return sync::DirectCtx{
            rt,
            tables,
            [&rt, l, events](std::unique_ptr<sync::PeerLink> link, sync::LiveStop stop, sync::PeerKnown known) {
                return sync::live_session_run(l->services(rt, kNoLease, events), std::move(link), std::move(stop),
                                              std::move(known));
            },
            [own]() -> std::optional<platform::quic::EndpointId> { return own; },
            [] {},
            [](const std::string&) {},
            [](const platform::quic::EndpointId&) { return true; },
            [l]() -> std::optional<sync::SyncGroupKeys> { return l->keys(); }};
    }
    // The page's side of its live sessions; none hears nothing.
    ipc::EventSink* events = nullptr;
    test::LiveLibrary& lib;
    std::shared_ptr<platform::quic::Endpoint> ep;
    sync::DirectTables tables;
};

}  // namespace ovik::bench
