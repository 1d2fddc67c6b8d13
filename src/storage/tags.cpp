/*
 * Splits the `tags` text of each card that has one and lets an ordered set drop the repeats and do
 * the sorting, so no sort is needed at the end.
 */
#include "storage/tags.hpp"

#include <set>

#include "db/connection.hpp"
#include "storage/card_org.hpp"
#include "storage/row_read.hpp"

namespace ovik::storage {

std::vector<std::string> all_tags(db::Db& db) {
    std::set<std::string> tags;  // std::less<std::string> compares bytes as unsigned
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT tags FROM cards WHERE tags IS NOT NULL AND tags != ''");
    while (stmt->step())
        for (auto& tag : tags_split(read_text(*stmt, 0))) tags.insert(std::move(tag));
    return {tags.begin(), tags.end()};
}

}  // namespace ovik::storage
