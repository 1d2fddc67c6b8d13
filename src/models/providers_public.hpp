#pragma once
// Redacted copies of the text- and image-provider lists for a remote client: the same
// providers with every API key blanked, a flag that one is stored and, for text providers,
// its last four characters as a hint.
#include <string>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::models {

enum class ProviderView { Text, Image };

// The stored list (JSON text, or nothing) redacted; "[]" for nothing or a value that is not
// an array. Throws the JSON parser's text for a value that does not parse.
std::string providers_redacted(const std::optional<std::string>& stored, ProviderView view);

// The commands.
std::string providers_public(vault::Vault& vault, db::Db& db);
std::string image_providers_public(vault::Vault& vault, db::Db& db);

}  // namespace ovik::models
