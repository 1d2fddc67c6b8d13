// The page's commands of the local API: the settings screen's three and the main window's two
// that take a report's body and answer it.
#include <cstdint>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "ipc/command_table.hpp"
#include "ipc/event_sink.hpp"
#include "models/commands.hpp"
#include "models/local_api/local_api.hpp"
#include "storage/settings_store.hpp"
#include "vault/vault.hpp"

namespace ovik::models {
namespace {

using ipc::OrderedJson;

// Read from the database for each command, so the commands share no cached record.
LocalApiConfig load(db::Db& db, vault::Vault& vault) {
    return local_api_config_read(storage::settings_read(db, vault, kLocalApiSettingsKey));
}

// Saves when anything changed, then brings the listener in line with the record.
OrderedJson apply_record(LocalApi& api, vault::Vault& vault, db::Db& db, ipc::EventSink& events,
                         const LocalApiConfig& loaded, const LocalApiConfig& wanted, bool save_always) {
    // The save comes before the rebind, so a port that can't be bound is still stored as wanted
    // and the failure shows only in the returned status.
    if (save_always || wanted != loaded)
        storage::settings_write(db, vault, kLocalApiSettingsKey, local_api_config_write(wanted));
    // Both callbacks keep references and run later, during requests, so the vault and the event
    // sink must outlive the listener. Asking the vault each time lets a lock take effect without a
    // rebind.
    auto error = api.rebind(
        wanted, [&vault] { return vault.holds_key(); },
        [&events](const ipc::EventPayload& payload) { events.emit_to("main", "local-api://request", payload); });
    return local_api_status_json(wanted, api.running_on(wanted.port), error);
}

OrderedJson local_api_status(LocalApi& api, vault::Vault& vault, db::Db& db) {
    const auto config = load(db, vault);
    // A listener on a port other than the stored one counts as not running.
    return local_api_status_json(config, api.running_on(config.port), std::nullopt);
}

OrderedJson local_api_apply(LocalApi& api, vault::Vault& vault, db::Db& db, ipc::EventSink& events,
                            LocalApiPatch patch) {
    const auto loaded = load(db, vault);
    // A patch that changes nothing skips the write but still rebinds, which retries a port that
    // was taken before.
    return apply_record(api, vault, db, events, loaded, local_api_patch_apply(loaded, patch), false);
}

OrderedJson local_api_regenerate(LocalApi& api, vault::Vault& vault, db::Db& db, ipc::EventSink& events) {
    const auto loaded = load(db, vault);
    auto wanted = loaded;
    wanted.token = local_api_token_new();
    // The new token differs from the running one, so rebind replaces the listener and the old
    // token stops working; a disabled record is only stored.
    return apply_record(api, vault, db, events, loaded, wanted, true);
}

ipc::RawBytes local_api_take(LocalApi& api, std::string req) { return {api.pending().take(req)}; }

void local_api_reply(LocalApi& api, std::string req, std::uint16_t status, std::string body) {
    // The status is passed on as given; local_api_answer later replaces one outside its range.
    api.pending().reply(req, {status, std::move(body)});
}

}  // namespace

void register_local_api_commands(ipc::CommandTable& t) {
    // The names in braces belong to a handler's trailing parameters, in order; the leading
    // references are not named.
    t.sync("local_api_status", local_api_status);
    t.sync("local_api_apply", local_api_apply, {"patch"});
    t.sync("local_api_regenerate", local_api_regenerate);
    t.sync("local_api_take", local_api_take, {"req"});
    t.sync("local_api_reply", local_api_reply, {"req", "status", "body"});
}

}  // namespace ovik::models
