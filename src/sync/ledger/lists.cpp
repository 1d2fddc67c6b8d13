/*
 * Maps the elements of list-valued settings rows to separate sync items and back. The table kLists
 * drives everything: a row says where its list sits and how an element yields its id, and
 * json_field_text applies that rule both when a value is split and when a patch looks for its
 * target. Reading goes from stored text through setting_row_value to id and body pairs; writing
 * goes through list_row_patch, which applies patches in order to the text and stores the result
 * once.
 */
#include "sync/ledger/lists.hpp"

#include <set>

#include "core/json_strict.hpp"
#include "storage/settings_store.hpp"

namespace ovik::sync {

// The order matters: direct_chats must stay last, because direct_chats_row takes index 14 and
// list_entry_locate leaves out the last row. Key lengths matter too, as that lookup accepts only
// names of 7 ("bundles") to 18 ("adventure_personas") characters.
const std::array<ListRow, 15> kLists = {{
    {"personas", std::nullopt, IdSelector::Field, "id"},
    {"adventure_personas", std::nullopt, IdSelector::Field, "id"},
    {"forge_personas", "personas", IdSelector::Field, "id"},
    {"generators", std::nullopt, IdSelector::Field, "id"},
    {"prompt_configs", "configs", IdSelector::Field, "id"},
    {"gen_configs", "configs", IdSelector::Field, "id"},
    {"doc_styles", std::nullopt, IdSelector::Field, "id"},
    {"ui_theme_presets", std::nullopt, IdSelector::Field, "name"},
    {"forge_notes", "notes", IdSelector::Field, "id"},
    {"active_worldbooks", std::nullopt, IdSelector::Whole, ""},
    {"card_worldbooks", std::nullopt, IdSelector::Key, ""},
    {"shared_global_vars", std::nullopt, IdSelector::Key, ""},
    {"bundles", std::nullopt, IdSelector::Field, "id"},
    {"sync_vaults", std::nullopt, IdSelector::Field, "vault_uuid"},
    {"direct_chats", "sessions", IdSelector::Field, "id"},
}};

const ListRow& direct_chats_row() { return kLists[14]; }

std::optional<std::string> json_field_text(const ListRow& row, const nlohmann::json& value) {
    switch (row.selector) {
        case IdSelector::Field: {
            if (!value.is_object()) return std::nullopt;
            auto it = value.find(row.field);
            // An empty id counts as no id here, unlike in the other two selectors. A numeric id is
            // also refused, not converted.
            if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
            return it->get<std::string>();
        }
        case IdSelector::Whole:
            if (!value.is_string()) return std::nullopt;
            return value.get<std::string>();
        case IdSelector::Key: {
            if (!value.is_object()) return std::nullopt;
            auto it = value.find("key");
            if (it == value.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        }
    }
    return std::nullopt;
}

// Searches all rows, direct_chats included. The pointer is into the constant table, so it stays
// valid while the program runs.
const ListRow* list_row_of_key(std::string_view key) {
    for (const auto& row : kLists)
        if (row.key == key) return &row;
    return nullptr;
}

// For kind `entry`, "bundles:a:b" gives the row bundles and the element "a:b", and "bundles:"
// gives an empty element. "direct_chats:x" gives none, since the loop stops before the last row.
std::optional<ListPlace> list_entry_locate(std::string_view kind, std::string_view id) {
    if (kind == "direct") return ListPlace{&direct_chats_row(), std::string(id)};
    if (kind != "entry") return std::nullopt;
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto name = id.substr(0, colon);
    if (name.size() < 7 || name.size() > 18) return std::nullopt;
    for (std::size_t i = 0; i + 1 < kLists.size(); ++i)
        if (kLists[i].key == name) return ListPlace{&kLists[i], std::string(id.substr(colon + 1))};
    return std::nullopt;
}

// Parses with the same repeat rule as list_row_patch, so both see the same value in the same text.
std::optional<std::vector<std::pair<std::string, nlohmann::json>>> setting_row_value(const ListRow& row,
                                                                                       std::string_view text) {
    auto value = core::json_read_strict_or_discarded(text, core::JsonRepeats::LaterWins);
    if (value.is_discarded()) return std::nullopt;
    std::vector<std::pair<std::string, nlohmann::json>> items;
    if (row.selector == IdSelector::Key) {
        if (!value.is_object()) return std::nullopt;
        // {"b":1,"a":2} becomes "a" with {"key":"a","value":2}, then "b" with
        // {"key":"b","value":1}. Names in a parsed object are unique, so no check for repeats is
        // needed.
        for (auto& el : value.items())  // name order: the map's own order
            items.emplace_back(el.key(), nlohmann::json{{"key", el.key()}, {"value", el.value()}});
        return items;
    }
    const nlohmann::json* list = &value;
    if (row.sub) {
        if (!value.is_object()) return std::nullopt;
        auto it = value.find(*row.sub);
        // A missing member is a wrong shape and gives none, while an empty array gives an empty
        // list of items.
        if (it == value.end()) return std::nullopt;
        list = &*it;
    }
    if (!list->is_array()) return std::nullopt;
    std::set<std::string, std::less<>> seen;
    for (const auto& element : *list) {
        auto id = json_field_text(row, element);
        // An element without a usable id is skipped and does not fail the row.
        if (!id || !seen.insert(*id).second) continue;
        items.emplace_back(std::move(*id), element);
    }
    return items;
}

namespace {

void list_patch_one(const ListRow& row, nlohmann::json& value, const ListPatch& patch) {
    const auto& [element, body] = patch;
    if (row.selector == IdSelector::Key) {
        if (!value.is_object()) value = nlohmann::json::object();
        // The body is the {key, value} form that setting_row_value produces. Only its value is
        // stored under the element's name, and a body without one stores null.
        if (!body) {
            value.erase(element);
        } else {
            auto it = body->is_object() ? body->find("value") : body->end();
            value[element] = (body->is_object() && it != body->end()) ? *it : nlohmann::json(nullptr);
        }
        return;
    }
    nlohmann::json* list = &value;
    if (row.sub) {
        if (!value.is_object()) value = nlohmann::json::object();
        // Indexing creates the member as null when it is absent, and the next line makes it an
        // array. Other members of the object are left as they are.
        auto& member = value[std::string(*row.sub)];
        if (!member.is_array()) member = nlohmann::json::array();
        list = &member;
    } else if (!value.is_array()) {
        value = nlohmann::json::array();
    }
    for (auto it = list->begin(); it != list->end(); ++it) {
        // An element without an id compares as none and never matches, so it stays in the list
        // untouched.
        if (json_field_text(row, *it) != element) continue;
        if (body) {
            *it = *body;
        } else {
            list->erase(it);
        }
        // Erasing invalidates the iterator, so the loop must end here. The first match is also the
        // element that setting_row_value reports for this id.
        return;
    }
    // A new id goes to the end of the list; removing an id that is not there changes no element.
    if (body) list->push_back(*body);
}

}  // namespace

bool list_row_patch(const vault::Vault& vault, db::Db& db, const ListRow& row, const std::vector<ListPatch>& patches,
                    const std::function<void()>& before_write, const std::function<void(db::Connection&)>& also) {
    auto text = storage::settings_read(db, vault, row.key);
    for (const auto& patch : patches) {
        // An absent row or unreadable text starts from null, which list_patch_one turns into an
        // empty object or array.
        nlohmann::json value = nullptr;
        if (text) {
            value = core::json_read_strict_or_discarded(*text, core::JsonRepeats::LaterWins);
            if (value.is_discarded()) value = nullptr;
        }
        list_patch_one(row, value, patch);
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // Text is still none only when the row was absent and no patch ran. An existing row with no
    // patches is written back with the text it had.
    if (!text) return false;
    if (before_write) before_write();
    storage::settings_write(db, vault, row.key, *text, also);
    return true;
}

}  // namespace ovik::sync
