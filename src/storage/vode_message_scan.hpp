#pragma once
// The preview facts of one chat message read straight from its JSON text, without building
// a value: the same role, shown text, file texts and picture count vode_preview_build takes
// from the parsed message (a repeated key counts with its last value, as the parser keeps it).
#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/vode_preview.hpp"

namespace ovik::storage {

// `message` must be well-formed JSON in valid UTF-8 (a stored message the validating scan cut,
// or a changed one the strict reader accepted); nothing is checked again.
void vode_preview_add_message(VodePreviewTally& tally, std::string_view message);

// The same message taken apart for a reader that meets the messages first to last: whether it
// shows a text, and its share of the estimate (VodePreviewTally::count's arguments); nothing
// for a message of another role.
struct VodeMessageShare {
    bool shown = false;
    std::uint64_t units = 0;
    std::uint64_t pictures = 0;
};
std::optional<VodeMessageShare> vode_message_share(std::string_view message);
// Only the shown text of the message (VodePreviewTally::show).
void vode_preview_show_message(VodePreviewTally& tally, std::string_view message);

}  // namespace ovik::storage
