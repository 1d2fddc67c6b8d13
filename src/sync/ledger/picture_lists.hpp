#pragma once
// The card pictures the picture exchange offers and the order in which it takes names.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace ovik::sync {

// Picture key (the card id with "/", "\" and ":" made "_") -> (card id, image). When two ids
// give one key, the row read later wins.
std::map<std::string, std::pair<std::string, std::string>> cards_with_images(db::Db& db);

// The rows of one of the library's tables; `table` is placed into the statement text, so
// callers pass only names of their own.
std::int64_t table_count(db::Db& db, std::string_view table);

// A stable order: names in `missing` (pictures the page asked for and this device lacks)
// first, those also in `cards` before the others; then names in `cards`; then the rest.
void pics_order_key(std::vector<std::string>& names, const std::set<std::string, std::less<>>& missing,
                    const std::set<std::string, std::less<>>& cards);

}  // namespace ovik::sync
