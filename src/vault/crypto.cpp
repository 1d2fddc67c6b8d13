#include "vault/crypto.hpp"

#include "core/hex.hpp"

namespace ovik::vault {
namespace {

// Wipes a key copy when the scope ends, however it ends.
struct KeyWiper {
    Key& key;
    ~KeyWiper() { core::wipe(key); }
};

}  // namespace

core::Bytes seal_with_vault_key(const Vault& vault, std::span<const std::uint8_t> plaintext) {
    Key key = vault.key();
    KeyWiper wiper{key};
    return core::seal_blob(key, plaintext);
}

core::Bytes open_with_vault_key(const Vault& vault, std::span<const std::uint8_t> sealed) {
    Key key = vault.key();
    KeyWiper wiper{key};
    return core::open_blob(key, sealed);
}

core::ByteBuffer seal_parts_with_vault_key(const Vault& vault, std::span<const std::span<const std::uint8_t>> parts,
                                           const core::PieceSink& sink) {
    Key key = vault.key();
    KeyWiper wiper{key};
    return core::seal_blob_parts(key, parts, sink);
}

core::ByteBuffer open_with_vault_key(const Vault& vault, std::span<const std::uint8_t> sealed, const core::PieceSink& sink) {
    Key key = vault.key();
    KeyWiper wiper{key};
    return core::open_blob(key, sealed, sink);
}

std::string db_key_hex(const Vault& vault) {
    Key key = vault.key();
    KeyWiper wiper{key};
    return core::hex(key);
}

Key vault_key_get(const Vault& vault) { return vault.key(); }

}  // namespace ovik::vault
