#pragma once
// The automatic tags the user can switch on in the setting `edit_auto_tags`: a JSON object of
// entries {"on": true, "tag": "..."} keyed by the kind of change ("edited", "image").
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// The plain text of the `edit_auto_tags` setting; nothing (never a failure) when there is no
// database, no such row, or the value does not open as UTF-8 text.
std::optional<std::string> edit_auto_tag(const vault::Vault& vault, db::Db& db);

// The tag the setting asks for on a change of kind `entry_key`: nothing unless the text is JSON
// whose entry has `on` exactly true; then the entry's `tag` cleaned like a card tag, or
// `default_tag` when that leaves nothing.
std::optional<std::string> auto_tag_add(std::string_view setting_text, const std::string& entry_key,
                                        const std::string& default_tag);

}  // namespace ovik::storage
