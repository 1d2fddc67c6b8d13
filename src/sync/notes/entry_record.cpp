#include "sync/notes/entry_record.hpp"

#include "core/json_escape.hpp"

namespace ovik::sync {
namespace {

// The array form may stop where the remaining members have defaults, but `at` and `device`
// always come.
constexpr RecordField kEntryFields[] = {
    {"kind"},
    {"id"},
    {"ver"},
    {"hash"},
    {"parent", false, true, true},
    {"history", false, false, true},
    {"deleted", false, false, true},
    {"at"},
    {"device"},
    {"event", false, true, true},
};

}  // namespace

void entry_text_append(std::string& out, const Entry& e) {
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

Entry entry_read_at(const RecordAt& at) {
    Entry e;
    record_struct(at, "Entry", kEntryFields, [&](std::size_t f, const RecordAt& v) {
        switch (f) {
            case 0: e.kind = record_text(v); break;
            case 1: e.id = record_text(v); break;
            case 2: e.ver = record_i64(v); break;
            case 3: e.hash = record_text(v); break;
            case 4: e.parent = record_text(v); break;
            case 5: record_each(v, "a sequence", [&](const RecordAt& h) { e.history.push_back(record_text(h)); }); break;
            case 6: e.deleted = record_bool(v); break;
            case 7: e.at = record_i64(v); break;
            case 8: e.device = record_text(v); break;
            case 9: e.event = record_text(v); break;
            default: break;  // a field the table does not name
        }
    });
    return e;
}

Entry entry_read(std::string_view text) {
    return record_read_text<Entry>(text, [](const RecordAt& root) { return entry_read_at(root); });
}

}  // namespace ovik::sync
