/*
 * Starts, reports on and ends a hosting session. A start tears down the previous session, prepares
 * the certificate, binds a listener, serves a new `HostState` on it, and then adds either a relay
 * or, if asked, a port mapping. Only when all this has succeeded is the `Running` record stored in
 * `Mp`, where the status and stop calls find it. Teardown takes that record out and hands any port
 * mapping to its caller, who must have it deleted.
 */
#include "multiplayer/host/lifecycle.hpp"

#include <future>
#include <iostream>
#include <thread>

#include "core/error.hpp"
#include "multiplayer/relay/relay_address.hpp"
#include "multiplayer/host/tls_material.hpp"
#include "platform/vpn_addresses.hpp"

namespace ovik::multiplayer {

using OJson = nlohmann::ordered_json;

void to_json(OJson& j, const MpStatus& s) {
    OJson pending = OJson::array();
    for (const auto& o : s.pending) pending.push_back(OJson{{"id", o.id}, {"name", o.name}, {"avatar", o.avatar}, {"ip", o.ip}});
    OJson vote = nullptr;
    if (s.vote) {
        vote = OJson{{"id", s.vote->id}, {"proposer", s.vote->proposer}, {"by", s.vote->by}, {"label", s.vote->label},
                     {"yes", s.vote->yes}, {"no", s.vote->no},             {"of", s.vote->of}};
        // `mine` is left out when the host hasn't voted, whereas a missing vote, map or relay is
        // written as null.
        if (s.vote->mine) vote["mine"] = *s.vote->mine;
    }
    j = OJson{{"running", s.running},
              {"port", s.port},
              {"fingerprint", s.fingerprint},
              {"addrs", s.addrs},
              {"guests", s.guests},
              {"online", s.online},
              {"pending", std::move(pending)},
              {"invites", s.invites},
              {"map", s.map ? OJson(*s.map) : OJson(nullptr)},
              {"relay", s.relay ? OJson(*s.relay) : OJson(nullptr)},
              {"vote", std::move(vote)}};
}

std::shared_ptr<HostState> mp_shared(const Mp& mp) {
    auto running = mp.running();
    if (!running) throw Error("not_hosting");
    return running->host;
}

namespace {

// Copies everything under the host's lock so the parts agree with each other. The map and relay
// locks are taken inside it, one after the other, in the documented order.
MpStatus status_of(const Running& r) {
    MpStatus st;
    std::lock_guard lock(r.host->mu);
    const HostState& s = *r.host;
    std::optional<MapStatus> map;
    {
        std::lock_guard mlock(r.map->mu);
        map = r.map->status;
    }
    std::optional<RelayStatus> relay;
    if (r.relay) {
        std::lock_guard rlock(r.relay->mu);
        relay = r.relay->status;
    }
    OJson addrs = OJson::array();
    // With a relay its address is the only one listed; the direct addresses are left out.
    if (relay) {
        addrs.push_back(OJson{{"addr", relay->addr}, {"kind", "relay"}});
    } else {
        // The public address is listed only once the mapping is open and both its IP and port are
        // known.
        if (map && map->state == "open" && map->external_ip && map->external_port)
            addrs.push_back(OJson{{"addr", *map->external_ip + ":" + std::to_string(*map->external_port)}, {"kind", "public"}});
        for (const auto& a : platform::vpn_addresses()) {
            OJson e{{"addr", a.addr + ":" + std::to_string(r.port)}, {"kind", a.label ? "vpn" : "lan"}};
            if (a.label) e["label"] = *a.label;
            addrs.push_back(std::move(e));
        }
    }
    st.running = true;
    st.port = r.port;
    st.fingerprint = r.fingerprint;
    st.addrs = std::move(addrs);
    st.guests = s.guests;
    for (const auto& g : s.guests)
        if (s.online_locked(g.id)) st.online.push_back(g.id);
    st.pending = s.pending;
    st.invites = s.invites;
    st.map = std::move(map);
    st.relay = std::move(relay);
    st.vote = s.vote_view_locked("host");
    return st;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): mp outlives the runtime's tasks
core::Task<MpStatus> mp_start_with(Mp& mp, StartEnv env, std::uint16_t port, std::vector<Guest> guests,
                                   std::vector<Invite> invites, bool open_port, std::optional<RelayArgs> relay) {
    core::Runtime& rt = *env.host.runtime;
    // Ends any earlier session first. Deleting its mapping runs as a separate task, so the start
    // doesn't wait for it.
    if (auto torn = mp_teardown(mp, rt))
        rt.spawn("multiplayer mapping deletion", portmap_pinhole_delete(torn->mapper, std::move(torn->record), torn->pinhole));
    // Waits until the old listener has closed, because the new one may ask for the same port.
    if (auto stopped = mp.take_stopped_server()) {
        auto closed = stopped->listener_closed();
        co_await std::move(closed);
    }

    const std::string folder = env.folder;
    auto material_task = rt.run_blocking([folder] { return mp_tls_material(folder); });
    TlsMaterial material = co_await std::move(material_task);
    std::shared_ptr<boost::asio::ssl::context> tls;
    try {
        tls = server_tls(material);
    } catch (const std::exception& e) {
        throw Error(std::string("Couldn't load the certificate: ") + e.what());
    }
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    try {
        // With a relay the requested port is ignored and 0 lets the system choose a free one.
        acceptor.emplace(mp_bind_listener(rt, relay ? 0 : port, relay.has_value()));
    } catch (const boost::system::system_error& e) {
        throw Error("port " + std::to_string(port) + " isn't available: " + e.code().message());
    }
    boost::system::error_code ec;
    // Asks the socket for its real port, which differs from the requested one when that was 0.
    const auto local = acceptor->local_endpoint(ec);
    if (ec) throw Error(ec.message());

    const HostEnv host_env = env.host;
    const std::uint64_t now = core::unix_secs(host_env.clock ? host_env.clock->now() : std::chrono::system_clock::now());
    // Drops an invite that expires exactly now, matching the join check, which needs `now <
    // expires`.
    std::erase_if(invites, [now](const Invite& i) { return i.expires <= now; });
    // The table has 5 guest seats through a relay and 7 without.
    auto host = std::make_shared<HostState>(host_env, std::move(guests), std::move(invites), relay ? 5u : 7u);
    auto handle = serve_mp(rt, std::move(*acceptor), tls, host, relay.has_value(), env.limits);

    std::shared_ptr<RelayRun> relay_run;
    if (relay) {
        const std::string base = env.relay_base ? env.relay_base() : relay_base_url();
        // The callback holds the host weakly, so it doesn't keep a finished session alive; once
        // the host is gone it does nothing.
        std::weak_ptr<HostState> weak = host;
        auto notify = [weak] {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mu);
                s->changed_locked();
                s->wake_locked();
            }
        };
        // The relay connects over loopback, in the same address family as the bound listener.
        boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address(local.address().is_v6() ? "::1" : "127.0.0.1"),
                                              local.port());
        try {
            auto task = relay_host_start(rt, base, *relay, target, notify, env.relay);
            relay_run = co_await std::move(task);
        } catch (...) {
            // The server is already running but no `Running` record owns it yet, so it has to be
            // shut down here before the error goes on.
            handle->shutdown(std::chrono::seconds(0));
            throw;
        }
    }
    // Created even when no port is to be opened, since status and teardown lock it
    // unconditionally.
    auto map = std::make_shared<PortMapState>();
    map->mapper = env.mapper ? env.mapper : no_port_mapper();
    if (!relay && open_port) portmap_start(rt, local.port(), map, host);  // the bound port, also when 0 was asked

    auto running = std::make_shared<Running>();
    running->fingerprint = mp_fingerprint(material.cert_pem);
    running->handle = handle;
    running->host = host;
    running->map = map;
    running->relay = relay_run;
    running->port = local.port();
    // Taken before `running` is moved into `mp`.
    MpStatus reply = status_of(*running);
    mp.store(std::move(running));
    co_return reply;
}

