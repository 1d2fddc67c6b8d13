#pragma once
// Conflicts a user has nothing to decide about: two versions of a card or a filing that differ
// only in a folder id, where both folders have the same name path (two devices each made a
// folder "Heroes" and filed the card there).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "sync/apply/apply_types.hpp"

namespace ovik::sync {

// The body's folder reference: a card's org.folder_id, a filing's folder_id (null when
// missing); none for other kinds.
std::optional<nlohmann::json> folder_ref_of(std::string_view kind, const nlohmann::json& body);

// The folder's tree kind, then its names from the top down, trimmed and lower-cased; the
// batch's folders are looked at before the table. None when a folder is missing.
std::optional<std::vector<std::string>> folder_path_names(db::Db& db, const std::string& folder_id,
                                                          const std::vector<Incoming>& writes);

bool conflict_is_placement_only(db::Db& db, std::string_view kind, const nlohmann::json& losing,
                                const nlohmann::json& current, const std::vector<Incoming>& writes);

}  // namespace ovik::sync
