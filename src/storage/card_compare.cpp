/*
 * Decides whether two versions of a card differ in content, by comparing copies of their `data`
 * that were first brought to a common shape. card_content_changed drives it: it settles the
 * companion-site version, strips the tags, converts the stored copy's older shapes, flattens odd
 * values to text and lastly runs same_content. The order matters, because the later passes rely on
 * the shapes convert_legacy_shapes leaves. The passes are one-sided: they look for old shapes in
 * the stored version only and touch the new one just to sort paragraphs to match, so the two
 * arguments cannot be swapped.
 */
#include "storage/card_compare.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "core/utf8.hpp"

namespace ovik::storage {
namespace {

// Paths inside `data`, not the whole document, whose values are compared as text. Each must start
// with '/' and use plain segments, as at_pointer drops the first character unseen and does not
// decode "~".
constexpr std::array<std::string_view, 19> kTextPointers = {
    "/name",
    "/general_description",
    "/appearance",
    "/background_history",
    "/world_setting_context",
    "/personality/core",
    "/personality/speech_style/tone",
    "/personality/speech_style/verbosity",
    "/personality/speech_style/format",
    "/prompts/system_prompt",
    "/prompts/post_history_instructions",
    "/prompts/depth_prompt/text",
    "/world/worldbook_name",
    "/metadata/char_ui_name",
    "/metadata/creator",
    "/metadata/notes",
    "/metadata/version",
    "/metadata/image_prompt_prefix",
    "/metadata/image_negative_prefix",
};

constexpr std::array<std::string_view, 5> kListPointers = {
    "/personality/behavior_rules",
    "/personality/speech_style/patterns",
    "/dialogue/greetings",
    "/dialogue/group_only_greetings",
    "/dialogue/dialogue_examples",
};

bool is_blank(std::string_view s) { return core::trim_unicode_space(s).empty(); }

// An RFC 6901 array index: "0" or digits without a leading zero.
std::optional<std::size_t> array_index(std::string_view token) {
    if (token.empty() || (token.size() > 1 && token.front() == '0') || token.size() > 18) return std::nullopt;
    std::size_t v = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    return v;
}

// The value at a pointer of plain segments (ours need no "~" escapes), or null when absent.
template <class J>
J* at_pointer(J& root, std::string_view pointer) {
    // Walks one segment per turn: "/personality/core" looks up "personality", then "core". An
    // empty pointer gives the root; a scalar met before the path ends gives null.
    J* cur = &root;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);  // the '/'
        const auto slash = pointer.find('/');
        const std::string_view token = pointer.substr(0, slash);
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        if (cur->is_object()) {
            auto it = cur->find(std::string(token));
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array()) {
            auto index = array_index(token);
            if (!index || *index >= cur->size()) return nullptr;
            cur = &(*cur)[*index];
        } else {
            return nullptr;
        }
    }
    return cur;
}

bool is_integer(const Json& j) { return j.is_number_integer(); }  // signed or unsigned

}  // namespace

bool json_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        // The library's own == would call 1 and 1.0 equal; here they differ.
        if (is_integer(a) != is_integer(b)) return false;
        if (!is_integer(a)) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
        // One side is signed, the other unsigned, as when a parsed 5 meets a 5 set from an int.
        // The sign is tested first because -1 cast to unsigned would become 2^64-1 and could match
        // a huge number.
        const Json& u = a.is_number_unsigned() ? a : b;
        const Json& s = a.is_number_unsigned() ? b : a;
        const auto sv = s.get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

namespace {

// A float's shortest decimal form with a plain exponent ("1e20", "1.5", "1e-7").
std::string float_text(const Json& j) {
    std::string s = j.dump();
    const auto e = s.find_first_of("eE");
    if (e == std::string::npos) return s;
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        neg = exp[0] == '-';
        exp.erase(0, 1);
    }
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    if (mant.size() > 2 && mant.ends_with(".0")) mant.resize(mant.size() - 2);
    return mant + "e" + (neg ? "-" : "") + exp;
}

bool starts_with_marker(std::string_view s, std::size_t at) {
    constexpr std::string_view marker = "<start>";
    if (at + marker.size() > s.size()) return false;
    for (std::size_t i = 0; i < marker.size(); ++i) {
        char c = s[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != marker[i]) return false;
    }
    return true;
}

