#pragma once
// Where the page may put a library: claim, release, move or open a data folder. A claim makes
// the folder and writes its marker, a release deletes one, a move carries a library off and
// into folders, so each reaches only a folder the user chose: one below a
// folder dialog's grant, below "qel-vode" in the Documents folder (where new libraries go by
// default), or the open vault's folder or the main vault's. A claim elsewhere that would write
// nothing (the folder already marked for this account, or marked for nobody: how a library the
// user chose in an earlier run is claimed again at start, before its grants can be read)
// succeeds without writing; everything else is refused with the grants' text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "storage/files/file_grants.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::library {

struct ClaimContext {
    storage::FileGrants& grants;
    db::Db& db;
    vault::Vault& vault;
    const db::DataRoot& root;
    const vault::VaultRegistry& registry;
};

// "qel-vode" in each of the user's Documents folders (platform::documents_dirs).
std::vector<std::string> default_libraries_folders();

// Every absolute folder of `folders` one the page may write in, as above, else the grants'
// refusal (a relative one is left to the caller's own refusal): for the two data-root moves.
void require_chosen_folders(const ClaimContext& c, const std::vector<std::string>& folders);

inline constexpr std::string_view kNotALibraryDatabase = "not a library database";
// The database a library is opened from is "ovik.db" in a folder the page may write in (as
// above) or one already claimed (its marker there: how a library chosen in an earlier run
// opens before its grants can be read); the legacy database is "ovik.db" in the application
// data folder. Else kNotALibraryDatabase (a relative path is left to the caller's refusal).
void require_library_database(const ClaimContext& c, const std::string& db_path,
                              const std::optional<std::string>& legacy_path);

void claim_data_root_checked(const ClaimContext& c, const std::string& root, const std::string& account_id);
void release_data_root_checked(const ClaimContext& c, const std::string& root, const std::string& account_id);

}  // namespace ovik::library
