#pragma once
// The small process-wide registers of picture sync: the pictures each library still waits for
// (for the progress display) and the pictures the page asked for and the store lacked (asked
// for first). Each has its own lock, held only while it is read or changed.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace ovik::sync {

// A picture name as the registers keep it: "/", "\" and ":" made "_"; none unless 1 to 200
// bytes, not starting with "." or "mpg_", and free of control characters.
std::optional<std::string> pics_register_key(std::string_view name);

class PicsPending {
public:
    // The round's whole wanted list; received pictures keep counting while the entry lives.
    void set(const db::Db& db, const std::vector<std::string>& keys);
    void done(const db::Db& db, const std::string& key);
    // (total, received) while the library waits for any.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> progress(const db::Db& db) const;

private:
    struct Entry {
        std::set<std::string> wanted;
        std::uint64_t total = 0;
    };
    mutable std::mutex mutex_;
    std::map<const db::Db*, Entry> entries_;
};

class PicsRequested {
public:
    static constexpr std::size_t kMax = 64;
    void note_missing(std::string_view name);
    std::vector<std::string> list() const;
    // Takes the named keys out (the live exchange asked a peer for them).
    void take(const std::vector<std::string>& keys);

private:
    mutable std::mutex mutex_;
    std::deque<std::string> keys_;
};

}  // namespace ovik::sync
