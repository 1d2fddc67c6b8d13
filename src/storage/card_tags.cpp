/*
 * Edits the tag lists of chosen cards or of the whole library, in the sealed documents and in the
 * rows. Each command takes a sync guard, collects candidates from the table, and passes rewrite a
 * rule that turns an old tag list into a new one. rewrite calls card_tags_write for the cards
 * whose list differs, which seals the document before it updates the row. The guard comes before
 * the collecting and lives until the command returns.
 */
#include "storage/card_tags.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/id_file_name.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "db/content_write.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/card_fields.hpp"
#include "storage/card_org.hpp"
#include "storage/json_text_read.hpp"
#include "storage/row_read.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {
namespace {

using Json = nlohmann::json;
using Rule = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// What a rule and the later write need from a row, copied out so that the database lock can be
// released before documents are opened.
struct Candidate {
    std::string id;
    std::string blob_path;
    std::vector<std::string> tags;
};

// The chosen cards, in the given order; ids without a readable row are passed over.
std::vector<Candidate> collect_chosen(db::Db& db, const std::vector<std::string>& ids) {
    std::vector<Candidate> out;
    auto conn = db.lock();
    for (const auto& id : ids) {
        try {
            auto stmt = conn->cached("SELECT blob_path, tags FROM cards WHERE id=?1");
            stmt->bind(1, id);
            if (!stmt->step()) continue;
            out.push_back({id, read_text(*stmt, 0), tags_split(read_text_opt(*stmt, 1))});
        } catch (const std::exception&) {
            // An unreadable row is left out.
        }
    }
    return out;
}

// Every card; a row that cannot be read fails the command before anything is written.
std::vector<Candidate> collect_all(db::Db& db) {
    std::vector<Candidate> out;
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT id, blob_path, tags FROM cards");
    while (stmt->step()) out.push_back({read_text(*stmt, 0), read_text(*stmt, 1), tags_split(read_text_opt(*stmt, 2))});
    return out;
}

// The comparison is of whole lists, order included, so a card that the rule leaves alone is not
// sealed again. A card whose write returns false is skipped without being counted. An exception
// ends the loop, and cards already written keep their new tags.
std::int64_t rewrite(const vault::Vault& vault, db::Db& db, const std::vector<Candidate>& candidates,
                     const Rule& rule) {
    std::int64_t changed = 0;
    for (const auto& c : candidates) {
        const auto next = rule(c.tags);
        if (next == c.tags) continue;
        if (card_tags_write(vault, db, c.id, c.blob_path, next)) ++changed;
    }
    return changed;
}

// Names match byte for byte, so "Elf" does not remove "elf". The remaining tags keep their order.
std::vector<std::string> without(const std::vector<std::string>& tags, const std::vector<std::string>& drop) {
    const std::set<std::string> gone(drop.begin(), drop.end());
    std::vector<std::string> out;
    for (const auto& t : tags)
        if (!gone.count(t)) out.push_back(t);
    return out;
}

// Folds every failure it meets into no value: an unreadable file, a failed opening, text that is
// not UTF-8 and a parse error. The caller can then skip the card without telling these apart.
std::optional<Json> open_document(const vault::Vault& vault, const std::string& path) {
    std::vector<std::uint8_t> sealed;
    if (core::read_file_errno(path, sealed) != 0) return std::nullopt;
    try {
        const auto plain = vault::open_with_vault_key(vault, sealed);
        const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
        if (!core::valid_utf8(text)) return std::nullopt;
        return json_read(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A tag the page adds is stored inside the cards' tag lists; one holding a NUL could never be
// matched again.
void refuse_nul_tags(const std::vector<std::string>& tags) {
    for (const auto& t : tags) core::refuse_nul(t, "That tag is not allowed.");
}

// The cards a tag edit may change, for sync.
media::SyncSaveGuard card_items_guard(db::Db& db, const vault::Vault& vault, const std::vector<std::string>& ids) {
    std::vector<media::ItemRef> refs;
    for (const auto& id : ids) refs.push_back(media::item_ref("card", id));
    return media::SyncSaveGuard::items(db, vault, std::move(refs));
}

}  // namespace

bool card_tags_write(const vault::Vault& vault, db::Db& db, const std::string& id,
                     const std::string& blob_path, const std::vector<std::string>& tags) {
    auto doc = open_document(vault, blob_path);
    if (!doc || !doc->is_object()) return false;
    const Json list = tags;
    // This copy is updated only where the object already exists; it is not created for cards that
    // lack it.
    if (auto data = doc->find("data"); data != doc->end() && data->is_object())
        if (auto meta = data->find("metadata"); meta != data->end() && meta->is_object()) (*meta)["tags"] = list;
    Json& org = (*doc)["org"];
    // A missing or non-object "org" is replaced by an empty object, because the tags must have
    // somewhere to go.
    if (!org.is_object()) org = Json::object();
    org["tags"] = list;
    db::ContentWrite write(vault, {db::ContentKind::Tags, id});
    // Only the sealing is inside the try. A failure there skips the card with its row untouched,
    // while a failure of the row update below reaches the caller.
    try {
        write.seal_file(blob_path, json_write(*doc));
    } catch (const std::exception&) {
        return false;
    }
    // Taken from the document after the edit, so the row's search text is built from the new tags'
    // document and not the old one.
    const std::string search_text = card_search_text(*doc);
    write.upsert(db, [&](db::Connection& conn) {
        conn.cached("UPDATE cards SET tags=?2, search_text=?3 WHERE id=?1")
            ->bind_all(id, tags_join(tags), search_text)
            .run();
    });
    return true;
}

std::int64_t cards_add_tags(vault::Vault& vault, db::Db& db, std::vector<std::string> ids,
                            std::vector<std::string> add) {
    refuse_nul_tags(add);
    auto guard = card_items_guard(db, vault, ids);
    return rewrite(vault, db, collect_chosen(db, ids), [&](const std::vector<std::string>& tags) {
        // The card's own tags go first and the added ones after them. When dedup_tags gives back
        // the list the card had, rewrite leaves the card alone.
        std::vector<std::string> next = tags;
        next.insert(next.end(), add.begin(), add.end());
        return dedup_tags(next);
    });
}

std::int64_t cards_remove_tags(vault::Vault& vault, db::Db& db, std::vector<std::string> ids,
                               std::vector<std::string> remove) {
    auto guard = card_items_guard(db, vault, ids);
    return rewrite(vault, db, collect_chosen(db, ids),
                   [&](const std::vector<std::string>& tags) { return without(tags, remove); });
}

std::int64_t tags_merge(vault::Vault& vault, db::Db& db, std::vector<std::string> sources,
                        std::string target) {
    // Only the target is trimmed; the sources must equal the stored tags exactly.
    const std::string trimmed(core::trim_unicode_space(target));
    if (trimmed.empty()) throw Error("target tag can't be empty");
    refuse_nul_tags({trimmed});
    // Any card may hold a source tag, so the guard covers the whole kind and not a list of ids.
    auto guard = media::SyncSaveGuard::kinds(db, vault, {"card"});
    const std::set<std::string> from(sources.begin(), sources.end());
    return rewrite(vault, db, collect_all(db), [&](const std::vector<std::string>& tags) {
        std::vector<std::string> next;
        // Replaces in place: with sources "elf" and "elves" and target "Elf", the list elf, human,
        // elves becomes Elf, human, Elf before the repeats are dealt with.
        for (const auto& t : tags) next.push_back(from.count(t) ? trimmed : t);
        return dedup_tags(next);
    });
}

std::int64_t tags_delete(vault::Vault& vault, db::Db& db, std::vector<std::string> names) {
    auto guard = media::SyncSaveGuard::kinds(db, vault, {"card"});
    return rewrite(vault, db, collect_all(db),
                   [&](const std::vector<std::string>& tags) { return without(tags, names); });
}

std::int64_t tags_rewrite(vault::Vault& vault, db::Db& db, std::map<std::string, std::string> mapping) {
    for (const auto& [from, to] : mapping) refuse_nul_tags({to});
    auto guard = media::SyncSaveGuard::kinds(db, vault, {"card"});
    // With nothing to map, no card is read.
    if (mapping.empty()) return 0;
    return rewrite(vault, db, collect_all(db), [&](const std::vector<std::string>& tags) {
        std::vector<std::string> next;
        for (const auto& t : tags) {
            // Each tag is looked up once and the result is not looked up again: with a to b and b
            // to c, a tag "a" ends as "b". Two names can therefore be swapped in one call.
            auto it = mapping.find(t);
            next.push_back(it == mapping.end() ? t : it->second);
        }
        return dedup_tags(next);
    });
}

}  // namespace ovik::storage
