/*
 * Stages a manifest's folders, filings and sync settings as rows of the staging database, and
 * derives forge session names and chat notes from their JSON. The vault is not written here; the
 * rows reach it when the commit copies the staged tables. A sync manifest keeps its folder ids,
 * while other manifests are merged into the vault's folders by parent and name. Both ways fill a
 * map from manifest folder id to the id used after the restore, and filings are resolved through
 * it, so they are staged after the folders.
 */
#include "backup/restore_folders.hpp"

#include <algorithm>
#include <set>

#include "backup/json_fields.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "vault/crypto.hpp"

namespace ovik::backup {
namespace {

using Json = nlohmann::json;

// The type is checked first because get<bool> throws on another type; a 1 or "true" in the
// manifest reads as false.
bool flag_of(const Json& j, const char* key) {
    const Json& v = member(j, key);
    return v.is_boolean() && v.get<bool>();
}

std::string trimmed(const std::string& s) { return std::string(core::trim_unicode_space(core::utf8_lossy(s))); }

// Two folders count as the same when these keys match. `parent` must be the id after mapping, not
// the archive's: " Heroes " under v7 gives "v7 heroes", and at the top level " heroes".
std::string fold_key(const std::optional<std::string>& parent, const std::string& name) {
    return parent.value_or("") + " " + core::unicode_lower(trimmed(name));
}

void stage_folder(db::Connection& stage, const std::string& id, const std::optional<std::string>& parent,
                  const std::string& name, const std::string& kind, bool hidden, bool show_nested) {
    // The commit takes created_at only for a folder new to the vault; one it updates by id keeps
    // its own.
    stage.cached("INSERT INTO folders (id, parent_id, name, kind, hidden, show_nested, created_at) "
                 "VALUES (?1,?2,?3,?4,?5,?6,?7)")
        ->bind_all(id, parent, name, kind, static_cast<std::int64_t>(hidden), static_cast<std::int64_t>(show_nested),
                   static_cast<std::int64_t>(core::now_secs()))
        .run();
}

void restore_folder_items(db::Connection& stage, const Json& manifest, const std::map<std::string, std::string>& map) {
    const Json& items = member(manifest, "folder_items");
    if (!items.is_array()) return;
    for (const Json& item : items) {
        const auto kind = text_of(item, "kind"), item_id = text_of(item, "item_id"), folder = text_of(item, "folder_id");
        if (!kind || !item_id || !folder) continue;
        if (*kind != "lorebook" && *kind != "generator" && *kind != "doc_style") continue;
        // A filing follows its folder to the id chosen for it. Without a map entry, as for a
        // skipped folder, the filing is dropped and the item stays filed as the vault has it.
        auto it = map.find(*folder);
        if (it == map.end()) continue;
        stage.cached("INSERT OR REPLACE INTO items (kind, item_id, folder_id) VALUES (?1,?2,?3)")
            ->bind_all(*kind, *item_id, it->second)
            .run();
    }
}

// State of one merge. `map`, `skipped` and `folders` belong to the caller; `used` lasts across all
// kinds, while `names` is rebuilt for each kind.
struct Merge {
    db::Connection& stage;
    std::map<std::string, std::string>& map;
    std::set<std::string> used;
    std::map<std::string, std::string> names;
    std::vector<std::string>& skipped;
    std::uint64_t& folders;

