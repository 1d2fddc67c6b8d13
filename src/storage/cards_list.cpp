/*
 * Builds and runs the library's card list, with a folder filter, a search and a row cap.
 * card_list_plan turns the request into SQL text plus values to bind, and card_list_rows steps
 * through the rows and hands each to a callback that may refuse it. Two outputs sit on top:
 * card_list_query copies rows into CardMeta records, while card_list_text writes JSON straight
 * from the statement's memory. Both must read the columns alike, and card_row_text must produce
 * what card_meta_text would for the same row.
 */
#include "storage/cards_list.hpp"

#include <sqlite3.h>

#include "core/json_escape.hpp"
#include "core/utf8.hpp"
#include "storage/card_names.hpp"
#include "storage/card_org.hpp"
#include "storage/json_text_read.hpp"
#include "storage/json_text_write.hpp"
#include "storage/row_read.hpp"
#include "core/unicode_text.hpp"

namespace ovik::storage {
namespace {

// The column order is a contract with map_row and view_row, which read by position 0 to 19; a
// column added in the middle shifts both. The LEFT JOIN keeps cards without chats, with a count of
// 0 and no last time. "WHERE 1=1" lets each condition be appended with a plain AND.
constexpr std::string_view kSelect =
    "SELECT cards.id, cards.name, cards.creator, cards.spec_source, cards.favorite, cards.folder_id, "
    "cards.updated_at, cards.image, cards.created_at, cards.tags, ch.last_vode_at, cards.notes, "
    "COALESCE(ch.vode_count, 0) AS vode_count, cards.features, cards.ovik_id, cards.ovik_version_num, "
    "cards.update_status, cards.update_version_num, cards.char_name, cards.extras FROM cards LEFT JOIN "
    "(SELECT card_id, MAX(updated_at) AS last_vode_at, COUNT(*) AS vode_count FROM chats GROUP BY card_id) ch "
    "ON ch.card_id = cards.id WHERE 1=1";

// Which extra condition the folder filter asks for; OneCard and Folder are the two that carry an
// id.
enum class Filter { None, Unfiled, Personas, Chatted, SheetTemplates, OneCard, Folder };
// Plain looks in the names, creator and tags; Field looks in search_text.
enum class Search { None, Plain, Field };

// Values are not spliced into the text: ?1 is the id, ?2 the search pattern, and ?3 is left for
// the cap that card_list_rows adds. Seven filters and three searches give at most 21 different
// texts, which keeps them suitable for the statement cache.
std::string sql_for(Filter filter, Search search) {
    std::string sql(kSelect);
    switch (filter) {
        case Filter::Unfiled: sql += " AND cards.folder_id IS NULL AND NOT "; sql += kPersonaPredicate; break;
        case Filter::Personas: sql += " AND "; sql += kPersonaPredicate; break;
        case Filter::Chatted: sql += " AND ch.card_id IS NOT NULL"; break;
        case Filter::SheetTemplates: sql += " AND json_type(cards.features, '$.sheet_template') IN ('object', 'text')"; break;
        case Filter::OneCard: sql += " AND cards.id = ?1"; break;
        // IS is used in place of = so that a NULL on either side compares as a value and does not
        // make the condition unknown.
        case Filter::Folder: sql += " AND cards.folder_id IS ?1"; break;
        case Filter::None: break;
    }
    if (search == Search::Plain) {
        sql += " AND (cards.name LIKE ?2 ESCAPE '\\' OR cards.char_name LIKE ?2 ESCAPE '\\' OR cards.creator LIKE ?2 "
               "ESCAPE '\\' OR cards.tags LIKE ?2 ESCAPE '\\')";
    } else if (search == Search::Field) {
        sql += " AND (cards.search_text LIKE ?2 ESCAPE '\\')";
    }
    // Newest first. No second key is given, so rows with equal times have no order stated here.
    sql += " ORDER BY cards.updated_at DESC";
    return sql;
}

std::optional<nlohmann::json> features_of(const std::optional<std::string>& text) {
    // Most rows hold "{}" (no features); those need no parse.
    if (!text || text->size() <= 2) return std::nullopt;
    try {
        auto j = json_read(*text);
        if (j.is_object() && !j.empty()) return j;
    } catch (const std::exception&) {
        // Unreadable features count as none.
    }
    return std::nullopt;
}

// Copies the current row into a record, which stays usable after the statement moves on. view_row
// is its borrowing twin: a change to a column, a check or the order of reads here belongs there
// too.
CardMeta map_row(const db::Statement& s) {
    CardMeta m;
    m.id = read_text(s, 0);
    m.name = read_text(s, 1);
    m.creator = read_text(s, 2);
    m.spec_source = read_text(s, 3);
    m.favorite = read_int(s, 4) != 0;
    m.folder_id = read_text_opt(s, 5);
    m.updated_at = read_int(s, 6);
    m.image = read_text_opt(s, 7);
    m.created_at = read_int(s, 8);
    m.tags = tags_split(read_text_opt(s, 9));
    m.last_vode_at = read_int_opt(s, 10);
    m.notes = read_text_opt(s, 11);
    m.vode_count = read_int(s, 12);
    m.features = features_of(read_text_opt(s, 13));
    m.ovik_id = read_text_opt(s, 14);
    m.ovik_version_num = read_int_opt(s, 15);
    m.update_status = read_text_opt(s, 16);
    m.update_version_num = read_int_opt(s, 17);
    m.char_name = read_text_opt(s, 18);
    // card_row_upsert stores a missing name as an empty string, so empty turns back into no value
    // here. The JSON writers then leave the key out. The extras below get the same treatment.
    if (m.char_name && m.char_name->empty()) m.char_name.reset();
    m.extras = read_text_opt(s, 19);
    if (m.extras && m.extras->empty()) m.extras.reset();
    return m;
}

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// A name with macros matched only inside a macro ("{{user}}" for "user") is no match.
bool passes_macro_check(const CardMeta& m, const std::string& term_lower) {
    // Without macros the database's own match stands. With them, the other searched columns must
    // be looked at again too, since the SQL does not tell which of its OR conditions matched. The
    // term must arrive lower-cased, as the fields are lowered here and compared directly.
    if (m.name.find("{{") == std::string::npos) return true;
    if (contains(core::unicode_lower(card_shown_name_macros(m.name)), term_lower)) return true;
    if (m.char_name && contains(core::unicode_lower(*m.char_name), term_lower)) return true;
    if (contains(core::unicode_lower(m.creator), term_lower)) return true;
    for (const auto& tag : m.tags)
        if (contains(core::unicode_lower(tag), term_lower)) return true;
    return false;
}

// Room for the rows the call can keep. The whole library's list gets room for every card up
// front, so that tens of thousands of records (several hundred bytes each) are not moved again
// and again as the list grows; the count reads the smallest index only.
std::size_t row_bound(db::Connection& conn, const CardListPlan& plan, std::int64_t limit) {
    // The result is a hint for reserving memory, not a cap on rows. A limit of 50 gives 50; a
    // limit of 1000 gives 256 for a filtered list, but 400 for the whole library when it holds 400
    // cards.
    constexpr std::int64_t kSmall = 256;
    if (limit > 0 && limit <= kSmall) return static_cast<std::size_t>(limit);
    if (!plan.whole_library) return kSmall;
    auto stmt = conn.cached("SELECT COUNT(*) FROM cards");
    const std::int64_t total = stmt->step() ? stmt->get_int64(0) : 0;
    return static_cast<std::size_t>(limit > 0 ? std::min(limit, total) : total);
}

}  // namespace

// Makes the text literal inside a LIKE pattern: "50%_a" becomes "50\%\_a". It relies on the ESCAPE
// '\' clauses in sql_for, and the backslash itself must be doubled or it would escape the
// character after it.
std::string like_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "\\%";
        else if (c == '_') out += "\\_";
        else out += c;
    }
    return out;
}

