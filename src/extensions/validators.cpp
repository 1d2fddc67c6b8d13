/*
 * Checks and normalizes the texts that extension packages and their settings bring in: ids,
 * versions, hosts, paths, author keys and local service addresses. Most checks cut the text with
 * split and test each part, relying on split to keep empty parts so that doubled, leading or
 * trailing separators are refused. The checks answer with a bool, while author_key_decode and
 * local_service_normalize return the converted value or nothing.
 */
#include "extensions/validators.hpp"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "extensions/ext_error.hpp"

namespace ovik::extensions {
namespace {

// Returns one part more than there are separators: "a..b" gives "a", "" and "b", and an empty text
// gives one empty part. The parts are views into `s`, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// 1 to 63 bytes of a-z, 0-9 and '-', not starting or ending with '-'.
bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!lower_alnum(c) && c != '-') return false;
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!digit(c)) return false;
    return true;
}

// "0" and "10" pass, "01" does not.
bool valid_numeric_core_part(std::string_view p) { return all_digits(p) && (p.size() == 1 || p.front() != '0'); }

bool valid_identifiers(std::string_view s, bool no_leading_zero) {
    for (auto id : split(s, '.')) {
        if (id.empty()) return false;
        for (char c : id)
            if (!alnum(c) && c != '-') return false;
        // The zero rule is for purely numeric identifiers: with the flag set "01" fails, while
        // "01a" and "0" pass.
        if (no_leading_zero && all_digits(id) && id.size() > 1 && id.front() == '0') return false;
    }
    return true;
}

}  // namespace

bool valid_ext_id(std::string_view id) {
    // The first byte must be a letter, but later labels may start with a digit: "a.1b" passes,
    // "1a.b" does not.
    if (id.empty() || id.size() > 64 || !(id.front() >= 'a' && id.front() <= 'z')) return false;
    const auto parts = split(id, '.');
    if (parts.size() < 2) return false;
    for (auto p : parts)
        if (!valid_label(p)) return false;
    return true;
}

bool valid_version(std::string_view v) {
    if (v.size() > 64) return false;
    std::string_view rest = v;
    // The build part is cut off first because it may itself hold a '-': "1.2.3+a-b" has build
    // "a-b" and no pre-release. "1.0.0-rc.1+007" passes, since leading zeros are allowed after '+'
    // but not in the pre-release part.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(rest.substr(plus + 1), false)) return false;
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        if (!valid_identifiers(rest.substr(dash + 1), true)) return false;
        rest = rest.substr(0, dash);
    }
    // Numbers are checked as text only, so a part may have more digits than a 64-bit integer can
    // hold.
    const auto core_parts = split(rest, '.');
    if (core_parts.size() != 3) return false;
    for (auto p : core_parts)
        if (!valid_numeric_core_part(p)) return false;
    return true;
}

bool valid_release_version(std::string_view v) {
    return valid_version(v) && v.find('-') == std::string_view::npos && v.find('+') == std::string_view::npos;
}

bool valid_host(std::string_view host) {
    if (host.size() > 253) return false;
    const auto labels = split(host, '.');
    if (labels.size() < 2) return false;
    for (auto l : labels)
        if (!valid_label(l)) return false;
    const auto last = labels.back();
    if (all_digits(last)) return false;
    // A bare "localhost" has already failed for having one label; the entry here catches names
    // such as "a.localhost".
    for (std::string_view reserved : {"lan", "home", "arpa", "local", "internal", "localhost"})
        if (last == reserved) return false;
    return true;
}

bool valid_text(std::string_view text, std::size_t limit) {
    // A text of nothing but white space fails, however long it is.
    if (!core::valid_utf8(text) || core::trim_unicode_space(text).empty()) return false;
    return valid_text_len(text, limit, false);
}

bool valid_description(std::string_view text) { return valid_text_len(text, 500, true); }

bool valid_package_path(std::string_view path) {
    if (path.empty() || path.size() > 128) return false;
    const auto segments = split(path, '/');
    if (segments.size() > 4) return false;
    for (auto s : segments) {
        // An empty segment covers "/a", "a/" and "a//b", so absolute paths fail too. With "." and
        // ".." refused, a path cannot climb out of the folder it is joined to.
        if (s.empty() || s == "." || s == "..") return false;
        for (char c : s)
            if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

// "a.tar.GZ" gives "gz"; a name without a dot, or ending in one, gives an empty text.
std::string file_suffix(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string out(name.substr(dot + 1));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<AuthorKey> author_key_decode(std::string_view text) {
    if (!core::valid_utf8(text)) return std::nullopt;
    const auto bytes = core::base64url_decode(core::trim_unicode_space(text));
    // The exact length is required before the copy, which fills the fixed-size key.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    AuthorKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::optional<std::pair<std::string, std::uint16_t>> local_service_normalize(std::string_view host, std::uint16_t port) {
    if (host.empty() || port == 0) return std::nullopt;
    // These characters would change how the URL built below is parsed: "a@b" would turn "a" into a
    // user name, and "a/b" would move "b" into the path.
    for (unsigned char c : host)
        if (c <= 32 || c == '#' || c == '/' || c == '?' || c == '@' || c == '\\') return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return std::nullopt;
    const std::string text = "http://" + std::string(host) + ":" + std::to_string(port) + "/";
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* parsed_port = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PORT, &parsed_port, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    const std::string port_text = parsed_port;
    curl_free(parsed_port);
    // The port must come back as it went in, which shows that the parser took the host and port
    // apart where they were joined.
    if (port_text != std::to_string(port)) return std::nullopt;
    char* parsed_host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &parsed_host, CURLU_PUNYCODE) != CURLUE_OK) return std::nullopt;
    // libcurl hands over ownership of the string, so it is copied before curl_free.
    std::string out = parsed_host;
    curl_free(parsed_host);
    // The URL Standard's host: lower case, IPv4 in dotted decimal (a short form such as
    // "127.1" is widened).
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (out.front() != '[' && out.find_first_not_of("0123456789.xX") == std::string::npos) {
        std::vector<unsigned long long> nums;
        bool ok = true;
        for (auto part : split(out, '.')) {
            if (part.empty()) { ok = false; break; }
            try {
                std::size_t used = 0;
                // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10.
                // Comparing `used` refuses trailing characters, as in "12x".
                nums.push_back(std::stoull(std::string(part), &used, 0));
                if (used != part.size()) ok = false;
            } catch (...) {
                ok = false;
            }
        }
        // The count must be limited before the shift below, whose 5 - size would wrap around for
        // six parts.
        if (!ok || nums.empty() || nums.size() > 4) return std::nullopt;
        unsigned long long value = nums.back();
        const unsigned long long last_limit = 1ULL << (8 * (5 - nums.size()));
        if (value >= last_limit) return std::nullopt;
        for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
            if (nums[i] > 255) return std::nullopt;
            value |= nums[i] << (8 * (3 - i));
        }
        out = std::to_string((value >> 24) & 255) + "." + std::to_string((value >> 16) & 255) + "." +
              std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
    }
    return std::pair{out, port};
}

}  // namespace ovik::extensions
