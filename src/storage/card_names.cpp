/*
 * Produces a readable card name by cutting macro spans or falling back to the document's plain
 * name.
 */
#include "storage/card_names.hpp"

#include "core/utf8.hpp"

namespace ovik::storage {

std::string card_shown_name_macros(std::string_view name) {
    std::string out;
    // Each pass copies the text before a span and moves past its "}}": "Al {{x}} B" gives "Al "
    // and then " B", so both spaces stay. In "a{{b" no close is found and the text is kept whole.
    for (;;) {
        const auto open = name.find("{{");
        if (open == std::string_view::npos) break;
        const auto close = name.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        out.append(name.substr(0, open));
        name.remove_prefix(close + 2);
    }
    out.append(name);
    return out;
}

std::string shown_name(std::string_view name, const std::optional<std::string>& plain_name) {
    if (name.find("{{") == std::string_view::npos) return std::string(name);
    if (plain_name) {
        const auto plain = core::trim_unicode_space(*plain_name);
        if (!plain.empty()) return std::string(plain);
    }
    return std::string(core::trim_unicode_space(card_shown_name_macros(name)));
}

}  // namespace ovik::storage
