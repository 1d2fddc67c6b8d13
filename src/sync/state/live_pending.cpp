/*
 * Keeps one record per peer of what has yet to arrive, changed under one mutex. manifest and
 * pictures fill a record, done and missing shrink it, and settle decides whether it is finished.
 * The returned Outcome tells the caller whether something changed or the copy is complete.
 */
#include "sync/state/live_pending.hpp"

namespace ovik::sync {

// On Copied the record is erased and `it` is no longer valid, so callers must not touch it
// afterwards.
LivePending::Outcome LivePending::settle(std::map<std::string, Record>::iterator it, bool removed) {
    if (!removed) return Outcome::Unchanged;
    if (it->second.wanted.empty() && it->second.pictures_listed) {
        peers_.erase(it);
        return Outcome::Copied;
    }
    return Outcome::Changed;
}

LivePending::Outcome LivePending::manifest(const std::string& peer, std::set<Item> wanted,
                                           std::map<std::string, std::uint64_t> totals) {
    std::lock_guard lock(mutex_);
    Record next;
    next.wanted = std::move(wanted);
    next.totals = std::move(totals);
    if (const auto it = peers_.find(peer); it != peers_.end()) {
        // Pictures outlive a new manifest: with a note and picture p wanted and a picture total of
        // 3, a manifest naming one other note leaves that note, p and the total of 3.
        for (const auto& item : it->second.wanted)
            if (item.first == kPictureKind) next.wanted.insert(item);
        if (const auto pictures = it->second.totals.find(kPictureKind); pictures != it->second.totals.end())
            next.totals[kPictureKind] = pictures->second;
        next.pictures_listed = it->second.pictures_listed;
        peers_.erase(it);
    }
    // An empty manifest before the picture list still stores a record, because pictures may
    // follow.
    if (next.wanted.empty() && next.pictures_listed) return Outcome::Copied;
    peers_.insert_or_assign(peer, std::move(next));
    return Outcome::Changed;
}

LivePending::Outcome LivePending::pictures(const std::string& peer, const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    // Creates the record when the list comes before a manifest; done and missing leave an unknown
    // peer alone.
    auto& record = peers_[peer];
    record.pictures_listed = true;
    record.totals[kPictureKind] += names.size();
    bool added = false;
    for (const auto& name : names) added = record.wanted.emplace(kPictureKind, name).second || added;
    if (record.wanted.empty()) {
        peers_.erase(peer);
        return Outcome::Copied;
    }
    return added ? Outcome::Changed : Outcome::Unchanged;
}

LivePending::Outcome LivePending::done(const std::string& peer, const std::vector<Item>& items) {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peer);
    if (it == peers_.end() || items.empty()) return Outcome::Unchanged;
    bool removed = false;
    // erase stands left of the ||, so it runs for every item even once `removed` is true.
    for (const auto& item : items) removed = it->second.wanted.erase(item) > 0 || removed;
    return settle(it, removed);
}

LivePending::Outcome LivePending::missing(const std::string& peer, const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peer);
    if (it == peers_.end()) return Outcome::Unchanged;
    const bool removed = it->second.wanted.erase({kPictureKind, name}) > 0;
    if (removed) {
        auto& total = it->second.totals[kPictureKind];
        // The total is unsigned, so it is lowered only above zero. Here 5 becomes 4, whereas done
        // leaves totals alone, as they count what was wanted.
        if (total > 0) --total;
    }
    return settle(it, removed);
}

void LivePending::drop(const std::string& peer) {
    std::lock_guard lock(mutex_);
    peers_.erase(peer);
}

std::size_t LivePending::entries_pending(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peer);
    if (it == peers_.end()) return 0;
    std::size_t n = 0;
    for (const auto& item : it->second.wanted)
        if (item.first != kPictureKind) ++n;
    return n;
}

std::map<std::string, LivePending::Record> LivePending::snapshot() const {
    std::lock_guard lock(mutex_);
    return peers_;
}

}  // namespace ovik::sync
