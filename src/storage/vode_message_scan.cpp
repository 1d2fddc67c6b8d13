/*
 * Walks the JSON text of one message in a single pass, keeping views into it, and gives the facts
 * to a VodePreviewTally or returns them as a share. MessageReader moves one cursor, p_, forward:
 * its value helpers start at the first character of a value and leave p_ just past it. Content and
 * swipes stay undecoded until finish has chosen which text counts, so unused swipes cost no
 * decoding. Commas, colons and brackets are stepped over without a check, which is why the input
 * has to be well-formed beforehand.
 */
#include "storage/vode_message_scan.hpp"

#include <charconv>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace ovik::storage {
namespace {

// Expects a hex digit and does not check: whatever is not 0-9 or a-f is taken as A-F.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The text of a string's inner part (escapes as written); `buffer` holds it when it had any.
std::string_view decode(std::string_view raw, std::string& buffer) {
    // Without a backslash the result is a view of `raw` itself and nothing is copied; otherwise it
    // points into `buffer` and lasts until the next decode into it.
    if (raw.find('\\') == std::string_view::npos) return raw;
    buffer.clear();
    // No escape decodes to more bytes than it is written with, so this is enough room for the
    // whole text.
    buffer.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            buffer.push_back(raw[i]);
            continue;
        }
        const char e = raw[++i];
        switch (e) {
            case 'b': buffer.push_back('\b'); break;
            case 'f': buffer.push_back('\f'); break;
            case 'n': buffer.push_back('\n'); break;
            case 'r': buffer.push_back('\r'); break;
            case 't': buffer.push_back('\t'); break;
            case 'u': {
                auto hex4 = [&](std::size_t at) {
                    std::uint32_t v = 0;
                    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(hex_digit(raw[at + k]));
                    return v;
                };
                std::uint32_t cp = hex4(i + 1);
                // Now at the last hex digit; the loop's ++i steps past it.
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {  // the strict readers let only pairs through
                    const std::uint32_t lo = hex4(i + 3);
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                core::append_utf8(buffer, cp);
                break;
            }
            default: buffer.push_back(e);  // '"', '\\', '/'
        }
    }
    return buffer;
}

constexpr std::string_view kThinkEnd = "</think>";

// text.rfind(kThinkEnd), found by jumping between the '<' bytes rather than trying every place.
std::size_t last_think_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const void* hit = ::memrchr(text.data(), '<', end);
        if (hit == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        if (text.substr(at, kThinkEnd.size()) == kThinkEnd) return at;
        // The next search ends before this '<'. In "a</think><b" the first hit is at 9 and does
        // not match, the second at 1 does.
        end = at;
    }
    return std::string_view::npos;
}

// What the preview takes from one message; the views live as long as the reader.
struct MessageFacts {
    std::string_view role;
    std::string_view shown;
    std::uint64_t file_units = 0;
    std::uint64_t pictures = 0;
};

// Good for one read(), because p_ never goes back and the collected fields are not reset.
class MessageReader {
public:
    explicit MessageReader(std::string_view s) : s_(s) {}

