#pragma once
// A chat's storage: one sealed document per chat in the blobs folder and its index row in
// `chats` (with its preview cache row). Whole saves, loads and explicit times.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "db/data_root.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "ipc/invocation.hpp"
#include "storage/vode_meta.hpp"
#include "storage/vode_preview.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// Serialises every writer of chat documents (save, delta save, delete), so each one's
// read-check-write happens with no other chat writer in between. Taken before Db.
std::mutex& vode_write_lock();

// The id with every '/', '\' and ':' replaced by '_'; "That chat id is not allowed." for an
// id holding a NUL byte.
std::string vode_safe_id(std::string_view id);
// "{blobs}/vode_{safe id}.blob"
std::string vode_blob_path(std::string_view blobs, std::string_view id);

// A chat's first save's guard, on the caller's locked connection: refuses an id whose file
// another chat or card row already names ("this chat's id names the same saved file as another
// item, so the chat can't be saved").
void vode_id_check(db::Connection& conn, const std::string& id);

struct VodeSaved {
    VodeMeta meta;
    std::string stored;  // the text that was sealed and written
};

// The save shared by vode_save and vode_save_delta; the caller holds vode_write_lock.
VodeSaved vode_save_core(const std::string& blobs, vault::Vault& vault, db::Db& db, std::string_view text);

// The row values a chat's members other than `messages` give: id, card_id, title, note,
// persona, art, and the group size as stored (0 or 1 included); msg_count and time stay 0.
struct VodeFields {
    VodeMeta meta;
    std::int64_t group_size = 0;
};
VodeFields vode_fields_of(const nlohmann::json& doc);

// The rest of a save once its text, row values and preview are known: the time, the checks,
// the sealed file and the rows. The caller holds vode_write_lock.
VodeSaved vode_save_known(const std::string& blobs, vault::Vault& vault, db::Db& db, VodeFields fields,
                          const std::optional<VodePreview>& preview, bool keep_time,
                          std::string stored);

// vode_save_known for a text given as parts, sealed as one without being built; `sink` sees
// each piece of the text as it is sealed.
VodeMeta vode_save_known_parts(const std::string& blobs, vault::Vault& vault, db::Db& db, VodeFields fields,
                               const std::optional<VodePreview>& preview,
                               std::span<const std::span<const std::uint8_t>> parts, const core::PieceSink& sink);

VodeMeta vode_save(db::DataRoot& root, vault::Vault& vault, db::Db& db, std::string vode_json);

// The stored text, answered as raw UTF-8 bytes.
ipc::RawBytes vode_load(vault::Vault& vault, db::Db& db, std::string id);

// Sets the row's times (a null `created_at` keeps the stored one); no row is no failure.
void vode_set_timestamps(vault::Vault& vault, db::Db& db, std::string id, std::optional<std::int64_t> created_at,
                         std::int64_t updated_at);

}  // namespace ovik::storage
