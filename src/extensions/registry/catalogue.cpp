/*
 * Turns registry answers into typed records, cleans them for display and writes them back as
 * ordered JSON. Reading is strict: one malformed member rejects the whole document. Cleaning is
 * lenient: it shortens text, replaces bad links and drops single records whose id or version is
 * invalid. The readers do no cleaning and the writers copy what they are given, so list_clean or
 * detail_clean has to run between them. The readers share one scheme, in which `members` lays a
 * record out as slots in a fixed name order and the field functions then read by position.
 */
#include "extensions/registry/catalogue.hpp"

#include "core/utf8.hpp"
#include "extensions/registry/envelope.hpp"
#include "extensions/validators.hpp"

namespace ovik::extensions {
namespace {

using nlohmann::json;
using Slots = std::vector<const json*>;

bool read_u64(const json& v, std::uint64_t& out) {
    // Refuses negative numbers, fractions, strings and null; a member that is present but null
    // does not count as absent.
    if (!v.is_number_unsigned()) return false;
    out = v.get<std::uint64_t>();
    return true;
}

// A record as an object (undefined members ignored) or, where allowed, as an array of its
// values in order (missing trailing values take defaults).
bool members(const json& j, const std::vector<std::string>& names, bool array_ok, Slots& slots) {
    // Slots point into `j`, so the parsed document must outlive them. A null slot means the member
    // was absent.
    slots.assign(names.size(), nullptr);
    if (j.is_array()) {
        if (!array_ok || j.size() > names.size()) return false;
        // A release given as an array of two values fills version and released_at and leaves the
        // other four slots null; a seventh value would have been refused above.
        for (std::size_t i = 0; i < j.size(); ++i) slots[i] = &j[i];
        return true;
    }
    if (!j.is_object()) return false;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (auto it = j.find(names[i]); it != j.end()) slots[i] = &*it;
    return true;
}

// The order here is both the array form's order and the slot numbering that the field functions
// rely on. Moving or inserting a name means changing their indices too.
const std::vector<std::string> kReleaseNames{"version", "released_at", "size", "permissions", "net", "changelog"};
const std::vector<std::string> kSummaryNames{"id", "name", "description", "author", "listing_url", "updated_at",
                                             "latest"};

// `at` is the slot where the release members begin: 0 for a plain release, 1 in an update, where
// the id comes first. Only the version is required; an absent member keeps the default already in
// `r`.
bool release_fields(const Slots& s, std::size_t at, ReleaseRef& r) {
    using namespace signed_json;
    if (!s[at] || !read_text(*s[at], r.version)) return false;
    if (s[at + 1] && !read_i64(*s[at + 1], r.released_at)) return false;
    if (s[at + 2] && !read_u64(*s[at + 2], r.size)) return false;
    if (s[at + 3] && !read_texts(*s[at + 3], r.permissions)) return false;
    if (s[at + 4] && !read_texts(*s[at + 4], r.net)) return false;
    if (s[at + 5] && !read_text(*s[at + 5], r.changelog)) return false;
    return true;
}

bool release_read(const json& j, ReleaseRef& r) {
    Slots s;
    return members(j, kReleaseNames, true, s) && release_fields(s, 0, r);
}

// Both members are optional, so an empty object or array reads as an author with empty fields.
bool author_read(const json& j, AuthorRef& a) {
    Slots s;
    if (!members(j, {"name", "fingerprint"}, true, s)) return false;
    if (s[0] && !signed_json::read_text(*s[0], a.name)) return false;
    if (s[1] && !signed_json::read_text(*s[1], a.fingerprint)) return false;
    return true;
}

// The id, name and latest release are required, the rest optional. An array form must therefore
// carry all seven values, since `latest` is the last.
bool summary_fields(const Slots& s, Summary& out) {
    using namespace signed_json;
    if (!s[0] || !read_text(*s[0], out.id) || !s[1] || !read_text(*s[1], out.name)) return false;
    if (s[2] && !read_text(*s[2], out.description)) return false;
    if (s[3] && !author_read(*s[3], out.author)) return false;
    if (s[4] && !read_text(*s[4], out.listing_url)) return false;
    if (s[5] && !read_i64(*s[5], out.updated_at)) return false;
    return s[6] && release_read(*s[6], out.latest);
}

bool summary_read(const json& j, Summary& out) {
    Slots s;
    return members(j, kSummaryNames, true, s) && summary_fields(s, out);
}

// Covers the controls below the space, DEL, and the block from 0x80 to 0x9F.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::optional<ListPage> list_page_read(std::string_view body) {
    const auto j = signed_json::parse(body);
    if (!j) return std::nullopt;
    Slots s;
    ListPage page;
    if (!members(*j, {"items", "page", "has_more"}, true, s) || !s[0] || !s[0]->is_array()) return std::nullopt;
    for (const auto& item : *s[0]) {
        Summary sum;
        // One unreadable item rejects the whole page, whereas list_clean merely leaves out items
        // with unacceptable values.
        if (!summary_read(item, sum)) return std::nullopt;
        page.items.push_back(std::move(sum));
    }
    if (s[1] && !signed_json::read_u32(*s[1], page.page)) return std::nullopt;
    if (s[2]) {
        if (!s[2]->is_boolean()) return std::nullopt;
        page.has_more = s[2]->get<bool>();
    }
    return page;
}

std::optional<Detail> detail_read(std::string_view body) {
    const auto j = signed_json::parse(body);
    if (!j || !j->is_object()) return std::nullopt;
    // A detail is a summary with two more members at the same level. Appending them after the
    // seven summary names keeps summary_fields valid and puts readme in slot 7 and releases in
    // slot 8.
    auto names = kSummaryNames;
    names.push_back("readme");
    names.push_back("releases");
    Slots s;
    Detail d;
    if (!members(*j, names, false, s) || !summary_fields(s, d.summary)) return std::nullopt;
    if (s[7] && !signed_json::read_text(*s[7], d.readme)) return std::nullopt;
    if (s[8]) {
        if (!s[8]->is_array()) return std::nullopt;
        for (const auto& r : *s[8]) {
            ReleaseRef rel;
            if (!release_read(r, rel)) return std::nullopt;
            d.releases.push_back(std::move(rel));
        }
    }
    return d;
}

std::optional<std::vector<Update>> answer_read(std::string_view body) {
    const auto j = signed_json::parse(body);
    if (!j) return std::nullopt;
    Slots s;
    if (!members(*j, {"updates"}, true, s) || !s[0] || !s[0]->is_array()) return std::nullopt;
    std::vector<Update> out;
    auto names = kReleaseNames;
    // The id goes in front and moves each release member up by one, so version is in slot 1, which
    // is why release_fields is called with 1 below.
    names.insert(names.begin(), "id");
    for (const auto& u : *s[0]) {
        if (!u.is_object()) return std::nullopt;
        Slots us;
        Update up;
        if (!members(u, names, false, us) || !us[0] || !signed_json::read_text(*us[0], up.id) ||
            !release_fields(us, 1, up.release))
            return std::nullopt;
        out.push_back(std::move(up));
    }
    return out;
}

// The limit counts code points kept, not bytes, and dropped controls do not use it up. With limit
// 2, the letter a, a bell character, b and c give "ab"; two three-byte characters would give six
// bytes.
std::string catalogue_text_clean(std::string_view text, std::size_t limit, bool keep_lf) {
    std::string out;
    std::size_t kept = 0;
    for (char32_t cp : core::code_points_lossy(text)) {
        if (kept == limit) break;
        if (is_control(cp) && !(keep_lf && cp == U'\n')) continue;
        core::append_utf8(out, cp);
        ++kept;
    }
    return out;
}

std::optional<ReleaseRef> release_sanitize(ReleaseRef r) {
    // An invalid version refuses the release instead of being cleaned, since cleaning could turn
    // it into a different version.
    if (!valid_release_version(r.version)) return std::nullopt;
    r.changelog = catalogue_text_clean(r.changelog, 2000, true);
    for (auto* list : {&r.permissions, &r.net}) {
        if (list->size() > 32) list->resize(32);
        // One loop serves both lists and tells them apart by address: permissions are cut to 64
        // code points, net entries to 253. Entries past the 32nd are already gone.
        for (auto& e : *list) e = catalogue_text_clean(e, list == &r.permissions ? 64 : 253, false);
    }
    return r;
}

std::optional<Summary> listing_url_sanitize(Summary s, const std::string& site_origin) {
    if (!valid_ext_id(s.id)) return std::nullopt;
    // A summary without an acceptable latest release is refused as a whole, just as one with an
    // invalid id is.
    auto latest = release_sanitize(std::move(s.latest));
    if (!latest) return std::nullopt;
    s.latest = std::move(*latest);
    s.name = catalogue_text_clean(s.name, 64, false);
    s.description = catalogue_text_clean(s.description, 500, true);
    s.author.name = catalogue_text_clean(s.author.name, 64, false);
    s.author.fingerprint = catalogue_text_clean(s.author.fingerprint, 64, false);
    // The added slash ends the origin, so a longer host name that merely begins with the same
    // characters does not match. The limit of 300 is in bytes, unlike the text limits above.
    bool keep = s.listing_url.rfind(site_origin + "/", 0) == 0 && s.listing_url.size() <= 300 &&
                core::valid_utf8(s.listing_url);
    if (keep)
        for (char32_t cp : core::code_points_lossy(s.listing_url))
            if (cp < 0x21 || (cp >= 0x7F && cp <= 0x9F) || core::is_unicode_space(cp)) keep = false;
    // A link is kept unchanged or replaced whole. Removing characters from it could make it point
    // somewhere else, so one space or control character is enough to fall back to the general
    // page.
    if (!keep) s.listing_url = site_origin + "/extensions";
    return s;
}

// The page number and has_more pass through untouched, so a cleaned page can hold fewer items than
// were sent, or none, while has_more is still true.
ListPage list_clean(ListPage page, const std::string& site_origin) {
    std::vector<Summary> kept;
    for (auto& item : page.items)
        if (auto clean = listing_url_sanitize(std::move(item), site_origin)) kept.push_back(std::move(*clean));
    page.items = std::move(kept);
    return page;
}

std::optional<Detail> detail_clean(Detail d, const std::string& asked_id, const std::string& site_origin) {
    auto summary = listing_url_sanitize(std::move(d.summary), site_origin);
    // The id must equal the one asked for, so an answer about another extension is not shown under
    // this one.
    if (!summary || summary->id != asked_id) return std::nullopt;
    d.summary = std::move(*summary);
    d.readme = catalogue_text_clean(d.readme, 65536, true);
    std::vector<ReleaseRef> kept;
    // The cap applies before cleaning. If 10 of the first 50 releases are refused, 40 remain, and
    // the 51st is not used to fill the gap.
    for (std::size_t i = 0; i < d.releases.size() && i < 50; ++i)
        if (auto r = release_sanitize(std::move(d.releases[i]))) kept.push_back(std::move(*r));
    d.releases = std::move(kept);
    return d;
}

// The ordered type writes keys in the order they are assigned, so the order of these lines is the
// order in the output.
nlohmann::ordered_json release_json(const ReleaseRef& r) {
    nlohmann::ordered_json j;
    j["version"] = r.version;
    j["released_at"] = r.released_at;
    j["size"] = r.size;
    j["permissions"] = r.permissions;
    j["net"] = r.net;
    j["changelog"] = r.changelog;
    return j;
}

namespace {

// Fills the caller's object rather than returning one, which lets reg_detail_serialize add readme
// and releases beside the summary's members.
void summary_into(const Summary& s, nlohmann::ordered_json& j) {
    j["id"] = s.id;
    j["name"] = s.name;
    j["description"] = s.description;
    j["author"] = nlohmann::ordered_json{{"name", s.author.name}, {"fingerprint", s.author.fingerprint}};
    j["listing_url"] = s.listing_url;
    j["updated_at"] = s.updated_at;
    j["latest"] = release_json(s.latest);
}

}  // namespace

nlohmann::ordered_json reg_list_serialize(const ListPage& page) {
    auto items = nlohmann::ordered_json::array();
    for (const auto& s : page.items) {
        nlohmann::ordered_json j;
        summary_into(s, j);
        items.push_back(std::move(j));
    }
    nlohmann::ordered_json j;
    j["items"] = std::move(items);
    j["page"] = page.page;
    j["has_more"] = page.has_more;
    return j;
}

nlohmann::ordered_json reg_detail_serialize(const Detail& d) {
    nlohmann::ordered_json j;
    summary_into(d.summary, j);
    j["readme"] = d.readme;
    auto releases = nlohmann::ordered_json::array();
    for (const auto& r : d.releases) releases.push_back(release_json(r));
    j["releases"] = std::move(releases);
    return j;
}

nlohmann::ordered_json update_json(const Update& u) {
    nlohmann::ordered_json j;
    j["id"] = u.id;
    // The release is kept in a named variable because items() only refers to it; calling items()
    // on a temporary could leave the loop reading a destroyed object. Its members are copied in
    // beside the id, the same flat shape that answer_read accepts.
    const auto release = release_json(u.release);
    for (const auto& [k, v] : release.items()) j[k] = v;
    return j;
}

}  // namespace ovik::extensions
