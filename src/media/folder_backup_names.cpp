/*
 * Judges from a file name alone whether an entry is an earlier backup and which two numbers it
 * carries. The name loses its prefix and suffix, the middle is split at a dash, and both halves
 * pass the same strict digit check.
 */
#include "media/folder_backup_names.hpp"

#include <charconv>
#include <string>

namespace ovik::media {
namespace {

constexpr std::string_view kPrefix = "folders-";
constexpr std::string_view kSuffix = ".zcfolders";

// Digits only (no sign, no space), at least one, within 64 bits; leading zeros allowed.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value above 2^64 - 1 sets ec, so an overlong number is refused rather than clipped.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<FolderBackupName> folder_backup_name_parse(const std::filesystem::path& entry,
                                                         std::string_view just_written) {
    const std::string name = entry.filename().string();
    if (name == just_written) return std::nullopt;
    const std::string_view n = name;
    if (n.size() < kPrefix.size() + kSuffix.size() || !n.starts_with(kPrefix) || !n.ends_with(kSuffix))
        return std::nullopt;
    const std::string_view middle = n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size());
    // Only the first dash splits: "12-3" gives 12 and 3, "12" gives 12 and 1, and "12-3-4" fails
    // because "3-4" is not all digits.
    const auto dash = middle.find('-');
    const auto a = number(middle.substr(0, dash));
    const auto b = dash == std::string_view::npos ? std::optional<std::uint64_t>(1) : number(middle.substr(dash + 1));
    if (!a || !b) return std::nullopt;
    return FolderBackupName{*a, *b, entry};
}

}  // namespace ovik::media
