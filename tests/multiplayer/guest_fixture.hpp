/*
 * Runs guest commands in-process against a scripted TLS host on loopback. A test scripts replies
 * on the host, sends a command through the dispatcher and blocks until the responder has its
 * answer, then checks that answer and the requests the host logged. Events sent to the shell are
 * kept for reading afterwards. The host's certificate and the fingerprint the guest pins come from
 * one key pair, so the two match unless a test passes another.
 */
#pragma once
// The guest side against scripted loopback hosts: a runtime, the HTTP engine, the guest state
// and the guest's commands through the dispatcher.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/mp_host.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "multiplayer/commands.hpp"
#include "multiplayer/guest/guest_state.hpp"
#include "multiplayer/host/tls_material.hpp"
#include "support/recording_responder.hpp"
#include "support/recording_shell.hpp"

namespace ovik::test {

using multiplayer::Json;
using Reply = fakes::FakeMpHost::Reply;

// A port nothing listens on (bound, then closed).
inline std::string closed_addr() {
    // Port 0 lets the system pick a free port. The number is read while the acceptor is open, and
    // the acceptor closes on return.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

class GuestSide : public ::testing::Test {
protected:
    GuestSide() : pair(multiplayer::make_self_signed_pair()), fp(multiplayer::mp_fingerprint(pair.cert_pem)),
                  host(pair.cert_pem, pair.key_pem) {
        multiplayer::register_commands(table);
        states.manage(rt);
        states.manage(http);
        states.manage(guest);
        states.manage<ipc::EventSink>(shell);
    }
    ~GuestSide() override {
        // This body runs before any member is destroyed, so the host and the runtime are stopped
        // while everything they use still exists.
        host.release();
        rt.shutdown();
    }

    struct Answer {
        Json value;
        std::optional<std::string> error;
    };
    Answer call(const std::string& cmd, Json payload) {
        auto responder = std::make_shared<RecordingResponder>();
        ipc::Invocation inv;
        inv.cmd = cmd;
        inv.payload = std::move(payload);
        inv.responder = responder;
        // A command that is not dispatched gets a failure text here, since waiting on its
        // responder could block for good.
        if (!dispatcher.dispatch(inv)) return {nullptr, "not dispatched"};
        responder->wait();
        return {responder->value.value_or(nullptr), responder->error};
    }
    // The failure text, or "" on success.
    std::string fails(const std::string& cmd, Json payload) { return call(cmd, std::move(payload)).error.value_or(""); }
    Json value(const std::string& cmd, Json payload) {
        auto a = call(cmd, std::move(payload));
        // The check does not stop the test: after a failure it goes on with a null value.
        EXPECT_FALSE(a.error) << cmd << ": " << a.error.value_or("");
        return a.value;
    }
    Json seat() const { return Json{{"fp", fp}, {"token", token}}; }
    Json with_seat(Json extra) const {
        Json j = seat();
        // Keys in extra replace those of the seat, so a test can override fp or token.
        j.update(extra);
        return j;
    }
    void connect(std::vector<std::string> addrs) {
        value("mp_guest_connect", Json{{"session", {{"addrs", addrs}, {"fp", fp}, {"token", token}}}});
    }
    std::vector<Json> states_seen() const {
        std::vector<Json> out;
        for (const auto& [n, p] : shell.events())
            if (n == "mp-guest://state") out.push_back(p);
        return out;
    }
    template <class T>
    T run(core::Task<T> task) {
        // This blocks the calling thread and rethrows what the task throws, so call it from the
        // test thread, not from a runtime one.
        return boost::asio::co_spawn(rt.io_executor(), std::move(task), boost::asio::use_future).get();
    }

    // Members are built in this order and destroyed in reverse: the engine needs rt, the
    // dispatcher needs table, states and rt, and fp and host need pair.
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    core::HttpEngine http{rt};
    RecordingShell shell;
    multiplayer::MpGuest guest;
    ipc::CommandTable table;
    ipc::StateRegistry states;
    ipc::Dispatcher dispatcher{table, states, rt};
    multiplayer::TlsMaterial pair;
    std::string fp;
    std::string token = "tok-AbC_123";
    fakes::FakeMpHost host;
};

}  // namespace ovik::test
