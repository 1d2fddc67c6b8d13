/*
 * Reads the stored folder setting by undoing its storage layers in order: base64 text, then the
 * vault's encryption, then a UTF-8 check.
 */
#include "models/models_dir_setting.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "vault/crypto.hpp"

namespace ovik::models {

std::optional<std::string> read_models_dir_setting(db::Db& db, const vault::Vault& vault) {
    std::optional<std::string> stored;
    {
        // The block ends the statement and the connection's hold before decoding and decryption
        // start; only the copied text leaves it.
        auto conn = db.lock();
        auto stmt = conn->cached("SELECT blob FROM settings WHERE key=?1");
        stmt->bind(1, "models_dir");
        if (stmt->step()) stored = stmt->get_text(0);
    }
    if (!stored) return std::nullopt;
    const auto sealed = core::base64_decode(*stored);
    if (!sealed) throw Error("settings blob is not valid base64");
    const vault::Bytes plain = vault::open_with_vault_key(vault, *sealed);
    std::string text(plain.begin(), plain.end());
    if (!core::valid_utf8(text)) throw Error("settings blob is not valid UTF-8");
    return text;
}

}  // namespace ovik::models
