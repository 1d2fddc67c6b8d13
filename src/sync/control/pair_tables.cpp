/*
 * Keeps two maps of short-lived secrets, each guarded by its own mutex, and wipes a stored secret
 * before its entry is replaced, erased or destroyed. No method takes both locks, so they cannot
 * deadlock on each other. Lookups hand out copies, which stay in the caller's hands to wipe.
 */
#include "sync/control/pair_tables.hpp"

namespace ovik::sync {

void PairTables::offer_put(const std::string& device, const PairSecret& secret, std::int64_t expiry) {
    std::lock_guard lock(offers_mutex_);
    // Creates an empty entry for a new device, so a first and a repeated offer take the same path;
    // a device has one offer at most.
    auto& offer = offers_[device];
    core::wipe(offer.secret);
    offer = Offer{secret, expiry};
}

std::optional<PairSecret> PairTables::offer_counting(const std::string& device, std::int64_t now) {
    std::lock_guard lock(offers_mutex_);
    const auto it = offers_.find(device);
    // The expiry moment itself no longer counts: with expiry 600000, a lookup at 599999 gets the
    // secret and one at 600000 gets nothing.
    if (it == offers_.end() || now >= it->second.expiry) return std::nullopt;
    return it->second.secret;
}

void PairTables::offer_remove(const std::string& device) {
    std::lock_guard lock(offers_mutex_);
    const auto it = offers_.find(device);
    if (it == offers_.end()) return;
    core::wipe(it->second.secret);
    offers_.erase(it);
}

void PairTables::join_put(const std::string& device, Joining joining) {
    std::lock_guard lock(joins_mutex_);
    auto& entry = joins_[device];
    core::wipe(entry.secret);
    entry = std::move(joining);
}

std::optional<PairTables::Joining> PairTables::join_counting(const std::string& device, std::int64_t now) {
    std::lock_guard lock(joins_mutex_);
    const auto it = joins_.find(device);
    if (it == joins_.end() || now >= it->second.expiry) return std::nullopt;
    return it->second;
}

void PairTables::join_remove(const std::string& device) {
    std::lock_guard lock(joins_mutex_);
    const auto it = joins_.find(device);
    if (it == joins_.end()) return;
    core::wipe(it->second.secret);
    joins_.erase(it);
}

// Takes no lock, so no other thread may still be using the tables.
PairTables::~PairTables() {
    for (auto& [device, offer] : offers_) core::wipe(offer.secret);
    for (auto& [device, joining] : joins_) core::wipe(joining.secret);
}

}  // namespace ovik::sync
