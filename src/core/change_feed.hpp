#pragma once
// The change feed: one LibraryChange per committed content write, published by the one write
// path after the database lock is released. Each subscriber names the executor it runs on; a
// change is posted there (never delivered inline, never under a lock), so a slow or failing
// subscriber cannot hold up or break the save that published it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace ovik::core {

enum class ChangeKind { Card, Chat, Image, Thumbnail, Tags, Settings, Lorebook, Folder, Extension, Story, Forge };

std::string_view change_kind_name(ChangeKind kind);

// Who made the change: the user's own commands, or sync applying what another device sent
// (sync ignores its own).
enum class ChangeOrigin { Local, Sync };

struct LibraryChange {
    ChangeKind kind;
    std::string id;
    ChangeOrigin origin = ChangeOrigin::Local;
    bool operator==(const LibraryChange&) const = default;
};

class ChangeFeed {
public:
    static constexpr std::string_view state_key = "change_feed";
    using Handler = std::function<void(const LibraryChange&)>;

    // Ends the subscription when dropped; a change already posted may still arrive shortly.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        // Ends the subscription it replaces.
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                slot_ = std::move(other.slot_);
            }
            return *this;
        }
        ~Subscription() { reset(); }
        void reset();

    private:
        friend class ChangeFeed;
        struct Slot;
        explicit Subscription(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        std::shared_ptr<Slot> slot_;
    };

    [[nodiscard]] Subscription subscribe(boost::asio::any_io_executor executor, Handler handler);

    // Any thread; call with no lock held. Posts the change to every subscriber.
    void publish(const LibraryChange& change);

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Subscription::Slot>> slots_;
};

}  // namespace ovik::core
