#pragma once
// Where the items a save recorded or sync wrote reach the live sessions of the same database:
// each session registers an inbox; a hand-off puts one list into every inbox of that database
// and forgets the inboxes whose session has gone. The session empties its inbox every turn, and
// a put wakes it through the hook it set, so a save does not wait for the turn to end.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace ovik::sync {

using LiveItem = std::pair<std::string, std::string>;  // (kind, id)

// One session's save channel; the sender never waits.
class LiveInbox {
public:
    // Queues the list, then runs the wake-up hook outside the inbox's lock.
    void put(std::vector<LiveItem> items);
    // Every list queued so far, in order.
    std::vector<std::vector<LiveItem>> take();
    // What a put runs once its list is queued: it may run on any thread, under a save's hold
    // of the vault's lock, so it must only signal and never block.
    void on_put(std::function<void()> wake);

private:
    std::mutex mutex_;
    std::deque<std::vector<LiveItem>> lists_;
    std::function<void()> wake_;
};

class LiveChannels {
public:
    // The session holds the inbox; the registry only a weak reference, dropped once it is gone.
    std::shared_ptr<LiveInbox> open(const db::Db& db);
    // One message per list to each live inbox of `db` but `except` (the session that wrote
    // them, whose peer has them already); an empty list is not handed out.
    void send(const db::Db& db, const std::vector<LiveItem>& items, const LiveInbox* except = nullptr);

private:
    std::mutex mutex_;
    std::vector<std::pair<const db::Db*, std::weak_ptr<LiveInbox>>> inboxes_;
};

}  // namespace ovik::sync
