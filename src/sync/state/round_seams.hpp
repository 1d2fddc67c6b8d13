#pragma once
// What a notes round and Sync now hand to the parts of sync that later join it: the lobby turn and the
// direct link's steps. Each is empty until its part registers it, and the round then skips it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/transport/record_poster.hpp"
#include "sync/transport/sync_transport.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

struct RoundSeams {
    // Starts the direct link when it is not running; throws its failure.
    std::function<void()> direct_ensure;
    // One pass of the direct worker at `now` (ms).
    std::function<void(vault::Vault&, db::Db&, const DeviceIdentity&, std::int64_t now)> direct_run;
    // One lobby turn; its outcome is not looked at.
    std::function<void(vault::Vault&, db::Db&, const DeviceIdentity&)> lobby_turn;
    // This device's direct-link address while the direct endpoint runs.
    std::function<std::optional<std::string>()> addr_snapshot;
    // Publishes that address on one transport (named `label`) at `now` (ms); throws its failure.
    std::function<void(const RecordPoster&, db::Db&, const std::string& label, std::int64_t now, const std::string& addr)> addr_post;
    // Opens the relay room when it is not open (`force`: without waiting for its time); its
    // failures are its own.
    std::function<void(bool force)> room_check;
    // What the relay room asks of the direct link: whether a device is live over it, when the
    // direct worker last dialled it (Unix ms), and the devices with a direct endpoint record
    // younger than 30 days. Empty: nobody is live, dialled or published.
    std::function<bool(const std::string& device)> direct_live;
    std::function<std::optional<std::int64_t>(const std::string& device)> direct_dial_last;
    std::function<std::vector<std::string>(vault::Vault&, db::Db&, std::int64_t now)> direct_fresh;
};

}  // namespace ovik::sync
