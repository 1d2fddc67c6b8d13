#pragma once
// The running phone server's state (RemoteShared, behind its one lock), its device records and
// the snapshot the page keeps of them, and the status record the commands answer.
#include <atomic>
#include <deque>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "ipc/event_sink.hpp"
#include "ipc/record_decode.hpp"
#include "remote/serving/expiring_entry.hpp"
#include "remote/remote_vode.hpp"
#include "platform/vpn_addresses.hpp"

namespace ovik::platform {
class AssetStore;
}  // namespace ovik::platform

namespace ovik::vault {
class Vault;
class LockHooks;
}  // namespace ovik::vault

namespace ovik::remote {

using OJson = nlohmann::ordered_json;

inline constexpr std::uint64_t kDefaultUnlockMinutes = 30;
inline constexpr std::size_t kRemoteBodyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxDevices = 32;
inline constexpr std::uint32_t kMaxPinFails = 10;

struct Device {
    std::string id;  // the device cookie's value: the credential
    std::string name;
    std::uint64_t paired_at = 0;
    std::uint64_t last_seen = 0;
    std::uint64_t unlocked_until = 0;  // unlocked while greater than now
    std::string ip;
};
void to_json(OJson& j, const Device& d);

struct RemotePersisted {
    std::vector<Device> devices;
    std::string pin_hash;  // PHC string; empty: no PIN
};
OJson persisted_json(const std::vector<Device>& devices, const std::string& pin_hash);

struct VpnUrl {
    std::string url;
    std::string label;
};

struct RemoteInfo {
    bool running = false;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::vector<std::string> urls;
    std::vector<VpnUrl> vpn_urls;
    std::vector<Device> devices;
    bool has_pin = false;
};
void to_json(OJson& j, const RemoteInfo& i);

// One write lease on a library item: `marker` is the owner (a device id, or kLocalMarker for
// the desktop), `name` the holder shown to people, `expires` the end (live while later than
// now).
using Lease = ExpiringEntry;

// What the server reaches outside itself: the page's events, the vault and the stop hooks the
// lock-down runs, the clock.
struct RemoteEnv {
    ipc::EventSink* events = nullptr;
    vault::Vault* vault = nullptr;
    vault::LockHooks* stop_hooks = nullptr;
    const core::Clock* clock = nullptr;  // the system clock when null
    const platform::AssetStore* assets = nullptr;  // the web bundle; none: the interface's 404
};

// The published chat views on their way to open live streams: the 16 newest texts, numbered,
// and a wake-up for each stream.
struct ViewChannel {
    static constexpr std::size_t kSlots = 16;
    std::uint64_t next = 0;  // the number the next publish takes
    std::deque<std::pair<std::uint64_t, std::string>> texts;
    std::vector<std::weak_ptr<std::function<void()>>> wakers;

    void send(std::string text);
};

// The state of one running server; every field under `mu`.
struct RemoteShared {
    explicit RemoteShared(RemoteEnv e) : env(e) {}
    RemoteEnv env;
    std::mutex mu;

    std::vector<Device> devices;
    std::string pin_hash;
    RemoteVode vode_view;
    ViewChannel vode_view_tx;
    std::map<std::string, Lease> leases;
    // Relayed calls waiting for the page's answer, by request id.
    std::map<std::string, std::function<void(bool ok, std::string payload)>> pending_rpcs;
    // Card loads waiting for the page's remote_card_reply, by request id (ok is always true).
    std::map<std::string, std::function<void(bool ok, std::string payload)>> pending_cards;
    std::uint64_t pin_blocked_until = 0;
    std::uint32_t pin_fails = 0;
    std::uint64_t unlock_minutes = kDefaultUnlockMinutes;
    bool cache_avatars = false;
    bool pin_keyboard = false;
    bool vault_open = true;

    std::uint64_t now() const;
    // Raises remote://state with the devices and the PIN hash (caller holds `mu`); a failure
    // to raise is ignored.
    void state_emit_locked() const;
    void emit(const std::string& event, const ipc::EventPayload& payload) const;
    template <ipc::SortedJson T>
    void emit(const std::string& event, const T& payload) const = delete;
};

}  // namespace ovik::remote

namespace ovik::ipc {

template <>
struct Record<remote::Device> {
    static constexpr std::string_view name = "Device";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("id", &remote::Device::id),
        field::required("name", &remote::Device::name),
        field::required("paired_at", &remote::Device::paired_at),
        field::defaulted("last_seen", &remote::Device::last_seen),
        field::defaulted("unlocked_until", &remote::Device::unlocked_until),
        field::defaulted("ip", &remote::Device::ip),
    };
};

template <>
struct Record<remote::RemotePersisted> {
    static constexpr std::string_view name = "RemotePersisted";
    static constexpr auto fields = std::tuple{
        field::defaulted("devices", &remote::RemotePersisted::devices),
        field::defaulted("pin_hash", &remote::RemotePersisted::pin_hash),
    };
};

}  // namespace ovik::ipc
