#pragma once
// The steps of a library takeover that the commands combine: moving the folders, rewriting
// the accounts, undoing an unfinished run and tidying up after a finished one. Every step
// tolerates having run before, so a stopped run can be finished or undone at the next start.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/credential_store.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/takeover/journal.hpp"

namespace ovik::sync {

// The id in a folder's claim marker, trimmed; nothing when it cannot be read or is empty.
std::optional<std::string> vault_marker_read(const std::string& folder);
// Whether the folder holds a library database.
bool library_present(const std::string& folder);

struct RenameTries {
    int tries = 40;
    std::chrono::milliseconds pause{150};
};
// Moves a folder by rename, both parents flushed after it; retries while the rename fails.
// "{to} is in the way" when the target exists.
void rename_retry(const std::string& from, const std::string& to, RenameTries tries = {});

// Passes when the registry lists the account id; else "this account is not in the account
// list" or "the account list could not be read".
void registry_lists_account(const std::string& registry, const std::string& id);

// from -> aside, staging -> from; done already when `from` is marked for z.
void takeover_swap(const Journal& journal);
// The identity, the pointers, x's user name and the registry, in that order.
void takeover_accounts(const Journal& journal, DeviceFiles& devices, const std::filesystem::path& app_data);
// Undoes a run not yet committed: false when there is no journal or it is committed.
bool takeover_undo(const std::string& journal_path, platform::CredentialStore& store);
// After a finished commit: the merge copy, an empty staging folder and the journal go.
void takeover_cleanup(const Journal& journal, const std::string& journal_path);

}  // namespace ovik::sync
