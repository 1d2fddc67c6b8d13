/*
 * Works on names and paths as plain text, with no disk or network access. gguf_split_name is the
 * one parser of split-model names, and is_split_sibling compares its results. gguf_repo_path_valid
 * checks a path segment by segment and leaves the last segment to has_gguf_extension. hub_file_url
 * only encodes and joins, so the checks on repository id and path have to run before it. The only
 * state kept between calls is the locale that unicode_lower uses.
 */
#include "models/gguf_names.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/ascii.hpp"
#include "core/file_safe.hpp"
#include "core/utf8.hpp"

namespace ovik::models {
namespace {

// The fixed length also bounds the number at 99999, so to_u32 cannot overflow on text that passed
// here.
bool five_digits(std::string_view s) {
    if (s.size() != 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects digits only and does not check; "00002" gives 2.
std::uint32_t to_u32(std::string_view digits) {
    std::uint32_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint32_t>(c - '0');
    return v;
}

bool repo_part_ok(std::string_view p) {
    // Emptiness is tested first because front() and back() are undefined on an empty view. The dot
    // tests also shut out "." and "..".
    if (p.empty() || p.front() == '.' || p.back() == '.') return false;
    for (char c : p) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Created on first use and kept for the life of the process, so lower-casing does not depend on
// the process's own locale. Null when the system has no such locale; unicode_lower copes with
// that.
locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

std::optional<SplitName> gguf_split_name(std::string_view name) {
    // The length test comes first: on a shorter name, size() - 5 would wrap around and substr
    // would throw.
    if (name.size() < 5 || !core::ascii_iequal(name.substr(name.size() - 5), ".gguf")) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - 5);
    // Both searches run from the end, so the prefix may itself contain "-of-" or dashes:
    // "best-of-3-00001-of-00002.gguf" gives prefix "best-of-3", part 1, count 2. Part and count
    // are not compared with each other here.
    const auto of = stem.rfind("-of-");
    if (of == std::string_view::npos) return std::nullopt;
    const std::string_view count = stem.substr(of + 4);
    const std::string_view before = stem.substr(0, of);
    const auto dash = before.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view part = before.substr(dash + 1);
    if (!five_digits(count) || !five_digits(part)) return std::nullopt;
    return SplitName{std::string(before.substr(0, dash)), to_u32(part), to_u32(count)};
}

// The part number is not compared, so a file is also a sibling of itself.
bool is_split_sibling(std::string_view file_name, const SplitName& of) {
    const auto s = gguf_split_name(file_name);
    return s && s->count == of.count && core::ascii_iequal(s->prefix, of.prefix);
}

std::string gguf_local_name(std::string_view repo_path) {
    const auto slash = repo_path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? repo_path : repo_path.substr(slash + 1);
    std::string safe;
    core::file_safe_push(last, safe);
    // Without its leading dots the name can be neither hidden nor "." or ".."; a name of dots
    // alone becomes empty.
    const auto first = safe.find_first_not_of('.');
    safe = first == std::string::npos ? std::string() : safe.substr(first);
    if (safe.size() > 120) safe.resize(120);  // the safe form is ASCII: bytes are characters
    return safe;
}

bool hub_repo_id_valid(std::string_view repo) {
    const auto slash = repo.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view owner = repo.substr(0, slash);
    const std::string_view name = repo.substr(slash + 1);
    // The split was at the first slash, so another one in the rest means too many parts: "a/b/c"
    // fails.
    return name.find('/') == std::string_view::npos && repo_part_ok(owner) && repo_part_ok(name);
}

bool has_gguf_extension(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    // A dot at position 0 starts a hidden name, not an extension, so ".gguf" alone does not count.
    if (dot == std::string_view::npos || dot == 0) return false;
    return core::ascii_iequal(file_name.substr(dot + 1), "gguf");
}

bool gguf_repo_path_valid(std::string_view path) {
    if (path.size() > 300 || path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos) return false;
    // Checked on decoded characters, because the controls U+0080 to U+009F take two bytes each in
    // UTF-8 and a test of single bytes would confuse them with parts of other characters.
    for (char32_t cp : core::code_points_lossy(path))
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find('/', start);
        const std::string_view seg =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Catches doubled and trailing slashes too: "a//b.gguf" and "a/" both yield an empty
        // segment. Only the last segment needs the extension.
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (end == std::string_view::npos) return has_gguf_extension(seg);
        start = end + 1;
    }
}

std::string hub_file_url(std::string_view base, std::string_view repo, std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(base);
    out += repo;
    out += "/resolve/main/";
    for (char ch : path) {
        // Made unsigned so that bytes from 0x80 up stay positive; as negative values they would
        // miss the range test and index outside kHex.
        const auto b = static_cast<unsigned char>(ch);
        const bool encode_it =
            b <= 0x1F || b == ' ' || b == '"' || b == '#' || b == '%' || b == '<' || b == '>' || b == '?' || b >= 0x7F;
        // A space becomes "%20". The percent sign is encoded as well, so a file whose name really
        // contains "%20" is asked for as "%2520".
        if (encode_it) {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        } else {
            out.push_back(ch);  // "/" stays: the segments are joined again by it
        }
    }
    return out;
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t loc = utf8_locale();
    for (char32_t cp : core::code_points_lossy(text)) {
        if (cp == 0x130) {  // the one unconditional mapping to two characters: "i" and a combining dot
            out += "i\xCC\x87";
            continue;
        }
        if (cp < 0x80) {
            core::append_utf8(out, cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
        } else {
            // Maps one character to one character; without a locale, text beyond ASCII stays as it
            // is.
            core::append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
        }
    }
    return out;
}

}  // namespace ovik::models
