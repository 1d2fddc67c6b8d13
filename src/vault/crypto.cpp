#include "vault/crypto.hpp"

#include "core/hex.hpp"
#include "core/sealed_file.hpp"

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

int open_file_with_vault_key(const Vault& vault, const std::string& path, const core::PieceSink& sink,
                             core::ByteBuffer& out) {
    Key key = vault.key();
    KeyWiper wiper{key};
    return core::open_sealed_file(key, path, sink, out);
}

void seal_parts_to_file_with_vault_key(const Vault& vault, const std::string& target,
                                       std::span<const std::span<const std::uint8_t>> parts, const core::PieceSink& sink,
                                       mode_t mode) {
    Key key = vault.key();
    KeyWiper wiper{key};
    core::write_sealed_file(target, key, parts, sink, mode);
}

std::string db_key_hex(const Vault& vault) {
    Key key = vault.key();
    KeyWiper wiper{key};
    return core::hex(key);
}

Key vault_key_get(const Vault& vault) { return vault.key(); }

}  // namespace ovik::vault
