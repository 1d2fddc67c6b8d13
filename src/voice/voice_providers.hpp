#pragma once
// The voice-provider settings for a remote client: the stored document with every API key
// blanked and a flag per key telling whether one is set.
#include <optional>
#include <string>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::voice {

// The redacted document as compact JSON (stored member order kept, added members last); ""
// for nothing stored. Throws the parser's text for a value that does not parse.
std::string voice_providers_redacted(const std::optional<std::string>& stored);

std::string voice_providers_public(vault::Vault& vault, db::Db& db);

}  // namespace ovik::voice
