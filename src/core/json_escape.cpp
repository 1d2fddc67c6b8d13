/*
 * Quotes text for JSON by copying whole runs of plain bytes and writing escapes between them.
 * json_string_append tests the UTF-8 first, because json_quote_append passes bytes from 0x80 up
 * unchecked. Both add to what `out` already holds.
 */
#include "core/json_escape.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace ovik::core {

namespace {

// Must flag the same bytes as json_block_special<false>, or the block skip would pass over a byte
// that needs an escape.
constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

}  // namespace

void json_quote_append(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;  // start of the bytes not yet copied
    while (p != end) {
        // Text runs long between escapes: eight bytes at a time while none needs one.
        while (end - p >= 8 && !json_block_special<false>(p)) p += 8;
        // A block with a hit is walked to its end before skipping resumes; a tail under eight
        // bytes is walked whole.
        const char* const stop = end - p >= 8 ? p + 8 : end;
        for (; p != stop; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (!kEscaped[c]) continue;
            out.append(run, p);
            run = p + 1;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
            }
        }
    }
    // The bytes after the last escape, or all of `s` when it had none.
    out.append(run, end);
    out.push_back('"');
}

void json_string_append(std::string& out, std::string_view s) {
    if (!valid_utf8(s)) {
        // The replacement of invalid sequences is dump()'s own.
        out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    json_quote_append(out, s);
}

}  // namespace ovik::core
