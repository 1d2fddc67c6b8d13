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
#include "sync/ledger/text_buffer.hpp"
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

// The rows of a file-backed kind (card, vode, forge, story, lorebook) as a scan compares them:
// their texts in one buffer, no allocation per row; a row becomes a LocalItem only when its
// stamp moved.
class BlobRows {
public:
    static constexpr std::size_t kRowStampMax = 48;  // "{updated_at}:{24 hex digits}"

    std::size_t size() const { return rows_.size(); }
    std::string_view id(std::size_t i) const { return text_.view(rows_[i].id); }
    // The blob_path as stored, ended by a NUL for the system calls.
    const char* path(std::size_t i) const { return text_.c_str(rows_[i].path); }
    // The row stamp of LocalItem::stamp written to `out`, its length returned; `scratch` is
    // a buffer the caller keeps from row to row.
    std::size_t row_stamp(std::size_t i, std::string& scratch, char (&out)[kRowStampMax]) const;
    // The row as local_items_read gives it.
    LocalItem item(std::size_t i, std::string_view kind) const;

private:
    friend std::optional<BlobRows> blob_rows_read(db::Connection&, std::string_view, const std::optional<std::string>&);
    struct Row {
        TextBuffer::Span id, path, folder_id, tags, notes;
        std::int64_t updated = 0;
        std::int64_t created = 0;
        bool favorite = false;
    };
    std::optional<std::string> opt_text(const TextBuffer::Span& s) const;
    bool cards_ = false;
    TextBuffer text_;
    std::vector<Row> rows_;
};

// The rows of a file-backed kind (all, or the one id), checked as local_items_read checks
// them; none for any other kind.
std::optional<BlobRows> blob_rows_read(db::Connection& conn, std::string_view kind, const std::optional<std::string>& id);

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
