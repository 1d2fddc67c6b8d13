#include "storage/vode_delta.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "db/no_rows.hpp"
#include "db/storage_core.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/json_text_read.hpp"
#include "storage/vode_message_scan.hpp"
#include "storage/vode_preview.hpp"
#include "storage/vode_save.hpp"
#include "storage/vode_stored_messages.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kMessagesKey = ",\"messages\":[";  // 13 characters

std::string_view trim_json_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The strict reader: the rebuilt document must not carry a repeated key (which the later reads
// of the chat refuse) nor a NUL byte (which would end the text early for the parser).
std::optional<Json> strict_parse(std::string_view text) {
    try {
        return core::json_read_strict(text, kJsonDepthLimit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json check_head(const std::string& head, const std::string& id) {
    // The reader would skip a byte-order mark, which would then lead the stored document.
    Json fields = head.starts_with("\xEF\xBB\xBF") ? Json(nullptr) : strict_parse(head).value_or(Json(nullptr));
    if (!fields.is_object()) throw Error("the chat's fields are not a JSON object");
    auto head_id = fields.find("id");
    if (head_id == fields.end() || !head_id->is_string() || head_id->get_ref<const std::string&>() != id)
        throw Error("the change names another chat");
    if (fields.contains("messages")) throw Error("the chat's fields carry its messages");
    return fields;
}

// Deepest nesting of arrays and objects in well-formed JSON, counted as the whole save's
// reader counts it.
std::size_t nesting(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::string vode_hash(std::string_view stored) { return core::bytes_sha256_hex(core::as_bytes(stored)); }

VodeDeltaMeta vode_save_delta(db::DataRoot& root, vault::Vault& vault, db::Db& db, std::string id, std::string base,
                              std::string head, std::uint64_t start, std::uint64_t delete_count,
                              std::vector<std::string> items, std::uint64_t len) {
    auto guard = media::SyncSaveGuard::items(db, vault, {media::item_ref("vode", id)});
    std::lock_guard lock(vode_write_lock());
    const std::string blobs = db::blobs_dir(root);

    std::string path;
    {
        auto conn = db.lock();
        auto stmt = conn->cached("SELECT blob_path FROM chats WHERE id=?1");
        if (!stmt->bind_all(id).step()) throw Error(db::not_found_error("vode", id, db::NoRows()));
        path = stmt->get_text(0);
    }

    // The base check's hash and the UTF-8 check are taken in the pass that opens the chat.
    core::Sha256Stream stored_hash;
    core::Utf8Check utf8;
    core::ByteBuffer plain = db::blob_missing_error(vault, path, [&](std::span<const std::uint8_t> piece) {
        stored_hash.update(piece);
        utf8.update(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    });
    const std::string_view stored(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!utf8.valid()) throw Error("vode blob is not valid UTF-8");

    // Before any parsing: a stale change costs the pass that opens it.
    if (stored_hash.final_hex() != base) throw Error("vode_stale: the chat changed since this copy was read");

    // The kept messages' shares of the preview are taken as the scan cuts each one, and the
    // last kept one before and after the splice that shows a text is noted (the estimate is a
    // sum in any order; the shown text is the latest).
    VodePreviewTally tally;
    std::optional<std::size_t> last_shown_before, last_shown_after;
    const StoredMessages old = stored_messages_read(stored, [&](std::size_t i, std::string_view message) {
        if (i >= start && i - start < delete_count) return;  // spliced out
        const auto share = vode_message_share(message);
        if (!share) return;
        tally.count(share->units, share->pictures);
        if (share->shown) (i < start ? last_shown_before : last_shown_after) = i;
    });
    if (!old.id || *old.id != id) throw Error("the change names another chat");

    const std::uint64_t n = old.messages.size();
    if (start > n || delete_count > n - start || n - delete_count + items.size() != len)
        throw Error("the change does not fit the stored chat");

    const Json fields_json = check_head(head, id);
    std::size_t depth = old.message_depth;
    for (const std::string& item : items) {
        if (item.empty() || item.front() != '{' || !strict_parse(item)) throw Error("a changed message is not a JSON object");
        depth = std::max(depth, nesting(item));
    }
    // Only what the whole save would answer otherwise takes its road: a head that asks to keep
    // the time (its stored text is written anew), or nesting past the reader's limit (refused).
    const bool whole = fields_json.contains("keepUpdatedAt") || depth + 2 > static_cast<std::size_t>(kJsonDepthLimit) ||
                       nesting(head) > static_cast<std::size_t>(kJsonDepthLimit);

    const std::string_view fields = trim_json_space(head);
    const std::string_view open_head = fields.substr(0, fields.size() - 1);  // without the closing brace
    const std::size_t kept_from = static_cast<std::size_t>(start + delete_count);

    if (whole) {
        std::string doc;
        doc += open_head;
        doc += kMessagesKey;
        bool first = true;
        auto put = [&](std::string_view message) {
            if (!first) doc += ',';
            first = false;
            doc += message;
        };
        for (std::size_t i = 0; i < start; ++i) put(old.messages[i]);
        for (const std::string& item : items) put(item);
        for (std::size_t i = kept_from; i < n; ++i) put(old.messages[i]);
        doc += "]}";
        core::ByteBuffer().swap(plain);  // keep the peak memory of a large chat down
        VodeSaved saved = vode_save_core(blobs, vault, db, doc);
        return {std::move(saved.meta), vode_hash(saved.stored)};
    }

    // The new text as parts: the head, the messages with their commas, the closing. Messages
    // kept side by side in the stored text with one comma between stay one part.
    std::vector<std::string_view> parts;
    parts.reserve(2 * (start + items.size() + (n - kept_from)) + 3);
    parts.push_back(open_head);
    parts.push_back(kMessagesKey);
    bool first = true;
    auto put = [&](std::string_view message) {
        if (first) {
            first = false;
        } else {
            const std::string_view& last = parts.back();
            const char* end = last.data() + last.size();
            const char* stored_end = stored.data() + stored.size();
            if (end >= stored.data() && end < stored_end && *end == ',' && message.data() == end + 1 &&
                message.data() < stored_end) {
                parts.back() = std::string_view(last.data(), last.size() + 1 + message.size());
                return;
            }
            parts.push_back(",");
        }
        parts.push_back(message);
    };
    for (std::size_t i = 0; i < start; ++i) put(old.messages[i]);
    for (const std::string& item : items) put(item);
    for (std::size_t i = kept_from; i < n; ++i) put(old.messages[i]);
    parts.push_back("]}");

    // The row and preview from the parsed head and the messages' text: the new text is never
    // parsed whole, nor built.
    VodeFields row = vode_fields_of(fields_json);
    row.meta.msg_count = static_cast<std::int64_t>(len);
    if (last_shown_after) vode_preview_show_message(tally, old.messages[*last_shown_after]);
    for (auto it = items.rbegin(); it != items.rend(); ++it) vode_preview_add_message(tally, *it);
    if (last_shown_before) vode_preview_show_message(tally, old.messages[*last_shown_before]);
    auto usage = fields_json.find("usage");
    const std::optional<VodePreview> preview = tally.finish(usage == fields_json.end() ? nullptr : &*usage);

    // Sealed and hashed in one pass over the parts.
    std::vector<std::span<const std::uint8_t>> bytes;
    bytes.reserve(parts.size());
    for (std::string_view part : parts) bytes.push_back(core::as_bytes(part));
    core::Sha256Stream new_hash;
    VodeMeta meta = vode_save_known_parts(blobs, vault, db, std::move(row), preview, bytes,
                                          [&](std::span<const std::uint8_t> piece) { new_hash.update(piece); });
    return {std::move(meta), new_hash.final_hex()};
}

}  // namespace ovik::storage