// Turns the two optional inputs into SQL text, the values for it and the facts the row loop needs
// later. It touches no database.
CardListPlan card_list_plan(const std::optional<std::string>& folder_filter, const std::optional<std::string>& query) {
    Filter filter = Filter::None;
    CardListPlan plan;
    if (folder_filter) {
        const std::string& f = *folder_filter;
        // The reserved names and the one-card prefix are tried first; any other text, even an
        // unknown one, is taken as a folder id and may simply match nothing.
        if (f == kUnfiledFilter) filter = Filter::Unfiled;
        else if (f == kPersonasFilter) filter = Filter::Personas;
        else if (f == kChattedFilter) filter = Filter::Chatted;
        else if (f == kSheetTemplatesFilter) filter = Filter::SheetTemplates;
        else if (f.starts_with(kOneCardPrefix)) filter = Filter::OneCard, plan.id = f.substr(kOneCardPrefix.size());
        else filter = Filter::Folder, plan.id = f;
    }

    Search search = Search::None;
    if (query) {
        const std::string_view trimmed = core::trim_unicode_space(*query);
        // A query of nothing but spaces counts as no search.
        if (!trimmed.empty()) {
            std::string term;
            // "F: red hair" becomes a Field search with the pattern "%red hair%". A bare "f:"
            // leaves an empty term and the pattern "%%", which matches every row whose search_text
            // is not NULL.
            if (trimmed.size() >= 2 && (trimmed[0] == 'f' || trimmed[0] == 'F') && trimmed[1] == ':') {
                search = Search::Field;
                term = std::string(core::trim_unicode_space(trimmed.substr(2)));
            } else {
                search = Search::Plain;
                term = std::string(trimmed);
                // These two feed passes_macro_check, which is run for plain searches only.
                plan.plain_search = true;
                plan.term_lower = core::unicode_lower(term);
            }
            plan.binds = true;
            plan.pattern = "%" + like_escape(term) + "%";
        }
    }
    plan.sql = sql_for(filter, search);
    // True only without filter and search, when counting the cards table gives the exact number of
    // rows to expect.
    plan.whole_library = filter == Filter::None && search == Search::None;
    return plan;
}

