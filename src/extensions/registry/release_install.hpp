#pragma once
// Installing a reviewed release from the registry in two steps (prepare: download, check
// against the attestation, the revocation list and what is installed; install: check again
// and install), the user's update and keep-running choices, and the update check.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "extensions/registry/refresh.hpp"
#include "extensions/store.hpp"

namespace ovik::extensions {

// ext_err:reg_downgrade:{installed} when `version` is older than the installed one.
void reg_downgrade_check(const std::string& version, const std::optional<std::string>& installed);

core::Task<nlohmann::ordered_json> ext_reg_prepare(RegistryContext ctx, std::string id, std::string version);
core::Task<nlohmann::ordered_json> ext_reg_install_release(RegistryContext ctx, StoreContext store,
                                                           ipc::EventSink& events, std::string sha256);
void ext_reg_set(ipc::EventSink& events, db::Db& db, const std::optional<std::string>& id,
                 std::optional<bool> check_updates, std::optional<bool> keep_running);
core::Task<nlohmann::ordered_json> ext_reg_updates(RegistryContext ctx);

}  // namespace ovik::extensions
