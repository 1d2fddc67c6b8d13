#pragma once
// The relay's refusals of a call: it asks this device to wait, refuses the device, finds a
// record too large, or is full. Each reads as its word ("relay_slow_down", "relay_forbidden",
// "relay_too_large", "relay_full"), the text the page and the logs know; callers tell them
// apart by kind.
#include <optional>
#include <string>

#include "core/error.hpp"

namespace ovik::sync {

enum class RelayRefusal { SlowDown, Forbidden, TooLarge, Full };

inline const char* relay_refusal_word(RelayRefusal kind) {
    switch (kind) {
        case RelayRefusal::SlowDown: return "relay_slow_down";
        case RelayRefusal::Forbidden: return "relay_forbidden";
        case RelayRefusal::TooLarge: return "relay_too_large";
        case RelayRefusal::Full: break;
    }
    return "relay_full";
}

class RelayRefused : public Error {
public:
    explicit RelayRefused(RelayRefusal kind) : Error(relay_refusal_word(kind)), kind_(kind) {}
    RelayRefusal kind() const { return kind_; }

private:
    RelayRefusal kind_;
};

// The refusal an HTTP status of the relay's answer to a post stands for: 429 asks to wait, 403
// refuses the device, 413 finds the record too large, 507 is full; any other status is none.
inline std::optional<RelayRefusal> relay_refusal_of_status(long status) {
    switch (status) {
        case 429: return RelayRefusal::SlowDown;
        case 403: return RelayRefusal::Forbidden;
        case 413: return RelayRefusal::TooLarge;
        case 507: return RelayRefusal::Full;
        default: return std::nullopt;
    }
}

}  // namespace ovik::sync
