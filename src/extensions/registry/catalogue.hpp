#pragma once
// The registry's catalogue documents (list pages, details, update answers): read by their
// records' rules, cleaned before anything reaches the page, and written in the page's form.
// Catalogue records are display data; nothing is installed on their word.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::extensions {

struct ReleaseRef {
    std::string version;
    std::int64_t released_at = 0;
    std::uint64_t size = 0;
    std::vector<std::string> permissions;
    std::vector<std::string> net;
    std::string changelog;
};

struct AuthorRef {
    std::string name;
    std::string fingerprint;
};

struct Summary {
    std::string id;
    std::string name;
    std::string description;
    AuthorRef author;
    std::string listing_url;
    std::int64_t updated_at = 0;
    ReleaseRef latest;
};

struct ListPage {
    std::vector<Summary> items;
    std::uint32_t page = 0;
    bool has_more = false;
};

struct Detail {
    Summary summary;
    std::string readme;
    std::vector<ReleaseRef> releases;
};

struct Update {
    std::string id;
    ReleaseRef release;
};

// Nothing when the document is invalid (the command then fails with reg_bad_format).
std::optional<ListPage> list_page_read(std::string_view body);
std::optional<Detail> detail_read(std::string_view body);
std::optional<std::vector<Update>> answer_read(std::string_view body);

// Control characters dropped (the line feed kept when `keep_lf`), at most `limit` kept.
std::string catalogue_text_clean(std::string_view text, std::size_t limit, bool keep_lf);
std::optional<ReleaseRef> release_sanitize(ReleaseRef r);
// `site_origin`: the companion site's https origin, without a trailing "/".
std::optional<Summary> listing_url_sanitize(Summary s, const std::string& site_origin);
ListPage list_clean(ListPage page, const std::string& site_origin);
// Nothing when the summary is refused or names another id.
std::optional<Detail> detail_clean(Detail d, const std::string& asked_id, const std::string& site_origin);

nlohmann::ordered_json release_json(const ReleaseRef& r);
nlohmann::ordered_json reg_list_serialize(const ListPage& page);
nlohmann::ordered_json reg_detail_serialize(const Detail& d);
nlohmann::ordered_json update_json(const Update& u);

}  // namespace ovik::extensions
