#pragma once
// The syncable items of the open vault as stored here: each item's id, a cheap stamp built
// from its row alone (no file is opened), and where its body is. Runs on a connection the
// caller holds; nothing here locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "library/vaults/vault_list.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::sync {

// A card row's organisation, put into the card document when its body is read.
struct CardRowOrg {
    std::vector<std::string> tags;
    std::optional<std::string> folder_id;
    bool favorite = false;
    std::optional<std::string> notes;
};

struct BlobFile {
    std::string path;  // the row's blob_path as stored
    std::optional<CardRowOrg> org;  // cards only
};
struct InlineBody {
    nlohmann::json body;
};
struct SealedText {
    std::string text;  // a settings row's stored base64 text
};
struct ArtSource {
    std::string images_folder;
    std::string image;  // the card's image column: the picture's MIME type
};
using BodySource = std::variant<BlobFile, InlineBody, SealedText, ArtSource>;

struct LocalItem {
    std::optional<std::pair<std::int64_t, std::int64_t>> times;  // cards: (created_at, updated_at)
    std::string id;
    std::string stamp;
    BodySource source;
    std::string kind;
};

// The items of one table-backed kind (all, or the one id); an empty list for `entry`,
// `direct`, `device` and any other text, for `setting` on a database without settings and for
// `art` without a database file. The first failing statement or column is the failure.
std::vector<LocalItem> local_items_read(db::Connection& conn, std::string_view kind,
                                        const std::optional<std::string>& id);

// Where the card's picture file is: "{image_key_dir}/{stem}.img".
std::string picture_path(const std::string& images_folder, std::string_view card_id);
// The picture's plain bytes (a sealed file opened with the data key); none on any failure.
std::optional<std::vector<std::uint8_t>> picture_read(const vault::Vault& vault, const std::string& path);
// {id, mime, hash}: hash the lower-case hex SHA-256 of the plain bytes.
nlohmann::json picture_descriptor(std::string_view name, std::string_view mime, const std::vector<std::uint8_t>& bytes);

// Binds (or with none unbinds) an extra vault to the synced identity it holds; "That vault is
// gone." when the list has no such vault.
void vault_sync_uuid_set(vault::VaultRegistry& registry, vault::Vault& vault, db::Db& db, std::string_view vault_id,
                         std::optional<std::string> sync_uuid);

}  // namespace ovik::sync
