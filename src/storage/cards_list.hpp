#pragma once
// The library's card list: one SQL statement over the `cards` index (never a sealed document)
// turning a folder filter, a search text and a row limit into CardMeta rows, newest first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "ipc/invocation.hpp"
#include "storage/card_meta.hpp"

namespace ovik::storage {

// Reserved folder filters.
inline constexpr std::string_view kUnfiledFilter = "__unfiled__";
inline constexpr std::string_view kPersonasFilter = "__personas__";
inline constexpr std::string_view kChattedFilter = "__chatted__";
inline constexpr std::string_view kSheetTemplatesFilter = "__sheet_templates__";
inline constexpr std::string_view kOneCardPrefix = "__card__:";

// Whether a card is a persona, decided from `features` alone.
inline constexpr std::string_view kPersonaPredicate =
    "(CASE WHEN json_type(cards.features, '$.card_type') = 'text' THEN json_extract(cards.features, "
    "'$.card_type') IN ('user_persona', 'game_persona', 'game_and_user_persona', 'adventure_persona', "
    "'adventure_and_user_persona') ELSE COALESCE(json_extract(cards.features, '$.persona') = 1 OR "
    "json_extract(cards.features, '$.adventure_persona') = 1, 0) END)";

// A card that is no multiplayer guest's mirror card.
inline constexpr std::string_view kNonGuestPredicate = "json_type(cards.features, '$.mp_guest') IS NULL";

// Backslash doubled first, then '%' -> "\%" and '_' -> "\_" (for LIKE ... ESCAPE '\').
std::string like_escape(std::string_view text);

// The one statement of a list call: its SQL text (one of 21), the values bound to ?1 and ?2,
// and for a plain search the lower-cased term of the macro check.
struct CardListPlan {
    std::string sql;
    bool binds = false;                 // ?1 and ?2 bound (otherwise only ?1, when `id` is set)
    std::optional<std::string> id;      // ?1: the folder or one-card id
    std::optional<std::string> pattern; // ?2: the LIKE pattern
    bool plain_search = false;
    std::string term_lower;
    bool whole_library = false;         // no filter and no search
};
CardListPlan card_list_plan(const std::optional<std::string>& folder_filter, const std::optional<std::string>& query);

// The rows for a folder filter and search text; `limit` -1 means no cap. The caller holds the
// Db lock for the whole call. Throws the database's text (a row that cannot be read included).
std::vector<CardMeta> card_list_query(db::Connection& conn, const std::optional<std::string>& folder_filter,
                                      const std::optional<std::string>& query, std::int64_t limit);

std::vector<CardMeta> card_list(db::Db& db, std::optional<std::string> folder_id, std::optional<std::string> query,
                                std::optional<std::uint64_t> limit);

// One row in the list's JSON form, as dumping its value writes it.
void card_meta_text(std::string& out, const CardMeta& m);
// The command body: card_list's rows written as JSON text straight from the statement.
ipc::JsonText card_list_text(db::Db& db, std::optional<std::string> folder_id, std::optional<std::string> query,
                             std::optional<std::uint64_t> limit);

}  // namespace ovik::storage
