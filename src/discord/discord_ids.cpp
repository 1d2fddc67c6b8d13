/*
 * Checks by plain ASCII ranges, independent of the locale, that a value has only permitted
 * characters and a bounded length; a '/', '?' or '%' therefore fails both tests.
 */
#include "discord/discord_ids.hpp"

namespace ovik::discord {

bool is_discord_id(std::string_view s) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_webhook_token(std::string_view s) {
    if (s.empty() || s.size() > 200) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace ovik::discord
