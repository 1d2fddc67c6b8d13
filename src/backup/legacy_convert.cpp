/*
 * Rewrites a parsed legacy document as a zip with one entry per card, picture or other item, and a
 * manifest at the end. Entries are queued with functions that build their text when the writer
 * reaches them, so only the references into the document are kept meanwhile. The document must
 * therefore stay alive and unchanged until the final close returns.
 */
#include "backup/legacy_convert.hpp"

#include <fmt/format.h>

#include "backup/archive_writer.hpp"
#include "backup/export_worker.hpp"
#include "backup/json_fields.hpp"
#include "media/image_store.hpp"

namespace ovik::backup {
namespace {

using Json = nlohmann::json;

// A missing or mistyped list reads as an empty one. The static array matters because callers keep
// the returned reference inside builders that run later.
const Json& array_of(const Json& j, const char* key) {
    static const Json empty = Json::array();
    const Json& v = member(j, key);
    return v.is_array() ? v : empty;
}

std::optional<std::pair<std::string, media::Bytes>> decode(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return media::data_uri_decode(v.get_ref<const std::string&>());
}

void add(ArchiveWriter& w, std::string name, std::function<std::string()> build) {
    PlannedEntry e;
    e.name = std::move(name);
    e.stored = true;
    e.build = std::move(build);
    w.add(std::move(e));
}

std::string bytes_text(const media::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

void legacy_backup_convert(const Json& doc, const std::string& path) {
    ArchiveWriter w(path);
    const Json& cards = array_of(doc, "cards");
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const Json& el = cards[i];
        const auto picture = decode(member(el, "image"));
        // The picture is decoded here once to learn that it is valid, and again when written, so
        // the decoded pictures are not all held in memory. `el` refers to an element of the
        // document, which outlives the loop; `i` below has to be copied.
        if (picture) add(w, fmt::format("cards/{}.img", i), [&el] { return bytes_text(decode(member(el, "image"))->second); });
        add(w, fmt::format("cards/{}.json", i), [&el, i, mime = picture ? picture->first : std::string(), has = picture.has_value()] {
            Json record = {{"card", member(el, "card")},
                           {"folder_id", member(el, "folder_id")},
                           {"created_at", member(el, "created_at")},
                           {"updated_at", member(el, "updated_at")}};
            // Card 3 with a picture becomes "cards/3.img" plus a "cards/3.json" whose "image"
            // names it; without a usable picture both image members are left out.
            if (has) {
                record["image"] = fmt::format("cards/{}.img", i);
                record["imageMime"] = mime;
            }
            return record.dump();
        });
    }
    // Pairs the document's field with the archive's folder. Entries are numbered by position, not
    // id: the second of the "forgeSessions" is "forge/1.json".
    for (const auto& [field, folder] : {std::pair{"chats", "chats"}, std::pair{"forgeSessions", "forge"},
                                        std::pair{"stories", "stories"}, std::pair{"worldbooks", "worldbooks"},
                                        std::pair{"snapshots", "snapshots"}}) {
        const Json& list = array_of(doc, field);
        for (std::size_t i = 0; i < list.size(); ++i)
            add(w, fmt::format("{}/{}.json", folder, i), [&list, i] { return list[i].dump(); });
    }
    Json images = Json::object();
    for (const Json& el : array_of(doc, "images")) {
        const Json& key = member(el, "key");
        if (!key.is_string()) continue;
        auto picture = decode(member(el, "dataUri"));
        if (!picture) continue;
        // The manifest keeps the key unchanged while the entry name goes through entry_key: "a/b"
        // is listed as "a/b" but stored as "images/a_b.img". Pictures skipped above appear in
        // neither place.
        images[key.get<std::string>()] = picture->first;
        add(w, "images/" + entry_key(key.get<std::string>()) + ".img",
            [&el] { return bytes_text(decode(member(el, "dataUri"))->second); });
    }
    // `images` is copied here, after the loop has filled it.
    add(w, "manifest.json", [&doc, images] {
        return Json{{"ovik_backup", 1},
                    {"settings", member(doc, "settings")},
                    {"folders", member(doc, "folders")},
                    {"folders_other", member(doc, "folders_other")},
                    {"folder_items", member(doc, "folder_items")},
                    {"images", images}}
            .dump();
    });
    w.close();
}

}  // namespace ovik::backup
