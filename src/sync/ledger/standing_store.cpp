/*
 * Keeps the versions beside a ledger row as one JSON array in `sync_state`, under a key built from
 * kind and id. Writing replaces the whole array, so a caller that adds a version must pass the
 * others too. Reading goes through one parser, which can leave the bodies out when just the
 * entries are wanted. The Db forms lock and hand over to the connection forms.
 */
#include "sync/ledger/standing_store.hpp"

#include "core/json_strict.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {
namespace {

constexpr std::string_view kStandingPrefix = "standing\t";

// Kind `chat` and id `7` give `standing\tchat\t7`. A kind must hold no tab, since the reader
// splits at the first one.
std::string standing_key_of(std::string_view kind, std::string_view id) {
    std::string key(kStandingPrefix);
    key += kind;
    key += '\t';
    key += id;
    return key;
}

// Each element {entry, body}; any element that does not read makes the record read as none,
// as a record this device did not write whole.
std::vector<Version> standing_parse(const std::string& text, bool with_bodies) {
    std::vector<Version> out;
    auto value = core::json_read_strict_or_discarded(text);
    if (!value.is_array()) return {};
    try {
        for (auto& element : value) {
            if (!element.is_object() || !element.contains("entry")) return {};
            Version v;
            v.entry = ipc::decode_record<Entry>(element["entry"]);
            // Without `with_bodies`, or when the element has no `body`, `v.body` keeps its
            // default.
            if (with_bodies)
                if (auto it = element.find("body"); it != element.end()) v.body = std::move(*it);
            out.push_back(std::move(v));
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

}  // namespace

std::vector<Version> standing_beside_read(db::Connection& conn, std::string_view kind, std::string_view id) {
    const auto text = sync_state_get(conn, standing_key_of(kind, id));
    if (!text) return {};
    return standing_parse(*text, true);
}

std::vector<Version> standing_beside_read(db::Db& db, std::string_view kind, std::string_view id) {
    auto conn = db.lock();
    return standing_beside_read(*conn, kind, id);
}

std::map<StandingItem, std::vector<Entry>> standing_beside_entries(db::Connection& conn) {
    std::map<StandingItem, std::vector<Entry>> out;
    auto st = conn.cached("SELECT key, value FROM sync_state WHERE key >= ?1 AND key < ?2");
    std::string end(kStandingPrefix);
    // The prefix ends in a tab (9), so the end becomes `standing\n` (10). The half-open range
    // between the two holds the keys that begin with the prefix, whatever follows it.
    end.back() = static_cast<char>(end.back() + 1);
    st->bind_all(kStandingPrefix, end);
    while (st->step()) {
        const std::string key = st->get_text(0);
        const auto rest = std::string_view(key).substr(kStandingPrefix.size());
        // The first tab after the prefix ends the kind, so an id may hold tabs itself:
        // `chat\ta\tb` gives (`chat`, `a\tb`).
        const auto tab = rest.find('\t');
        if (tab == std::string_view::npos) continue;
        auto versions = standing_parse(st->get_text(1), false);
        // Tested before `out[...]`, which would otherwise create an empty list for a damaged
        // record.
        if (versions.empty()) continue;
        auto& entries = out[{std::string(rest.substr(0, tab)), std::string(rest.substr(tab + 1))}];
        for (auto& v : versions) entries.push_back(std::move(v.entry));
    }
    return out;
}

std::map<StandingItem, std::vector<Entry>> standing_beside_entries(db::Db& db) {
    auto conn = db.lock();
    return standing_beside_entries(*conn);
}

void standing_beside_write(db::Connection& conn, std::string_view kind, std::string_view id,
                           const std::vector<Version>& beside) {
    const std::string key = standing_key_of(kind, id);
    // Nothing beside the row is stored as no record at all, not as an empty array.
    if (beside.empty()) {
        conn.cached("DELETE FROM sync_state WHERE key=?1")->bind_all(key).run();
        return;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& v : beside)
        list.push_back(nlohmann::ordered_json{{"entry", entry_to_json(v.entry)}, {"body", nlohmann::ordered_json(v.body)}});
    // With `replace`, invalid UTF-8 in a body is written as U+FFFD; the default handler would
    // throw and the write would fail.
    conn.cached("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?1, ?2)")
        ->bind_all(key, list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        .run();
}

std::vector<Entry> entries_of(const std::vector<Version>& versions) {
    std::vector<Entry> out;
    out.reserve(versions.size());
    for (const auto& v : versions) out.push_back(v.entry);
    return out;
}

}  // namespace ovik::sync
