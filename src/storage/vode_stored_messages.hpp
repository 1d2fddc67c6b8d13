#pragma once
// A stored chat as a delta save reads it: its id and the exact JSON text of each message,
// found by one validating scan of the stored text; the messages are never parsed into values.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::storage {

struct StoredMessages {
    std::optional<std::string> id;            // absent or null: none
    std::vector<std::string_view> messages;   // views into the scanned text, without white space around
    std::size_t message_depth = 0;            // deepest nesting of arrays and objects in one message
};

// Sees each message (its index and text) as soon as the scan has cut it, while its bytes are
// still in cache.
using StoredMessageSink = std::function<void(std::size_t index, std::string_view message)>;

// Fails with the reader's message ("... at line L column C") when the text is not a JSON
// object, repeats a key, has an `id` that is neither a text nor null, or a `messages` that is
// not an array.
StoredMessages stored_messages_read(std::string_view text, const StoredMessageSink& each = {});

}  // namespace ovik::storage
