/*
 * Lower-cases pure ASCII with a byte loop and hands everything else to ICU.
 */
#include "storage/text_lower.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ovik::storage {

std::string text_lower(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    std::string out;
    if (ascii) {
        out.assign(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; Turkish rules would turn "I"
    // into a dotless i.
    s.toLower(icu::Locale::getRoot());
    s.toUTF8String(out);
    return out;
}

}  // namespace ovik::storage
