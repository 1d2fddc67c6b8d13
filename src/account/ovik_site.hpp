#pragma once
// The companion card site's API as the page reaches it through the back end: its session
// (sign-in, refresh, sign-out, profile), the vault's recovery copy there, and the card and
// bundle routes with uploads. Every call builds its own client and keeps nothing; the page
// holds the site's tokens and passes them in. Failures are texts: fixed ones, the site's own
// `message`, or the client's (its own text, or with causes, as each command says).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::account {

struct SiteCtx {
    core::Runtime& rt;
    core::HttpEngine& http;
    core::CompanionSite site;
};

// The request URL for `path` when `base_url` (trailing '/' removed) is the companion API base;
// else "Not the OVIK site.".
std::string ovik_api_base_check(const core::CompanionSite& site, std::string base_url, std::string_view path);
std::string ovik_status_error(const core::CompanionSite& site, long status, std::string_view body);

core::Task<std::string> ovik_login(SiteCtx c, std::string base_url, std::string email_or_username, std::string password);
core::Task<std::string> ovik_refresh(SiteCtx c, std::string base_url, std::string refresh_token);
core::Task<void> ovik_logout(SiteCtx c, std::string base_url, std::string refresh_token);
core::Task<std::string> ovik_fetch_me(SiteCtx c, std::string base_url, std::string token);

// The recovery copy. `data_dir` holds the marker of removed copies (see ovik_delete.hpp).
struct RecoveryCtx {
    SiteCtx site;
    vault::Vault& vault;
    db::Db& db;
    std::filesystem::path data_dir;
};
core::Task<std::string> ovik_list_recovery_vaults(SiteCtx c, std::string base_url, std::string token);
core::Task<std::string> ovik_get_recovery_secret(RecoveryCtx c, std::string base_url, std::string token, std::string vault_id);
core::Task<std::string> ovik_get_recovery_blob(RecoveryCtx c, std::string base_url, std::string token, std::string vault_id);
core::Task<std::string> ovik_put_recovery_blob(RecoveryCtx c, std::string base_url, std::string token, std::string blob,
                                               std::string vault_id);
core::Task<void> ovik_recovery_import(core::Runtime& rt, vault::Vault& vault, std::string blob_json, std::string ovik_password);

// Card and bundle routes.
core::Task<std::string> ovik_site_request(SiteCtx c, std::string base_url, std::string method, std::string path,
                                          std::optional<std::string> token, std::optional<std::string> body,
                                          std::optional<std::string> client_header, std::optional<bool> binary);
core::Task<std::string> ovik_card_upload(SiteCtx c, std::string base_url, std::string path, std::string token,
                                         std::string file_name, std::string png_b64,
                                         std::optional<std::map<std::string, std::string>> fields,
                                         std::optional<std::string> mime);

}  // namespace ovik::account