namespace {

// A search binds both positions even when its SQL mentions only ?2: SQLite numbers parameters up
// to the highest one used, so position 1 exists. With no search, position 1 is bound only for a
// filter that has an id. The cap is bound by the caller.
void bind_plan(db::Statement& stmt, const CardListPlan& plan) {
    if (plan.binds) {
        stmt.bind(1, plan.id);  // NULL when the filter names no id
        stmt.bind(2, *plan.pattern);
    } else if (plan.id) {
        stmt.bind(1, *plan.id);
    }
}

// Calls take(stmt) on each listed row in order, the statement standing on it; `bound` is set
// to the room the rows may need.
//
// A capped call lets SQLite cut the rows itself: with a LIMIT it keeps only the first rows of
// the order instead of sorting every match. The rows come in the same order either way (ties
// in arrival order), so when take() turns rows down and the cut may have hidden rows after
// them, the uncut statement goes on past the rows already seen.
template <class Take>
void card_list_rows(db::Connection& conn, const std::optional<std::string>& folder_filter,
                    const std::optional<std::string>& query, std::int64_t limit, std::size_t& bound, Take take) {
    const CardListPlan plan = card_list_plan(folder_filter, query);
    bound = 0;
    // A cap of 0 returns before any statement is prepared; a negative cap means no cap.
    if (limit == 0) return;
    auto stmt = limit > 0 ? conn.cached(plan.sql + " LIMIT ?3") : conn.cached(plan.sql);
    bind_plan(*stmt, plan);
    if (limit > 0) stmt->bind(3, limit);
    // Must be set before the first take, because the callers reserve their memory there.
    bound = row_bound(conn, plan, limit);
    // kept counts the rows take() accepted, seen the rows stepped over. They drift apart once a
    // row is refused, and the second pass needs both.
    std::int64_t kept = 0, seen = 0;
    bool turned_down = false;
    while (stmt->step()) {
        ++seen;
        if (!take(*stmt, plan)) {
            turned_down = true;
            continue;
        }
        if (limit > 0 && ++kept >= limit) return;
    }
    // The second pass is needed only if a row was refused and the cap may have hidden others. With
    // fewer rows seen than the cap, the matches had already run out.
    if (!turned_down || limit < 0 || seen < limit) return;
    auto rest = conn.cached(plan.sql);
    bind_plan(*rest, plan);
    // With a cap of 3, matches r1 to r5 and r2 refused, the first pass keeps r1 and r3 with seen
    // at 3. This loop steps over r1 to r3, the next one takes r4, and the third kept row ends the
    // call. It depends on both statements giving the same order.
    for (std::int64_t skipped = 0; skipped < seen; ++skipped)
        if (!rest->step()) return;
    while (rest->step()) {
        if (!take(*rest, plan)) continue;
        if (++kept >= limit) return;
    }
}

// Calls take(row) for each listed row in order, as records.
template <class Take>
void card_list_each(db::Connection& conn, const std::optional<std::string>& folder_filter,
                    const std::optional<std::string>& query, std::int64_t limit, std::size_t& bound, Take take) {
    // Returning false tells card_list_rows that the row does not count toward the cap.
    card_list_rows(conn, folder_filter, query, limit, bound, [&](const db::Statement& stmt, const CardListPlan& plan) {
        CardMeta m = map_row(stmt);
        if (plan.plain_search && !passes_macro_check(m, plan.term_lower)) return false;
        take(std::move(m));
        return true;
    });
}

// Strict reads that borrow the column's text (valid until the statement moves on); a value of
// another storage class fails as the copying reads do.
std::string_view text_view(const db::Statement& s, int i) {
    // sqlite3_column_text would quietly convert a number to text, so the type is checked first;
    // read_text is called here only for the failure it raises.
    if (s.column_type(i) != SQLITE_TEXT) (void)read_text(s, i);
    // The text must be fetched before its byte count, since the fetch may convert the value and
    // change its length.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), i));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s.handle(), i))) : std::string_view();
}

std::optional<std::string_view> text_view_opt(const db::Statement& s, int i) {
    // NULL gives no value, while an empty string gives an empty view; the two stay distinct.
    if (s.column_type(i) == SQLITE_NULL) return std::nullopt;
    return text_view(s, i);
}

// One listed row read in place: the record's fields, in the order (and with the checks)
// map_row reads them, with the text still the statement's.
struct CardRowView {
    std::string_view id, name, creator, spec_source;
    bool favorite = false;
    std::optional<std::string_view> folder_id, image, tags, notes, features, ovik_id, update_status, char_name, extras;
    std::int64_t updated_at = 0, created_at = 0, vode_count = 0;
    std::optional<std::int64_t> last_vode_at, ovik_version_num, update_version_num;
};

// The views point into the statement and end with its next step, so a row has to be written out
// before the loop goes on.
CardRowView view_row(const db::Statement& s) {
    CardRowView r;
    r.id = text_view(s, 0);
    r.name = text_view(s, 1);
    r.creator = text_view(s, 2);
    r.spec_source = text_view(s, 3);
    r.favorite = read_int(s, 4) != 0;
    r.folder_id = text_view_opt(s, 5);
    r.updated_at = read_int(s, 6);
    r.image = text_view_opt(s, 7);
    r.created_at = read_int(s, 8);
    r.tags = text_view_opt(s, 9);
    r.last_vode_at = read_int_opt(s, 10);
    r.notes = text_view_opt(s, 11);
    r.vode_count = read_int(s, 12);
    r.features = text_view_opt(s, 13);
    r.ovik_id = text_view_opt(s, 14);
    r.ovik_version_num = read_int_opt(s, 15);
    r.update_status = text_view_opt(s, 16);
    r.update_version_num = read_int_opt(s, 17);
    r.char_name = text_view_opt(s, 18);
    // Mirrors map_row: an empty string counts as no value, so the key is left out of the JSON.
    if (r.char_name && r.char_name->empty()) r.char_name.reset();
    r.extras = text_view_opt(s, 19);
    if (r.extras && r.extras->empty()) r.extras.reset();
    return r;
}

std::int64_t limit_cap(const std::optional<std::uint64_t>& limit) {
    // No limit becomes -1, which means no cap. So does a value above INT64_MAX, which does not fit
    // the signed type; 0 stays 0 and lists nothing.
    if (limit && *limit <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*limit);
    return -1;
}

// The key is written without escaping, so it must be a plain literal that needs none.
void put_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

// For fields whose key is present even without a value. Fields that may be missing altogether are
// tested by the caller and written through put_key.
template <class T, class Put>
void put_or_null(std::string& out, const std::optional<T>& v, Put put) {
    if (v) put(out, *v);
    else out += "null";
}

}  // namespace

