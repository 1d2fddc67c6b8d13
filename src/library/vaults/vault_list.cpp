/*
 * Converts the account's vault list between its stored settings text and VaultList, and keeps the
 * rules for vault names and the file names made from them. Parsing is all or nothing: the helpers
 * throw on the first wrong value and the parser answers with an empty list. A write replaces the
 * whole stored text, so a change has to lock, read, edit and write back in that order.
 */
#include "library/vaults/vault_list.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/id_file_name.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "library/vaults_startup.hpp"
#include "storage/settings_store.hpp"

namespace ovik::library {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kListKey = "vaults";

// Carries no text, since vault_list_parse gives the same empty list whatever was wrong.
struct NotAList {};

// Null reads the same as absent, which the round trip needs: vault_list_text writes null for an
// unset active or home_name.
std::optional<std::string> optional_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw NotAList{};
    return it->get<std::string>();
}

std::string required_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw NotAList{};
    return it->get<std::string>();
}

VaultEntry entry_of(const Json& e) {
    if (!e.is_object()) throw NotAList{};
    VaultEntry entry{required_text(e, "id"), required_text(e, "name"), required_text(e, "root"), 0, std::nullopt};
    // A missing created_at stays 0, but null or 1.5 is a wrong type and rejects the whole list,
    // not only this entry.
    if (const auto it = e.find("created_at"); it != e.end()) {
        if (!it->is_number_integer()) throw NotAList{};
        entry.created_at = it->get<std::int64_t>();
    }
    entry.sync_uuid = optional_text(e, "sync_uuid");
    return entry;
}

}  // namespace

// The pointer leads into `list`, so it is good only until that vector changes or the VaultList
// goes away.
const VaultEntry* VaultList::find(std::string_view id) const {
    for (const auto& e : list)
        if (e.id == id) return &e;
    return nullptr;
}

VaultList vault_list_parse(std::string_view text) {
    try {
        const Json j = core::json_read_strict(text);
        if (!j.is_object()) return {};
        VaultList out;
        out.active = optional_text(j, "active");
        out.home_name = optional_text(j, "home_name");
        if (const auto it = j.find("list"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) return {};
            for (const auto& e : *it) out.list.push_back(entry_of(e));
        }
        return out;
    } catch (const NotAList&) {
        return {};
    } catch (const Error&) {
        return {};
    }
}

std::string vault_list_text(const VaultList& list) {
    nlohmann::ordered_json out;
    out["active"] = list.active ? nlohmann::ordered_json(*list.active) : nullptr;
    out["home_name"] = list.home_name ? nlohmann::ordered_json(*list.home_name) : nullptr;
    out["list"] = nlohmann::ordered_json::array();
    for (const auto& e : list.list) {
        nlohmann::ordered_json entry;
        entry["id"] = e.id;
        entry["name"] = e.name;
        entry["root"] = e.root;
        entry["created_at"] = e.created_at;
        if (e.sync_uuid) entry["sync_uuid"] = *e.sync_uuid;
        out["list"].push_back(std::move(entry));
    }
    return out.dump();
}

VaultList vault_list_read(vault::Vault& vault, db::Db& db) {
    const auto text = storage::settings_read(db, vault, kListKey);
    return text ? vault_list_parse(*text) : VaultList{};
}

void vault_list_write(vault::Vault& vault, db::Db& db, const VaultList& list) {
    storage::settings_write(db, vault, kListKey, vault_list_text(list));
}

std::vector<VaultEntry> vault_list_entries(vault::Vault& vault, db::Db& db) { return vault_list_read(vault, db).list; }

// This is a plain std::mutex: a thread that already holds the lock must not ask for it again.
std::unique_lock<std::mutex> vault_list_lock(vault::VaultRegistry& registry) { return registry.lock_list(); }

std::string vault_name_rule(std::string_view name) {
    // Trimming comes before the cut, so leading spaces do not use up any of the 60 characters.
    const std::string_view trimmed = core::trim_unicode_space(name);
    if (trimmed.empty()) throw Error("Give the vault a name.");
    core::refuse_nul(trimmed, "That vault name is not allowed.");
    return std::string(core::utf8_prefix(trimmed, 60));
}

std::string home_db_path(const vault::VaultRegistry& registry) {
    const auto home = registry.get().home_root;
    if (!home) throw Error("the vault is not open");
    return vault_db_path(*home);
}

// The replaced characters are all ASCII, so UTF-8 sequences of several bytes come through whole.
std::string file_name_safe(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    return out;
}

// Only the vault name is made fit for a file name; `file_name` is used as given. Without a dot,
// "backup" and "Old" give "backup (Old)".
std::string vault_backup_name(std::string_view file_name, std::string_view vault_name) {
    const std::string safe = file_name_safe(vault_name);
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return fmt::format("{} ({})", file_name, safe);
    return fmt::format("{} ({}).{}", file_name.substr(0, dot), safe, file_name.substr(dot + 1));
}

}  // namespace ovik::library
