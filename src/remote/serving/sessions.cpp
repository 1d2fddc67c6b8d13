/*
 * Decides which browsers may use the phone server, by means of device records, the PIN and the
 * lock-down. session_route gives an unknown browser a record and a cookie holding its id,
 * pin_route unlocks that record for a limited time, and remote_session_check, behind the guard,
 * accepts it and renews the time. Everything rests on RemoteShared under its mutex `mu`; the
 * helpers that take the state or the device list without locking expect the caller to hold it.
 * Being unlocked is just an end time in the future, so setting it to 0 locks a device.
 */
#include "remote/serving/sessions.hpp"

#include <algorithm>
#include <iostream>
#include <limits>

#include "core/random.hpp"
#include "core/pin_backoff.hpp"
#include "remote/serving/pin_hash.hpp"
#include "vault/lock_hooks.hpp"
#include "vault/vault.hpp"

namespace ovik::remote {

using Json = nlohmann::json;

namespace {

// 31536000 seconds are 365 days. The cookie merely names the record; how long the device stays
// unlocked is kept on the server.
constexpr const char* kCookieTail = "; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=31536000";

// Bytes from 0x80 up fail, so text beyond ASCII is refused; an empty string passes.
bool visible_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// Differences are gathered over all bytes, so the time taken does not show where the first
// mismatch lies. Empty tokens never match, which is why a request without the cookie finds no
// record.
bool same_token(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The end is exclusive: a device whose end equals `now` is already locked.
bool unlocked(const Device& d, std::uint64_t now) { return d.unlocked_until > now; }

HttpReply session_view(const RemoteShared& s, std::uint64_t now, const char* state) {
    // Call with s.mu held. The wait and the keyboard hint are added only for "locked", and the
    // wait is subtracted only while the block lies ahead, so it cannot wrap.
    Json view{{"state", state}};
    if (std::string_view(state) == "locked") {
        if (now < s.pin_blocked_until) view["retry_in"] = s.pin_blocked_until - now;
        if (s.pin_keyboard) view["keyboard"] = true;
    }
    return json_store_reply(200, view);
}

// Issues (or re-issues) a record for an unknown browser; the new id.
std::string issue_device(RemoteShared& s, const HttpRequest& req, std::uint64_t now) {
    const std::string id = core::random_token(32);
    const std::string name = remote_device_name(req.header("user-agent").value_or(""));
    // A browser that lost its cookie would otherwise leave a record behind on each visit. Locked
    // records with the same name and address are folded into the one paired first: of two paired
    // at 100 and 200, the first gets the new id and the second goes. Cookies holding the old ids
    // stop working. Unlocked records are left alone.
    if (!req.peer.empty()) {
        std::optional<std::size_t> keep;
        for (std::size_t i = 0; i < s.devices.size(); ++i) {
            const Device& d = s.devices[i];
            if (unlocked(d, now) || d.name != name || d.ip != req.peer) continue;
            if (!keep || d.paired_at < s.devices[*keep].paired_at) keep = i;
        }
        if (keep) {
            // Works on a copy because the list is rebuilt below; the record keeps its place and
            // its pairing time, and its new id starts out locked.
            Device kept = s.devices[*keep];
            kept.id = id;
            kept.last_seen = now;
            std::vector<Device> rest;
            for (std::size_t i = 0; i < s.devices.size(); ++i) {
                const Device& d = s.devices[i];
                if (i == *keep) rest.push_back(kept);
                else if (unlocked(d, now) || d.name != name || d.ip != req.peer) rest.push_back(d);
            }
            s.devices = std::move(rest);
            return id;
        }
    }
    s.devices.push_back({id, name, now, now, 0, req.peer});
    devices_prune(s.devices, now);
    return id;
}

}  // namespace

std::string device_cookie_read(const HttpRequest& req) {
    const auto header = req.header("cookie");
    if (!header || !visible_ascii(*header)) return {};
    std::string_view rest(*header);
    while (true) {
        // Only the first "=" splits name from value, and the whole name must match: "a=1;
        // zc_device=X; b=2" gives "X". The first match wins.
        const auto semi = rest.find(';');
        const std::string piece = trim(rest.substr(0, semi));
        const auto eq = piece.find('=');
        if (eq != std::string::npos && piece.substr(0, eq) == "zc_device") return piece.substr(eq + 1);
        if (semi == std::string_view::npos) return {};
        rest.remove_prefix(semi + 1);
    }
}

std::string remote_device_name(const std::string& user_agent) {
    const std::string ua = visible_ascii(user_agent) ? user_agent : std::string();
    std::optional<std::string> platform;
    // Order matters: Android browsers also say "Linux", so the narrower word has to be tried
    // first. issue_device compares the resulting name, so changing these labels changes which
    // records it folds together.
    for (const char* p : {"iPhone", "iPad", "Android", "Macintosh", "Windows", "Linux"})
        if (ua.find(p) != std::string::npos) {
            platform = p;
            break;
        }
    if (!platform) return "Unknown device";
    // Same here: Edge also names Chrome and Safari, and Chrome also names Safari.
    for (const char* b : {"Firefox", "Edg", "Chrome", "Safari"})
        if (ua.find(b) != std::string::npos) return *platform + " \u00B7 " + (std::string_view(b) == "Edg" ? "Edge" : b);
    return *platform;
}

// The pointer goes into s.devices, so it holds only while s.mu is held and the list is not
// changed.
Device* device_by_token(RemoteShared& s, const std::string& token) {
    for (auto& d : s.devices)
        if (same_token(d.id, token)) return &d;
    return nullptr;
}

void devices_prune(std::vector<Device>& devices, std::uint64_t now) {
    if (devices.size() <= kMaxDevices) return;
    std::vector<std::size_t> order(devices.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts the first to go to the front: locked before unlocked, then the longest unseen. A
    // locked device seen at 50 goes before an unlocked one seen at 10.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto ka = std::pair{unlocked(devices[a], now), devices[a].last_seen};
        const auto kb = std::pair{unlocked(devices[b], now), devices[b].last_seen};
        return ka < kb;
    });
    // Marking by index lets the survivors keep their original order in the list.
    std::vector<bool> drop(devices.size(), false);
    for (std::size_t i = 0; i < devices.size() - kMaxDevices; ++i) drop[order[i]] = true;
    std::vector<Device> kept;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (!drop[i]) kept.push_back(std::move(devices[i]));
    devices = std::move(kept);
}

// Stops at the largest value instead of wrapping, as a wrapped sum would lie in the past and lock
// the device. For now = 1000 and 30 minutes the end is 2800.
std::uint64_t unlock_end(std::uint64_t now, std::uint64_t minutes) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t secs = minutes > max / 60 ? max : minutes * 60;
    return secs > max - now ? max : now + secs;
}

