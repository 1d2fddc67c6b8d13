/*
 * Derives from a card document the values its row and the search need: the row's fields, the
 * search text and short summaries of features, extras and site ids. card_row_fields gathers the
 * row's fields and calls the tag, site and extras functions for its parts. Members are
 * type-checked before use, so a document of the wrong shape gives defaults rather than a failure.
 * Nothing is stored here and the documents are only read; the one outside input is the clock.
 */
#include "storage/card_fields.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/json_member.hpp"
#include "core/utf8.hpp"

namespace ovik::storage {
namespace {

using core::json_member;

// The pointer leads into j's own string, so it holds only while that value lives unchanged.
const std::string* text_of(const Json& j) { return j.is_string() ? j.get_ptr<const std::string*>() : nullptr; }

// An empty text counts as present, so a caller's value_or fallback applies only when the member is
// no text at all.
std::optional<std::string> text_member(const Json& j, const char* key) {
    if (const auto* s = text_of(json_member(j, key))) return *s;
    return std::nullopt;
}

// A JSON integer greater than 0 that fits a signed 64-bit number.
std::optional<std::int64_t> positive_integer(const Json& j) {
    // is_number_integer is true for unsigned values too, so they are taken here first, where one
    // above INT64_MAX is refused. A float such as 1.0 matches neither branch.
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v == 0 || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        if (v <= 0) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

bool is_blank(const std::string& s) { return core::trim_unicode_space(s).empty(); }

// Commas and runs of Unicode whitespace become one space and the ends are trimmed: " a,,b  c"
// gives "a b c". Letter case is kept.
std::string normalise_tag(const std::string& tag) {
    std::string spaced = tag;
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::string out, word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (std::size_t i = 0; i < spaced.size();) {
        const std::size_t start = i;
        const char32_t cp = core::next_code_point_lenient(spaced, i);
        if (core::is_unicode_space(cp)) {
            flush();
        } else {
            word.append(spaced, start, i - start);
        }
    }
    flush();
    return out;
}

}  // namespace

// Tags are compared after normalising and case counts: "sci,fi" and "sci  fi" become one "sci fi",
// while "Elf" and "elf" both stay. The first of equal tags keeps its place.
std::vector<std::string> dedup_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    for (const auto& tag : tags) {
        std::string t = normalise_tag(tag);
        if (t.empty()) continue;
        if (std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

// folder_id, image and auto_tag come from the caller and pass through unchecked. No existing row
// is read: both times are the present and vode_count is 0, whatever the row held before.
CardMeta card_row_fields(const Json& doc, const std::optional<std::string>& folder_id,
                         const std::optional<std::string>& image, const std::optional<std::string>& auto_tag) {
    const Json& data = json_member(doc, "data");
    const Json& metadata = json_member(data, "metadata");
    const Json& org = json_member(doc, "org");
    CardMeta m;

    m.id = text_member(doc, "id").value_or("");

    const auto ui_name = text_member(metadata, "char_ui_name");
    const auto plain_name = text_member(data, "name");
    // A blank UI name gives way to data.name, which is taken even when blank; "Untitled" appears
    // only when data.name is no text. char_name ignores the UI name.
    if (ui_name && !is_blank(*ui_name)) m.name = *ui_name;
    else if (plain_name) m.name = *plain_name;
    else m.name = "Untitled";
    m.char_name = plain_name;

    if (auto c = text_member(metadata, "creator")) m.creator = *c;
    else m.creator = text_member(data, "creator").value_or("");

    m.spec_source = text_member(json_member(doc, "imported_from"), "format").value_or("ovik_card");

    const Json& fav = json_member(org, "favorite");
    m.favorite = fav.is_boolean() && fav.get<bool>();
    m.folder_id = folder_id;
    m.updated_at = static_cast<std::int64_t>(core::now_secs());
    m.created_at = static_cast<std::int64_t>(core::now_secs());

    std::vector<std::string> tags;
    const Json& org_tags = json_member(org, "tags");
    if (org_tags.is_array())
        for (const auto& t : org_tags)
            if (const auto* s = text_of(t)) tags.push_back(*s);
    m.tags = dedup_tags(tags);

    m.vode_count = 0;
    m.image = image;
    if (auto notes = text_member(org, "notes"); notes && !notes->empty()) m.notes = *notes;
    const Json& features = json_member(metadata, "features");
    if (features.is_object() && !features.empty()) m.features = features;

    const auto site = card_site_fields(doc);
    m.ovik_id = site.ovik_id;
    m.ovik_version_id = site.version_id;
    m.ovik_version_num = site.version_num;
    m.auto_tag = auto_tag;
    if (auto extras = card_extras(data); !extras.empty()) m.extras = std::move(extras);
    return m;
}

// Takes each place a text may stand rather than the first that has one, so a name present in both
// metadata and data appears twice. Parts are trimmed, blank ones skipped and the rest joined by
// line breaks.
std::string card_search_text(const Json& doc) {
    const Json& data = json_member(doc, "data");
    const Json& metadata = json_member(data, "metadata");
    const Json& personality = json_member(data, "personality");
    const Json& org = json_member(doc, "org");
    std::vector<std::string> parts;
    auto add = [&](const Json& j) {
        if (const auto* s = text_of(j)) {
            auto t = core::trim_unicode_space(*s);
            if (!t.empty()) parts.emplace_back(t);
        }
    };
    auto add_each = [&](const Json& j) {
        if (j.is_array())
            for (const auto& e : j) add(e);
    };
    add(json_member(metadata, "char_ui_name"));
    add(json_member(data, "name"));
    add(json_member(data, "nickname"));
    add(json_member(metadata, "creator"));
    add(json_member(data, "creator"));
    add(json_member(data, "general_description"));
    add(json_member(data, "description"));
    add(json_member(data, "appearance"));
    add(json_member(personality, "core"));
    add(personality);  // only when it is itself a text
    add_each(json_member(personality, "behavior_rules"));
    add(json_member(data, "background_history"));
    add(json_member(data, "world_setting_context"));
    add(json_member(data, "scenario"));
    add(json_member(metadata, "notes"));
    add(json_member(data, "creator_notes"));
    add(json_member(org, "notes"));
    add_each(json_member(org, "tags"));

    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\n';
        out += parts[i];
    }
    return out;
}

// Gives description, personality and scenario in that order. The first place that holds a text
// wins, even an empty one: general_description "" hides a filled description.
std::tuple<std::string, std::string, std::string> card_text_fields(const Json& data) {
    auto first_text = [&](std::initializer_list<const Json*> places) {
        for (const Json* j : places)
            if (const auto* s = text_of(*j)) return *s;
        return std::string();
    };
    const Json& personality = json_member(data, "personality");
    return {first_text({&json_member(data, "general_description"), &json_member(data, "description")}),
            first_text({&json_member(personality, "core"), &personality}),
            first_text({&json_member(data, "world_setting_context"), &json_member(data, "scenario")})};
}

std::string card_features_text(const Json& data) {
    const Json& features = json_member(json_member(data, "metadata"), "features");
    if (features.is_object() && !features.empty()) return features.dump();
    return "{}";
}

// The answer is one of "", "art", "gens" and "art,gens". One background, x_gallery or emotion
// asset is enough for art; an icon or avatar adds nothing.
std::string card_extras(const Json& data) {
    bool art = false;
    const Json& assets = json_member(data, "assets");
    if (assets.is_array()) {
        for (const auto& a : assets) {
            const auto* type = text_of(json_member(a, "type"));
            if (type && (*type == "background" || *type == "x_gallery" || *type == "emotion")) {
                art = true;
                break;
            }
        }
    }
    const Json& generators = json_member(data, "generators");
    const bool gens = generators.is_array() && !generators.empty();
    if (art && gens) return "art,gens";
    if (art) return "art";
    if (gens) return "gens";
    return "";
}

CardSiteFields card_site_fields(const Json& doc) {
    CardSiteFields out;
    const auto* raw = text_of(json_member(doc, "ovik_id"));
    if (!raw || raw->size() != 36) return out;
    std::string id = *raw;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char& c = id[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        // The check works on the local copy, so a bad character at any place returns with out
        // still blank, version included.
        if (dash_place ? c != '-' : !hex) return out;
    }
    out.ovik_id = std::move(id);
    const Json& version = json_member(doc, "ovik_version");
    auto vid = positive_integer(json_member(version, "id"));
    auto num = positive_integer(json_member(version, "number"));
    // Both or neither: {"id":7,"number":0} leaves both unset, though ovik_id stays.
    if (vid && num) {
        out.version_id = vid;
        out.version_num = num;
    }
    return out;
}

}  // namespace ovik::storage
