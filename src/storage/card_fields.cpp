#include "storage/card_fields.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/utf8.hpp"

namespace ovik::storage {
namespace {

// The member `key` of `j` when `j` is an object holding it, else null.
const Json& member(const Json& j, const char* key) {
    static const Json null_value;
    if (!j.is_object()) return null_value;
    auto it = j.find(key);
    return it == j.end() ? null_value : *it;
}

const std::string* text_of(const Json& j) { return j.is_string() ? j.get_ptr<const std::string*>() : nullptr; }

std::optional<std::string> text_member(const Json& j, const char* key) {
    if (const auto* s = text_of(member(j, key))) return *s;
    return std::nullopt;
}

// A JSON integer greater than 0 that fits a signed 64-bit number.
std::optional<std::int64_t> positive_integer(const Json& j) {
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

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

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
        const char32_t cp = next_code_point(spaced, i);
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

CardMeta card_row_fields(const Json& doc, const std::optional<std::string>& folder_id,
                         const std::optional<std::string>& image, const std::optional<std::string>& auto_tag) {
    const Json& data = member(doc, "data");
    const Json& metadata = member(data, "metadata");
    const Json& org = member(doc, "org");
    CardMeta m;

    m.id = text_member(doc, "id").value_or("");

    const auto ui_name = text_member(metadata, "char_ui_name");
    const auto plain_name = text_member(data, "name");
    if (ui_name && !is_blank(*ui_name)) m.name = *ui_name;
    else if (plain_name) m.name = *plain_name;
    else m.name = "Untitled";
    m.char_name = plain_name;

    if (auto c = text_member(metadata, "creator")) m.creator = *c;
    else m.creator = text_member(data, "creator").value_or("");

    m.spec_source = text_member(member(doc, "imported_from"), "format").value_or("ovik_card");

    const Json& fav = member(org, "favorite");
    m.favorite = fav.is_boolean() && fav.get<bool>();
    m.folder_id = folder_id;
    m.updated_at = static_cast<std::int64_t>(core::now_secs());
    m.created_at = static_cast<std::int64_t>(core::now_secs());

    std::vector<std::string> tags;
    const Json& org_tags = member(org, "tags");
    if (org_tags.is_array())
        for (const auto& t : org_tags)
            if (const auto* s = text_of(t)) tags.push_back(*s);
    m.tags = dedup_tags(tags);

    m.vode_count = 0;
    m.image = image;
    if (auto notes = text_member(org, "notes"); notes && !notes->empty()) m.notes = *notes;
    const Json& features = member(metadata, "features");
    if (features.is_object() && !features.empty()) m.features = features;

    const auto site = card_site_fields(doc);
    m.ovik_id = site.ovik_id;
    m.ovik_version_id = site.version_id;
    m.ovik_version_num = site.version_num;
    m.auto_tag = auto_tag;
    if (auto extras = card_extras(data); !extras.empty()) m.extras = std::move(extras);
    return m;
}

std::string card_search_text(const Json& doc) {
    const Json& data = member(doc, "data");
    const Json& metadata = member(data, "metadata");
    const Json& personality = member(data, "personality");
    const Json& org = member(doc, "org");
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
    add(member(metadata, "char_ui_name"));
    add(member(data, "name"));
    add(member(data, "nickname"));
    add(member(metadata, "creator"));
    add(member(data, "creator"));
    add(member(data, "general_description"));
    add(member(data, "description"));
    add(member(data, "appearance"));
    add(member(personality, "core"));
    add(personality);  // only when it is itself a text
    add_each(member(personality, "behavior_rules"));
    add(member(data, "background_history"));
    add(member(data, "world_setting_context"));
    add(member(data, "scenario"));
    add(member(metadata, "notes"));
    add(member(data, "creator_notes"));
    add(member(org, "notes"));
    add_each(member(org, "tags"));

    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\n';
        out += parts[i];
    }
    return out;
}

std::tuple<std::string, std::string, std::string> card_text_fields(const Json& data) {
    auto first_text = [&](std::initializer_list<const Json*> places) {
        for (const Json* j : places)
            if (const auto* s = text_of(*j)) return *s;
        return std::string();
    };
    const Json& personality = member(data, "personality");
    return {first_text({&member(data, "general_description"), &member(data, "description")}),
            first_text({&member(personality, "core"), &personality}),
            first_text({&member(data, "world_setting_context"), &member(data, "scenario")})};
}

std::string card_features_text(const Json& data) {
    const Json& features = member(member(data, "metadata"), "features");
    if (features.is_object() && !features.empty()) return features.dump();
    return "{}";
}

std::string card_extras(const Json& data) {
    bool art = false;
    const Json& assets = member(data, "assets");
    if (assets.is_array()) {
        for (const auto& a : assets) {
            const auto* type = text_of(member(a, "type"));
            if (type && (*type == "background" || *type == "x_gallery" || *type == "emotion")) {
                art = true;
                break;
            }
        }
    }
    const Json& generators = member(data, "generators");
    const bool gens = generators.is_array() && !generators.empty();
    if (art && gens) return "art,gens";
    if (art) return "art";
    if (gens) return "gens";
    return "";
}

CardSiteFields card_site_fields(const Json& doc) {
    CardSiteFields out;
    const auto* raw = text_of(member(doc, "ovik_id"));
    if (!raw || raw->size() != 36) return out;
    std::string id = *raw;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char& c = id[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (dash_place ? c != '-' : !hex) return out;
    }
    out.ovik_id = std::move(id);
    const Json& version = member(doc, "ovik_version");
    auto vid = positive_integer(member(version, "id"));
    auto num = positive_integer(member(version, "number"));
    if (vid && num) {
        out.version_id = vid;
        out.version_num = num;
    }
    return out;
}

}  // namespace ovik::storage
