/*
 * Summarises a backup for display without restoring it, producing the same record for both
 * formats. An archive is judged by its manifest and entry names, and only card and lorebook JSON
 * entries are opened; a legacy file is parsed whole and its lists are measured. Absent or mistyped
 * parts count as zero or null, so an odd item does not stop the summary, whereas a file that
 * cannot be read as a backup ends it with an exception.
 */
#include "backup/peek.hpp"

#include <filesystem>

#include "backup/archive_reader.hpp"
#include "core/error.hpp"
#include "storage/card_names.hpp"

namespace ovik::backup {
namespace fs = std::filesystem;
namespace {

// Gives null for a value that is no object, a missing key or a member that is not text, so callers
// can chain lookups without checking each level.
nlohmann::json text_or_null(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? *it : nlohmann::json(nullptr);
}

// The name comes from two places. A non-empty "char_ui_name" under data.metadata goes through
// shown_name together with the plain data.name; otherwise the plain name is used alone. With
// "char_ui_name" set to "" and a name of "Mira", the result is "Mira"; with neither, it is null.
nlohmann::ordered_json card_item(const nlohmann::json& entry) {
    const nlohmann::json card = entry.is_object() && entry.contains("card") ? entry["card"] : nlohmann::json();
    nlohmann::json name = nullptr;
    const nlohmann::json data = card.is_object() && card.contains("data") ? card["data"] : nlohmann::json();
    const nlohmann::json plain = text_or_null(data, "name");
    const nlohmann::json meta = data.is_object() && data.contains("metadata") ? data["metadata"] : nlohmann::json();
    const nlohmann::json ui = text_or_null(meta, "char_ui_name");
    if (ui.is_string() && !ui.get_ref<const std::string&>().empty()) {
        name = storage::shown_name(ui.get<std::string>(),
                                   plain.is_string() ? std::optional<std::string>(plain.get<std::string>()) : std::nullopt);
    } else {
        name = plain;
    }
    return {{"id", text_or_null(card, "id")}, {"name", name}};
}

// A lorebook entry has its id and name at the top level, unlike a card, whose record sits under
// "card".
nlohmann::ordered_json book_item(const nlohmann::json& entry) {
    return {{"id", text_or_null(entry, "id")}, {"name", text_or_null(entry, "name")}};
}

std::size_t array_size(const nlohmann::json& doc, const char* key) {
    if (!doc.is_object()) return 0;
    const auto it = doc.find(key);
    return it != doc.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

nlohmann::ordered_json backup_peek(db::DataRoot& root, std::string path) {
    const fs::path scratch = fs::path(db::data_root_get(root)) / ".backup-peek";
    std::error_code ec;
    // A folder left from an earlier peek is no error here.
    fs::create_directories(scratch, ec);
    if (ec) throw Error(ec.message());
    struct Cleanup {
        fs::path p;
        // Runs on every way out, exceptions included. The error_code form of remove_all is used
        // because a filesystem error thrown during unwinding would end the program.
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } cleanup{scratch};

    nlohmann::ordered_json cards = nlohmann::ordered_json::array(), books = nlohmann::ordered_json::array();
    std::uint64_t chats = 0, forge = 0, stories = 0, extensions = 0, images = 0, folders = 0;
    nlohmann::json settings = nullptr;
    if (backup_is_archive(path)) {
        ArchiveReader zip(path);
        const nlohmann::json manifest = zip.manifest();
        // The contains check is needed: reading a missing key with [] on a const JSON object is
        // not allowed.
        if (manifest.is_object() && manifest.contains("settings")) settings = manifest["settings"];
        for (const std::string& name : zip.names()) {
            // The shortest prefixes tested below, such as "chats/", have six characters, so a
            // shorter name cannot match.
            if (name.size() < 6) continue;
            if (name.starts_with("chats/")) ++chats;
            else if (name.starts_with("forge/")) ++forge;
            else if (name.starts_with("stories/")) ++stories;
            else if (name.starts_with("extensions/") && name.ends_with(".qelext")) ++extensions;
            else if ((name.starts_with("cards/") || name.starts_with("worldbooks/")) && name.ends_with(".json")) {
                // Only the ".json" entries are opened, so a card's picture "cards/0.img" adds no
                // second card. An entry that yields no JSON still gets a place in the list, with
                // null id and name, which keeps the number of cards right.
                const auto text = zip.read(name);
                const nlohmann::json doc = text ? archive_json(*text).value_or(nullptr) : nlohmann::json(nullptr);
                if (name.starts_with("cards/")) cards.push_back(card_item(doc));
                else books.push_back(book_item(doc));
            }
        }
        // Pictures are counted from the manifest's map, not from the "images/" entries; without
        // that map the count stays 0.
        if (manifest.is_object() && manifest.contains("images") && manifest["images"].is_object())
            images = manifest["images"].size();
        folders = array_size(manifest, "folders") + array_size(manifest, "folders_other");
    } else {
        // The legacy branch never sets `extensions`, so it is reported as 0.
        const nlohmann::json doc = legacy_backup_read(path);
        if (doc.contains("cards") && doc["cards"].is_array())
            for (const auto& c : doc["cards"]) cards.push_back(card_item(c));
        if (doc.contains("worldbooks") && doc["worldbooks"].is_array())
            for (const auto& b : doc["worldbooks"]) books.push_back(book_item(b));
        chats = array_size(doc, "chats");
        images = array_size(doc, "images");
        forge = array_size(doc, "forgeSessions");
        stories = array_size(doc, "stories");
        // Both folder lists are added together, as for an archive: 3 and 2 give 5.
        folders = array_size(doc, "folders") + array_size(doc, "folders_other");
        if (doc.contains("settings")) settings = doc["settings"];
    }
    return {{"cards", std::move(cards)}, {"books", std::move(books)}, {"chats", chats},     {"images", images},
            {"folders", folders},        {"forge", forge},            {"stories", stories}, {"extensions", extensions},
            {"settings", settings}};
}

}  // namespace ovik::backup
