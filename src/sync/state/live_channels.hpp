#pragma once
// Where the items a save recorded or sync wrote reach the live sessions of the same database:
// each session registers an inbox; a hand-off puts one list into every inbox of that database
// and forgets the inboxes whose session has gone. The session empties its inbox every turn.
#include <deque>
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
    void put(std::vector<LiveItem> items);
    // Every list queued so far, in order.
    std::vector<std::vector<LiveItem>> take();

private:
    std::mutex mutex_;
    std::deque<std::vector<LiveItem>> lists_;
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
