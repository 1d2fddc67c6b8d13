#include "remote/lifecycle.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/cert_fingerprint.hpp"
#include "remote/leases.hpp"
#include "remote/serving/remote_tls.hpp"

namespace ovik::remote {

std::optional<std::string> RemoteStartEnv::computer_name_default() { return computer_name(); }

std::shared_ptr<RemoteShared> current_shared(Remote& remote) {
    std::lock_guard lock(remote.mutex);
    if (!remote.server) return nullptr;
    return remote.server->shared;
}

void remote_relock_all(Remote& remote) {
    remote.relock_pending.store(true);
    auto shared = current_shared(remote);
    if (!shared) return;
    std::lock_guard lock(shared->mu);
    for (auto& d : shared->devices) d.unlocked_until = 0;
    shared->leases.clear();
    shared->state_emit_locked();
}

std::vector<std::string> remote_urls(const std::vector<platform::InterfaceAddress>& list, std::uint16_t port) {
    std::vector<std::string> out;
    for (const auto& a : list)
        if (!a.label) out.push_back("https://" + a.addr + ":" + std::to_string(port) + "/");
    out.push_back("https://localhost:" + std::to_string(port) + "/");
    return out;
}

std::vector<VpnUrl> remote_vpn_urls(const std::vector<platform::InterfaceAddress>& list, std::uint16_t port) {
    std::vector<VpnUrl> out;
    for (const auto& a : list)
        if (a.label) out.push_back({"https://" + a.addr + ":" + std::to_string(port) + "/", *a.label});
    return out;
}

RemoteInfo remote_info_build(const RemoteServer& server, const RemoteShared& shared) {
    return {true, server.port, server.fingerprint, server.urls, server.vpn_urls, shared.devices, !shared.pin_hash.empty()};
}

namespace {

std::vector<std::string> sorted_texts(const std::vector<platform::InterfaceAddress>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.addr);
    std::sort(out.begin(), out.end());
    return out;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<RemotePem> material(core::Runtime& rt, std::string folder, std::vector<std::string> names, bool regenerate,
                               std::optional<std::string> host) {
    auto task = rt.run_blocking([folder, names, regenerate, host] { return remote_tls_material(folder, names, regenerate, host); });
    try {
        co_return co_await std::move(task);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(std::string("certificate setup did not finish: ") + e.what());
    }
}

void end_server(std::optional<RemoteServer>& record) {
    if (record && record->handle) record->handle->shutdown(kStopGrace);
    record.reset();
}

}  // namespace

RemoteInfo remote_stop(Remote& remote) {
    std::optional<RemoteServer> taken;
    {
        std::lock_guard lock(remote.mutex);
        taken = std::exchange(remote.server, std::nullopt);
        if (taken) remote.stopped_server = taken->handle;
    }
    end_server(taken);
    return {};
}

RemoteInfo remote_status(Remote& remote) {
    std::lock_guard lock(remote.mutex);
    if (!remote.server) return {};
    std::lock_guard slock(remote.server->shared->mu);
    return remote_info_build(*remote.server, *remote.server->shared);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): remote outlives the runtime's tasks
core::Task<RemoteInfo> remote_start_with(Remote& remote, RemoteStartEnv env, RemoteStartArgs args) {
    core::Runtime& rt = *env.rt;
    remote_stop(remote);
    std::shared_ptr<core::ListenerHandle> stopped;
    {
        std::lock_guard lock(remote.mutex);
        stopped = std::move(remote.stopped_server);
    }
    if (stopped) {
        auto closed = stopped->listener_closed();
        co_await std::move(closed);
    }

    auto list_task = rt.run_blocking(env.addresses);
    std::vector<platform::InterfaceAddress> list;
    try {
        list = co_await std::move(list_task);
    } catch (const std::exception& e) {
        throw Error(std::string("certificate setup did not finish: ") + e.what());
    }
    std::vector<std::string> names;
    for (const auto& a : list) names.push_back(a.addr);

    auto first = material(rt, env.folder, names, false, env.host);
    RemotePem pem = co_await std::move(first);
    std::shared_ptr<boost::asio::ssl::context> tls;
    try {
        tls = remote_server_tls(pem);
    } catch (const std::exception&) {
        // Unusable material is made anew below.
    }
    if (!tls) {
        // A damaged pair is made anew once, for the same names.
        auto again = material(rt, env.folder, names, true, env.host);
        pem = co_await std::move(again);
        try {
            tls = remote_server_tls(pem);
        } catch (const std::exception& e) {
            throw Error(std::string("Couldn't load the certificate: ") + e.what());
        }
    }
    const std::string fingerprint = core::cert_fingerprint(pem.cert_pem);

    RemotePersisted saved = args.saved.value_or(RemotePersisted{});
    const bool vault_open = args.vault_open.value_or(true);
    bool relocked = false;
    if (vault_open && remote.relock_pending.load()) {
        for (auto& d : saved.devices) d.unlocked_until = 0;
        relocked = true;
    }

    auto shared = std::make_shared<RemoteShared>(env.shared);
    shared->devices = saved.devices;
    shared->pin_hash = saved.pin_hash;
    shared->unlock_minutes = args.unlock_minutes.value_or(0) == 0 ? kDefaultUnlockMinutes : *args.unlock_minutes;
    shared->cache_avatars = args.cache_avatars.value_or(false);
    shared->pin_keyboard = args.pin_keyboard.value_or(false);
    shared->vault_open = vault_open;
    auto router = std::make_shared<RouterState>(RouterState{&rt, shared, env.relay, env.db, env.pictures, env.http, env.site_api});

    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    try {
        acceptor.emplace(remote_bind(rt, args.port));
    } catch (const boost::system::system_error& e) {
        throw Error("port " + std::to_string(args.port) + " isn't available: " + e.code().message());
    }
    if (relocked) {
        std::lock_guard lock(shared->mu);
        shared->state_emit_locked();
    }
    lease_sweeper_spawn(rt, shared);
    auto handle = serve_remote(rt, std::move(*acceptor), tls, router, env.limits);

    RemoteServer record{fingerprint,
                        remote_urls(list, args.port),
                        remote_vpn_urls(list, args.port),
                        sorted_texts(list),
                        handle,
                        shared,
                        args.port};
    RemoteInfo info{true, args.port, fingerprint, record.urls, record.vpn_urls, saved.devices, !saved.pin_hash.empty()};
    std::optional<RemoteServer> replaced;
    {
        std::lock_guard lock(remote.mutex);
        // A concurrent start that stored its server first loses it here: it is ended, never
        // left running without a handle.
        replaced = std::exchange(remote.server, std::move(record));
        if (relocked) remote.relock_pending.store(false);
    }
    end_server(replaced);
    co_return info;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): remote, rt outlive the runtime's tasks
core::Task<bool> remote_addresses_changed_with(Remote& remote, core::Runtime& rt,
                                               std::function<std::vector<platform::InterfaceAddress>()> addresses) {
    std::vector<std::string> before;
    {
        std::lock_guard lock(remote.mutex);
        if (!remote.server) co_return false;
        before = remote.server->address_texts;
    }
    auto task = rt.run_blocking(addresses);
    const auto now = sorted_texts(co_await std::move(task));
    co_return now != before;
}

}  // namespace ovik::remote
