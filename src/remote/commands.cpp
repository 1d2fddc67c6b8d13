#include "remote/commands.hpp"

#include "remote/views/card_view.hpp"
#include "remote/devices.hpp"
#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "core/http_engine.hpp"
#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "platform/asset_store.hpp"
#include "remote/leases.hpp"
#include "remote/lifecycle.hpp"
#include "remote/relay/relay.hpp"
#include "remote/serving/remote_tls.hpp"
#include "remote/views/vode_view.hpp"
#include "vault/lock_hooks.hpp"
#include "vault/vault.hpp"

namespace ovik::remote {

namespace {

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): remote, rt, events, vault, hooks, assets, db, images, http outlive the runtime's tasks
core::Task<RemoteInfo> start(Remote& remote, core::Runtime& rt, ipc::EventSink& events, vault::Vault& vault,
                             vault::LockHooks& hooks, platform::AssetStore& assets, db::Db& db, media::ImagesDir& images,
                             core::HttpEngine& http, std::uint16_t port, std::optional<RemotePersisted> saved,
                             std::optional<bool> cache_avatars, std::optional<std::uint64_t> unlock_minutes,
                             std::optional<bool> vault_open, std::optional<bool> pin_keyboard) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    RemoteStartEnv env;
    env.rt = &rt;
    env.shared.events = &events;
    env.shared.vault = &vault;
    env.shared.stop_hooks = &hooks;
    env.shared.assets = &assets;
    env.folder = remote_cert_folder();
    env.db = &db;
    env.pictures = {&images, &db};
    env.http = &http;
    env.site_api = core::endpoints().companion.api_base;
    RemoteStartArgs args{port, std::move(saved), cache_avatars, unlock_minutes, vault_open, pin_keyboard};
    auto task = remote_start_with(remote, std::move(env), std::move(args));
    co_return co_await std::move(task);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): remote, rt outlive the runtime's tasks
core::Task<bool> addresses_changed(Remote& remote, core::Runtime& rt) {
    auto task = remote_addresses_changed_with(remote, rt, platform::vpn_addresses);
    co_return co_await std::move(task);
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    t.async("remote_start", start, {"port", "saved?", "cacheAvatars?", "unlockMinutes?", "vaultOpen?", "pinKeyboard?"});
    t.sync("remote_stop", [](Remote& remote) { return remote_stop(remote); });
    t.sync("remote_status", [](Remote& remote) { return remote_status(remote); });
    t.async("remote_addresses_changed", addresses_changed);
    t.sync("remote_revoke", [](Remote& remote, std::string id) { return remote_revoke(remote, id); }, {"id"});
    t.sync("remote_set_pin", [](Remote& remote, std::string pin) { return remote_set_pin(remote, pin); }, {"pin"});
    t.sync("remote_reset_pin", [](Remote& remote) { return remote_reset_pin(remote); });
    t.sync("remote_set_pin_keyboard", [](Remote& remote, bool on) { remote_set_pin_keyboard(remote, on); }, {"on"});
    t.sync("remote_set_cache_avatars", [](Remote& remote, bool on) { remote_set_cache_avatars(remote, on); }, {"on"});
    t.sync("remote_set_unlock_minutes", [](Remote& remote, std::uint64_t minutes) { remote_set_unlock_minutes(remote, minutes); },
           {"minutes"});
    t.sync("lease_claim_local",
           [](Remote& remote, std::optional<std::string> vode, std::optional<std::string> card) {
               lease_claim_local(remote, vode, card, core::now_secs());
           },
           {"vode?", "card?"});
    t.sync("remote_rpc_reply",
           [](Remote& remote, std::string req, bool ok, std::string payload) { remote_rpc_reply(remote, req, ok, std::move(payload)); },
           {"req", "ok", "payload"});
    t.sync("remote_card_reply", [](Remote& remote, std::string req, std::string json) { remote_card_reply(remote, req, std::move(json)); },
           {"req", "json"});
    t.sync("remote_publish", [](Remote& remote, RemoteVode vode) { remote_publish(remote, std::move(vode)); }, {"vode"});
}

}  // namespace ovik::remote