std::optional<TornDown> mp_teardown(Mp& mp, core::Runtime& rt) {
    // Taking the record out makes a second teardown return nothing.
    auto running = mp.take();
    if (!running) return std::nullopt;
    {
        std::lock_guard lock(running->host->mu);
        // Waiting tasks are woken with `stopped` already set. Clearing `join_waiters` drops the
        // senders, so no later answer can reach the open join requests.
        running->host->stopped = true;
        running->host->changed_locked();
        running->host->wake_locked();
        running->host->join_waiters.clear();
        std::lock_guard mlock(running->map->mu);
        if (running->map->record) running->host->emit("mp://portmap", nullptr);
    }
    // The host lock is released by now, so closing the relay and the server happens without it.
    if (running->relay) relay_close(rt, running->relay, std::chrono::milliseconds(500));
    running->handle->shutdown(std::chrono::seconds(1));
    TornDown out;
    std::lock_guard mlock(running->map->mu);
    if (running->map->abort) (*running->map->abort)();
    out.mapper = running->map->mapper;
    // The exchange empties the shared state, leaving the returned value as the one holder of the
    // mapping.
    out.record = std::exchange(running->map->record, std::nullopt);
    out.pinhole = std::exchange(running->map->pinhole, std::nullopt);
    return out;
}

// Returns without waiting for the mapping to be deleted.
void mp_stop(Mp& mp, core::Runtime& rt) {
    if (auto torn = mp_teardown(mp, rt))
        rt.spawn("multiplayer mapping deletion", portmap_pinhole_delete(torn->mapper, std::move(torn->record), torn->pinhole));
}

MpStatus mp_status(const Mp& mp) {
    auto running = mp.running();
    if (!running) return {};
    return status_of(*running);
}

void mp_reset_cert(const Mp& mp, const std::string& folder) {
    // The certificate files can't be removed while a session is running.
    if (mp.running()) throw Error("hosting");
    mp_cert_files_remove(folder);
}

void mp_exit_teardown(Mp& mp, core::Runtime& rt) {
    bool streams = false;
    // Looked up before the teardown, which removes the record that leads to the streams.
    if (auto running = mp.running()) {
        std::lock_guard lock(running->host->mu);
        for (const auto& [id, n] : running->host->streams) streams |= n > 0;
    }
    auto torn = mp_teardown(mp, rt);
    if (!torn) return;
    // Only if a guest had a stream open, leaves the woken streams half a second before the exit
    // continues.
    if (streams) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!torn->record && !torn->pinhole) return;
    // Shared with the task, because the wait below can give up first and the task must still have
    // a promise to set.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    rt.spawn("multiplayer mapping deletion at exit",
             [](TornDown t, std::shared_ptr<std::promise<void>> p) -> core::Task<void> {
                 auto task = portmap_pinhole_delete(t.mapper, std::move(t.record), t.pinhole);
                 co_await std::move(task);
                 p->set_value();
             }(std::move(*torn), done));
    // Waits at most 4 seconds and goes on either way, so a slow router can't hold up the exit for
    // longer.
    finished.wait_for(std::chrono::seconds(4));
}

}  // namespace ovik::multiplayer
