/*
 * Converts UTF-8 to ICU's UTF-16, transforms it there and converts the result back. Pure ASCII
 * skips ICU in unicode_lower. The zeroing covers the UTF-16 copies held here; the returned string
 * is the caller's to wipe.
 */
#include "core/unicode_text.hpp"

#include <algorithm>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace ovik::core {
namespace {

// Texts may be secrets (recovery phrases are the key itself): ICU's copies are zeroed
// before they are freed.
void wipe_unicode(icu::UnicodeString& s) {
    const int32_t capacity = s.getCapacity();
    // getBuffer(-1) opens the existing buffer for writing and gives null for a string with no
    // usable one. releaseBuffer(0) has to follow, and leaves the string empty.
    if (char16_t* buffer = s.getBuffer(-1)) {
        std::fill(buffer, buffer + capacity, u'\0');
        s.releaseBuffer(0);
    }
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    // Without a byte of 0x80 or above only A-Z can change, so no UTF-16 copy is needed.
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    wipe_unicode(s);
    return out;
}

std::string unicode_nfkd(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is unavailable");
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalised = nfkd->normalize(s, status);
    // Wiped before the status check, so a failed normalisation leaves no copy of the source
    // either.
    wipe_unicode(s);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    std::string out;
    normalised.toUTF8String(out);
    wipe_unicode(normalised);
    return out;
}

}  // namespace ovik::core
