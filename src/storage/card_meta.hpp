#pragma once
// One card row as the library lists it and as card_row_fields derives it from a document.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::storage {

struct CardMeta {
    std::string id;
    std::string name;
    std::optional<std::string> char_name;
    std::string creator;
    std::string spec_source;
    bool favorite = false;
    std::optional<std::string> folder_id;
    std::int64_t updated_at = 0;
    std::int64_t created_at = 0;
    std::vector<std::string> tags;
    std::optional<std::int64_t> last_vode_at;
    std::int64_t vode_count = 0;
    std::optional<std::string> image;
    std::optional<std::string> notes;
    std::optional<nlohmann::json> features;  // an object with at least one member
    std::optional<std::string> ovik_id;
    std::optional<std::int64_t> ovik_version_id;  // kept in the row, never sent to the page
    std::optional<std::int64_t> ovik_version_num;
    std::optional<std::string> update_status;
    std::optional<std::int64_t> update_version_num;
    std::optional<std::string> auto_tag;
    std::optional<std::string> extras;
};

namespace detail {
// Appends a member; members are written once each, in this order, so an ordered object takes
// them without searching for an earlier one.
template <class J, class V>
void put(J& j, const char* key, V&& value) {
    auto& object = j.template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>)
        object.emplace_back(key, J(std::forward<V>(value)));
    else
        object.emplace(key, J(std::forward<V>(value)));
}
template <class J, class T>
J or_null(const std::optional<T>& v) {
    return v ? J(*v) : J(nullptr);
}
}  // namespace detail

// The page's form: absent char_name, features, link fields, auto_tag and extras are left out;
// absent folder_id, last_vode_at, image and notes are null; empty extras count as absent (the
// list reads an empty stored char_name as absent; a saved card's empty name is sent as "").
template <class J>
void to_json(J& j, const CardMeta& m) {
    using detail::or_null;
    using detail::put;
    j = J::object();
    put(j, "id", m.id);
    put(j, "name", m.name);
    if (m.char_name) put(j, "char_name", *m.char_name);
    put(j, "creator", m.creator);
    put(j, "spec_source", m.spec_source);
    put(j, "favorite", m.favorite);
    put(j, "folder_id", or_null<J>(m.folder_id));
    put(j, "updated_at", m.updated_at);
    put(j, "created_at", m.created_at);
    put(j, "tags", m.tags);
    put(j, "last_vode_at", or_null<J>(m.last_vode_at));
    put(j, "vode_count", m.vode_count);
    put(j, "image", or_null<J>(m.image));
    put(j, "notes", or_null<J>(m.notes));
    if (m.features && m.features->is_object() && !m.features->empty()) put(j, "features", *m.features);
    if (m.ovik_id) put(j, "ovik_id", *m.ovik_id);
    if (m.ovik_version_num) put(j, "ovik_version_num", *m.ovik_version_num);
    if (m.update_status) put(j, "update_status", *m.update_status);
    if (m.update_version_num) put(j, "update_version_num", *m.update_version_num);
    if (m.auto_tag) put(j, "auto_tag", *m.auto_tag);
    if (m.extras && !m.extras->empty()) put(j, "extras", *m.extras);
}

}  // namespace ovik::storage
