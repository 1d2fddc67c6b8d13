/*
 * Hands a published change to subscribers through their own executors. A slot holds one
 * subscriber's executor, handler and active flag: the Subscription owns it, the feed keeps a weak
 * pointer, and a posted task shares it until it has run. Ending a Subscription clears the flag,
 * which is tested once when posting and again when the task runs.
 */
#include "core/change_feed.hpp"

#include <atomic>
#include <iostream>

#include <boost/asio/post.hpp>

#include "core/error.hpp"

namespace ovik::core {

struct ChangeFeed::Subscription::Slot {
    boost::asio::any_io_executor executor;
    Handler handler;
    std::atomic<bool> active{true};
};

std::string_view change_kind_name(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Card: return "card";
        case ChangeKind::Chat: return "chat";
        case ChangeKind::Image: return "image";
        case ChangeKind::Thumbnail: return "thumbnail";
        case ChangeKind::Tags: return "tags";
        case ChangeKind::Settings: return "settings";
        case ChangeKind::Lorebook: return "lorebook";
        case ChangeKind::Folder: return "folder";
        case ChangeKind::Extension: return "extension";
        case ChangeKind::Story: return "story";
        case ChangeKind::Forge: return "forge";
    }
    return "unknown";
}

void ChangeFeed::Subscription::reset() {
    // Tasks already posted keep the slot alive, so releasing the pointer alone would not stop
    // them; the flag does.
    if (slot_) slot_->active.store(false);
    slot_.reset();
}

ChangeFeed::Subscription ChangeFeed::subscribe(boost::asio::any_io_executor executor, Handler handler) {
    auto slot = std::make_shared<Subscription::Slot>();
    slot->executor = std::move(executor);
    slot->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
    return Subscription(std::move(slot));
}

void ChangeFeed::publish(const LibraryChange& change) {
    std::vector<std::shared_ptr<Subscription::Slot>> targets;
    {
        std::lock_guard lock(mutex_);
        // Ended subscriptions leave the list here, at the next publish, as reset does not touch
        // it.
        std::erase_if(slots_, [&](const std::weak_ptr<Subscription::Slot>& weak) {
            auto slot = weak.lock();
            if (!slot || !slot->active.load()) return true;
            targets.push_back(std::move(slot));
            return false;
        });
    }
    // mutex_ is released by now, so a handler may call subscribe or publish without deadlock.
    for (auto& slot : targets) {
        boost::asio::post(slot->executor, [slot, change] {
            // A handler already past this test runs to its end, as reset does not wait for it.
            if (!slot->active.load()) return;
            try {
                slot->handler(change);
            } catch (const std::exception& e) {
                std::cerr << "[feed] a subscriber of " << change_kind_name(change.kind) << " changes failed: "
                          << error_text(e) << "\n";
            } catch (...) {
                // Whatever a subscriber throws stays with it: the executor runs other work too.
                std::cerr << "[feed] a subscriber of " << change_kind_name(change.kind) << " changes failed\n";
            }
        });
    }
}

}  // namespace ovik::core