// Example dialogues kept as one text with "<start>" markers become a list of the pieces.
Json split_examples(std::string_view text) {
    Json out = Json::array();
    // Marks where the text after the last marker begins. Text before the first marker is a piece
    // too, and blank pieces vanish: "Hi<START>A<start> " gives ["Hi", "A"].
    std::size_t piece_start = 0;
    auto add = [&](std::string_view piece) {
        auto t = core::trim_unicode_space(piece);
        if (!t.empty()) out.push_back(std::string(t));
    };
    for (std::size_t i = 0; i < text.size();) {
        if (starts_with_marker(text, i)) {
            add(text.substr(piece_start, i - piece_start));
            i += 7;
            piece_start = i;
        } else {
            ++i;
        }
    }
    add(text.substr(piece_start));
    return out;
}

// Runs on the stored copy before the other passes: a speech_style that is plain text has no tone
// member until it is wrapped here, and a dialogue text must be split before the list pass would
// wrap it whole as one element. Entries that are not objects are dropped so that the index paths
// built later point at real entries.
void convert_legacy_shapes(Json& b) {
    if (Json* style = at_pointer(b, "/personality/speech_style"); style && style->is_string()) {
        Json tone = Json::object();
        tone["tone"] = std::move(*style);
        *style = std::move(tone);
    }
    if (Json* ex = at_pointer(b, "/dialogue/dialogue_examples"); ex && ex->is_string()) {
        *ex = split_examples(ex->get_ref<const std::string&>());
    }
    if (Json* entries = at_pointer(b, "/world/worldbook_entries"); entries && entries->is_array()) {
        Json kept = Json::array();
        for (auto& e : *entries)
            if (e.is_object()) kept.push_back(std::move(e));
        *entries = std::move(kept);
    }
}

// Only a stored value that is neither null nor text is rewritten. Flattening follows key order,
// which may not be the order the new text has, so both sides get their paragraphs sorted: stored
// {"a":"one","b":"two"} gives "one\n\ntwo", and a new "two\n\none" sorts to the same. Where the
// stored value is already text, neither side is sorted and a moved paragraph counts as a change.
void normalise_text_fields(Json& b, Json& a) {
    for (std::string_view pointer : kTextPointers) {
        Json* bv = at_pointer(b, pointer);
        if (!bv || bv->is_null() || bv->is_string()) continue;
        *bv = paragraphs_sorted(json_text(*bv));
        if (Json* av = at_pointer(a, pointer); av && av->is_string())
            *av = paragraphs_sorted(av->get_ref<const std::string&>());
    }
}

void normalise_list_fields(Json& b, Json& a) {
    std::vector<std::string> pointers(kListPointers.begin(), kListPointers.end());
    // Paths are numbered from the stored entries; entries the new version adds beyond them need no
    // conversion, as same_content already fails on the differing array size.
    if (const Json* entries = at_pointer(b, "/world/worldbook_entries"); entries && entries->is_array()) {
        for (std::size_t i = 0; i < entries->size(); ++i) {
            pointers.push_back("/world/worldbook_entries/" + std::to_string(i) + "/keys");
            pointers.push_back("/world/worldbook_entries/" + std::to_string(i) + "/secondary_keys");
        }
    }
    for (const std::string& pointer : pointers) {
        Json* bv = at_pointer(b, pointer);
        if (!bv || bv->is_null()) continue;
        if (bv->is_array() && std::all_of(bv->begin(), bv->end(), [](const Json& e) { return e.is_string(); })) continue;
        const bool was_array = bv->is_array();
        // A lone value is handled as a list of one, so "hi" matches a new ["hi"].
        Json elements = was_array ? std::move(*bv) : Json::array({std::move(*bv)});
        Json list = Json::array();
        // Runs parallel to list, not to elements: dropped blanks take no slot, so index i here is
        // the position the new version's list is compared at.
        std::vector<bool> converted;
        for (auto& e : elements) {
            if (e.is_string()) {
                // A blank lone text means no entries, while a blank text inside a real list is
                // kept and counts.
                if (!was_array && is_blank(e.get_ref<const std::string&>())) continue;
                list.push_back(std::move(e));
                converted.push_back(false);
            } else {
                std::string text = json_text(e);
                if (is_blank(text)) continue;
                list.push_back(paragraphs_sorted(text));
                converted.push_back(true);
            }
        }
        // Sorts just the new texts that face a flattened one; those facing an original text keep
        // their order.
        if (Json* av = at_pointer(a, pointer); av && av->is_array()) {
            for (std::size_t i = 0; i < converted.size() && i < av->size(); ++i)
                if (converted[i] && (*av)[i].is_string())
                    (*av)[i] = paragraphs_sorted((*av)[i].get_ref<const std::string&>());
        }
        *bv = std::move(list);
    }
}

}  // namespace

