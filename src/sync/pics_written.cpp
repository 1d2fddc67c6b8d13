/*
 * Keeps a mutex-guarded list of database and picture key pairs, oldest first, with databases told
 * apart by address.
 */
#include "sync/pics_written.hpp"

#include <algorithm>

#include "media/image_store.hpp"

namespace ovik::sync {

void PicsWritten::remember(const db::Db& db, std::string_view card_id) {
    const std::string key = media::image_file_stem(card_id);
    if (key.empty() || key.size() > 200 || key.starts_with('.') || key.starts_with("mpg_")) return;
    std::lock_guard lock(mutex_);
    // A repeated key keeps its old place, so it ages from the first time it was remembered.
    const auto hit = std::find_if(list_.begin(), list_.end(), [&](const auto& e) { return e.first == &db && e.second == key; });
    if (hit != list_.end()) return;
    list_.emplace_back(&db, key);
    while (list_.size() > 1024) list_.pop_front();
}

// Expects a finished key; a raw card id is not converted here.
bool PicsWritten::has(const db::Db& db, std::string_view key) const {
    std::lock_guard lock(mutex_);
    return std::any_of(list_.begin(), list_.end(), [&](const auto& e) { return e.first == &db && e.second == key; });
}

}  // namespace ovik::sync
