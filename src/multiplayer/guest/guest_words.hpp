#pragma once
// The failure words of a guest's requests to a host, as the page receives them.
#include <cstddef>
#include <string>
#include <string_view>

namespace ovik::multiplayer {

// A refusal body longer than this is not read as JSON: a hostile peer at an invite address must
// not make the guest hold or parse an unbounded body.
inline constexpr std::size_t kRefusalBodyLimit = 64 * 1024;

// For a failure without reply: "pin" when its full description holds the pinning verifier's
// mark, otherwise "unreachable".
std::string transport_error_word(std::string_view description);

// "relay_unreachable" for "unreachable" at a relay address ("ws://", "wss://"); otherwise `word`.
std::string relay_word(std::string_view addr, std::string word);

// For a reply whose status is outside 200..299: the text `error` of a JSON object body, else
// "http_" and the status. `body_complete` false: the body could not be read whole.
std::string guest_reply_error(long status, std::string_view body, bool body_complete = true);

}  // namespace ovik::multiplayer
