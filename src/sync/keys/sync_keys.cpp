/*
 * Turns the vault's data key into the keys, mailbox names and addresses of sync. Join values come
 * from the data key alone, through derive_vault_subkey; group values start from hkdf_derive32,
 * which salts with the group secret and, except for the seal, adds the scope if there is one.
 * Values used as names or addresses leave as hex text, and their raw bytes are wiped. Changing a
 * label, a salt or the layout of an info changes what is derived from it.
 */
#include "sync/keys/sync_keys.hpp"

#include <algorithm>
#include <vector>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "sync/keys/key_wipe.hpp"

namespace ovik::sync {

namespace {

core::Key hkdf_to_key(Span ikm, Span salt, Span info) {
    auto out = core::hkdf_sha256(ikm, salt, info, 32);
    core::Key key{};
    std::copy(out.begin(), out.end(), key.begin());
    core::wipe(out);
    return key;
}

// The hex text of a raw result, which is wiped once the text is made.
std::string hex_wiping(core::Key key, std::size_t bytes = 32) {
    // The by-value parameter is the copy that gets wiped below. With bytes = 16 the text has 32
    // characters, with the default 64.
    std::string text = core::hex(Span(key.data(), bytes));
    core::wipe(key);
    return text;
}

std::string scoped_info(std::string_view label, const SyncGroupKeys& keys, bool scoped) {
    std::string info(label);
    if (scoped && keys.scope) {
        // The zero byte marks where the label ends: without it, label "qel-sync/v1/relay" with
        // scope "/content" would give the same info as label "qel-sync/v1/relay/content" with no
        // scope.
        info.push_back('\0');
        info += *keys.scope;
    }
    return info;
}

void fields_put_u32(std::string& out, std::size_t n) {
    // Highest byte first: n = 300 is written as 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

}  // namespace

SyncGroupKeys::~SyncGroupKeys() {
    core::wipe(seal);
    core::wipe(secret);
}
JoinKeys::~JoinKeys() { core::wipe(seal); }
RelayKeys::~RelayKeys() {
    core::wipe(room);
    core::wipe(note);
}

core::Key derive_vault_subkey(const vault::Vault& vault, std::string_view label) {
    core::Key data = vault.key();
    KeyWipe wipe(data);
    return hkdf_to_key(data, {}, core::as_bytes(label));
}

core::Key hkdf_derive32(const vault::Vault& vault, const SyncGroupKeys& keys, std::string_view label, bool scoped) {
    core::Key data = vault.key();
    KeyWipe wipe(data);
    const std::string info = scoped_info(label, keys, scoped);
    return hkdf_to_key(data, keys.secret, core::as_bytes(info));
}

SyncGroupKeys derive_group_key(const vault::Vault& vault, const core::Key& secret, std::optional<std::string> scope) {
    SyncGroupKeys keys;
    // Secret and scope must be set before the two derivations, which read them from keys. The seal
    // leaves the scope out, so it is the same with or without one.
    keys.secret = secret;
    keys.scope = std::move(scope);
    keys.seal = hkdf_derive32(vault, keys, "qel-sync/v1/seal", false);
    keys.group = hex_wiping(hkdf_derive32(vault, keys, "qel-sync/v1/group"));
    return keys;
}

JoinKeys derive_join_key(const vault::Vault& vault) {
    JoinKeys keys;
    keys.seal = derive_vault_subkey(vault, "qel-sync/v1/join");
    keys.group = hex_wiping(derive_vault_subkey(vault, "qel-sync/v1/join/group"));
    return keys;
}

RelayKeys derive_relay_key(const vault::Vault& vault, const SyncGroupKeys& keys) {
    RelayKeys out;
    out.relay = hex_wiping(hkdf_derive32(vault, keys, "qel-sync/v1/relay"));
    out.relay_content = hex_wiping(hkdf_derive32(vault, keys, "qel-sync/v1/relay/content"));
    out.room = hkdf_derive32(vault, keys, "qel-sync/v1/room");
    out.note = hkdf_derive32(vault, keys, "qel-sync/v1/note");
    return out;
}

std::string derive_lobby_key(const vault::Vault& vault, const SyncGroupKeys& keys) {
    return hex_wiping(hkdf_derive32(vault, keys, "qel-sync/v1/lobby/group"), 16);
}

std::string join_folder_box(const vault::Vault& vault) {
    return hex_wiping(derive_vault_subkey(vault, "qel-sync/v1/join/folder"));
}

std::string folder_box_name(const vault::Vault& vault, const SyncGroupKeys& keys, BoxPurpose purpose) {
    switch (purpose) {
        case BoxPurpose::Join: return join_folder_box(vault);
        case BoxPurpose::Group: return hex_wiping(hkdf_derive32(vault, keys, "qel-sync/v1/folder"));
        case BoxPurpose::Content: break;
    }
    return hex_wiping(hkdf_derive32(vault, keys, "qel-sync/v1/folder/content"));
}

std::string join_relay_box(const vault::Vault& vault) {
    return hex_wiping(derive_vault_subkey(vault, "qel-sync/v1/join/relay"));
}

RelayBox relay_box_address(const vault::Vault& vault, const SyncGroupKeys& keys, BoxPurpose purpose) {
    // Join is answered before any group derivation, so keys is not read for it.
    if (purpose == BoxPurpose::Join) return {join_relay_box(vault), std::nullopt};
    RelayKeys relay = derive_relay_key(vault, keys);
    RelayBox box;
    box.address = purpose == BoxPurpose::Group ? relay.relay : relay.relay_content;
    // The address is part of the info, so the group and content mailboxes get different box keys
    // from the same note.
    box.box_key = hex_wiping(hkdf32(relay.note, {}, {core::as_bytes("qel-sync/v1/boxw"), core::as_bytes(box.address)}));
    core::wipe(relay.note);
    return box;
}

core::Key derive_del_key(const core::Key& key, std::string_view name, std::string_view device, std::uint64_t seq) {
    std::uint8_t be[8];
    // Big-endian: seq = 258 ends in the bytes 01 02.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    static constexpr std::uint8_t zero[1] = {0};
    // The zero bytes keep name and device apart: "ab" with "c" and "a" with "bc" would otherwise
    // join to the same info.
    return hkdf32(key, {},
                  {core::as_bytes("qel-sync/v1/del"), core::as_bytes(name), zero, core::as_bytes(device), zero, be});
}

core::Key hkdf32(Span ikm, Span salt, std::initializer_list<Span> info) {
    std::vector<std::uint8_t> joined;
    // Pieces are joined with nothing between them, so a caller with variable parts has to pass its
    // own separators, as derive_del_key does.
    for (const Span piece : info) joined.insert(joined.end(), piece.begin(), piece.end());
    core::Key out = hkdf_to_key(ikm, salt, joined);
    core::wipe(joined);
    return out;
}

core::Key hmac_fields(Span key, std::span<const Span> fields) {
    std::string message;
    for (const Span field : fields) {
        // The length before each field keeps the borders: "ab", "c" and "a", "bc" give different
        // messages.
        fields_put_u32(message, field.size());
        message.append(reinterpret_cast<const char*>(field.data()), field.size());
    }
    core::Key tag = core::hmac_sha256(key, core::as_bytes(message));
    core::wipe(message.data(), message.size());
    return tag;
}

bool hmac_fields_verify(Span key, std::span<const Span> fields, Span tag) {
    core::Key expected = hmac_fields(key, fields);
    KeyWipe wipe(expected);
    return core::same_secret(expected, tag);
}

}  // namespace ovik::sync