// Works on a connection the caller has already locked; card_list is the form that takes the lock
// itself.
std::vector<CardMeta> card_list_query(db::Connection& conn, const std::optional<std::string>& folder_filter,
                                      const std::optional<std::string>& query, std::int64_t limit) {
    std::vector<CardMeta> rows;
    std::size_t bound = 0;
    bool reserved = false;
    card_list_each(conn, folder_filter, query, limit, bound, [&](CardMeta&& m) {
        // Reserving waits for the first row because bound is filled in while the call runs. An
        // empty result thus allocates nothing.
        if (!reserved) rows.reserve(bound), reserved = true;
        rows.push_back(std::move(m));
    });
    return rows;
}

std::vector<CardMeta> card_list(db::Db& db, std::optional<std::string> folder_id, std::optional<std::string> query,
                                std::optional<std::uint64_t> limit) {
    auto conn = db.lock();
    return card_list_query(*conn, folder_id, query, limit_cap(limit));
}

// Fixes the order of the keys and which of them may be absent. folder_id, last_vode_at, image and
// notes appear as null when empty, while char_name, features, the link and update fields, auto_tag
// and extras are left out. A change here must be repeated in card_row_text, or the two list forms
// will differ.
void card_meta_text(std::string& out, const CardMeta& m) {
    out += "{\"id\":";
    core::json_string_append(out, m.id);
    out += ",\"name\":";
    core::json_string_append(out, m.name);
    // The argument "out += ','" appends the comma before put_key writes the key, so a skipped
    // field leaves no stray comma.
    if (m.char_name) put_key(out += ',', "char_name"), core::json_string_append(out, *m.char_name);
    out += ",\"creator\":";
    core::json_string_append(out, m.creator);
    out += ",\"spec_source\":";
    core::json_string_append(out, m.spec_source);
    out += ",\"favorite\":";
    json_text_bool(out, m.favorite);
    out += ",\"folder_id\":";
    put_or_null(out, m.folder_id, core::json_string_append);
    out += ",\"updated_at\":";
    json_text_int(out, m.updated_at);
    out += ",\"created_at\":";
    json_text_int(out, m.created_at);
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < m.tags.size(); ++i) {
        if (i) out += ',';
        core::json_string_append(out, m.tags[i]);
    }
    out += "],\"last_vode_at\":";
    put_or_null(out, m.last_vode_at, json_text_int);
    out += ",\"vode_count\":";
    json_text_int(out, m.vode_count);
    out += ",\"image\":";
    put_or_null(out, m.image, core::json_string_append);
    out += ",\"notes\":";
    put_or_null(out, m.notes, core::json_string_append);
    if (m.features && m.features->is_object() && !m.features->empty())
        put_key(out += ',', "features"), json_text_value(out, *m.features);
    if (m.ovik_id) put_key(out += ',', "ovik_id"), core::json_string_append(out, *m.ovik_id);
    if (m.ovik_version_num) put_key(out += ',', "ovik_version_num"), json_text_int(out, *m.ovik_version_num);
    if (m.update_status) put_key(out += ',', "update_status"), core::json_string_append(out, *m.update_status);
    if (m.update_version_num) put_key(out += ',', "update_version_num"), json_text_int(out, *m.update_version_num);
    // map_row does not fill this field, which is why card_row_text has no matching line.
    if (m.auto_tag) put_key(out += ',', "auto_tag"), core::json_string_append(out, *m.auto_tag);
    if (m.extras && !m.extras->empty()) put_key(out += ',', "extras"), core::json_string_append(out, *m.extras);
    out += '}';
}

