/*
 * Holds, in memory only, the awaited pictures of each database and one short queue of requested
 * names. Databases are told apart by the address of their Db object. A round sets the awaited
 * list, each arrival strikes a name off, and progress is worked out from what remains.
 */
#include "sync/pictures/pics_registers.hpp"

#include <algorithm>

#include "media/image_store.hpp"

namespace ovik::sync {

std::optional<std::string> pics_register_key(std::string_view name) {
    std::string key = media::image_file_stem(name);
    if (!media::image_key_is_safe(key)) return std::nullopt;
    return key;
}

void PicsPending::set(const db::Db& db, const std::vector<std::string>& keys) {
    std::set<std::string> wanted(keys.begin(), keys.end());
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(&db);
    if (wanted.empty()) {
        if (it != entries_.end()) entries_.erase(it);
        return;
    }
    // Received is what the total has beyond the names still wanted. With total 10 and 6 left, 4
    // have arrived; a new list of 7 makes the total 11 and progress (11, 4).
    const std::uint64_t received = it == entries_.end() ? 0 : it->second.total - it->second.wanted.size();
    const std::uint64_t total = wanted.size() + received;
    entries_[&db] = Entry{std::move(wanted), total};
}

void PicsPending::done(const db::Db& db, const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(&db);
    if (it == entries_.end()) return;
    it->second.wanted.erase(key);
    // Dropping the entry with its last name ends the progress display and starts the next count
    // from zero.
    if (it->second.wanted.empty()) entries_.erase(it);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> PicsPending::progress(const db::Db& db) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(&db);
    if (it == entries_.end()) return std::nullopt;
    return std::pair{it->second.total, it->second.total - it->second.wanted.size()};
}

void PicsRequested::note_missing(std::string_view name) {
    auto key = pics_register_key(name);
    if (!key) return;
    std::lock_guard lock(mutex_);
    // A name asked for again keeps its place in the queue.
    if (std::find(keys_.begin(), keys_.end(), *key) != keys_.end()) return;
    keys_.push_back(std::move(*key));
    while (keys_.size() > kMax) keys_.pop_front();
}

std::vector<std::string> PicsRequested::list() const {
    std::lock_guard lock(mutex_);
    return {keys_.begin(), keys_.end()};
}

void PicsRequested::take(const std::vector<std::string>& keys) {
    std::lock_guard lock(mutex_);
    std::erase_if(keys_, [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); });
}

}  // namespace ovik::sync
