#pragma once
// The one-line preview and token figures of a chat row, worked out from the chat document and
// kept in the `vode_preview` cache table keyed by the chat row's `updated_at`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik::db {
class Connection;
}

namespace ovik::storage {

struct VodePreview {
    std::string role;  // "user", "assistant", or empty when only token figures are shown
    std::string text;  // at most 2000 characters
    std::uint64_t tokens = 0;
    std::uint64_t used = 0;
    std::uint64_t used_calls = 0;
    std::uint64_t used_measured = 0;

    bool operator==(const VodePreview&) const = default;
};

void to_json(nlohmann::json& j, const VodePreview& p);
void to_json(nlohmann::ordered_json& j, const VodePreview& p);  // in the stored key order
// The stored and returned form: compact JSON with the six keys.
std::string vode_preview_json(const VodePreview& p);
// A stored preview; nothing when it is not JSON, not an object, or lacks one of the six keys
// (or holds one of the wrong type).
std::optional<VodePreview> vode_preview_read(std::string_view text);

// The role and shown text of one message, both views into `message`; nothing when its role is
// neither "user" nor "assistant".
struct PreviewText {
    std::string_view role;
    std::string_view text;
};
std::optional<PreviewText> vode_preview_text(const nlohmann::json& message);

// Length in UTF-16 code units of valid UTF-8: one per scalar value, two above the BMP.
std::uint64_t vode_utf16_units(std::string_view text);

// The preview worked out one message at a time, from the last message to the first (the shown
// text is the latest one, so only it is kept), by whichever reader holds the messages (the
// parsed document, or a scan of their text).
class VodePreviewTally {
public:
    // One message: its role and shown text (as vode_preview_text gives them), the UTF-16 units
    // of its files' texts and its number of pictures. A message of another role is not passed.
    void add(std::string_view role, std::string_view shown, std::uint64_t file_units, std::uint64_t pictures);
    // add's two halves, for a reader that meets the messages in another order: the shown text
    // (kept when none was kept before), and the message's share of the estimate from the
    // UTF-16 units of its shown text and files and its pictures (in any order).
    void show(std::string_view role, std::string_view shown);
    void count(std::uint64_t units, std::uint64_t pictures);
    // `usage`: the document's `usage` member, or null.
    std::optional<VodePreview> finish(const nlohmann::json* usage) const;

private:
    bool shown_ = false;
    std::string role_;
    std::string text_;
    std::uint64_t estimate_ = 0;
};

// Nothing when the chat has no message with text, no billed call and no estimated tokens.
std::optional<VodePreview> vode_preview_build(const nlohmann::json& doc);

// Writes one cache row (the preview's JSON, or "" for "nothing to preview"). Without
// `previous` the row is replaced outright (chat save). With it (the value read before working
// the preview out, possibly none) an existing row for the same `at` is overwritten only while
// it still holds that value, so a chat save's entry written meanwhile stays.
// Throws the database's failure; callers ignore it.
void vode_preview_put(db::Connection& conn, std::string_view vode_id, std::int64_t at,
                      const std::optional<VodePreview>& preview,
                      const std::optional<std::optional<std::string>>& previous = std::nullopt);

}  // namespace ovik::storage
