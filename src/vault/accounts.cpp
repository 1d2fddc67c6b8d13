/*
 * Creates, opens, re-wraps, locks and erases an account's data key. A random key is made once,
 * wrapped under a key derived from the password and kept in the account file, with an optional
 * copy in the credential store. Unlocking reads the file, derives the wrapping key, opens the
 * wrap, refreshes or deletes the stored copy where a store is in use, and installs the key in the
 * Vault last. A password change wraps the same key again, so data under it stays readable. Erasing
 * checks where each file lies and what it holds before removing it.
 */
#include "vault/accounts.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mcp_gate.hpp"
#include "platform/paths.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/path_facts.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "vault/account_file.hpp"
#include "vault/credential_copy.hpp"
#include "vault/crypto.hpp"
#include "vault/wipe_guard.hpp"

namespace ovik::vault {
namespace {

namespace fs = std::filesystem;

// These costs apply to new wraps only. Opening uses the costs stored in the file, so changing them
// here leaves existing files readable.
constexpr std::uint32_t kMemoryCost = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltSize = 16;

// The key-encryption key of the file's password wrap, with the file's own costs.
Key password_kek(const AccountFile& file, std::span<const std::uint8_t> password) {
    // A salt that is not valid base64 throws the decoder's description, not the wrong-password
    // text.
    const auto salt = base64_decode_or_throw(file.salt_b64);
    return core::password_key_derive(password, salt, file.m_cost, file.t_cost, file.p_cost);
}

// Opens the file's wrap with `kek` (wiped whatever the outcome).
Key open_password_wrap(const AccountFile& file, Key& kek) {
    // The guard stands before the decoding, which may throw on a damaged file.
    WipeGuard kek_guard(kek);
    const auto wrapped = base64_decode_or_throw(file.wrapped_dek_b64);
    return core::data_key_unwrap(kek, wrapped, kIncorrectPassword);
}

AccountFile read_account_or_throw(const std::string& account_path) {
    // A missing, oversized or malformed file all give the same error, because account_file_read
    // does not tell them apart.
    auto file = account_file_read(account_path);
    if (!file) throw Error(kNoLocalAccount);
    return std::move(*file);
}

// Storing and deleting the copy after an unlock or a password change: failures are ignored.
void refresh_copy(platform::CredentialStore& store, const std::string& keychain_account, const Key& key, bool keep) {
    // With `keep` false an earlier copy is deleted, so unlocking without being remembered also
    // ends an older remembered state.
    if (keep) {
        try {
            keychain_store(store, keychain_account, key);
        } catch (...) {
            // The password still unlocks; only the keychain's shortcut is missing.
        }
    } else {
        keychain_delete(store, keychain_account);
    }
}

std::string trimmed(std::string_view text) {
    // The trimmed view points into this local string, so the result is returned as a string of its
    // own.
    const std::string valid = core::utf8_lossy(text);
    return std::string(core::trim_unicode_space(valid));
}

// A regular file (not a link) whose folder is one of `homes` or lies inside one.
bool identity_file_removable(const std::string& path, const std::vector<fs::path>& homes) {
    std::error_code ec;
    // symlink_status does not follow a final link, so a link fails the regular-file test, as does
    // a missing path.
    if (!core::absolute_path(path) || !fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    // Links and ".." in the folder are resolved before comparing, so a path that only looks as if
    // it lay inside a home does not pass.
    const fs::path folder = fs::canonical(fs::absolute(path, ec).parent_path(), ec);
    if (ec) return false;
    for (const fs::path& home : homes) {
        std::error_code home_ec;
        const fs::path base = fs::canonical(home, home_ec);
        // A home that cannot be resolved, such as one that does not exist, is skipped and the
        // others still count.
        if (home_ec) continue;
        // Compares whole path components, not characters: "/data/ab" does not count as inside
        // "/data/a". Reaching the end of `base` means every one of its components matched.
        auto [end, _] = std::mismatch(base.begin(), base.end(), folder.begin(), folder.end());
        if (end == base.end()) return true;
    }
    return false;
}

// What a data-folder pointer holds: one absolute path as UTF-8 text.
bool is_pointer_file(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (core::read_small_file_errno(path, bytes, kAccountFileMaxBytes) != 0) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!core::valid_utf8(text)) return false;
    const std::string_view dir = core::trim_unicode_space(text);
    // White space at the ends is already gone, so a final newline is accepted, while "/a\n/b"
    // holds two lines and is refused.
    return !dir.empty() && dir.find_first_of("\r\n") == std::string_view::npos && fs::path(dir).is_absolute();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const VaultStatus& s) {
    // The ordered type keeps the members in the order they are assigned. "username" is present
    // even without an account, as null.
    j = nlohmann::ordered_json::object();
    j["has_keychain"] = s.has_keychain;
    j["has_account"] = s.has_account;
    j["username"] = s.username ? nlohmann::ordered_json(*s.username) : nlohmann::ordered_json(nullptr);
    j["has_ovik_recovery"] = s.has_ovik_recovery;
    j["biometric"] = s.biometric;
}

void account_wrap_write(const std::string& account_path, const std::string& username, std::string_view password,
                        const Key& key) {
    // Read before the file is replaced, because the fields carried over below exist nowhere else
    // in this function.
    const auto existing = account_file_read(account_path);
    std::vector<std::uint8_t> salt(kSaltSize);
    // Each wrap gets a fresh salt, so setting the same password again still gives a different
    // wrapping key.
    core::random_bytes(salt);
    Key kek = core::password_key_derive(core::as_bytes(password), salt, kMemoryCost, kPasses, kLanes);
    const auto wrapped = core::data_key_wrap(kek, key);  // wipes kek

    AccountFile file;
    file.version = 1;
    file.username = username;
    file.kdf = "argon2id";
    file.m_cost = kMemoryCost;
    file.t_cost = kPasses;
    file.p_cost = kLanes;
    file.salt_b64 = core::base64_encode(salt);
    file.wrapped_dek_b64 = core::base64_encode(wrapped);
    // Only the password wrap is renewed. The recovery wrap stays usable only if `key` is the data
    // key it already holds: vault_init refuses an existing account, and account_set_password
    // passes the key of the open vault.
    if (existing) {
        file.ovik_salt_b64 = existing->ovik_salt_b64;
        file.ovik_wrapped_dek_b64 = existing->ovik_wrapped_dek_b64;
        file.ovik_m_cost = existing->ovik_m_cost;
        file.ovik_t_cost = existing->ovik_t_cost;
        file.ovik_p_cost = existing->ovik_p_cost;
        file.biometric = existing->biometric;
    }
    account_file_write(account_path, file);
}

RecoveryInfo vault_init(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                        const std::string& keychain_account, const std::string& username, std::string password,
                        bool remember) {
    // The password is taken by value, so the guard erases this function's own copy on return and
    // on a throw.
    WipeGuard password_guard(password);
    // Refused before the old key copy goes.
    if (!core::absolute_path(account_path)) throw Error(std::string(core::kNotAbsolute));
    if (!account_file_name(account_path)) throw Error(std::string(kNotAnAccountFile));
    if (account_file_read(account_path)) throw Error("a vault already exists on this device");
    // A copy left from an earlier account would belong to another key. It has to go here, since
    // without `remember` nothing below touches the store.
    if (auto old = keychain_load(store, keychain_account)) {
        core::wipe(*old);
        keychain_delete(store, keychain_account);
    }
    Key key;
    WipeGuard key_guard(key);
    core::random_bytes(key);
    // Built before the account file is written, so a failure here leaves no account behind without
    // its recovery kit.
    RecoveryInfo info = recovery_kit_build(key);
    account_wrap_write(account_path, username, password, key);
    if (remember) refresh_copy(store, keychain_account, key, true);
    // Installed last, so a throw in an earlier step leaves the vault as it was.
    vault.install(key);
    return info;
}

void vault_unlock_password(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                           const std::string& keychain_account, std::string password, bool remember) {
    WipeGuard password_guard(password);
    const AccountFile file = read_account_or_throw(account_path);
    platform::bridge_account_check(file.username);  // before the password is tested
    Key kek = password_kek(file, core::as_bytes(password));
    // A wrong password throws here, before the stored copy or the vault is changed.
    Key key = open_password_wrap(file, kek);
    WipeGuard key_guard(key);
    // Biometric unlock relies on the stored copy, so it is kept even when `remember` is false.
    refresh_copy(store, keychain_account, key, remember || file.biometric);
    vault.install(key);
}

bool cli_unlock(Vault& vault, const std::string& account_path, std::optional<std::vector<std::uint8_t>> password) {
    // False means only that no password was given; a missing account or a wrong password throws.
    if (!password) return false;
    WipeGuard password_guard(*password);
    const AccountFile file = read_account_or_throw(account_path);
    platform::bridge_account_check(file.username);
    Key kek = password_kek(file, *password);
    core::wipe(*password);  // no longer needed once the kek exists
    Key key = open_password_wrap(file, kek);
    WipeGuard key_guard(key);
    // No credential store is involved: this unlock neither writes nor deletes a stored copy.
    vault.install(key);
    return true;
}

bool vault_verify_password(const std::string& account_path, std::string password) {
    WipeGuard password_guard(password);
    const AccountFile file = read_account_or_throw(account_path);
    Key kek = password_kek(file, core::as_bytes(password));
    WipeGuard kek_guard(kek);
    // Decoded outside the try block, so a damaged file raises an error instead of passing for a
    // wrong password.
    const auto wrapped = base64_decode_or_throw(file.wrapped_dek_b64);
    try {
        auto plain = core::open_blob(kek, wrapped);
        // The unlock's own length check: a wrap it would refuse ("bad DEK length") opens nothing.
        const bool is_key = plain.size() == Key().size();
        core::wipe(plain);
        return is_key;
    } catch (const Error&) {
        return false;
    }
}

void vault_lock(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                const std::string& keychain_account, bool forget) {
    // The key leaves memory in either case; `forget` decides only about the stored copy.
    vault.take_and_wipe();
    if (!forget) return;
    // Without a readable account file there is no biometric choice to respect, so the copy is
    // deleted.
    const auto file = account_file_read(account_path);
    if (!file || !file->biometric)
        keychain_delete(store, keychain_account);  // with biometric on, the prompt releases it
}

VaultStatus vault_status(platform::CredentialStore& store, const std::string& account_path,
                         const std::string& keychain_account) {
    VaultStatus status;
    try {
        // The key is loaded only to see whether it exists and is erased at once. A store that
        // throws counts as having none, so the rest of the status is still reported.
        if (auto key = keychain_load(store, keychain_account)) {
            core::wipe(*key);
            status.has_keychain = true;
        }
    } catch (...) {
        status.has_keychain = false;
    }
    if (const auto file = account_file_read(account_path)) {
        status.has_account = true;
        status.username = file->username;
        status.has_ovik_recovery = file->ovik_wrapped_dek_b64.has_value();
        status.biometric = file->biometric;
    }
    return status;
}

bool vault_is_unlocked(Vault& vault) { return vault.holds_key(); }

void account_forget(platform::CredentialStore& store, const std::string& account_path,
                    const std::string& keychain_account, const std::string& pointer_path, const std::string& data_root,
                    const std::string& account_id) {
    vault_data_wipe(store, account_path, keychain_account, pointer_path, data_root, account_id);
}

void account_set_password(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                          const std::string& keychain_account, const std::string& username, std::string password,
                          bool remember) {
    WipeGuard password_guard(password);
    // The data key stays the same and only its wrap changes, so nothing encrypted with it has to
    // be rewritten.
    Key key = vault.key();
    WipeGuard key_guard(key);
    const auto current = account_file_read(account_path);
    const bool biometric = current && current->biometric;
    account_wrap_write(account_path, username, password, key);
    refresh_copy(store, keychain_account, key, remember || biometric);
}

void vault_data_wipe(platform::CredentialStore& store, const std::string& account_path,
                     const std::string& keychain_account, const std::string& pointer_path, const std::string& data_root,
                     const std::string& account_id) {
    std::error_code ec;
    keychain_delete(store, keychain_account);

    // Trailing separators are stripped, so "/data/" becomes "/data". A bare "/" becomes empty and
    // is then treated as no data folder at all.
    std::string root = trimmed(data_root);
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    if (!core::absolute_path(root)) root.clear();  // a relative root names no folder of this account

    // The page names both paths: only the account's own kind of file, in its own folders, goes.
    const std::vector<fs::path> homes = root.empty() ? std::vector<fs::path>{platform::app_data_dir()}
                                                     : std::vector<fs::path>{platform::app_data_dir(), fs::path(root)};
    // The place is checked first, then the content: the file must also parse as an account file. A
    // removal that fails is ignored and the wipe goes on.
    if (identity_file_removable(account_path, homes) && account_file_read(account_path)) fs::remove(account_path, ec);
    if (identity_file_removable(pointer_path, homes) && is_pointer_file(pointer_path)) fs::remove(pointer_path, ec);

    if (root.empty()) return;  // only the identity files of a half-made account

    std::vector<std::uint8_t> marker;
    // The marker names the folder's owner. If it cannot be read, nothing in the data folder is
    // touched.
    if (core::read_small_file_errno(root + "/.qelchat-vault", marker, kAccountFileMaxBytes) != 0) return;
    const std::string owner = trimmed(std::string_view(reinterpret_cast<const char*>(marker.data()), marker.size()));
    // Both sides are trimmed, so a newline at the end of the marker does not matter.
    if (owner != trimmed(account_id)) return;  // nobody's folder, or another account's

    // The -wal and -shm files are SQLite's companions of the database and go with it. Only the
    // names listed here are removed; other files and the folder itself stay.
    for (const char* name : {"ovik.db", "ovik.db-wal", "ovik.db-shm"}) fs::remove(root + "/" + name, ec);
    for (const char* name : {"blobs", "images", "exports"}) fs::remove_all(root + "/" + name, ec);
    // The marker goes last: if the process stops midway it is still there, and a later run can
    // recognise the folder and finish.
    fs::remove(root + "/.qelchat-vault", ec);
}

}  // namespace ovik::vault
