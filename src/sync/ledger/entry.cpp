/*
 * Builds, compares and serializes ledger entries and derives the hashes and ids that hang on them.
 * Nothing here touches the database or keeps state between calls, so equal inputs give equal
 * results on whichever device runs them. Branch ids are put together by one function and taken
 * apart by another, and the test for a parted branch relies on the two agreeing.
 */
#include "sync/ledger/entry.hpp"

#include <algorithm>

#include "core/sha256.hpp"

namespace ovik::sync {

namespace {

bool history_holds(const std::vector<std::string>& list, std::string_view h) {
    return std::find(list.begin(), list.end(), h) != list.end();
}

}  // namespace

bool entry_equal(const Entry& a, const Entry& b) { return a == b; }

// Clock marks share the history list, but their first letter keeps them from equalling a content
// hash, so a hash matches content alone.
bool entry_knows(const Entry& e, std::string_view hash) { return e.hash == hash || history_holds(e.history, hash); }

Entry entry_first(std::string kind, std::string id, std::string hash, std::int64_t at, std::string device,
                  std::optional<std::string> event) {
    Entry e;
    e.kind = std::move(kind);
    e.id = std::move(id);
    e.ver = 1;
    e.hash = std::move(hash);
    e.at = at;
    e.device = std::move(device);
    e.event = std::move(event);
    return e;
}

std::string tombstone_hash(std::string_view hash) {
    std::string input = "qel-sync/v1/deleted";
    // Pushed by itself, since a string made from a literal would stop at the first zero byte
    // inside it.
    input.push_back('\0');
    input.append(hash);
    return core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
}

nlohmann::json without_messages(const nlohmann::json& value) {
    if (!value.is_object()) return value;
    nlohmann::json copy = nlohmann::json::object();
    for (const auto& [name, member] : value.items())
        if (name != "messages") copy[name] = member;
    return copy;
}

nlohmann::ordered_json entry_to_json(const Entry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = e.kind;
    j["id"] = e.id;
    j["ver"] = e.ver;
    j["hash"] = e.hash;
    j["parent"] = e.parent ? nlohmann::ordered_json(*e.parent) : nlohmann::ordered_json(nullptr);
    j["history"] = e.history;
    j["deleted"] = e.deleted;
    j["at"] = e.at;
    j["device"] = e.device;
    j["event"] = e.event ? nlohmann::ordered_json(*e.event) : nlohmann::ordered_json(nullptr);
    return j;
}

std::string branch_id(std::string_view item_id, std::string_view hash) {
    // Hashes are ASCII hex, so 12 bytes are 12 characters; a non-ASCII hash is cut at a
    // character boundary all the same.
    std::size_t cut = 0, chars = 0;
    // Each round takes one character: a byte and the UTF-8 continuation bytes after it. A hash of
    // fewer than 12 characters is taken whole.
    while (cut < hash.size() && chars < 12) {
        ++cut;
        while (cut < hash.size() && (static_cast<unsigned char>(hash[cut]) & 0xC0) == 0x80) ++cut;
        ++chars;
    }
    std::string out(item_id);
    out.push_back('~');
    out.append(hash.substr(0, cut));
    return out;
}

std::optional<std::string> branch_source_id(std::string_view id) {
    // The last "~" peels off one level of branching: "c1~aa~bb" gives "c1~aa".
    const auto cut = id.rfind('~');
    if (cut == std::string_view::npos) return std::nullopt;
    return std::string(id.substr(0, cut));
}

bool forked_first(const Entry& e) {
    if (e.ver != 1 || !e.parent) return false;
    const auto source = branch_source_id(e.id);
    // With parent "0123456789abcdef" the id "c1~0123456789ab" passes and "c1~ff" does not.
    return source && e.id == branch_id(*source, *e.parent);
}

}  // namespace ovik::sync
