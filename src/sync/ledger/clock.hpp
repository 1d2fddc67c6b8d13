#pragma once
// What a version has seen, carried in its history beside the content hashes: for each device, a
// mark naming the newest version of that device it was made after (its number and the start of
// its content hash). A version made here marks itself too, so it is told apart from every other
// version by its device and number, whatever content it holds: the same text written again is a
// new version. A device's versions of one item follow one another, so "made after (d, n)" says
// it was made after every version of d up to n. A merged chat row names its own hash as merged:
// it is made of the versions it names and is not one of its own.
//
// Marks are 64 characters, as content hashes are, but begin with a letter no hash holds, so a
// device that reads the history as plain hashes never takes one for a version.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sync/ledger/entry.hpp"

namespace ovik::sync {

inline constexpr std::size_t kClockMarkLength = 64;
// Of a history's places, the most that clock marks take (the rest keep content hashes).
inline constexpr std::size_t kClockMarksMax = 24;

// The newest version of one device that a version was made after.
struct Dot {
    std::int64_t ver = 0;
    std::string hash15;  // the first 15 characters of its content hash
    bool operator==(const Dot&) const = default;
};
// Device -> the newest of its versions seen.
using Clock = std::map<std::string, Dot, std::less<>>;

// The mark of device `device`'s version `ver` of content `hash`; none where the device id is
// not 32 characters long or the number is below 1 (such versions are told by content alone).
std::optional<std::string> clock_mark(std::string_view device, std::int64_t ver, std::string_view hash);
// The same for what a clock holds of a device.
std::optional<std::string> clock_mark_of(std::string_view device, const Dot& dot);
// A history element read as a clock mark: the device and what of it was seen.
std::optional<std::pair<std::string, Dot>> clock_mark_read(std::string_view h);
// The mark a merged chat row carries of its own hash.
std::string merge_mark(std::string_view hash);
// Any mark (clock or merge): a history element that names no content.
bool history_mark(std::string_view h);

// The clock a version's history carries (the newest of each device where it names one twice).
Clock clock_of(const Entry& e);
// Joins `from` into `to`: for each device the newer of the two.
void clock_join(Clock& to, const Clock& from);
// The version marks itself: it is one of this program's, told by its device and number.
bool own_dot(const Entry& e);
// The row is a merged chat (made of the versions it names, not one of its own).
bool merge_row(const Entry& e);

// The first 15 characters of a content hash, as marks carry them.
std::string hash15(std::string_view hash);

}  // namespace ovik::sync
