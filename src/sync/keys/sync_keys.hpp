#pragma once
// Every sync key, mailbox name and address is derived, never stored, from the vault's data key
// and (inside a group) the group secret. The labels are protocol constants shared by every
// device of a group: a different label, salt or separator reads and addresses nothing.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

using Span = std::span<const std::uint8_t>;

// The open vault's group keys. `scope`, where present, is appended (after a zero byte) to the
// info of every scoped derivation. Seal and secret are wiped when the value goes.
struct SyncGroupKeys {
    std::string group;                 // hex of the "qel-sync/v1/group" derivation
    core::Key seal{};                  // the records' AES-256-GCM key
    std::optional<std::string> scope;  // the vault's sync id, when the ledger gives one
    core::Key secret{};                // the group secret: salt of every group derivation

    SyncGroupKeys() = default;
    SyncGroupKeys(const SyncGroupKeys&) = default;
    SyncGroupKeys(SyncGroupKeys&&) = default;
    SyncGroupKeys& operator=(const SyncGroupKeys&) = default;
    SyncGroupKeys& operator=(SyncGroupKeys&&) = default;
    ~SyncGroupKeys();
};

// The keys of join records, which a device writes before it holds a group secret.
struct JoinKeys {
    std::string group;  // hex of "qel-sync/v1/join/group"
    core::Key seal{};   // "qel-sync/v1/join"

    JoinKeys() = default;
    JoinKeys(const JoinKeys&) = default;
    JoinKeys(JoinKeys&&) = default;
    JoinKeys& operator=(const JoinKeys&) = default;
    JoinKeys& operator=(JoinKeys&&) = default;
    ~JoinKeys();
};

struct RelayKeys {
    std::string relay;          // relay mailbox address of the group
    std::string relay_content;  // relay mailbox address of content records
    core::Key room{};           // the relay room's key
    core::Key note{};           // input of the box keys

    RelayKeys() = default;
    RelayKeys(const RelayKeys&) = default;
    RelayKeys(RelayKeys&&) = default;
    RelayKeys& operator=(const RelayKeys&) = default;
    RelayKeys& operator=(RelayKeys&&) = default;
    ~RelayKeys();
};

enum class BoxPurpose { Join, Group, Content };

// A relay mailbox address with the box key that goes with each post to it (none for join).
struct RelayBox {
    std::string address;
    std::optional<std::string> box_key;
};

// HKDF of the data key, no salt, info = label. "vault is locked".
core::Key derive_vault_subkey(const vault::Vault& vault, std::string_view label);
// HKDF of the data key, salt = the group secret, info = label (+ 0 + scope when `scoped` and
// the keys have one). "vault is locked".
core::Key hkdf_derive32(const vault::Vault& vault, const SyncGroupKeys& keys, std::string_view label, bool scoped = true);

SyncGroupKeys derive_group_key(const vault::Vault& vault, const core::Key& secret, std::optional<std::string> scope);
JoinKeys derive_join_key(const vault::Vault& vault);
RelayKeys derive_relay_key(const vault::Vault& vault, const SyncGroupKeys& keys);
// The group's identity in the account lobby: 32 hex characters.
std::string derive_lobby_key(const vault::Vault& vault, const SyncGroupKeys& keys);

// Mailbox names in the sync folder; Join needs no group keys.
std::string join_folder_box(const vault::Vault& vault);
std::string folder_box_name(const vault::Vault& vault, const SyncGroupKeys& keys, BoxPurpose purpose);
std::string join_relay_box(const vault::Vault& vault);
RelayBox relay_box_address(const vault::Vault& vault, const SyncGroupKeys& keys, BoxPurpose purpose);

// The delete secret of one mailbox record.
core::Key derive_del_key(const core::Key& key, std::string_view name, std::string_view device, std::uint64_t seq);

// HKDF-SHA256 to 32 bytes with the info given in pieces.
core::Key hkdf32(Span ikm, Span salt, std::initializer_list<Span> info);

// HMAC-SHA256 over each field preceded by its length as 4 bytes big-endian.
core::Key hmac_fields(Span key, std::span<const Span> fields);
// Recomputes and compares in constant time; a tag of another length fails.
bool hmac_fields_verify(Span key, std::span<const Span> fields, Span tag);

}  // namespace ovik::sync
