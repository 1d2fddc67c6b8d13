#pragma once
// The recovery phrase (the data key itself as 24 BIP-39 English words), the recovery kit text,
// and putting the key back on a device from the phrase or a recovery file.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/credential_store.hpp"
#include "vault/recovered_key_check.hpp"
#include "vault/vault.hpp"

namespace ovik::vault {

struct RecoveryInfo {
    std::string mnemonic;
    std::string recovery_file_text;
};
void to_json(nlohmann::ordered_json& j, const RecoveryInfo& info);

inline constexpr const char* kNoPhrase = "Enter your recovery phrase, or choose a recovery file that contains it.";
inline constexpr const char* kBadPhrase = "That recovery phrase isn't valid \xE2\x80\x94 check the spelling and word order.";
inline constexpr const char* kOldPhrase =
    "That 12-word phrase is from an older recovery kit, so it needs its recovery file too.";

// The phrase and the kit text of a data key.
RecoveryInfo recovery_kit_build(const Key& key);

// The phrase of a text holding one among other words: the first 24-word window that parses,
// else the first 12-word one; only the first 4096 white-space-separated pieces count.
std::string recovery_phrase_scan(const std::string& text);

// Commands.
RecoveryInfo recovery_regenerate(Vault& vault);
// A key that `check` says does not open this device's vault fails with kBadPhrase, before
// anything is written or installed.
void vault_recover(Vault& vault, platform::CredentialStore& store, const std::string& keychain_account,
                   std::string mnemonic, std::string recovery_file_contents, const RecoveredKeyCheck* check = nullptr);

}  // namespace ovik::vault
