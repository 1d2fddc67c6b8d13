/*
 * Writes a ledger entry as JSON text piece by piece, in a fixed member order, and leaves reading
 * to the shared record reader.
 */
#include "sync/notes/entry_record.hpp"

#include "core/json_escape.hpp"

namespace ovik::sync {
// Appends without clearing `out`, so a caller can place entries inside a larger text. Strings go
// through the JSON escaper, while `ver` and `at` are written as bare numbers.
void entry_text_append(std::string& out, const Entry& e) {
    // Absent becomes null, while an empty string is still written as a string, so the two stay
    // distinct.
    auto opt_text = [&](const std::optional<std::string>& t) {
        if (t)
            core::json_string_append(out, *t);
        else
            out += "null";
    };
    out += "{\"kind\":";
    core::json_string_append(out, e.kind);
    out += ",\"id\":";
    core::json_string_append(out, e.id);
    out += ",\"ver\":" + std::to_string(e.ver) + ",\"hash\":";
    core::json_string_append(out, e.hash);
    out += ",\"parent\":";
    opt_text(e.parent);
    out += ",\"history\":[";
    for (std::size_t i = 0; i < e.history.size(); ++i) {
        if (i) out += ',';
        core::json_string_append(out, e.history[i]);
    }
    out += "],\"deleted\":";
    out += e.deleted ? "true" : "false";
    out += ",\"at\":" + std::to_string(e.at) + ",\"device\":";
    core::json_string_append(out, e.device);
    out += ",\"event\":";
    opt_text(e.event);
    out += '}';
}

std::string entry_text(const Entry& e) {
    std::string out;
    entry_text_append(out, e);
    return out;
}

Entry entry_read(std::string_view text) { return record_read<Entry>(text); }

Entry entry_take(nlohmann::json& value) { return record_take<Entry>(value); }

}  // namespace ovik::sync
