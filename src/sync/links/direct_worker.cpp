/*
 * Runs the QUIC endpoint that links this device straight to the others of its group. A start binds
 * the endpoint, stores it in `direct.running`, and leaves accepting and the router mapping to
 * spawned tasks; the mapping joins the worker later. Dial passes take candidates from the database
 * and refill `direct.known`, which the endpoint's callback reads. `worker_lock` guards the running
 * worker, `known_lock` the known ids and `gap_lock` the dial times; no function here holds two of
 * them at once.
 */
#include "sync/links/direct_worker.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <cstdlib>
#include <iostream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "core/ed25519.hpp"
#include "core/hex.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/notes/addr_publish.hpp"
#include "sync/direct/direct_portmap.hpp"
#include "sync/direct/firewall.hpp"
#include "sync/control/control_record.hpp"
#include "sync/group/group_key.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/group/membership.hpp"
#include "sync/ledger/group_reads.hpp"
#include "sync/relay/relay_mailbox.hpp"
#include "sync/state/sync_context.hpp"

namespace ovik::sync {
namespace {

namespace quic = platform::quic;
namespace net = boost::asio;

constexpr auto kEndpointCloseLimit = std::chrono::milliseconds(2000);
constexpr auto kUnmapLimit = std::chrono::milliseconds(3000);
constexpr int kReleaseLooks = 100;
constexpr auto kReleaseLookGap = std::chrono::milliseconds(50);

std::string direct_socket_text(const net::ip::address& ip, std::uint16_t port) {
    return ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(port) : ip.to_string() + ":" + std::to_string(port);
}

// Gives null for text it cannot read, host names included, since `make_address` resolves nothing.
// The split is at the last colon, so the colons inside a bracketed v6 address stay with the host.
std::optional<quic::UdpAddr> direct_socket_read(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    for (const char c : port_text) {
        // Testing before each digit is added keeps `port` from overflowing, however long the text:
        // "700000" has reached 70000 when its last zero comes and is refused here, while "70000"
        // ends the loop and falls to the check below.
        if (c < '0' || c > '9' || port > 65535) return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    boost::system::error_code ec;
    const auto ip = net::ip::make_address(std::string(host), ec);
    // A bare v6 address is refused, as its last group could be taken for the port.
    if (ec || ip.is_v6() != bracketed) return std::nullopt;
    return quic::UdpAddr(ip, static_cast<std::uint16_t>(port));
}

std::optional<quic::EndpointId> direct_endpoint_id_read(std::string_view text) {
    if (!endpoint_id_valid(text)) return std::nullopt;
    const auto bytes = core::hex_decode(text);
    quic::EndpointId id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

// The callbacks refer to the sync state, the vault and the database, so these must outlive the
// sessions. The lookups run when called, not when the context is built, so a session notices that
// the worker stopped or the known devices changed.
DirectCtx worker_session_ctx(const DirectEnv& env) {
    DirectSync& direct = env.state.direct;
    DirectCtx ctx{env.rt, direct.tables, env.state.live_run, {}, {}, {}, {}, {}};
    ctx.own_id = [&direct]() -> std::optional<quic::EndpointId> {
        std::lock_guard hold(direct.worker_lock);
        if (!direct.running) return std::nullopt;
        return direct.running->endpoint->id();
    };
    ctx.raise_direct = [emit = env.emit] {
        if (emit) emit("sync://direct");
    };
    ctx.room_stop_device = [&direct](const std::string& device) {
        if (direct.ops.room_stop_device) direct.ops.room_stop_device(device);
    };
    ctx.known_endpoint = [&direct](const quic::EndpointId& id) {
        std::lock_guard hold(direct.known_lock);
        return direct.known.contains(id);
    };
    ctx.group_keys = [&vault = env.vault, &db = env.db]() -> std::optional<SyncGroupKeys> {
        try {
            auto key = sync_key_load(vault, db);
            if (!key) return std::nullopt;
            KeyWipe wipe(*key);
            return gated_group_key(vault, db, *key, vault_scope_read());
        } catch (const std::exception&) {
            return std::nullopt;  // no group, or its gate is shut: nobody is admitted
        }
    };
    return ctx;
}

// Registers the endpoint with the relay service, as the relay decision does; the endpoint
// runs without a relay either way (this stack has none).
void worker_relay_register(const DirectEnv& env, const std::string& endpoint) {
    try {
        if (!env.state.relay) throw Error("no relay service is set up");
        RelayMailbox mailbox(env.state.relay.client(env.vault, env.db), env.db);
        mailbox.publish_endpoint(endpoint);
    } catch (const std::exception& e) {
        std::cerr << "[sync] direct: the direct link runs without a relay (" << error_text(e) << ")\n";
    }
}

// The v4 and v6 sockets share one port number, which the own addresses and the router mapping then
// use. `direct` is captured by reference and must outlive the endpoint.
quic::EndpointConfig worker_endpoint_config(DirectSync& direct, const core::Key& secret, std::uint16_t port) {
    quic::EndpointConfig c;
    c.secret = secret;
    c.alpn = std::string(kDirectAlpn);
    c.v4 = quic::UdpAddr(net::ip::address_v4::any(), port);
    c.v6 = quic::UdpAddr(net::ip::address_v6::any(), port);
    // A member's endpoint keeps its place while its hello is on the way, whoever else dials
    // from its address.
    c.expected_peer = [&direct](const quic::EndpointId& id) {
        std::lock_guard hold(direct.known_lock);
        return direct.known.contains(id);
    };
    return c;
}

// Tries the port `direct_udp_port` gives, then once more with its last argument true, for another
// one. A second failure goes to the caller, as does a first one that is not an `Error`.
std::shared_ptr<quic::Endpoint> worker_endpoint_bind(const DirectEnv& env, const core::Key& secret) {
    DirectOps& ops = env.state.direct.ops;
    if (!ops.open) throw Error("the direct link is not available in this build");
    const std::uint16_t port = direct_udp_port(env.state.devices, env.app_data, false);
    try {
        return ops.open(worker_endpoint_config(env.state.direct, secret, port));
    } catch (const Error& e) {
        std::cerr << "[sync] direct: port " << port << " would not bind (" << e.what() << "); picking another\n";
    }
    return ops.open(worker_endpoint_config(env.state.direct, secret, direct_udp_port(env.state.devices, env.app_data, true)));
}

// Deletes the mapping, giving the router at most 3 s; `udp_map` goes only once it did.
core::Task<void> worker_unmap_task(multiplayer::MapRecord map, std::function<core::Task<void>(multiplayer::MapRecord)> unmap,
                                   DeviceFiles* files, std::filesystem::path app_data) {
    // Stays false on a throw or at the limit, so the stored `udp_map` record is kept while the
    // mapping may still exist on the router.
    bool removed = false;
    try {
        using namespace net::experimental::awaitable_operators;
        net::steady_timer limit(co_await net::this_coro::executor, kUnmapLimit);
        auto step = unmap(std::move(map));
        // The router's answer or the limit, whichever comes first.
        const auto first = co_await (std::move(step) || limit.async_wait(net::use_awaitable));
        // Index 0 means `unmap` finished first; index 1 means the timer did, and the operator then
        // cancels the unmap still under way.
        removed = first.index() == 0;
    } catch (const std::exception&) {
        removed = false;
    }
    if (removed) udp_map_clear(*files, app_data);
}

// Can run on after its caller has returned, so it owns its arguments, except `files`, which must
// outlive it. The endpoint closes before the mapping goes, and a failed close does not keep the
// mapping from being removed.
core::Task<void> worker_close_task(std::shared_ptr<quic::Endpoint> endpoint, std::optional<multiplayer::MapRecord> map,
                                     std::function<core::Task<void>(multiplayer::MapRecord)> unmap, DeviceFiles* files,
                                     std::filesystem::path app_data) {
    try {
        auto closing = endpoint->close(kEndpointCloseLimit);
        co_await std::move(closing);
    } catch (const std::exception&) {
        // Given up: the sockets go with the endpoint.
    }
    if (!map || !unmap) co_return;
    auto removing = worker_unmap_task(std::move(*map), std::move(unmap), files, std::move(app_data));
    co_await std::move(removing);
}

// The router mapping of a started worker's port. A router that does not answer takes many
// seconds to say so, and a release left by an earlier run may still be under way: the start
// does not wait for either, so neither holds up the round that started it. What the router
// grants joins the worker that asked, if that one still runs; else it is deleted again.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime and the sync state outlive its tasks
core::Task<void> worker_map_task(core::Runtime& rt, SyncState& state, std::shared_ptr<quic::Endpoint> endpoint,
                                 std::filesystem::path app_data, std::function<void(std::string_view)> emit) {
    DirectSync& direct = state.direct;
    for (int i = 0; i < kReleaseLooks && direct.release.load(); ++i) {
        net::steady_timer pause(co_await net::this_coro::executor, kReleaseLookGap);
        co_await pause.async_wait(net::use_awaitable);
    }
    const std::uint16_t port = endpoint->port();
    multiplayer::MapGrant grant;
    try {
        auto asking = direct.ops.map(port);
        grant = co_await std::move(asking);
    } catch (const std::exception& e) {
        std::cerr << "[sync] direct: the router did not map UDP " << port << " (" << error_text(e) << ")\n";
        co_return;
    }
    try {
        // Stored before the renewal and the join, so the mapping is on file even if the worker
        // turns out to be gone; `worker_unmap_task` clears it once the router has let go.
        device_file_set(state.devices, app_data, "udp_map", multiplayer::serialize_map_record(grant.record));
    } catch (const std::exception&) {
        // Only the clean-up after a crash is lost.
    }
    std::optional<quic::UdpAddr> external;
    if (grant.external_ip) {
        boost::system::error_code ec;
        const auto ip = net::ip::make_address(*grant.external_ip, ec);
        if (!ec) external = quic::UdpAddr(ip, grant.record.external_port);
    }
    std::shared_ptr<DirectRenewal> renewal;
    if (direct.ops.renew) {
        try {
            if (multiplayer::check_renewable(grant.record)) renewal = direct_portmap_renew_start(rt, direct.ops, grant.record);
        } catch (const std::exception&) {
            // A record the router cannot be asked to renew: it lasts its lease.
        }
    }
    bool joined = false;
    {
        std::lock_guard hold(direct.worker_lock);
        // Comparing endpoints tells the worker that asked from one started since, which must not
        // take over this grant. Once stored here, the mapping is for `direct_sync_close` to
        // delete; until then it is this task's.
        if (direct.running && direct.running->endpoint == endpoint) {
            direct.running->map = grant.record;
            direct.running->renewal = renewal;
            if (external) direct.running->own.addrs.push_back(direct_socket_text(external->address(), external->port()));
            joined = true;
        }
    }
    if (!joined) {
        // The worker stopped while the router answered: its close had no mapping to delete.
        direct_renewal_abort(renewal);
        if (!direct.ops.unmap) co_return;
        auto removing = worker_unmap_task(std::move(grant.record), direct.ops.unmap, &state.devices, std::move(app_data));
        co_await std::move(removing);
        co_return;
    }
    if (external) {
        endpoint->add_own_addr(*external);
        // The own record changed: a round posts it now rather than at the next idle check.
        state.worker_wake.run();
    }
    if (emit) {
        try {
            emit("sync://direct");
        } catch (const std::exception&) {
            // The page may be gone.
        }
    }
}

}  // namespace

// A non-empty environment variable replaces both lookups, even if none of its items parses and the
// result is empty. The router's outside address is not among these: `worker_map_task` appends it
// when the grant arrives.
std::vector<std::string> direct_own_addrs(const DirectOps& ops, std::uint16_t port) {
    std::vector<std::string> out;
    if (const char* seam = std::getenv("OVIK_SYNC_DIRECT_ADDRS"); seam && *seam) {
        std::string_view rest = seam;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string item(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            boost::system::error_code ec;
            const auto ip = net::ip::make_address(item, ec);
            if (!ec) out.push_back(direct_socket_text(ip, port));
        }
        return out;
    }
    if (ops.lan_ip)
        if (auto ip = ops.lan_ip()) out.push_back(*ip + ":" + std::to_string(port));
    if (ops.global_ipv6)
        if (auto ip = ops.global_ipv6()) out.push_back("[" + *ip + "]:" + std::to_string(port));
    return out;
}

// Does nothing when sync is off, this device is not in the group, or a worker already runs for
// this vault. A worker of another vault is closed first, in the background, so a throw from the
// gate check or the bind leaves no worker running.
void direct_sync_start(const DirectEnv& env) {
    SyncState& state = env.state;
    DirectSync& direct = state.direct;
    if (!sync_is_on_for_vault(env.vault, env.db)) return;
    const DeviceIdentity identity = sync_context_get(state, env.root);
    if (!device_in_group(env.vault, env.db, state.devices, identity)) return;
    const auto vault_id = env.root.peek();
    if (!vault_id) throw Error("the vault is not open");
    {
        // The lock ends with this block, as `direct_sync_close` takes it too. Two starts can
        // therefore both pass the check; the exchange further down settles which worker stays.
        std::lock_guard hold(direct.worker_lock);
        if (direct.running && direct.running->vault == *vault_id) return;
    }
    direct_sync_close(env, false);
    sync_gate_check(env.vault, env.db);

    const core::Key secret = device_secret_get(state.devices, identity, env.vault, "endpoint");
    const std::string endpoint_hex = core::hex(core::ed25519_public(secret));
    worker_relay_register(env, endpoint_hex);
    auto endpoint = worker_endpoint_bind(env, secret);
    const std::uint16_t port = endpoint->port();

    std::vector<std::string> addrs = direct_own_addrs(direct.ops, port);
    if (direct.ops.accept_loop) env.rt.spawn("direct-sync accept", direct.ops.accept_loop(worker_session_ctx(env), endpoint));

    DirectRunning running{*vault_id, Addr{1, endpoint_hex, std::nullopt, std::move(addrs), 0}, std::nullopt, endpoint, nullptr,
                          false};
    std::optional<DirectRunning> replaced;
    {
        std::lock_guard hold(direct.worker_lock);
        replaced = std::exchange(direct.running, std::move(running));
    }
    if (replaced) {
        // Another start stored its worker meanwhile: the later one wins, the other closes.
        direct_renewal_abort(replaced->renewal);
        env.rt.spawn("direct-sync close", worker_close_task(replaced->endpoint, replaced->map, direct.ops.unmap,
                                                              &state.devices, env.app_data));
    }
    // Spawned only once `running` holds this endpoint: a grant that came earlier would find no
    // matching worker and be deleted.
    if (direct.ops.map) env.rt.spawn("direct-sync mapping", worker_map_task(env.rt, state, endpoint, env.app_data, env.emit));
    if (env.emit) {
        try {
            env.emit("sync://direct");
        } catch (const std::exception&) {
            // The page may be gone.
        }
    }
    firewall_start_question(direct.firewall_asked, state.devices, env.app_data, env.emit);
}

// An `Error` keeps its own message, so its handler stands first; other standard exceptions are
// replaced by one fixed text.
void direct_sync_ensure(const DirectEnv& env) {
    try {
        direct_sync_start(env);
    } catch (const Error&) {
        throw;
    } catch (const std::exception&) {
        throw Error(kDirectStartStopped);
    }
}

void sync_direct_stop_all(DirectSync& direct) {
    if (direct.ops.room_stop_all) direct.ops.room_stop_all();
    if (direct.ops.sessions_stop_all) direct.ops.sessions_stop_all(direct.tables);
}

// Rooms and sessions stop even when no worker runs. Emptying `running` under the lock means that
// of two closes at once only one tears the worker down; from then on dial passes return early and
// a mapping still being asked for is deleted by its own task. With `wait` the call blocks until
// the close task ends.
void direct_sync_close(const DirectEnv& env, bool wait) {
    DirectSync& direct = env.state.direct;
    sync_direct_stop_all(direct);
    std::optional<DirectRunning> running;
    {
        std::lock_guard hold(direct.worker_lock);
        running = std::exchange(direct.running, std::nullopt);
    }
    if (!running) return;
    // Comes before the close task, so that the renewal does not ask for the mapping again once it
    // is deleted.
    direct_renewal_abort(running->renewal);
    auto task = worker_close_task(running->endpoint, running->map, direct.ops.unmap, &env.state.devices, env.app_data);
    if (wait)
        env.rt.wait(std::move(task));
    else
        env.rt.spawn("direct-sync close", std::move(task));
}

// Spawns a dial for each candidate that is not connected, passes `only` and was not tried within
// the gap; it does not wait for the outcome. A null `only` means no filter, while an empty list
// lets nobody through.
void direct_dial_pass(const DirectEnv& env, const DeviceIdentity& identity, std::int64_t now,
                      const std::optional<std::vector<std::string>>& only) {
    DirectSync& direct = env.state.direct;
    std::shared_ptr<quic::Endpoint> endpoint;
    {
        std::lock_guard hold(direct.worker_lock);
        if (!direct.running) return;
        // The shared pointer keeps the endpoint alive for the dials even if the worker is closed
        // after the lock is released.
        endpoint = direct.running->endpoint;
    }
    std::set<std::string> live;
    if (direct.ops.peers)
        for (auto& [device, name] : direct.ops.peers(direct.tables)) live.insert(device);
    const auto candidates = direct_dial_candidates(env.vault, env.db, identity.id, now);
    {
        // Built from all candidates, before the filters below, because a device that is not
        // dialled in this pass may itself dial in and has to be recognised. The old set is
        // replaced whole, so an id no longer among the candidates stops counting as known.
        std::set<quic::EndpointId> known;
        for (const auto& [device, addr] : candidates)
            if (auto id = direct_endpoint_id_read(addr.endpoint)) known.insert(*id);
        std::lock_guard hold(direct.known_lock);
        direct.known = std::move(known);
    }
    for (const auto& [device, addr] : candidates) {
        if (live.contains(device)) continue;
        if (only && std::find(only->begin(), only->end(), device) == only->end()) continue;
        {
            std::lock_guard hold(direct.gap_lock);
            auto it = direct.dial_gap.find(device);
            // A device last tried at t is passed over until `now` reaches t + `kDialGapMs`. The
            // time is noted before the dial, whatever its outcome, so an unreachable device, or
            // one whose endpoint id does not read, is not tried on every pass.
            if (it != direct.dial_gap.end() && now - it->second < kDialGapMs) continue;
            direct.dial_gap[device] = now;
        }
        const auto id = direct_endpoint_id_read(addr.endpoint);
        if (!id) continue;
        PeerAddr peer{*id, {}};
        // Texts that do not read are dropped one by one; the peer is still dialled if none is
        // left.
        for (const auto& text : addr.addrs)
            if (auto a = direct_socket_read(text)) peer.addrs.push_back(*a);
        if (direct.ops.dial) env.rt.spawn("direct-sync dial", direct.ops.dial(worker_session_ctx(env), endpoint, std::move(peer), device));
    }
}

// The ended devices become the `only` filter, so the pass still skips those connected again or
// tried within the gap. A missing worker or identity ends it quietly, and standard exceptions from
// the pass are logged, not thrown.
void direct_redial_ended(const DirectEnv& env, std::int64_t now) {
    DirectSync& direct = env.state.direct;
    if (!direct.ops.ended_recent) return;
    const auto devices = direct.ops.ended_recent(direct.tables, now, kRedialWindowMs);
    if (devices.empty()) return;
    {
        std::lock_guard hold(direct.worker_lock);
        if (!direct.running) return;
    }
    DeviceIdentity identity;
    try {
        identity = sync_context_get(env.state, env.root);
    } catch (const std::exception&) {
        return;
    }
    try {
        direct_dial_pass(env, identity, now, devices);
    } catch (const std::exception& e) {
        std::cerr << "[sync] direct: " << error_text(e) << "\n";
    }
}

// This is the time of the last attempt, not of a connection, since `direct_dial_pass` writes it
// before dialling; null means no attempt is noted.
std::optional<std::int64_t> direct_dial_last(DirectSync& direct, const std::string& device) {
    std::lock_guard hold(direct.gap_lock);
    const auto it = direct.dial_gap.find(device);
    if (it == direct.dial_gap.end()) return std::nullopt;
    return it->second;
}

// Copied under the lock because `worker_map_task` may append the outside address to `own.addrs`
// later; the copy does not follow such changes.
std::optional<Addr> direct_endpoint_snapshot(DirectSync& direct) {
    std::lock_guard hold(direct.worker_lock);
    if (!direct.running) return std::nullopt;
    return direct.running->own;
}

}  // namespace ovik::sync