// Only objects are looked into: {"a":""} is empty, but [""] is not, since an array with elements
// counts as content.
bool json_is_empty(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array: return value.empty();
        case Json::value_t::object:
            return std::all_of(value.begin(), value.end(), [](const Json& v) { return json_is_empty(v); });
        default: return false;  // numbers (and binary, which JSON text never yields)
    }
}

std::string json_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::boolean: return "";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return value.dump();
        case Json::value_t::number_float: return float_text(value);
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::array:
        case Json::value_t::object: {
            std::string out;
            bool first = true;
            for (const auto& element : value) {  // an object iterates its values in key order
                std::string t = json_text(element);
                // Blankness is judged on the trimmed text but the part is added untrimmed.
                // Skipping blanks first keeps separators from piling up: ["a", true, 5] gives
                // "a\n\n5".
                if (is_blank(t)) continue;
                if (!first) out += "\n\n";
                out += t;
                first = false;
            }
            return out;
        }
        default: return "";
    }
}

// Arrays must match in length and place, so [null] and [] differ. Members go through null_value
// when one side lacks them: {"a":""} and {} are the same, {"a":0} and {} are not.
bool same_content(const Json& first, const Json& second) {
    if (first.is_array() && second.is_array()) {
        if (first.size() != second.size()) return false;
        for (std::size_t i = 0; i < first.size(); ++i)
            if (!same_content(first[i], second[i])) return false;
        return true;
    }
    if (first.is_object() && second.is_object()) {
        static const Json null_value;
        auto value_of = [](const Json& obj, const std::string& key) -> const Json& {
            auto it = obj.find(key);
            return it == obj.end() ? null_value : *it;
        };
        for (auto it = first.begin(); it != first.end(); ++it)
            if (!same_content(*it, value_of(second, it.key()))) return false;
        for (auto it = second.begin(); it != second.end(); ++it)
            if (!same_content(value_of(first, it.key()), *it)) return false;
        return true;
    }
    // Reached by scalars and by values of differing kinds, so "" and [] also pass as the same.
    return json_equal(first, second) || (json_is_empty(first) && json_is_empty(second));
}

std::string paragraphs_sorted(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find("\n\n", start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 2;
    }
    std::sort(pieces.begin(), pieces.end());  // bytewise; a prefix sorts first
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += "\n\n";
        out += pieces[i];
    }
    return out;
}

Json card_data_without_tags(const Json& doc) {
    Json data;
    if (doc.is_object())
        if (auto it = doc.find("data"); it != doc.end()) data = *it;
    if (data.is_object())
        if (auto meta = data.find("metadata"); meta != data.end() && meta->is_object()) meta->erase("tags");
    return data;
}

bool card_content_changed(const Json& previous, const Json& next) {
    auto site_version = [](const Json& doc) {
        if (doc.is_object())
            if (auto it = doc.find("ovik_version"); it != doc.end()) return *it;
        return Json();
    };
    // A changed site version settles the answer as no edit before the content is looked at; two
    // documents without one both give null and go on.
    if (!json_equal(site_version(previous), site_version(next))) return false;
    Json b = card_data_without_tags(previous);
    Json a = card_data_without_tags(next);
    convert_legacy_shapes(b);
    normalise_text_fields(b, a);
    normalise_list_fields(b, a);
    return !same_content(b, a);
}

}  // namespace ovik::storage
