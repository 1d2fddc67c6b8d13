#include "sync/ledger/group_reads.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "storage/settings_store.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {

std::string device_slot_name(std::string_view folder) {
    std::string text(folder);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    text = core::unicode_lower(core::utf8_lossy(text));
    std::string input = "qel-sync/v1/slot";
    input.push_back('\0');
    input += text;
    return core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}).substr(0, 16);
}

namespace {

// Every doubt about the companion site's copy of the key keeps sync off, except a failure to
// read the cleared marker itself, which is the caller's failure.
bool sync_gate_open(const vault::Vault& vault, db::Db& db) {
    if (storage::settings_read(db, vault, "sync_ovik_cleared")) return true;
    try {
        if (storage::settings_read(db, vault, "ovik_account")) return false;
    } catch (const std::exception&) {
        return false;
    }
    std::optional<std::string> preview;
    try {
        preview = storage::settings_read(db, vault, "qel_preview");
    } catch (const std::exception&) {
        return false;
    }
    if (!preview) return true;
    const auto value = core::json_read_strict_or_discarded(*preview, core::JsonRepeats::LaterWins);
    if (value.is_discarded()) return false;
    if (!value.is_object()) return true;
    auto it = value.find("ovikDeletePending");
    return !(it != value.end() && it->is_boolean() && it->get<bool>());
}

}  // namespace

std::optional<std::string> device_id_of_folder(const std::filesystem::path& app_data, std::string_view folder) {
    std::vector<std::uint8_t> bytes;
    if (core::read_file_errno((app_data / "sync-device.json").string(), bytes) != 0) return std::nullopt;
    const auto file = core::json_read_strict_or_discarded(core::json_text(bytes), core::JsonRepeats::LaterWins);
    if (!file.is_object()) return std::nullopt;
    auto slot = file.find(device_slot_name(folder));
    if (slot == file.end() || !slot->is_object()) return std::nullopt;
    auto id = slot->find("id");
    if (id == slot->end() || !id->is_string() || id->get_ref<const std::string&>().size() != 32) return std::nullopt;
    return id->get<std::string>();
}

bool sync_recording_on(const vault::Vault& vault, db::Db& db) {
    const auto key_text = storage::settings_read(db, vault, "sync_epoch");
    if (!key_text) return false;
    {
        const auto trimmed = core::trim_unicode_space(*key_text);
        auto key = trimmed.size() % 2 == 0 ? core::hex_decode(trimmed) : std::nullopt;
        const bool ok = key && key->size() == 32;
        if (key) std::fill(key->begin(), key->end(), std::uint8_t{0});
        if (!ok) throw Error("the sync key is damaged");
    }
    if (!sync_gate_open(vault, db)) return false;
    std::optional<std::string> uuid;
    {
        auto conn = db.lock();
        uuid = sync_vault_uuid(*conn);
    }
    if (!uuid) return true;
    const auto synced = synced_vaults_load(vault, db);
    return std::any_of(synced.begin(), synced.end(), [&](const auto& v) { return v.first == *uuid; });
}

std::vector<std::pair<std::string, nlohmann::json>> roster_member_bodies(const vault::Vault& vault, db::Db& db) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    const auto text = storage::settings_read(db, vault, "sync_roster");
    if (!text) return out;
    const auto value = core::json_read_strict_or_discarded(*text, core::JsonRepeats::LaterWins);
    if (!value.is_array()) return out;
    for (const auto& member : value) {
        if (!member.is_object()) continue;
        auto id = member.find("id");
        if (id == member.end() || !id->is_string()) continue;
        out.emplace_back(id->get<std::string>(), member);
    }
    return out;
}

}  // namespace ovik::sync
