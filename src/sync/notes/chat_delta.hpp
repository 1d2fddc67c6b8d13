#pragma once
// A chat's change as one splice of its messages: made against what this device last sent of
// the chat, and rebuilt on the version the receiving device holds.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/notes/note_records.hpp"

namespace ovik::sync {

// Chat kinds travel as deltas and keep a record of what was sent.
bool chat_kind(std::string_view kind);

// The message keys of a body's `messages`; empty when it is no array.
std::vector<std::string> message_keys(const nlohmann::json& body);

// The splice from the messages `sent` lists to those of `body` (an object with a `messages`
// array): the common prefix and, within the rest, the common suffix are kept.
Delta delta_against(const nlohmann::json& body, const std::vector<std::string>& now_keys, const Sent& sent);

// The new body a delta makes of `local` (the version whose hash is the delta's base), or none
// when the splice does not fit it: no messages array, a range beyond its messages, a head that
// is no object or holds messages, or a length other than `len`.
std::optional<nlohmann::json> delta_rebuild(const nlohmann::json& local, const Delta& delta);

}  // namespace ovik::sync
