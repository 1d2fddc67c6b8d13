/*
 * Reads and writes the sync trash and the conflict table, and picks the label their items are
 * shown under. Bodies are stored as JSON text: writing replaces invalid UTF-8, and reading
 * conflict rows turns missing or unreadable text into null. Labels are taken from the first body
 * field that holds more than blanks, with the item's id as the last resort, so a null body still
 * gets one.
 */
#include "sync/apply/sync_tables.hpp"

#include "core/clock.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;

// A JSON string that is not blank, as stored.
std::optional<std::string> present_text(const json& body, std::initializer_list<const char*> path) {
    // An empty path leaves v at the body itself, which is how item_label tries an entry that is a
    // bare string.
    const json* v = &body;
    for (const char* key : path) {
        if (!v->is_object()) return std::nullopt;
        auto it = v->find(key);
        if (it == v->end()) return std::nullopt;
        v = &*it;
    }
    if (!v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    // Only the blank test uses the trimmed copy; the caller gets the text with its own spaces.
    if (core::trim_unicode_space(core::utf8_lossy(s)).empty()) return std::nullopt;
    return s;
}

// A direct chat is labelled by the start of its first user message. Later user messages are not
// tried: when the first has no usable text, the loop breaks and the id is the label.
std::string direct_label(std::string_view id, const json& body) {
    if (body.is_object()) {
        auto it = body.find("messages");
        if (it != body.end() && it->is_array()) {
            for (const auto& m : *it) {
                if (!m.is_object()) continue;
                auto role = m.find("role");
                if (role == m.end() || *role != "user") continue;
                if (auto c = present_text(m, {"content"})) return std::string(core::utf8_prefix(core::utf8_lossy(*c), 48));
                break;
            }
        }
    }
    return std::string(id);
}

// A stored JSON null, an SQL NULL and unreadable text all come out as null, so one bad row does
// not stop the whole list from being read.
json body_parse(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    auto v = core::json_read_strict_or_discarded(*text);
    return v.is_discarded() ? json(nullptr) : v;
}

}  // namespace

void trash_insert(db::Db& db, std::string_view kind, std::string_view id, std::string_view why,
                  const std::optional<std::string>& device, const json& body) {
    auto conn = db.lock();
    trash_insert_on(*conn, kind, id, why, device, body);
}

// Opens no transaction of its own, so a caller can commit the trash row together with the removal
// it covers, as delete_from_peer does.
void trash_insert_on(db::Connection& conn, std::string_view kind, std::string_view id, std::string_view why,
                     const std::optional<std::string>& device, const json& body) {
    // With the replace handler a body holding invalid UTF-8 is still stored, the bad bytes
    // replaced; the default handler would throw and the item could not be trashed.
    const auto text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    conn.cached("INSERT INTO sync_trash (kind, id, at, why, device, body) VALUES (?1,?2,?3,?4,?5,?6)")
        ->bind_all(kind, id, sync_now_ms(), why, device, text)
        .run();
}

std::vector<ConflictRow> conflict_rows_read(db::Db& db, const std::optional<std::string>& id) {
    std::vector<ConflictRow> rows;
    auto conn = db.lock();
    // One statement serves both uses. With a NULL id the comparison id = ?1 is never true, so only
    // the open rows match; with an id the first half is false and that row matches whether
    // resolved_at is set or not.
    auto st = conn->cached(
        "SELECT id, kind, item, reason, at, mine, loser_device, body, branch, resolved_at FROM sync_conflicts "
        "WHERE (?1 IS NULL AND resolved_at IS NULL) OR id = ?1 ORDER BY at");
    st->bind_all(id);
    while (st->step()) {
        ConflictRow r;
        r.id = st->get_text(0);
        r.kind = st->get_text(1);
        r.item = st->get_text(2);
        r.reason = st->get_text(3);
        r.at = st->get_int64(4);
        r.mine = st->get_int64(5) != 0;
        r.loser_device = st->get_text(6);
        r.body = body_parse(st->get_text_opt(7));
        r.branch = st->get_text_opt(8);
        r.resolved = !st->is_null(9);
        rows.push_back(std::move(r));
    }
    return rows;
}

std::size_t conflicts_insert(db::Db& db, const std::vector<NewConflictRow>& rows) {
    if (rows.empty()) return 0;
    // Read once, so all rows of one call carry the same time.
    const auto at = sync_now_ms();
    std::size_t added = 0;
    auto conn = db.lock();
    for (const auto& r : rows) {
        conn->cached("INSERT OR IGNORE INTO sync_conflicts (id, kind, item, reason, at, mine, loser_device, winner_hash, "
                     "loser_hash, body, branch) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)")
            ->bind_all(r.id, r.kind, r.item, r.reason, at, r.mine, r.loser_device, r.winner_hash, r.loser_hash,
                       r.body.dump(-1, ' ', false, json::error_handler_t::replace), r.branch)
            .run();
        // Must be read straight after each insert: it is 1 for a new row and 0 for an ignored one.
        // Three rows of which one id is already stored give 2.
        added += static_cast<std::size_t>(conn->changes());
    }
    return added;
}

// The order of the paths is the order of preference: a card's char_ui_name goes before its plain
// name, and a title before a name for chats, stories and forge sessions.
std::string item_label(std::string_view kind, std::string_view id, const json& body) {
    auto first = [&](std::initializer_list<std::initializer_list<const char*>> paths) -> std::string {
        for (auto p : paths)
            if (auto t = present_text(body, p)) return *t;
        return std::string(id);
    };
    if (kind == "card") return first({{"data", "metadata", "char_ui_name"}, {"data", "name"}});
    if (kind == "vode" || kind == "story" || kind == "forge") return first({{"title"}, {"name"}});
    if (kind == "entry") {
        for (auto p : {"name", "title", "key"})
            if (auto t = present_text(body, {p})) return *t;
        if (auto t = present_text(body, {})) return *t;
        return std::string(id);
    }
    if (kind == "direct") return direct_label(id, body);
    return first({{"name"}});
}

}  // namespace ovik::sync
