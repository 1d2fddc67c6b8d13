/*
 * Passes lists of items from a sender to the inboxes opened for the same Db object, matched by
 * address. LiveChannels finds the targets and LiveInbox queues for each one, so a session collects
 * its lists with take() on its own thread.
 */
#include "sync/state/live_channels.hpp"

namespace ovik::sync {

void LiveInbox::put(std::vector<LiveItem> items) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        lists_.push_back(std::move(items));
        // The hook is copied here and run after the lock is gone; a hook that called take() under
        // it would deadlock.
        wake = wake_;
    }
    if (wake) wake();
}

void LiveInbox::on_put(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

std::vector<std::vector<LiveItem>> LiveInbox::take() {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<LiveItem>> out(std::make_move_iterator(lists_.begin()), std::make_move_iterator(lists_.end()));
    lists_.clear();
    return out;
}

std::shared_ptr<LiveInbox> LiveChannels::open(const db::Db& db) {
    auto inbox = std::make_shared<LiveInbox>();
    std::lock_guard lock(mutex_);
    inboxes_.emplace_back(&db, inbox);
    return inbox;
}

void LiveChannels::send(const db::Db& db, const std::vector<LiveItem>& items, const LiveInbox* except) {
    if (items.empty()) return;
    // Strong references keep each target alive until its put has returned, even if its session
    // lets go meanwhile.
    std::vector<std::shared_ptr<LiveInbox>> targets;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(inboxes_, [](const auto& entry) { return entry.second.expired(); });
        for (const auto& [owner, weak] : inboxes_)
            if (owner == &db)
                if (auto inbox = weak.lock(); inbox && inbox.get() != except) targets.push_back(std::move(inbox));
    }
    // Each inbox has its own lock, never taken under the registry's.
    for (const auto& inbox : targets) inbox->put(items);
}

}  // namespace ovik::sync
