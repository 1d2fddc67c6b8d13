#include "remote/leases.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "remote/serving/sessions.hpp"

namespace ovik::remote {

using Json = nlohmann::json;

namespace {

const std::string kThisComputer = "This computer";

void lease_event(const RemoteShared& s, const std::optional<std::string>& holder, const std::string& key) {
    s.emit("remote://lease", ipc::EventPayload{{"holder", holder ? Json(*holder) : Json(nullptr)}, {"key", key}});
}

}  // namespace

void lease_put(std::map<std::string, Lease>& leases, const std::string& key, const std::string& owner, const std::string& holder,
               std::uint64_t now) {
    leases[key] = Lease{owner, holder, now + kLeaseSecs};
}

LeaseCheck rpc_lease_check(std::map<std::string, Lease>& leases, const std::string& key, const std::string& owner,
                           const std::string& holder, std::uint64_t now) {
    bool held_live = false;
    if (auto it = leases.find(key); it != leases.end() && it->second.expires > now) {
        if (it->second.marker != owner) return {it->second.name, false};
        held_live = true;
    }
    lease_put(leases, key, owner, holder, now);
    return {std::nullopt, !held_live};
}

std::vector<std::string> leases_sweep_expired(std::map<std::string, Lease>& leases, std::uint64_t now) {
    std::vector<std::string> ended;
    for (auto it = leases.begin(); it != leases.end();) {
        if (it->second.expires <= now) {
            if (it->second.marker != kLocalMarker) ended.push_back(it->first);
            it = leases.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

void lease_sweeper_spawn(core::Runtime& rt, std::weak_ptr<RemoteShared> shared, std::chrono::steady_clock::duration period) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): r outlives the runtime's tasks
    rt.spawn("remote lease sweeper", [](core::Runtime& r, std::weak_ptr<RemoteShared> weak, std::chrono::steady_clock::duration p) -> core::Task<void> {
        namespace net = boost::asio;
        net::steady_timer timer(r.io_executor());
        core::CancelOnStop stop(r.stop_token(), r.io_executor(), [&timer] { timer.cancel(); });
        for (;;) {
            timer.expires_after(p);
            auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
            if (ec || r.stopping()) co_return;
            auto s = weak.lock();
            if (!s) co_return;
            std::lock_guard lock(s->mu);
            for (const auto& key : leases_sweep_expired(s->leases, s->now())) lease_event(*s, std::nullopt, key);
        }
    }(rt, std::move(shared), period));
}

HttpReply lease_take_route(RemoteShared& s, const HttpRequest& req) {
    if (auto refused = utf8_body_input(req)) return std::move(*refused);
    const std::string owner = device_cookie_read(req);
    std::string key = "shared";
    const auto body = core::json_read_strict_or_discarded(req.body);
    if (body.is_object())
        if (auto it = body.find("key"); it != body.end() && it->is_string()) {
            const auto& k = it->get_ref<const std::string&>();
            if (!k.empty() && k.size() <= 256) key = k;
        }
    std::lock_guard lock(s.mu);
    const Device* d = device_by_token(s, owner);
    const std::string holder = d ? d->name : "";
    lease_put(s.leases, key, owner, holder, s.now());
    lease_event(s, holder, key);
    return json_store_reply(200, Json{{"ok", true}});
}

HttpReply lease_release_route(RemoteShared& s, const HttpRequest& req) {
    const std::string owner = device_cookie_read(req);
    std::lock_guard lock(s.mu);
    for (auto it = s.leases.begin(); it != s.leases.end();) {
        if (!owner.empty() && it->second.marker == owner) {
            lease_event(s, std::nullopt, it->first);
            it = s.leases.erase(it);
        } else {
            ++it;
        }
    }
    return json_store_reply(200, Json{{"ok", true}});
}

void lease_claim_local(Remote& remote, const std::optional<std::string>& vode, const std::optional<std::string>& card,
                       std::uint64_t now) {
    std::vector<std::string> keys;
    if (vode && !vode->empty()) keys.push_back("vode:" + *vode);
    if (card && !card->empty()) keys.push_back("card:" + *card);
    {
        std::lock_guard lock(remote.claim_mutex);
        remote.claim_keys = keys;
        remote.claim_until = now + kLeaseSecs;
    }
    std::lock_guard lock(remote.mutex);
    if (!remote.server) return;
    RemoteShared& s = *remote.server->shared;
    std::lock_guard slock(s.mu);
    std::erase_if(s.leases, [](const auto& e) { return e.second.marker == kLocalMarker; });
    for (const auto& key : keys) lease_put(s.leases, key, kLocalMarker, kThisComputer, now);
}

bool desktop_claims(Remote& remote, const std::string& kind, const std::string& id, std::uint64_t now) {
    const std::string key = (kind == "art" ? std::string("card") : kind) + ":" + id;
    std::lock_guard lock(remote.claim_mutex);
    return now < remote.claim_until && std::find(remote.claim_keys.begin(), remote.claim_keys.end(), key) != remote.claim_keys.end();
}

std::optional<std::string> desktop_leases(Remote& remote, const std::vector<std::string>& keys, bool take, std::uint64_t now) {
    auto shared = current_shared(remote);
    if (!shared) return std::nullopt;
    std::lock_guard lock(shared->mu);
    if (auto holder = expiring_entry_get(shared->leases, keys, now)) return holder;
    if (take)
        for (const auto& key : keys) lease_put(shared->leases, key, kLocalMarker, kThisComputer, now);
    return std::nullopt;
}

}  // namespace ovik::remote