namespace {

// card_meta_text of the record map_row would make of the row, written from the row itself.
void card_row_text(std::string& out, const CardRowView& r) {
    out += "{\"id\":";
    core::json_string_append(out, r.id);
    out += ",\"name\":";
    core::json_string_append(out, r.name);
    if (r.char_name) put_key(out += ',', "char_name"), core::json_string_append(out, *r.char_name);
    out += ",\"creator\":";
    core::json_string_append(out, r.creator);
    out += ",\"spec_source\":";
    core::json_string_append(out, r.spec_source);
    out += ",\"favorite\":";
    json_text_bool(out, r.favorite);
    out += ",\"folder_id\":";
    put_or_null(out, r.folder_id, core::json_string_append);
    out += ",\"updated_at\":";
    json_text_int(out, r.updated_at);
    out += ",\"created_at\":";
    json_text_int(out, r.created_at);
    out += ",\"tags\":[";
    if (r.tags) {
        // tags_split's pieces, written as they are cut.
        std::string_view rest = *r.tags;
        // Tracks the pieces written, not the pieces cut. For " elf, ,mage" the blank middle piece
        // is dropped and the output is "elf","mage" with a single comma.
        bool first_tag = true;
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view piece = core::trim_unicode_space(rest.substr(0, comma));
            if (!piece.empty()) {
                if (!first_tag) out += ',';
                first_tag = false;
                core::json_string_append(out, piece);
            }
            // The last piece has no comma after it, so the end is tested only once that piece has
            // been handled.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    out += "],\"last_vode_at\":";
    put_or_null(out, r.last_vode_at, json_text_int);
    out += ",\"vode_count\":";
    json_text_int(out, r.vode_count);
    out += ",\"image\":";
    put_or_null(out, r.image, core::json_string_append);
    out += ",\"notes\":";
    put_or_null(out, r.notes, core::json_string_append);
    if (r.features && r.features->size() > 2) {
        // The answer sorts the features' keys, so the stored text is parsed, not copied.
        if (auto features = features_of(std::string(*r.features)))
            put_key(out += ',', "features"), json_text_value(out, *features);
    }
    if (r.ovik_id) put_key(out += ',', "ovik_id"), core::json_string_append(out, *r.ovik_id);
    if (r.ovik_version_num) put_key(out += ',', "ovik_version_num"), json_text_int(out, *r.ovik_version_num);
    if (r.update_status) put_key(out += ',', "update_status"), core::json_string_append(out, *r.update_status);
    if (r.update_version_num) put_key(out += ',', "update_version_num"), json_text_int(out, *r.update_version_num);
    if (r.extras) put_key(out += ',', "extras"), core::json_string_append(out, *r.extras);
    out += '}';
}

}  // namespace

// Returns the list as finished JSON text without building a record for most rows. The lock is held
// until the last row is written, because the views borrow the statement's memory.
ipc::JsonText card_list_text(db::Db& db, std::optional<std::string> folder_id, std::optional<std::string> query,
                             std::optional<std::uint64_t> limit) {
    ipc::JsonText answer;
    std::string& out = answer.text;
    out += '[';
    bool first = true, reserved = false;
    // Filled by card_list_rows before the first row arrives. For 50 rows the reserve below comes
    // to 50 * 320 + 2 = 16002 bytes.
    std::size_t bound = 0;
    auto conn = db.lock();
    card_list_rows(*conn, folder_id, query, limit_cap(limit), bound, [&](const db::Statement& stmt, const CardListPlan& plan) {
        // Reading comes before the search's second look, so a value of the wrong type fails the
        // call even in a row that would have been refused.
        const CardRowView row = view_row(stmt);
        // Only a name with macros needs the record for the search's second look.
        if (plan.plain_search && row.name.find("{{") != std::string_view::npos &&
            !passes_macro_check(map_row(stmt), plan.term_lower))
            return false;
        // About 300 bytes a row; the text grows past that on its own.
        if (!reserved) out.reserve(bound * 320 + 2), reserved = true;
        // A refused row has returned by now, so it leaves no comma behind.
        if (!first) out += ',';
        first = false;
        card_row_text(out, row);
        return true;
    });
    out += ']';
    return answer;
}

}  // namespace ovik::storage
