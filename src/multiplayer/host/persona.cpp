/*
 * Cleans a guest's persona and checks its picture: a persona is trimmed and measured first, then
 * its avatar must pass the data URI check or the whole persona is refused.
 */
#include "multiplayer/host/persona.hpp"

#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace ovik::multiplayer {

std::optional<std::pair<std::string, std::vector<std::uint8_t>>> data_uri_picture(std::string_view text) {
    if (!text.starts_with("data:")) return std::nullopt;
    std::string_view rest = text.substr(5);
    auto sep = rest.find(";base64,");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view mime = rest.substr(0, sep);
    if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp") return std::nullopt;
    std::string_view data = rest.substr(sep + 8);
    // Checked before decoding, so a huge text costs no decode. The decoded size still needs its
    // own check: 349528 characters without padding give 262146 bytes, two over the limit.
    if (data.size() > 349529) return std::nullopt;
    auto bytes = core::base64_decode(data);
    if (!bytes || bytes->size() > 262144) return std::nullopt;
    return std::pair{std::string(mime), std::move(*bytes)};
}

std::string strip_controls(std::string_view text, bool keep_line_feed) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = core::next_code_point_lenient(text, i);
        const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
        if (control && !(keep_line_feed && cp == U'\n')) continue;
        // Copies the bytes the decoder just stepped over, so a kept character is never re-encoded.
        out.append(text.substr(start, i - start));
    }
    return out;
}

std::variant<Persona, std::string> mp_persona_sanitize(Persona p) {
    std::string name = strip_controls(p.name, false);
    // Trimmed after the controls are gone, since a control can shield a space: "\x01 Ann" becomes
    // " Ann", then "Ann".
    name = std::string(core::trim_unicode_space(name));
    p.name = std::string(core::utf8_prefix(name, 64));
    if (p.name.empty()) return std::string("persona");
    if (p.dialogue.size() > 20) p.dialogue.resize(20);
    // Counted after the cut to 20 lines, so dropped lines cost nothing.
    std::size_t budget = p.appearance.size() + p.personality.size();
    for (const auto& line : p.dialogue) budget += line.size();
    if (budget > 65536) return std::string("persona");
    if (!p.avatar.empty() && !data_uri_picture(p.avatar)) return std::string("avatar");
    return p;
}

}  // namespace ovik::multiplayer
