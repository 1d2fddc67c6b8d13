#pragma once
// Removing an item because another device deleted it (or a conflict choice chose the delete):
// its last content goes to the sync trash first, so the user can put it back.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/apply/apply_types.hpp"
#include "sync/apply/ledger_bridge.hpp"

namespace ovik::sync {

// Nothing happens when the item is not here (false). Its trash row, its removal from the
// database and `also` are one transaction; its files go after that commit.
bool delete_from_peer(const ApplyCtx& ctx, std::string_view kind, std::string_view id, std::string_view why,
                      const std::optional<std::string>& device, const InCommit& also = {});
// The same, then the deletion recorded as this device's change; the pairs the ledger reports.
Changed delete_and_record(const ApplyCtx& ctx, std::string_view kind, std::string_view id, std::string_view why,
                          const std::string& device);

// The body the trash keeps: the loaded body, or for art the picture itself.
nlohmann::json trash_body_for(const ApplyCtx& ctx, std::string_view kind, std::string_view id, const nlohmann::json& loaded);
nlohmann::json art_trash_body(const ApplyCtx& ctx, std::string_view card_id, std::string_view mime, const core::Bytes& bytes);

// Sets cards.image (or clears it) and moves updated_at to now; the second form on a connection
// the caller holds.
void card_image_column_set(db::Db& db, std::string_view card_id, const std::optional<std::string>& mime);
void card_image_column_set_on(db::Connection& conn, std::string_view card_id, const std::optional<std::string>& mime);

}  // namespace ovik::sync
