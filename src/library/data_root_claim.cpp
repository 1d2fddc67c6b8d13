/*
 * Gates the claim, release, move and open of a library folder on whether the page may write there.
 * The public checks put an absolute folder through `writable_root`, which resolves it to canonical
 * form and tries the default libraries folders, then the open and main vaults' folders, then the
 * dialog grants. Claim and release hand the canonical result on to `db`, so the path that was
 * checked is the path used. A folder that fails can still pass on its marker file, for a claim
 * that would change nothing or for opening a database.
 */
#include "library/data_root_claim.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/open_no_links.hpp"
#include "core/path_facts.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"

namespace ovik::library {
namespace {

constexpr std::size_t kMarkerMaxBytes = 16 * 1024;

bool at_or_below(const std::string& real, const std::optional<std::string>& folder) {
    if (!folder) return false;
    const auto f = storage::canonical_path(*folder);
    return f && storage::path_within(real, *f);
}

// Containment both ways means equality: for "/a/b" against "/a" the first test holds and the
// second fails, so a subfolder of a vault's folder does not match.
bool same_folder(const std::string& real, const std::optional<std::string>& folder) {
    if (!folder) return false;
    const auto f = storage::canonical_path(*folder);
    return f && storage::path_within(real, *f) && storage::path_within(*f, real);
}

// The canonical folder when the page may write there; nothing otherwise.
std::optional<std::string> writable_root(const ClaimContext& c, const std::string& root) {
    const auto real = storage::canonical_path(root);
    if (!real) return std::nullopt;
    for (const auto& folder : default_libraries_folders())
        if (at_or_below(*real, folder)) return real;
    if (same_folder(*real, c.root.peek()) || same_folder(*real, c.registry.get().home_root)) return real;
    // Reached only when no fixed folder matched, so those work before grants can be loaded. It
    // stands outside the `try`: a failure to load reaches the caller and is not turned into a
    // refusal.
    c.grants.load(c.db, c.vault);
    try {
        // Called for its throw alone: an exception means no grant covers the folder.
        c.grants.chosen_folder(*real);
        return real;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the claim would leave the folder as it is: its marker is this account's or nobody's.
bool claimed_already(const std::string& root, const std::string& account_id) {
    const auto real = storage::canonical_path(root);
    if (!real) return false;
    std::vector<std::uint8_t> bytes;
    if (core::read_small_file_errno(*real + "/.qelchat-vault", bytes, kMarkerMaxBytes) != 0) return false;
    const std::string text(bytes.begin(), bytes.end());
    if (!core::valid_utf8(text)) return false;
    const auto owner = core::trim_unicode_space(text);
    // The marker is trimmed first, so one holding just a newline belongs to nobody. One that can't
    // be read or isn't UTF-8 has already answered false.
    return owner.empty() || owner == account_id;
}

[[noreturn]] void refuse() { throw Error(std::string(storage::kChooseInDialog)); }

}  // namespace

std::vector<std::string> default_libraries_folders() {
    std::vector<std::string> out;
    for (const auto& documents : platform::documents_dirs()) out.push_back(documents + "/qel-vode");
    return out;
}

void require_chosen_folders(const ClaimContext& c, const std::vector<std::string>& folders) {
    for (const auto& folder : folders)
        if (core::absolute_path(folder) && !writable_root(c, folder)) refuse();
}

namespace {

bool named_database(const std::string& path) { return std::filesystem::path(path).filename() == "ovik.db"; }

std::string folder_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Asks only whether a marker can be read, without comparing its account as `claimed_already` does.
bool marked(const std::string& folder) {
    const auto real = storage::canonical_path(folder);
    std::vector<std::uint8_t> bytes;
    return real && core::read_small_file_errno(*real + "/.qelchat-vault", bytes, kMarkerMaxBytes) == 0;
}

}  // namespace

void require_library_database(const ClaimContext& c, const std::string& db_path,
                              const std::optional<std::string>& legacy_path) {
    const auto refuse_db = [] { throw Error(std::string(kNotALibraryDatabase)); };
    if (core::absolute_path(db_path)) {
        const std::string folder = folder_of(db_path);
        // The marker is tried first, so a marked folder opens without the grants being loaded.
        if (!named_database(db_path) || (!marked(folder) && !writable_root(c, folder))) refuse_db();
    }
    if (legacy_path && core::absolute_path(*legacy_path)) {
        const auto folder = storage::canonical_path(folder_of(*legacy_path));
        const auto app = storage::canonical_path(platform::app_data_dir().string());
        // Both sides are canonical and must be equal: a folder below the application data folder
        // is refused, as is one that doesn't resolve.
        if (!named_database(*legacy_path) || !folder || !app || *folder != *app) refuse_db();
    }
}

// A relative or empty root keeps the claim's own refusal. The checked folder is used in its
// canonical form, its missing folders made without following a link.
void claim_data_root_checked(const ClaimContext& c, const std::string& root, const std::string& account_id) {
    if (!core::absolute_path(root)) return db::claim_data_root(root, account_id);
    const auto real = writable_root(c, root);
    if (!real) {
        // Returns before anything is created or written.
        if (claimed_already(root, account_id)) return;
        refuse();
    }
    core::open_folder_no_links(*real, true);  // a failure is the claim's to tell
    db::claim_data_root(*real, account_id);
}

// Unlike a claim, a marker already there gives no way past the check, since a release does change
// the folder.
void release_data_root_checked(const ClaimContext& c, const std::string& root, const std::string& account_id) {
    if (!core::absolute_path(root)) return db::release_data_root(root, account_id);
    const auto real = writable_root(c, root);
    if (!real) refuse();
    db::release_data_root(*real, account_id);
}

}  // namespace ovik::library
