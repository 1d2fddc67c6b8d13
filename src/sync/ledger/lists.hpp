#pragma once
// The list-valued settings rows whose elements sync one by one (kinds `entry` and `direct`):
// which rows they are, how an element names itself, how a row's value splits into items, and
// how elements are written back into a row.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// How an element names itself: a member of an object (Field), the element itself as a string
// (Whole), or the `key` member of a map entry {key, value} (Key).
enum class IdSelector { Field, Whole, Key };

struct ListRow {
    std::string_view key;                  // the settings key
    std::optional<std::string_view> sub;   // the member holding the list; none: the value is the list
    IdSelector selector;
    std::string_view field;                // the member read by Field
};

// The fourteen `entry` rows, in order, then `direct_chats` (kind `direct`).
extern const std::array<ListRow, 15> kLists;
const ListRow& direct_chats_row();

// The id `selector` reads from `value`: Field the member when a non-empty string; Whole the
// value when a string (empty included); Key the member `key` when a string (empty included).
std::optional<std::string> json_field_text(const ListRow& row, const nlohmann::json& value);

// Where an `entry` or `direct` item lives: its row and the element id. `entry` ids are
// "{row}:{element id}", split at the first colon; every `direct` id is an element of
// `direct_chats`.
struct ListPlace {
    const ListRow* row;
    std::string element;
};
std::optional<ListPlace> list_entry_locate(std::string_view kind, std::string_view id);
// The list row of that settings key, or none.
const ListRow* list_row_of_key(std::string_view key);

// The items of a row's stored text as (element id, body), the first of each id only; none
// when the text is not JSON or not of the row's shape. A Key row's items are {key, value} in
// name order.
std::optional<std::vector<std::pair<std::string, nlohmann::json>>> setting_row_value(const ListRow& row,
                                                                                       std::string_view text);

// (element id, new body or none to remove it).
using ListPatch = std::pair<std::string, std::optional<nlohmann::json>>;
// Writes the patches into the row (read and written once through the settings store); a value
// of the wrong shape is replaced by the row's shape first. No row and no patches: nothing.
// `before_write` runs between the read and the write (tests land another change there); `also`
// runs in the write's transaction, on its connection. Whether the row was written.
bool list_row_patch(const vault::Vault& vault, db::Db& db, const ListRow& row, const std::vector<ListPatch>& patches,
                    const std::function<void()>& before_write = {},
                    const std::function<void(db::Connection&)>& also = {});

}  // namespace ovik::sync