// Locks s.mu itself, so call it without holding it. A closed vault refuses every device, whatever
// its unlock end.
bool remote_session_check(RemoteShared& s, const HttpRequest& req) {
    const std::string token = device_cookie_read(req);
    std::lock_guard lock(s.mu);
    if (!s.vault_open) return false;
    Device* d = device_by_token(s, token);
    const std::uint64_t now = s.now();
    if (d == nullptr || !unlocked(*d, now)) return false;
    // Each success starts the full period again, so a device locks after that long without use,
    // not that long after the PIN.
    d->unlocked_until = unlock_end(now, s.unlock_minutes);
    d->last_seen = now;
    return true;
}

core::HttpGuard session_guard(std::shared_ptr<RemoteShared> s) {
    return [s = std::move(s)](const HttpRequest& req) -> std::optional<HttpReply> {
        // An empty result lets the request through; a reply ends it.
        if (remote_session_check(*s, req)) return std::nullopt;
        return error_reply(401, "locked");
    };
}

void remote_lockdown(RemoteShared& s) {
    // What must stop before the key goes (the local API, later the Discord bridge) stops
    // first, as a lock from the desktop does.
    if (s.env.stop_hooks) s.env.stop_hooks->run();
    // The caller holds s.mu, as pin_route does. Device records survive with their unlock ended, so
    // each phone needs the PIN again once the vault is open. pin_fails is not reset here; a right
    // PIN does that.
    if (s.env.vault) s.env.vault->take_and_wipe();
    s.vault_open = false;
    for (auto& d : s.devices) d.unlocked_until = 0;
    s.leases.clear();
    std::cerr << "[REMOTE] " << kMaxPinFails << " wrong PINs \u2014 vault locked; unlock on the desktop to resume\n";
    s.emit("remote://lockdown", nullptr);
    s.state_emit_locked();
}

