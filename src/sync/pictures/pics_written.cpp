/*
 * Keeps one bounded queue of (database, name) pairs shared by all databases, so a busy one can
 * push out another's oldest names. Names are remembered once, looked up without being removed, and
 * removed when their database drains them.
 */
#include "sync/pictures/pics_written.hpp"

#include <algorithm>

#include "sync/pictures/pics_registers.hpp"

namespace ovik::sync {

void PicsWritten::remember(const db::Db& db, std::string_view card_id) {
    auto normal = pics_register_key(card_id);
    if (!normal) return;
    const std::string key = std::move(*normal);
    std::lock_guard lock(mutex_);
    const auto hit = std::find_if(list_.begin(), list_.end(), [&](const auto& e) { return e.first == &db && e.second == key; });
    if (hit != list_.end()) return;
    list_.emplace_back(&db, key);
    while (list_.size() > 1024) list_.pop_front();
}

// Compares `key` as given, so it must already be in pics_register_key's form.
bool PicsWritten::has(const db::Db& db, std::string_view key) const {
    std::lock_guard lock(mutex_);
    return std::any_of(list_.begin(), list_.end(), [&](const auto& e) { return e.first == &db && e.second == key; });
}

std::vector<std::string> PicsWritten::drain(const db::Db& db) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& [owner, key] : list_)
        if (owner == &db) out.push_back(key);
    std::erase_if(list_, [&](const auto& e) { return e.first == &db; });
    return out;
}

}  // namespace ovik::sync
