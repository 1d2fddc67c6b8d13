/*
 * Turns the first bytes of a plain HTTP request into a complete response text. plain_http_redirect
 * decodes them leniently, splits them into lines, takes the target from the first and the host
 * from the first Host line, and passes both through redirect_text_clean before they enter the
 * Location header.
 */
#include "remote/serving/plain_redirect.hpp"

#include <utility>
#include <vector>

#include "core/utf8.hpp"

namespace ovik::remote {

namespace {

bool space(char32_t c) { return core::is_unicode_space(c); }

std::u32string trim(std::u32string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
}

}  // namespace

std::string redirect_text_clean(std::u32string_view text) {
    std::u32string kept;
    for (char32_t c : text) {
        // The limit counts kept code points, not bytes or dropped characters, so the UTF-8 result
        // can reach 2048 bytes.
        if (kept.size() == 512) break;
        // Dropping CR and LF keeps request text from starting a new header line in the response.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"') continue;
        kept.push_back(c);
    }
    std::string out;
    for (char32_t c : kept) core::append_utf8(out, c);
    return out;
}

std::string plain_http_redirect(std::string_view request_bytes) {
    const std::u32string text = core::code_points_lossy(request_bytes);
    std::vector<std::u32string> lines;
    std::size_t pos = 0;
    // `<=` lets a text that ends in a newline yield a last empty line, and an empty text yield one
    // line.
    while (pos <= text.size()) {
        std::size_t nl = text.find(U'\n', pos);
        std::u32string line = text.substr(pos, nl == std::u32string::npos ? std::u32string::npos : nl - pos);
        if (nl != std::u32string::npos && !line.empty() && line.back() == U'\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::u32string::npos) break;
        pos = nl + 1;
    }
    std::u32string target = U"/";
    if (!lines.empty()) {
        std::vector<std::u32string> words;
        std::u32string word;
        for (char32_t c : lines[0]) {
            if (space(c)) {
                if (!word.empty()) words.push_back(std::exchange(word, {}));
            } else {
                word.push_back(c);
            }
        }
        if (!word.empty()) words.push_back(word);
        // "GET /x HTTP/1.1" gives "/x"; a line with fewer than two words leaves "/".
        if (words.size() >= 2) target = words[1];
    }
    std::u32string host;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(U':');
        if (colon == std::u32string::npos) continue;
        const std::u32string_view name(lines[i].data(), colon);
        // The name is not trimmed, so "Host :" has five characters and does not match.
        if (name.size() != 4) continue;
        bool is_host = true;
        for (std::size_t k = 0; k < 4; ++k) {
            char32_t c = name[k];
            if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
            is_host &= c == U"host"[k];
        }
        if (!is_host) continue;
        // Only the first colon splits the line, so a port in the value stays in the redirect. The
        // search ends here even if the value is empty, which then leads to the 400.
        host = trim(std::u32string_view(lines[i]).substr(colon + 1));
        break;
    }
    if (host.empty()) return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://" + redirect_text_clean(host) + redirect_text_clean(target) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace ovik::remote
