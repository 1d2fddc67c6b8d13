#include "storage/card_blob.hpp"

#include <array>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/id_file_name.hpp"
#include "vault/crypto.hpp"
#include "storage/json_text_read.hpp"
#include "storage/safe_id_taken.hpp"

namespace ovik::storage {
namespace {

// New ids may not begin like another kind's blob name ("vode_", "wb_", "story_", "forge_" +
// safe id + ".blob" share the blobs folder) or like another kind's picture key (pictures share
// the images folder with card art, which is named after the safe id).
constexpr std::string_view kChatOrBookPrefixes[] = {"vode_", "wb_"};
constexpr std::string_view kOtherReservedPrefixes[] = {
    "story_", "forge_",                                           // blobs
    "asset_", "chatimg_", "mpg_", "mpsound_", "persona_",          // pictures
    "advpersona_", "theme_bg_", "studioimg_", "voiceenc_",
};

// A failed lookup counts as no row, so it refuses rather than lets through.
bool row_exists(db::Connection& conn, const std::string& id) {
    try {
        auto stmt = conn.cached("SELECT 1 FROM cards WHERE id=?1");
        stmt->bind(1, id);
        return stmt->step();
    } catch (const std::exception&) {
        return false;
    }
}

constexpr std::string_view kCardIdNotAllowed = "That card id is not allowed.";

[[noreturn]] void not_allowed() { throw Error(std::string(kCardIdNotAllowed)); }

}  // namespace

std::string card_safe_id(std::string_view id) { return core::id_file_name(id, kCardIdNotAllowed); }

std::string card_blob_path(const std::string& blobs_folder, std::string_view id) {
    return blobs_folder + "/" + card_safe_id(id) + ".blob";
}

void card_id_check(db::Connection& conn, const std::string& id) {
    const std::string safe = card_safe_id(id);  // refuses a NUL

    for (std::string_view prefix : kChatOrBookPrefixes) {
        if (!safe.starts_with(prefix)) continue;
        // A card already stored under such an id keeps it.
        if (!row_exists(conn, id)) throw Error("This card's id starts with a reserved prefix (vode_ / wb_). Re-import it with a new id.");
    }
    for (std::string_view prefix : kOtherReservedPrefixes)
        if (safe.starts_with(prefix) && !row_exists(conn, id)) not_allowed();

    if (safe_id_taken(conn, "cards", safe, id)) not_allowed();
}

bool card_safe_id_reserved(std::string_view safe) {
    for (std::string_view prefix : kChatOrBookPrefixes)
        if (safe.starts_with(prefix)) return true;
    for (std::string_view prefix : kOtherReservedPrefixes)
        if (safe.starts_with(prefix)) return true;
    return false;
}

std::optional<nlohmann::json> blob_json_load(const vault::Vault& vault, const std::string& blob_path) {
    std::vector<std::uint8_t> sealed;
    if (core::read_file_errno(blob_path, sealed) != 0) return std::nullopt;
    try {
        const auto plain = vault::open_with_vault_key(vault, sealed);
        return json_read(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> card_stored_load(const vault::Vault& vault, db::Db& db, const std::string& id) {
    std::optional<std::string> path;
    try {
        auto conn = db.lock();
        auto stmt = conn->cached("SELECT blob_path FROM cards WHERE id=?1");
        stmt->bind(1, id);
        if (stmt->step()) path = stmt->get_text(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!path) return std::nullopt;
    return blob_json_load(vault, *path);
}

}  // namespace ovik::storage
