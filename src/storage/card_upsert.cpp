#include "storage/card_upsert.hpp"

#include "storage/card_org.hpp"
#include "storage/json_text_read.hpp"

namespace ovik::storage {
namespace {

// SET expressions of an upsert all see the row as it was, so the keep-or-clear test of the
// update columns compares against the stored link before it is replaced. The row takes the
// path the save has just written: keeping an older path would leave the row naming a file
// that no longer receives the card's saves.
constexpr std::string_view kUpsert =
    "INSERT INTO cards (id, folder_id, name, creator, spec_source, favorite, blob_path, image, tags, notes, "
    "description, personality, scenario, search_text, created_at, updated_at, features, ovik_id, "
    "ovik_version_id, ovik_version_num, ovik_indexed, char_name, extras) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, 1, ?21, ?22) "
    "ON CONFLICT(id) DO UPDATE SET "
    "name=excluded.name, char_name=excluded.char_name, creator=excluded.creator, "
    "spec_source=excluded.spec_source, favorite=excluded.favorite, folder_id=excluded.folder_id, "
    "tags=excluded.tags, notes=excluded.notes, description=excluded.description, "
    "personality=excluded.personality, scenario=excluded.scenario, search_text=excluded.search_text, "
    "updated_at=excluded.updated_at, features=excluded.features, extras=excluded.extras, "
    "blob_path=excluded.blob_path, "
    "image=COALESCE(excluded.image, cards.image), "
    "update_status=CASE WHEN excluded.ovik_id IS cards.ovik_id AND excluded.ovik_version_id IS cards.ovik_version_id "
    "THEN cards.update_status ELSE NULL END, "
    "update_version_num=CASE WHEN excluded.ovik_id IS cards.ovik_id AND excluded.ovik_version_id IS "
    "cards.ovik_version_id THEN cards.update_version_num ELSE NULL END, "
    "ovik_id=excluded.ovik_id, ovik_version_id=excluded.ovik_version_id, "
    "ovik_version_num=excluded.ovik_version_num, ovik_indexed=1";

}  // namespace

void card_row_upsert(db::Connection& conn, const CardMeta& row, const std::string& blob_path,
                     const std::string& search_text, const std::string& description, const std::string& personality,
                     const std::string& scenario) {
    const std::string features =
        row.features && row.features->is_object() && !row.features->empty() ? json_write(*row.features) : "{}";
    auto stmt = conn.cached(kUpsert);
    stmt->bind(1, row.id)
        .bind(2, row.folder_id)
        .bind(3, row.name)
        .bind(4, row.creator)
        .bind(5, row.spec_source)
        .bind(6, row.favorite)
        .bind(7, blob_path)
        .bind(8, row.image)
        .bind(9, tags_join(row.tags))
        .bind(10, row.notes.value_or(""))
        .bind(11, description)
        .bind(12, personality)
        .bind(13, scenario)
        .bind(14, search_text)
        .bind(15, row.created_at)
        .bind(16, row.updated_at)
        .bind(17, features)
        .bind(18, row.ovik_id)
        .bind(19, row.ovik_version_id)
        .bind(20, row.ovik_version_num)
        .bind(21, row.char_name.value_or(""))
        .bind(22, row.extras.value_or(""));
    stmt->run();
}

}  // namespace ovik::storage
