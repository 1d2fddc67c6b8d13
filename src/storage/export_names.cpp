/*
 * Turns a wished-for name into one that can be written to disk, then finds a free spelling of it
 * in a folder. Cleaning works on code points instead of bytes, so neither the replacement nor the
 * length cut splits a character. Both steps share one split into stem and extension, and the cut,
 * the device test and the counter change the stem alone. No state is kept, and no file is created
 * here.
 */
#include "storage/export_names.hpp"

#include <sys/stat.h>

#include <cctype>
#include <vector>

#include <fmt/format.h>


namespace ovik::storage {
namespace {

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is taken byte by byte, so nothing is read past
        // the end and the loop still advances.
        if (i + len > s.size()) len = 1;
        // The mask keeps the lead byte's payload bits. For C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 |
        // 0x29 gives U+00E9.
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void trim_dots_spaces(std::string& s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Takes the part before the first dot, because Windows reserves these names in any letter case and
// with any extension.
bool reserved_device(std::string_view head) {
    std::string low;
    for (char c : head) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low == "con" || low == "prn" || low == "aux" || low == "nul") return true;
    if (low.size() >= 4 && (low.starts_with("com") || low.starts_with("lpt"))) {
        const std::string_view rest = std::string_view(low).substr(3);
        // The superscript digits count as port numbers too. They take two bytes in UTF-8, so the
        // one-byte digit test cannot match them.
        return (rest.size() == 1 && std::isdigit(static_cast<unsigned char>(rest[0]))) || rest == "\u00b9" ||
               rest == "\u00b2" || rest == "\u00b3";
    }
    return false;
}

}  // namespace

std::pair<std::string, std::string> export_name_split(std::string_view name) {
    const auto last = name.rfind('.');
    if (last == std::string_view::npos || last == 0) return {std::string(name), ""};
    std::size_t at = last;
    const auto prev = name.rfind('.', last - 1);
    if (prev != std::string_view::npos) {
        const std::string_view mid = name.substr(prev + 1, last - prev - 1);
        bool plain = !mid.empty() && mid.size() <= 5;
        for (char c : mid)
            if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)))) plain = false;
        // A dot at the very start never begins the extension: ".tar.gz" splits into ".tar" and
        // ".gz".
        if (plain && prev != 0) at = prev;
    }
    return {std::string(name.substr(0, at)), std::string(name.substr(at))};
}

std::string export_file_name(std::string_view name) {
    std::string clean;
    for (char32_t cp : code_points(name)) {
        const bool bad = cp < 32 || (cp >= 127 && cp <= 159) || cp == '<' || cp == '>' || cp == ':' || cp == '"' ||
                         cp == '/' || cp == '\\' || cp == '|' || cp == '?' || cp == '*';
        append_utf8(clean, bad ? U'_' : cp);
    }
    auto [stem, ext] = export_name_split(clean);
    auto cps = code_points(stem);
    if (cps.size() > 120) {
        std::string cut;
        for (std::size_t i = 0; i < 120; ++i) append_utf8(cut, cps[i]);
        stem = cut;
    }
    // Trimmed after the cut, which can itself leave a dot or space at the end. "..." ends up here
    // as an empty stem and becomes "export".
    trim_dots_spaces(stem);
    if (stem.empty()) stem = "export";
    const auto dot = stem.find('.');
    // The mark goes before the first dot, since that is where the device name ends: "nul.My
    // File.txt" becomes "nul_.My File.txt".
    if (reserved_device(std::string_view(stem).substr(0, dot))) stem.insert(dot == std::string::npos ? stem.size() : dot, "_");
    trim_dots_spaces(ext);
    return stem + ext;
}

std::string export_path(const std::string& folder, const std::string& name) {
    struct stat st;
    const std::string first = folder + "/" + name;
    if (::stat(first.c_str(), &st) != 0) return first;
    const auto [stem, ext] = export_name_split(name);
    for (int n = 2;; ++n) {
        const std::string candidate = fmt::format("{}/{} ({}){}", folder, stem, n, ext);
        if (::stat(candidate.c_str(), &st) != 0) return candidate;
    }
}

}  // namespace ovik::storage
