/*
 * Two reads of the library's database, each made under its own db.lock(), and a sort that works on
 * the names it is given and touches no database.
 */
#include "sync/ledger/picture_lists.hpp"

#include <algorithm>

#include "db/connection.hpp"
#include "media/image_store.hpp"

namespace ovik::sync {

std::map<std::string, std::pair<std::string, std::string>> cards_with_images(db::Db& db) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto conn = db.lock();
    auto st = conn->cached("SELECT id, image FROM cards WHERE image IS NOT NULL AND image != ''");
    while (st->step()) {
        auto id = st->get_text(0);
        out.insert_or_assign(media::image_file_stem(id), std::pair(id, st->get_text(1)));
    }
    return out;
}

std::int64_t table_count(db::Db& db, std::string_view table) {
    auto conn = db.lock();
    return conn->cached("SELECT count(*) FROM " + std::string(table))->query_row().get_int64(0);
}

void pics_order_key(std::vector<std::string>& names, const std::set<std::string, std::less<>>& missing,
                    const std::set<std::string, std::less<>>& cards) {
    std::stable_sort(names.begin(), names.end(), [&](const std::string& x, const std::string& y) {
        // False sorts before true, hence the negations: a name in both sets ranks (false, false),
        // one only in `missing` (false, true), one only in `cards` (true, false), one in neither
        // (true, true).
        const auto rank = [&](const std::string& n) { return std::pair(!missing.contains(n), !cards.contains(n)); };
        return rank(x) < rank(y);
    });
}

}  // namespace ovik::sync