HttpReply session_route(RemoteShared& s, const HttpRequest& req) {
    const std::string token = device_cookie_read(req);
    std::lock_guard lock(s.mu);
    // Both early answers come before any record is made, so no cookie is issued while the vault is
    // closed or no PIN is set.
    if (!s.vault_open) return json_store_reply(200, Json{{"state", "app_locked"}});
    if (s.pin_hash.empty()) return json_store_reply(200, Json{{"state", "no_pin"}});
    const std::uint64_t now = s.now();
    if (Device* d = device_by_token(s, token)) {
        // Keeps the address current, since issue_device matches on it.
        d->ip = req.peer;
        d->last_seen = now;
        return session_view(s, now, unlocked(*d, now) ? "ready" : "locked");
    }
    const std::string id = issue_device(s, req, now);
    s.state_emit_locked();
    HttpReply reply = session_view(s, now, "locked");
    reply.headers.emplace_back("set-cookie", "zc_device=" + id + kCookieTail);
    return reply;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> pin_route(core::Runtime& rt, std::shared_ptr<RemoteShared> s, HttpRequest req) {
    JsonBody body = json_body(req);
    if (body.refusal) co_return *body.refusal;
    if (!body.value->is_object()) co_return shape_refusal("invalid type: expected struct PinBody");
    const auto pin_it = body.value->find("pin");
    if (pin_it == body.value->end()) co_return shape_refusal("missing field `pin`");
    if (!pin_it->is_string()) co_return shape_refusal("pin: invalid type: expected a string");
    std::string pin = pin_it->get<std::string>();
    const std::string token = device_cookie_read(req);

    // These copies carry what is needed past the locked block: the hash check runs on another
    // thread, and the mutex must not be held while this coroutine is suspended.
    std::string hash;
    std::uint32_t charged = 0;
    std::uint64_t delay = 0;
    {
        std::lock_guard lock(s->mu);
        if (device_by_token(*s, token) == nullptr) co_return json_store_reply(401, Json{{"error", "no session"}});
        if (s->pin_hash.empty()) co_return json_store_reply(409, Json{{"error", "no pin set"}});
        const std::uint64_t now = s->now();
        if (now < s->pin_blocked_until) co_return json_store_reply(429, Json{{"retry_in", s->pin_blocked_until - now}});
        // Charged on admission, before the check: requests sent at once cannot all pass the
        // back-off and the ten-try budget while their checks run.
        if (s->pin_fails < std::numeric_limits<std::uint32_t>::max()) ++s->pin_fails;
        // Remembered per request, because others may raise pin_fails while this check runs; the
        // outcome below is judged by this number.
        charged = s->pin_fails;
        delay = core::pin_backoff_secs(charged);
        s->pin_blocked_until = now + delay;
        hash = s->pin_hash;
    }
    auto verify = rt.run_blocking([hash, pin] { return pin_hash_verify(hash, pin); });
    const bool right = co_await std::move(verify);

    std::lock_guard lock(s->mu);
    if (right) {
        s->pin_fails = 0;
        s->pin_blocked_until = 0;
        // Looked up again rather than kept from before the wait: the record may have been moved or
        // removed meanwhile, for example by a logout.
        Device* d = device_by_token(*s, token);
        if (d == nullptr) co_return json_store_reply(401, Json{{"error", "no session"}});
        // With the desktop's vault closed the device stays locked: an unlock granted now
        // would outlive the lock-down through the page's stored snapshot.
        if (s->vault_open) d->unlocked_until = unlock_end(s->now(), s->unlock_minutes);
        s->state_emit_locked();
        co_return json_store_reply(200, Json{{"ok", true}});
    }
    if (charged >= kMaxPinFails) {
        remote_lockdown(*s);
        co_return json_store_reply(401, Json{{"error", "locked out"}, {"locked_out", true}});
    }
    s->state_emit_locked();
    // `charged` is below the limit here, so the subtraction cannot wrap: with ten tries, the third
    // wrong PIN leaves 7.
    co_return json_store_reply(401, Json{{"error", "wrong pin"}, {"retry_in", delay}, {"tries_left", kMaxPinFails - charged}});
}

HttpReply lock_route(RemoteShared& s, const HttpRequest& req) {
    const std::string token = device_cookie_read(req);
    std::lock_guard lock(s.mu);
    // The record and cookie stay, so the same device can unlock again with the PIN. An unknown
    // browser gets the same answer.
    if (Device* d = device_by_token(s, token)) d->unlocked_until = 0;
    return json_store_reply(200, Json{{"ok", true}});
}

HttpReply logout_route(RemoteShared& s, const HttpRequest& req) {
    const std::string token = device_cookie_read(req);
    {
        std::lock_guard lock(s.mu);
        // Unlike lock_route this removes the record, so the browser starts over at session_route.
        std::erase_if(s.devices, [&token](const Device& d) { return same_token(d.id, token); });
        s.state_emit_locked();
    }
    HttpReply reply = json_store_reply(200, Json{{"ok", true}});
    // A browser replaces a cookie only when name and path match the stored one; Max-Age=0 then
    // deletes it.
    reply.headers.emplace_back("set-cookie", "zc_device=; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=0");
    reply.headers.emplace_back("clear-site-data", "\"cache\", \"storage\"");
    return reply;
}

}  // namespace ovik::remote
