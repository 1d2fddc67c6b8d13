#pragma once
// What this device still expects from each peer it runs a live session with: the items the
// peer's manifest offered that are not here (pictures as ("picture", name)), how many were
// wanted per kind, and whether the peer's picture list came yet. The progress display reads
// it; when a record empties after the picture list came, the library counts as copied.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ovik::sync {

inline constexpr const char* kPictureKind = "picture";

class LivePending {
public:
    using Item = std::pair<std::string, std::string>;  // (kind, id)
    struct Record {
        std::set<Item> wanted;
        std::map<std::string, std::uint64_t> totals;
        bool pictures_listed = false;
    };
    enum class Outcome {
        Unchanged,
        Changed,
        Copied,  // the record emptied with the picture list taken: it is gone, mark the peer copied
    };

    // A manifest's wanted items replace the record's, keeping its pictures, picture total and flag.
    Outcome manifest(const std::string& peer, std::set<Item> wanted, std::map<std::string, std::uint64_t> totals);
    // The peer's picture list: its missing names are added. Copied when nothing else waits;
    // Changed when names were added (the copy is incomplete again); else Unchanged.
    Outcome pictures(const std::string& peer, const std::vector<std::string>& names);
    // Items that arrived.
    Outcome done(const std::string& peer, const std::vector<Item>& items);
    // A picture the peer cannot send: it leaves the set and the picture total.
    Outcome missing(const std::string& peer, const std::string& name);
    void drop(const std::string& peer);
    // Wanted items other than pictures.
    std::size_t entries_pending(const std::string& peer) const;
    std::map<std::string, Record> snapshot() const;

private:
    // Under the lock: drops the peer's record when it is empty and its pictures were listed.
    Outcome settle(std::map<std::string, Record>::iterator it, bool removed);

    mutable std::mutex mutex_;
    std::map<std::string, Record> peers_;
};

}  // namespace ovik::sync
