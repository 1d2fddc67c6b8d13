#include "storage/safe_id_taken.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace ovik::storage {
namespace {

// The characters a safe form's '_' may stand for.
constexpr char kSpellings[] = {'/', ':', '\\', '_'};

bool id_exists(db::Connection& conn, std::string_view table, const std::string& id) {
    return conn.cached(fmt::format("SELECT 1 FROM {} WHERE id=?1", table))->bind_all(id).step();
}

// Whether some id begins with `prefix`: the first id at or after it in key order does.
bool prefix_exists(db::Connection& conn, std::string_view table, const std::string& prefix) {
    auto stmt = conn.cached(fmt::format("SELECT id FROM {} WHERE id>=?1 ORDER BY id LIMIT 1", table));
    stmt->bind_all(prefix);
    return stmt->step() && stmt->get_text(0).starts_with(prefix);
}

}  // namespace

bool safe_id_taken(db::Connection& conn, std::string_view table, std::string_view safe,
                   std::optional<std::string_view> except) {
    // The pieces between the '_'s are the same in every id with this safe form.
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto cut = safe.find('_', start);
        pieces.push_back(safe.substr(start, cut == std::string_view::npos ? cut : cut - start));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    // Spell the id out piece by piece, keeping only the beginnings some stored id has: each kept
    // beginning is a different row's, so the list never outgrows the table.
    std::vector<std::string> heads{std::string(pieces.front())};
    for (std::size_t i = 1; i < pieces.size() && !heads.empty(); ++i) {
        const bool last = i + 1 == pieces.size();
        std::vector<std::string> next;
        for (const std::string& head : heads) {
            for (char c : kSpellings) {
                std::string candidate = head;
                candidate += c;
                candidate += pieces[i];
                if (last) {
                    if ((!except || *except != candidate) && id_exists(conn, table, candidate)) return true;
                } else if (prefix_exists(conn, table, candidate)) {
                    next.push_back(std::move(candidate));
                }
            }
        }
        heads = std::move(next);
    }
    // A safe form without '_' is spelt one way only.
    return pieces.size() == 1 && (!except || *except != heads.front()) && id_exists(conn, table, heads.front());
}

}  // namespace ovik::storage
