/*
 * Stores the group key as hex text in a sealed setting and decides whether sync may run. sync_gate
 * weighs the settings in a fixed order, sync_gate_check turns its answer into exceptions, and
 * gated_group_key passes that check before it derives anything.
 */
#include "sync/group/group_key.hpp"

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "storage/settings_store.hpp"

namespace ovik::sync {

namespace {

bool gate_setting_present_or_unreadable(const vault::Vault& vault, db::Db& db, std::string_view key) {
    try {
        return storage::settings_read(db, vault, key).has_value();
    } catch (const std::exception&) {
        // A value that cannot be opened may still be there, so it counts as present and blocks.
        return true;
    }
}

}  // namespace

std::optional<core::Key> key_from_hex(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode_space(text);
    // 64 digits decode to 32 bytes, so the copy below exactly fills the key.
    if (trimmed.size() != 64) return std::nullopt;
    auto bytes = core::hex_decode(trimmed);
    if (!bytes) return std::nullopt;
    core::Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    core::wipe(*bytes);
    return key;
}

std::optional<core::Key> sync_key_load(const vault::Vault& vault, db::Db& db) {
    auto text = storage::settings_read(db, vault, "sync_epoch");
    if (!text) return std::nullopt;
    auto key = key_from_hex(*text);
    // Wiped before the damage check, so the text is cleared on the throwing path too.
    core::wipe(text->data(), text->size());
    if (!key) throw Error("the sync key is damaged");
    return key;
}

void sync_key_save(vault::Vault& vault, db::Db& db, const core::Key& key) {
    std::string text = core::hex(key);
    storage::settings_write(db, vault, "sync_epoch", text);
    core::wipe(text.data(), text.size());
}

Gate sync_gate(const vault::Vault& vault, db::Db& db) {
    // The marker outranks the checks below, and its mere presence opens the gate. The read stands
    // outside any try, so its failure reaches the caller instead of becoming Blocked.
    if (storage::settings_read(db, vault, "sync_ovik_cleared")) return Gate::Open;
    if (gate_setting_present_or_unreadable(vault, db, "ovik_account")) return Gate::Blocked;
    std::optional<std::string> preview;
    try {
        preview = storage::settings_read(db, vault, "qel_preview");
    } catch (const std::exception&) {
        return Gate::Blocked;
    }
    // With neither an account nor a preview stored, nothing holds sync off.
    if (!preview) return Gate::Open;
    const auto doc = core::json_read_strict_or_discarded(*preview);
    if (doc.is_discarded()) return Gate::Blocked;
    if (doc.is_object()) {
        const auto it = doc.find("ovikDeletePending");
        // The type is asked first because get<bool>() throws on any other JSON type.
        if (it != doc.end() && it->is_boolean() && it->get<bool>()) return Gate::Blocked;
    }
    return Gate::Open;
}

void sync_gate_check(const vault::Vault& vault, db::Db& db) {
    // The gate's question reads sealed settings, which a locked vault cannot open: it has no
    // answer then, even where none of them is stored.
    if (!vault.holds_key()) throw vault::VaultLocked();
    if (sync_gate(vault, db) == Gate::Blocked) throw Error(kGateOffText);
}

SyncGroupKeys gated_group_key(vault::Vault& vault, db::Db& db, const core::Key& key, const VaultScopeRead& scope) {
    // Must come first: scope(db) is then not called while the vault is locked or the gate is
    // blocked.
    sync_gate_check(vault, db);
    return derive_group_key(vault, key, scope(db));
}

}  // namespace ovik::sync