    void place(const Json& f, const std::string& kind, const std::optional<std::string>& parent) {
        const auto raw_name = text_of(f, "name");
        const std::string name = raw_name ? trimmed(*raw_name) : std::string();
        const std::string key = fold_key(parent, name);
        const auto archive_id = text_of(f, "id");
        // A match stages no row, so the existing folder keeps its flags, yet it still counts as
        // restored. If archive folder a1 "Heroes" matches vault folder v7, a1 maps to v7, and a
        // child "mages" is then looked up as "v7 mages". Archive folders sharing a key collapse
        // into one the same way.
        if (auto it = names.find(key); it != names.end()) {
            if (archive_id) map[*archive_id] = it->second;
            ++folders;
            return;
        }
        // No map entry is made here, so the children of a refused folder find no parent and end up
        // at the top level.
        if (name.empty()) {
            skipped.push_back("folder : Folder name can't be empty.");
            return;
        }
        std::string id;
        // The archive's id is kept only while it is free. The commit updates folders on an id
        // conflict, so reusing a vault folder's id would overwrite that folder with this one.
        if (archive_id && !archive_id->empty() && archive_id->size() <= 128 && !used.count(*archive_id))
            id = *archive_id;
        else
            id = core::new_id();
        used.insert(id);
        stage_folder(stage, id, parent, name, kind, flag_of(f, "hidden"), flag_of(f, "show_nested"));
        names[key] = id;
        if (archive_id) map[*archive_id] = id;
        ++folders;
    }
};

std::size_t utf16_units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

// The first 40 UTF-16 units, "…" after when the text is longer; a pair cut in half reads U+FFFD.
std::string cut_40(std::string_view text) {
    const std::u32string cps = core::code_points_lossy(text);
    std::size_t units = 0;
    for (char32_t cp : cps) units += utf16_units(cp);
    if (units <= 40) return std::string(text);
    std::string out;
    std::size_t used = 0;
    for (char32_t cp : cps) {
        const std::size_t n = utf16_units(cp);
        if (used + n > 40) {
            // Only a pair met at unit 39 gets here with room left: 39 letters and an emoji give
            // the letters, U+FFFD and the ellipsis.
            if (used < 40) core::append_utf8(out, 0xFFFD);
            break;
        }
        core::append_utf8(out, cp);
        used += n;
    }
    return out + "\u2026";
}

}  // namespace

// `vault_folders` has to list the vault's folders of every kind, since both the name matches and
// the taken ids come from it. `skipped` and `folders` are added to, not reset.
std::map<std::string, std::string> restore_folders(db::Connection& stage, const std::vector<VaultFolder>& vault_folders,
                                                   const Json& manifest, std::vector<std::string>& skipped,
                                                   std::uint64_t& folders) {
    std::map<std::string, std::string> map;
    const Json& list = member(manifest, "folders");
    if (member(manifest, "sync").is_boolean() && member(manifest, "sync").get<bool>()) {
        // The vault's own folders map to themselves, so a sync batch can file an item in a folder
        // it does not carry.
        for (const auto& v : vault_folders) map[v.id] = v.id;
        if (list.is_array()) {
            for (const Json& f : list) {
                const auto id = text_of(f, "id"), kind = text_of(f, "kind");
                if (!id || !kind) continue;
                const auto name = text_of(f, "name");
                stage_folder(stage, *id, text_of(f, "parent_id"), name ? trimmed(*name) : std::string(), *kind,
                             flag_of(f, "hidden"), flag_of(f, "show_nested"));
                map[*id] = *id;
                ++folders;
            }
        }
        restore_folder_items(stage, manifest, map);
        return map;
    }

    Merge merge{stage, map, {}, {}, skipped, folders};
    for (const auto& v : vault_folders) merge.used.insert(v.id);
    const Json& other = member(manifest, "folders_other");
    for (const char* kind : {"card", "lorebook", "generator", "doc_style"}) {
        std::vector<const Json*> group;
        if (std::string_view(kind) == "card") {
            if (list.is_array())
                for (const Json& f : list) group.push_back(&f);
        } else if (other.is_array()) {
            for (const Json& f : other)
                if (text_of(f, "kind") == std::optional<std::string>(kind)) group.push_back(&f);
        }
        if (group.empty()) continue;
        // Names are matched within one kind, so a card folder and a lorebook folder may share a
        // name.
        merge.names.clear();
        for (const auto& v : vault_folders)
            if (v.kind == kind) merge.names[fold_key(v.parent_id, v.name)] = v.id;
        std::vector<const Json*> pending = group;
        bool placed_any = true;
        // Parents may be listed after their children, so passes repeat until one places nothing.
        // For A, B under A and C under B, the backward scan places A, then B, then C in three
        // passes. Scanning backward also keeps the erase from shifting entries not yet visited.
        while (!pending.empty() && placed_any) {
            placed_any = false;
            for (std::size_t i = pending.size(); i-- > 0;) {
                const auto parent = text_of(*pending[i], "parent_id");
                if (parent && !map.count(*parent)) continue;
                const Json* f = pending[i];
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                merge.place(*f, kind, parent ? std::optional<std::string>(map.at(*parent)) : std::nullopt);
                placed_any = true;
            }
        }
        // What remains has a parent that was never mapped, or sits in or below a loop of parents;
        // it goes to the top level instead of being lost.
        for (const Json* f : pending) merge.place(*f, kind, std::nullopt);
    }
    restore_folder_items(stage, manifest, map);
    return map;
}

void restore_sync_settings(db::Connection& stage, const vault::Vault& vault, const Json& manifest) {
    const Json& settings = member(manifest, "sync_settings");
    if (!settings.is_object()) return;
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto it = settings.begin(); it != settings.end(); ++it)
        if (it->is_string()) entries.emplace_back(it.key(), it->get<std::string>());
    std::sort(entries.begin(), entries.end());
    for (const auto& [key, value] : entries) {
        // Values are sealed here, before staging, so the commit can copy the blobs as they are.
        const auto sealed = vault::seal_with_vault_key(
            vault, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
        stage.cached("INSERT OR REPLACE INTO settings (key, blob) VALUES (?1, ?2)")
            ->bind_all(key, core::base64_encode(sealed))
            .run();
    }
}

// Tries the session's own name, then a name from the content its mode works on, then the first
// user message, then a fixed title for the mode. Blank text at any stage falls through to the
// next.
std::string forge_session_name(const Json& s) {
    if (auto n = text_of(s, "name"); n && !trimmed(*n).empty()) return trimmed(*n);
    const auto mode = text_of(s, "mode");
    const Json& card = member(s, "card");
    auto first_name = [&](const char* list) -> std::optional<std::string> {
        const Json& l = member(card, list);
        if (!l.is_array() || l.empty()) return std::nullopt;
        return text_of(l.front(), "name");
    };
    std::optional<std::string> by_mode;
    if (!mode || mode->empty() || *mode == "card") {
        by_mode = text_of(card, "name");
        // The placeholder name counts as none, which lets the first user message name the session.
        if (by_mode && trimmed(*by_mode) == "Unnamed character") by_mode.reset();
    } else if (*mode == "styles") {
        by_mode = first_name("doc_styles");
    } else if (*mode == "generators") {
        by_mode = first_name("generators");
    } else if (*mode == "lorebook") {
        by_mode = text_of(member(card, "world"), "worldbook_name");
    }
    if (by_mode && !trimmed(*by_mode).empty()) return trimmed(*by_mode);
    const Json& messages = member(s, "messages");
    if (messages.is_array()) {
        for (const Json& m : messages) {
            if (text_of(m, "role") != std::optional<std::string>("user")) continue;
            if (auto c = text_of(m, "content")) {
                const std::string t = trimmed(*c);
                if (!t.empty()) return cut_40(t);
            }
            // Only the first user message is considered, even when its content is blank or
            // missing.
            break;
        }
    }
    if (mode == std::optional<std::string>("styles")) return "Untitled style";
    if (mode == std::optional<std::string>("generators")) return "Untitled generator";
    if (mode == std::optional<std::string>("lorebook")) return "Untitled lorebook";
    return "Untitled session";
}

// Keeps at most the first 200 code points, counted after trimming; a blank note becomes no note.
// Unlike the session name's cut, this one counts code points and adds no ellipsis.
std::optional<std::string> vode_note(const Json& chat) {
    const auto note = text_of(chat, "note");
    if (!note) return std::nullopt;
    const std::string t = trimmed(*note);
    if (t.empty()) return std::nullopt;
    std::string out;
    std::size_t n = 0;
    for (char32_t cp : core::code_points_lossy(t)) {
        if (n++ == 200) break;
        core::append_utf8(out, cp);
    }
    return out;
}

}  // namespace ovik::backup
