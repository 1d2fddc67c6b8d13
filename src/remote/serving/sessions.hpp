#pragma once
// Phones' sessions: the device cookie, device records (issuing, re-issuing, pruning), the PIN
// exchange with its one server-wide counter, the lock-down, and the check every protected
// route runs first.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http_serve.hpp"
#include "core/runtime.hpp"
#include "remote/serving/remote_request.hpp"
#include "remote/remote_state.hpp"

namespace ovik::remote {

// The value of the first `zc_device` piece of the first Cookie header; empty when none (or the
// header holds a byte outside tab and 0x20-0x7E).
std::string device_cookie_read(const HttpRequest& req);
// "Android · Chrome", "iPhone", "Unknown device" ... from a User-Agent.
std::string remote_device_name(const std::string& user_agent);
// The first device whose id equals `token` (constant time per candidate of equal, non-zero
// length); the caller holds the lock.
Device* device_by_token(RemoteShared& s, const std::string& token);
// After an append: beyond 32 records, the locked, least recently seen go first.
void devices_prune(std::vector<Device>& devices, std::uint64_t now);
// now + minutes × 60, saturating.
std::uint64_t unlock_end(std::uint64_t now, std::uint64_t minutes);

// True when the cookie names an unlocked device and the vault is open; slides its window.
bool remote_session_check(RemoteShared& s, const HttpRequest& req);
// The guard of every route that needs a paired, unlocked phone: 401 {"error":"locked"}
// unless remote_session_check passes.
core::HttpGuard session_guard(std::shared_ptr<RemoteShared> s);
// The caller holds the lock: the vault's key wiped (after the stop hooks), every device
// locked, leases dropped, remote://lockdown then remote://state.
void remote_lockdown(RemoteShared& s);

HttpReply session_route(RemoteShared& s, const HttpRequest& req);
// Argon2 runs on the blocking pool, without the lock.
core::Task<HttpReply> pin_route(core::Runtime& rt, std::shared_ptr<RemoteShared> s, HttpRequest req);
HttpReply lock_route(RemoteShared& s, const HttpRequest& req);
HttpReply logout_route(RemoteShared& s, const HttpRequest& req);

}  // namespace ovik::remote
