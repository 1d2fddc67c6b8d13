#pragma once
// The identity store: per channel the webhook that posts there (its token is a secret that
// never leaves the back end) and per server the key of the nickname last applied. Kept as JSON
// under the sealed setting "discord_identity"; every read-change-write holds the identity lock.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::discord {

struct Hook {
    std::string id;
    std::string token;
    std::string key;
};

struct IdentityStore {
    std::map<std::string, std::string> guilds;  // guild id -> key
    std::map<std::string, Hook> webhooks;       // channel id -> hook
};

// Nothing when the text does not parse as the record (objects, or arrays of the members in
// order). A hook whose id or token could not have come from Discord counts as absent.
std::optional<IdentityStore> identity_parse(std::string_view text);
std::string identity_dump(const IdentityStore& store);

// Blocking (the settings store). An absent, unreadable or unparsable value reads as empty.
IdentityStore discord_identity_load(vault::Vault& vault, db::Db& db);
// Fails with the settings store's text.
void discord_identity_save(vault::Vault& vault, db::Db& db, const IdentityStore& store);

// What the page may see: guilds as they are, channels with the hook's id and key only.
nlohmann::ordered_json identity_state_json(const IdentityStore& store);

}  // namespace ovik::discord
