#pragma once
// The closed set of sync kinds, in the fixed order a full ledger scan visits them, and the
// settings keys that sync as whole values.
#include <array>
#include <optional>
#include <string_view>

namespace ovik::sync {

inline constexpr std::array<std::string_view, 13> kSyncKinds = {
    "card",  "vode",   "forge",  "story",      "lorebook", "folder", "folder_item",
    "setting", "entry", "direct", "device", "resolution", "art"};

// The five settings rows that sync whole (kind `setting`).
inline constexpr std::array<std::string_view, 5> kSyncedSettingKeys = {"vode_style", "ui_theme", "ui_theme_active",
                                                                       "proactive_config", "proactive_global"};

// The shared kind name equal to `name` byte for byte, or none: a text that is not a kind means
// nothing to do, never an error.
std::optional<std::string_view> sync_kind_lookup(std::string_view name);

// Chat-like kinds: the merge treats their messages apart and the ledger keeps merge bases.
bool chat_like_kind(std::string_view kind);
// Kinds whose items are parts of a settings value or of the roster, not rows of their own.
bool settings_derived_kind(std::string_view kind);
bool synced_setting_key(std::string_view key);

}  // namespace ovik::sync
