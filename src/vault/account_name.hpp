#pragma once
// Renaming an account, and carrying an installation made under the application's former
// identifier over to the current one.
#include <string>

#include "platform/credential_store.hpp"

namespace ovik::vault {

// The application's former identifier: the name of its local data folder and the service of
// its credential-store entries before the rename.
inline constexpr const char* kLegacyAppIdentifier = "vode.ovik.desktop";

// Replaces the account file's user name, keeping every other field; writes the pretty layout.
// "no account file" when the file does not read.
void account_set_username(const std::string& account_path, const std::string& username);

// Copies the default account's file and pointer from the former local data folder, the
// credential-store copy from the former service, and points at a library still in the former
// Documents folder. Changes nothing of the former installation; a second run changes nothing.
void migrate_legacy_identity(platform::CredentialStore& store, const std::string& new_app_local_dir,
                             const std::string& documents_dir);

}  // namespace ovik::vault