    // Nothing for a message of another role (or none).
    std::optional<MessageFacts> read() {
        ws();
        if (peek() != '{') return std::nullopt;  // not an object: no role
        ++p_;
        ws();
        if (peek() == '}') return std::nullopt;
        std::string key_buffer;
        for (;;) {
            ws();
            const std::string_view key = decode(string_raw(), key_buffer);
            ws();
            ++p_;  // ':'
            ws();
            if (key == "role") {
                // Copied, because buffer_ is used again by later decodes. A repeated role that is
                // not a string clears the earlier one.
                role_ = peek() == '"' ? std::optional<std::string>(std::string(decode(string_raw(), buffer_))) : (skip(), std::nullopt);
            } else if (key == "content") {
                // Kept with its escapes; a value that is not a string counts as empty text.
                content_ = peek() == '"' ? string_raw() : (skip(), std::string_view());
            } else if (key == "swipeIndex") {
                swipe_index_ = whole_number();
            } else if (key == "swipes") {
                // A repeated key starts over, so the last one wins. Elements that are not strings
                // are kept as empty views, so that swipeIndex still points at the right place.
                swipes_.clear();
                swipes_array_ = peek() == '[';
                if (swipes_array_)
                    elements([&] { swipes_.push_back(peek() == '"' ? string_raw() : (skip(), std::string_view())); });
                else
                    skip();
            } else if (key == "files") {
                // Starting from 0 again makes a repeated key replace the earlier sum instead of
                // adding to it; images below does the same.
                file_units_ = 0;
                if (peek() == '[')
                    elements([&] { file_units_ += file_text_units(); });
                else
                    skip();
            } else if (key == "images") {
                pictures_ = 0;
                if (peek() == '[')
                    elements([&] { skip(), ++pictures_; });
                else
                    skip();
            } else {
                skip();
            }
            ws();
            if (s_[p_++] == '}') break;  // else ','
        }
        return finish();
    }

private:
    // Past the end this gives '\0', which matches none of the characters the callers look for.
    char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
    void ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }

    // From the opening quote: the inner part, escapes as written; p_ ends past the closing quote.
    std::string_view string_raw() {
        const std::size_t from = ++p_;
        for (;;) {
            const std::size_t q = s_.find('"', p_);
            // A quote closes the string only after an even number of backslashes: in a\"b" the
            // first quote is escaped, while in a\\" the backslashes pair up and the quote ends it.
            std::size_t slashes = 0;
            while (q - slashes > from && s_[q - slashes - 1] == '\\') ++slashes;
            p_ = q + 1;
            if (slashes % 2 == 0) return s_.substr(from, q - from);
        }
    }

    // One value of any kind.
    void skip() {
        const char c = peek();
        if (c == '"') {
            string_raw();
            return;
        }
        if (c != '{' && c != '[') {
            // A number, true, false or null ends at a comma, a closing bracket or white space,
            // which is left for the caller.
            while (p_ < s_.size() && s_[p_] != ',' && s_[p_] != '}' && s_[p_] != ']' && s_[p_] != ' ' && s_[p_] != '\t' &&
                   s_[p_] != '\n' && s_[p_] != '\r')
                ++p_;
            return;
        }
        std::size_t depth = 0;
        do {
            const char d = s_[p_];
            // Strings are jumped whole, so brackets inside them do not change the depth. The
            // `continue` goes to the loop test, which holds because the opening bracket has
            // already been counted.
            if (d == '"') {
                string_raw();
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            else if (d == '}' || d == ']') --depth;
            ++p_;
        } while (depth > 0);
    }

    // Calls `each` at the start of every element of the array at p_.
    template <class Each>
    void elements(Each each) {
        // `each` has to consume its element completely, as the character after it is taken to be
        // ',' or ']'.
        ++p_;
        ws();
        if (peek() == ']') {
            ++p_;
            return;
        }
        for (;;) {
            ws();
            each();
            ws();
            if (s_[p_++] == ']') return;  // else ','
        }
    }

    // A non-negative integer as the parser reads it (beyond 64 bits, or with a fraction or an
    // exponent, it is a floating-point number); nothing otherwise.
    std::optional<std::uint64_t> whole_number() {
        const std::size_t from = p_;
        const char c = peek();
        // The value is skipped first, so p_ ends past it whatever its kind and whatever is
        // returned.
        skip();
        if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
        const std::string_view token = s_.substr(from, p_ - from);
        if (token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
        if (token.front() == '-') {
            // Only a negative zero passes: -0 gives 0, -5 gives nothing.
            if (token.find_first_not_of("-0") != std::string_view::npos) return std::nullopt;
            return 0;
        }
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        // A number too large for 64 bits, such as 18446744073709551616, fails here and counts as
        // absent.
        if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
        return v;
    }

    // One element of `files`: the UTF-16 units of its `text` when it is an object holding one.
    std::uint64_t file_text_units() {
        if (peek() != '{') {
            skip();
            return 0;
        }
        // The last "text" key decides, so a later one that is not a string takes an earlier text
        // away.
        std::optional<std::string_view> text;
        ++p_;
        ws();
        if (peek() == '}') {
            ++p_;
            return 0;
        }
        std::string key_buffer;
        for (;;) {
            ws();
            const bool is_text = decode(string_raw(), key_buffer) == "text";
            ws();
            ++p_;
            ws();
            if (is_text)
                text = peek() == '"' ? std::optional<std::string_view>(string_raw()) : (skip(), std::nullopt);
            else
                skip();
            ws();
            if (s_[p_++] == '}') break;
        }
        // Overwriting buffer_ here harms nothing collected so far: role_ is a copy, and content_
        // and swipes_ are views of the message itself.
        return text ? vode_utf16_units(decode(*text, buffer_)) : 0;
    }

    // The same choice as vode_preview_text.
    std::optional<MessageFacts> finish() {
        // The role can be judged only now, because keys come in any order and a repeated one may
        // change it.
        if (!role_ || (*role_ != "assistant" && *role_ != "user")) return std::nullopt;
        std::string_view raw;
        if (*role_ == "assistant" && swipes_array_ && !swipes_.empty()) {
            // A missing index means the first swipe. An index past the end, such as 2 of two
            // swipes, shows nothing and does not fall back to content; an empty swipes array does.
            const std::uint64_t index = swipe_index_.value_or(0);
            if (index < swipes_.size()) raw = swipes_[static_cast<std::size_t>(index)];
        } else {
            raw = content_;
        }
        // Decoding comes before the search, so an end tag written as <\/think> is found too.
        std::string_view text = decode(raw, buffer_);
        if (auto pos = last_think_end(text); pos != std::string_view::npos) text.remove_prefix(pos + kThinkEnd.size());
        return MessageFacts{*role_, core::trim_unicode_space(text), file_units_, pictures_};
    }

    std::string_view s_;
    std::size_t p_ = 0;
    std::string buffer_;
    std::optional<std::string> role_;
    std::string_view content_;
    std::optional<std::uint64_t> swipe_index_;
    bool swipes_array_ = false;
    std::vector<std::string_view> swipes_;
    std::uint64_t file_units_ = 0;
    std::uint64_t pictures_ = 0;
};

}  // namespace

void vode_preview_add_message(VodePreviewTally& tally, std::string_view message) {
    // The reader has to be a named local: the role, and a shown text that had escapes, are views
    // into its members.
    MessageReader reader(message);
    if (const auto facts = reader.read()) tally.add(facts->role, facts->shown, facts->file_units, facts->pictures);
}

std::optional<VodeMessageShare> vode_message_share(std::string_view message) {
    MessageReader reader(message);
    const auto facts = reader.read();
    if (!facts) return std::nullopt;
    // File texts and pictures count even when the message shows no text of its own.
    return VodeMessageShare{!facts->shown.empty(), vode_utf16_units(facts->shown) + facts->file_units, facts->pictures};
}

void vode_preview_show_message(VodePreviewTally& tally, std::string_view message) {
    MessageReader reader(message);
    if (const auto facts = reader.read()) tally.show(facts->role, facts->shown);
}

}  // namespace ovik::storage
