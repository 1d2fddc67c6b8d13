/*
 * Wraps the data key under a key derived from a second secret, and opens such wraps again. A wrap
 * sits in the account file's ovik fields or in a blob that carries its own salt and costs, so a
 * blob opens without the account file. New wraps share wrap_key and its fixed costs, while opening
 * takes the costs saved with the wrap. The unwrap itself is the test of the secret: a key is
 * installed, compared or returned only after it succeeds.
 */
#include "vault/recovery_wrap.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "platform/mcp_gate.hpp"
#include "vault/account_file.hpp"
#include "vault/accounts.hpp"
#include "vault/crypto.hpp"
#include "vault/wipe_guard.hpp"

namespace ovik::vault {
namespace {

// Argon2id counts memory in KiB, so this is 19 MiB. The costs are saved with each wrap, so
// changing them affects new wraps only.
constexpr std::uint32_t kMemoryCost = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;

struct Costs {
    std::uint32_t m, t, p;
};

// A blob's costs kept within what one copy may demand.
Costs clamped(const OvikRecoveryBlob& b) {
    // A changed cost gives another derived key, so a blob outside the limits fails to open instead
    // of taking what it asks for: a memory cost of 4194304 (4 GiB) becomes 1048576 (1 GiB).
    return {std::clamp<std::uint32_t>(b.m_cost, 8, 1'048'576), std::clamp<std::uint32_t>(b.t_cost == 0 ? 1 : b.t_cost, 1, 64),
            std::clamp<std::uint32_t>(b.p_cost == 0 ? 1 : b.p_cost, 1, 16)};
}

AccountFile read_account(const std::string& path) {
    auto file = account_file_read(path);
    if (!file) throw Error(kNoLocalAccount);
    return std::move(*file);
}

// A fresh salt and the data key wrapped under Argon2id of `secret`, as (salt, wrapped) base64.
std::pair<std::string, std::string> wrap_key(const Key& key, const std::string& secret) {
    std::uint8_t salt[16];
    core::random_bytes(salt);
    Key kek = core::password_key_derive(core::as_bytes(secret), salt, kMemoryCost, kPasses, kLanes);
    const auto wrapped = core::data_key_wrap(kek, key);
    return {core::base64_encode(salt), core::base64_encode(wrapped)};
}

}  // namespace

void recovery_blob_open(Vault& slot, const std::string& blob_json, const std::string& password,
                        const std::string& wrong_text) {
    auto blob = recovery_blob_decode(blob_json);
    if (!blob) throw Error(kInvalidRecoveryBlob);
    auto salt = core::base64_decode(blob->salt_b64);
    if (!salt) throw Error(kInvalidRecoveryBlob);
    const Costs c = clamped(*blob);
    Key kek = core::password_key_derive(core::as_bytes(password), *salt, c.m, c.t, c.p);
    WipeGuard kek_guard(kek);
    auto wrapped = core::base64_decode(blob->wrapped_dek_b64);
    if (!wrapped) throw Error(kInvalidRecoveryBlob);
    Key key = core::data_key_unwrap(kek, *wrapped, wrong_text);
    WipeGuard key_guard(key);
    slot.install(key);
}

int recovery_blob_owner(const Vault& vault, const std::string& blob_json, const std::string& secret) {
    // Taken first, so a locked vault throws VaultLocked instead of answering 2.
    Key mine = vault.key();
    WipeGuard mine_guard(mine);
    auto blob = recovery_blob_decode(blob_json);
    if (!blob) return 2;
    auto salt = core::base64_decode(blob->salt_b64);
    auto wrapped = core::base64_decode(blob->wrapped_dek_b64);
    if (!salt || !wrapped) return 2;
    const Costs c = clamped(*blob);
    Key kek = core::password_key_derive(core::as_bytes(secret), *salt, c.m, c.t, c.p);
    WipeGuard kek_guard(kek);
    Key opened;
    try {
        opened = core::data_key_unwrap(kek, *wrapped, "");
    } catch (const std::exception&) {
        return 2;
    }
    WipeGuard opened_guard(opened);
    return opened == mine ? 1 : 0;
}

Key join_copies_open(const std::vector<std::string>& blobs, const std::string& passphrase, const Key& open_key) {
    bool same = false, refused = false;
    for (const auto& blob : blobs) {
        // A slot of its own for each blob keeps the open vault out of this, and its destructor
        // wipes the key it received.
        Vault scratch;
        try {
            recovery_blob_open(scratch, blob, passphrase, "wrong_passphrase");
        } catch (const core::WrongKey&) {
            // This handler must stay ahead of the general one, which would also catch WrongKey and
            // lose the difference between a wrong passphrase and a damaged blob.
            refused = true;
            continue;
        } catch (const std::exception&) {
            continue;
        }
        Key key = scratch.key();
        if (key == open_key) {
            core::wipe(key);
            same = true;
            continue;
        }
        return key;
    }
    // A copy of the open vault outranks a refusal: one own copy and one refused give "same_vault",
    // one refused and one damaged "wrong_passphrase", an empty list "bad_backup".
    throw Error(same ? "same_vault" : refused ? "wrong_passphrase" : "bad_backup");
}

void account_set_ovik_recovery(Vault& vault, std::string account_path, std::string ovik_password) {
    WipeGuard password_guard(ovik_password);
    Key key = vault_key_get(vault);
    WipeGuard key_guard(key);
    AccountFile file = read_account(account_path);
    auto [salt, wrapped] = wrap_key(key, ovik_password);
    // Salt, wrap and costs belong together: the wrap opens only with the salt and costs it was
    // made with, so all five fields are replaced at once.
    file.ovik_salt_b64 = salt;
    file.ovik_wrapped_dek_b64 = wrapped;
    file.ovik_m_cost = kMemoryCost;
    file.ovik_t_cost = kPasses;
    file.ovik_p_cost = kLanes;
    account_file_write(account_path, file);
}

void account_clear_ovik_recovery(std::string account_path) {
    auto file = account_file_read(account_path);
    if (!file) return;
    file->ovik_salt_b64.reset();
    file->ovik_wrapped_dek_b64.reset();
    file->ovik_m_cost.reset();
    file->ovik_t_cost.reset();
    file->ovik_p_cost.reset();
    account_file_write(account_path, *file);
}

std::string ovik_recovery_export(std::string account_path) {
    // Needs neither vault nor password: the key leaves still wrapped, so this works while the
    // vault is locked.
    const AccountFile file = read_account(account_path);
    if (!file.ovik_salt_b64 || !file.ovik_wrapped_dek_b64) throw Error(kNoOvikRecovery);
    OvikRecoveryBlob blob;
    blob.v = 1;
    blob.salt_b64 = *file.ovik_salt_b64;
    blob.wrapped_dek_b64 = *file.ovik_wrapped_dek_b64;
    // Where the ovik costs are absent, the file's main costs stand in. vault_unlock_ovik falls
    // back the same way, and the two must agree on which costs belong to the wrap.
    blob.m_cost = file.ovik_m_cost.value_or(file.m_cost);
    blob.t_cost = file.ovik_t_cost.value_or(file.t_cost);
    blob.p_cost = file.ovik_p_cost.value_or(file.p_cost);
    return recovery_blob_encode(blob);
}

void vault_unlock_ovik(Vault& vault, std::string account_path, std::string ovik_password) {
    WipeGuard password_guard(ovik_password);
    const AccountFile file = read_account(account_path);
    platform::bridge_account_check(file.username);
    if (!file.ovik_salt_b64 || !file.ovik_wrapped_dek_b64) throw Error(kNoOvikRecovery);
    const auto salt = base64_decode_or_throw(*file.ovik_salt_b64);
    Key kek = core::password_key_derive(core::as_bytes(ovik_password), salt, file.ovik_m_cost.value_or(file.m_cost),
                                        file.ovik_t_cost.value_or(file.t_cost), file.ovik_p_cost.value_or(file.p_cost));
    WipeGuard kek_guard(kek);
    const auto wrapped = base64_decode_or_throw(*file.ovik_wrapped_dek_b64);
    Key key = core::data_key_unwrap(kek, wrapped, "incorrect OVIK password");
    WipeGuard key_guard(key);
    vault.install(key);
}

std::string qel_restore_wrap(Vault& vault, std::string passphrase) {
    WipeGuard passphrase_guard(passphrase);
    // Counts characters, not bytes: six letters of two bytes each make 12 bytes but count as 6 and
    // are refused.
    if (core::code_points_lossy(passphrase).size() < kRestorePassphraseMin)
        throw Error("A restore passphrase needs at least " + std::to_string(kRestorePassphraseMin) + " characters.");
    Key key = vault_key_get(vault);
    WipeGuard key_guard(key);
    auto [salt, wrapped] = wrap_key(key, passphrase);
    OvikRecoveryBlob blob{1, salt, wrapped, kMemoryCost, kPasses, kLanes};
    return recovery_blob_encode(blob);
}

bool qel_restore_test(Vault& vault, std::string blob_json, std::string passphrase) {
    WipeGuard passphrase_guard(passphrase);
    return recovery_blob_owner(vault, blob_json, passphrase) == 1;
}

std::string qel_vault_id(Vault& vault) {
    Key key = vault_key_get(vault);
    WipeGuard key_guard(key);
    // The label is part of the result: change it and each vault gets a new id that no longer
    // matches copies named before. The id is 32 bytes in hex, 64 characters.
    static constexpr std::string_view info = "qel/v1/vault-id";
    auto out = core::hkdf_sha256(key, {}, core::as_bytes(info), 32);
    std::string id = core::hex(out);
    core::wipe(out);
    return id;
}

}  // namespace ovik::vault
