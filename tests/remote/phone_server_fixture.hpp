#pragma once
// A phone server over a real socket for route tests and benchmarks: loopback only, no host name,
// its events to the test's page and its certificate in `folder`, with one phone let in.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "ipc/event_sink.hpp"
#include "remote/lifecycle.hpp"
#include "remote/remote.hpp"
#include "remote/remote_state.hpp"

namespace ovik::test {

// What the start is given; the caller adds its relay limits and services before starting.
inline remote::RemoteStartEnv phone_server_env(core::Runtime& rt, ipc::EventSink& page, std::string folder) {
    remote::RemoteStartEnv env;
    env.rt = &rt;
    env.shared.events = &page;
    env.folder = std::move(folder);
    env.addresses = [] { return std::vector<platform::InterfaceAddress>{}; };
    env.host = std::nullopt;
    return env;
}

// Starts the server on `port` and lets in the phone `device` (its cookie's value).
inline void phone_server_start(remote::Remote& remote, core::Runtime& rt, remote::RemoteStartEnv env, std::uint16_t port,
                               const std::string& device = "AAAA", const std::string& name = "Phone A") {
    boost::asio::co_spawn(rt.io_executor(), remote::remote_start_with(remote, std::move(env), {.port = port}),
                          boost::asio::use_future)
        .get();
    auto s = remote::current_shared(remote);
    std::lock_guard lock(s->mu);
    s->devices.push_back({device, name, 1, 0, UINT64_MAX / 2, ""});
}

}  // namespace ovik::test
