/*
 * Turns markup into trimmed lines of text and limits how much of a text is kept. xml_to_text makes
 * its replacements through replace_all on its own copy; cap_attachment_text measures with
 * char_count, so the cap counts characters, not bytes.
 */
#include "extract/attachment_text.hpp"

#include "core/utf8.hpp"

namespace ovik::extract {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // An empty pattern would match at the same place for ever, since `at` advances by its length.
    if (from.empty()) return;
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(s, at, hit - at);
        out.append(to);
    }
    out.append(s, at, std::string::npos);
    s = std::move(out);
}

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // UTF-8 continuation bytes (10xxxxxx) are skipped: U+00E9 is stored as C3 A9 and adds one.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string xml_to_text(std::string_view markup, std::string_view paragraph) {
    std::string text(markup);
    replace_all(text, "</" + std::string(paragraph) + ">", "\n");
    std::string stripped;
    stripped.reserve(text.size());
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) stripped += c;
    }
    // Entities are decoded only after the tags are gone, so "&lt;b&gt;" survives as the text
    // "<b>".
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"},
                            {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}})
        replace_all(stripped, from, to);
    std::string out;
    std::size_t at = 0;
    // `<=` lets the last line through: its `end` is the size, so `at` becomes size + 1 and the
    // loop stops.
    while (at <= stripped.size()) {
        std::size_t end = stripped.find('\n', at);
        if (end == std::string::npos) end = stripped.size();
        const std::string line = core::utf8_lossy(std::string_view(stripped).substr(at, end - at));
        const std::string_view trimmed = core::trim_unicode_space(line);
        if (!trimmed.empty()) {
            if (!out.empty()) out += '\n';
            out.append(trimmed);
        }
        at = end + 1;
    }
    return out;
}

std::string cap_attachment_text(std::string text) {
    if (char_count(text) <= kTextCap) return text;
    std::string out(core::utf8_prefix(text, kTextCap));
    out.append(kTruncationMarker);
    return out;
}

}  // namespace ovik::extract
