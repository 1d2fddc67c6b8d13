/*
 * Packs a device, a version and the start of a content hash into fixed-width text marks kept in an
 * entry's history, and reads them back into a clock: one dot per device, the highest version seen.
 * Clocks merge by taking the higher version for each device. Two further checks build the mark an
 * entry would carry for itself and look for it in its history.
 */
#include "sync/ledger/clock.hpp"

#include <charconv>
#include <limits>

namespace ovik::sync {
namespace {

constexpr std::size_t kMarkDevice = 32;
constexpr std::size_t kMarkVer = 16;
constexpr std::size_t kMarkHash = 15;
constexpr char kClockTag = 'v';
constexpr char kMergeTag = 'm';
// Marks an earlier form of the history carried (a version set aside, content written again);
// they name no content and are no longer read.
constexpr char kAsideTag = 's';
constexpr char kRewriteTag = 'w';

// Cuts before it pads, so the subtraction cannot wrap: "abc" at 5 gives "abc--", "abcdefg" gives
// "abcde".
std::string padded(std::string_view text, std::size_t n) {
    std::string out(text.substr(0, n));
    out.append(n - out.size(), '-');
    return out;
}

}  // namespace

std::string hash15(std::string_view hash) { return padded(hash, kMarkHash); }

std::optional<std::string> clock_mark(std::string_view device, std::int64_t ver, std::string_view hash) {
    if (device.size() != kMarkDevice || ver < 1) return std::nullopt;
    char digits[kMarkVer + 1];
    auto [end, ec] = std::to_chars(digits, digits + kMarkVer, static_cast<std::uint64_t>(ver), 16);
    if (ec != std::errc()) return std::nullopt;
    const auto n = static_cast<std::size_t>(end - digits);
    std::string out(1, kClockTag);
    out += device;
    // to_chars writes no leading zeros, and the reader slices by offset, so the width is made up
    // here: version 26 becomes fourteen zeros and "1a".
    out.append(kMarkVer - n, '0');
    out.append(digits, n);
    out += hash15(hash);
    return out;
}

std::optional<std::string> clock_mark_of(std::string_view device, const Dot& dot) {
    // The start of the hash is what the mark carries: padding it again leaves it as it was.
    return clock_mark(device, dot.ver, dot.hash15);
}

std::optional<std::pair<std::string, Dot>> clock_mark_read(std::string_view h) {
    // The length test comes first: the index and the substr offsets below rely on it.
    if (h.size() != kClockMarkLength || h[0] != kClockTag) return std::nullopt;
    const std::string_view ver_text = h.substr(1 + kMarkDevice, kMarkVer);
    std::uint64_t ver = 0;
    auto [end, ec] = std::from_chars(ver_text.data(), ver_text.data() + ver_text.size(), ver, 16);
    // from_chars stops quietly at the first character that is not hex, so the end must be checked
    // too; the upper bound keeps the cast to int64 from going negative.
    if (ec != std::errc() || end != ver_text.data() + ver_text.size() || ver == 0 ||
        ver > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return std::pair{std::string(h.substr(1, kMarkDevice)),
                     Dot{static_cast<std::int64_t>(ver), std::string(h.substr(1 + kMarkDevice + kMarkVer))}};
}

std::string merge_mark(std::string_view hash) { return std::string(1, kMergeTag) + padded(hash, kClockMarkLength - 1); }

// Looks at length and tag only, so a true answer does not mean clock_mark_read will accept the
// text.
bool history_mark(std::string_view h) {
    if (h.size() != kClockMarkLength) return false;
    return h[0] == kClockTag || h[0] == kMergeTag || h[0] == kAsideTag || h[0] == kRewriteTag;
}

Clock clock_of(const Entry& e) {
    Clock out;
    for (const auto& h : e.history) {
        auto mark = clock_mark_read(h);
        if (!mark) continue;
        auto [it, fresh] = out.try_emplace(std::move(mark->first), mark->second);
        // On equal versions the mark earlier in the history stays.
        if (!fresh && mark->second.ver > it->second.ver) it->second = std::move(mark->second);
    }
    return out;
}

void clock_join(Clock& to, const Clock& from) {
    for (const auto& [device, dot] : from) {
        auto [it, fresh] = to.try_emplace(device, dot);
        if (!fresh && dot.ver > it->second.ver) it->second = dot;
    }
}

// False also when no mark can be built, as with a version below 1.
bool own_dot(const Entry& e) {
    const auto mine = clock_mark(e.device, e.ver, e.hash);
    if (!mine) return false;
    for (const auto& h : e.history)
        if (h == *mine) return true;
    return false;
}

bool merge_row(const Entry& e) {
    const std::string mine = merge_mark(e.hash);
    for (const auto& h : e.history)
        if (h == mine) return true;
    return false;
}

}  // namespace ovik::sync
