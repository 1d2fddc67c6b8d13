#pragma once
// The companion-site link of cards: the site's card id and version in the document and their
// copies in the row, and the state of the page's two background passes (the match scan and
// the update check). Failures: "db not initialized", the database's text, and those named below.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ipc/record_decode.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

struct CardSiteUpdate {
    std::string id;
    bool scanned = false;
    std::optional<std::string> update_status;  // none: no status change
    std::optional<std::int64_t> update_version_num;
};

struct CardSiteRow {
    std::string id;
    std::optional<std::string> ovik_id;
    std::optional<std::int64_t> ovik_version_id;
    bool indexed = false;
    bool site_scanned = false;
};
void to_json(nlohmann::ordered_json& j, const CardSiteRow& r);

// Links the card to a site card: the document takes `ovik_id` as given (and `ovik_version` only
// with both numbers), the row the derived link (lower-cased; the version only when both are
// positive), scanned and indexed, with its update marks cleared. Fails with "card not found:
// {id}", "Not a valid OVIK card ID." (nothing changed), "vault is locked", the missing-blob text.
void card_set_ovik_link(vault::Vault& vault, db::Db& db, std::string card_id, std::string ovik_id,
                        std::optional<std::int64_t> version_id, std::optional<std::int64_t> version_num);
// Reopens the match scan for every unlinked card; how many rows changed.
std::int64_t cards_site_rescan(db::Db& db);
// All or nothing, in one transaction.
void cards_site_set(db::Db& db, std::vector<CardSiteUpdate> updates);
std::vector<CardSiteRow> cards_site_rows(db::Db& db);
// The ids that are cards, in the order given, repeats kept.
std::vector<std::string> cards_present(db::Db& db, std::vector<std::string> ids);

}  // namespace ovik::storage

namespace ovik::ipc {

template <>
struct Record<storage::CardSiteUpdate> {
    using U = storage::CardSiteUpdate;
    static constexpr std::string_view name = "CardSiteUpdate";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("id", &U::id),
        field::defaulted("scanned", &U::scanned),
        field::optional("update_status", &U::update_status),
        field::optional("update_version_num", &U::update_version_num),
    };
};

}  // namespace ovik::ipc
