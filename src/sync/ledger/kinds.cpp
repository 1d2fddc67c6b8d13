/*
 * Answers membership questions about sync kinds and settings keys by exact, case-sensitive
 * comparison with fixed names, holding no state.
 */
#include "sync/ledger/kinds.hpp"

#include <algorithm>

namespace ovik::sync {

std::optional<std::string_view> sync_kind_lookup(std::string_view name) {
    const auto* it = std::find(kSyncKinds.begin(), kSyncKinds.end(), name);
    if (it == kSyncKinds.end()) return std::nullopt;
    // The view is of the constant table's text, so it does not depend on the lifetime of `name`.
    return *it;
}

bool chat_like_kind(std::string_view kind) { return kind == "vode" || kind == "direct"; }

bool settings_derived_kind(std::string_view kind) { return kind == "entry" || kind == "direct" || kind == "device"; }

bool synced_setting_key(std::string_view key) {
    return std::find(kSyncedSettingKeys.begin(), kSyncedSettingKeys.end(), key) != kSyncedSettingKeys.end();
}

}  // namespace ovik::sync
