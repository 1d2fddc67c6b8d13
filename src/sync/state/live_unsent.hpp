#pragma once
// Items a live link could not carry (their record passes the link's frame limit), left to the
// change notes, for the open vault. A notes round with a mailbox takes them over; while rounds
// find no mailbox at all, nothing this device has can carry them, and the status says so.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/state/live_channels.hpp"

namespace ovik::sync {

class LiveUnsent {
public:
    // `data_dir` names the vault: another vault's items are forgotten.
    void add(const std::string& data_dir, const LiveItem& item);
    // The item went over a live link after all.
    void sent(const std::string& data_dir, const LiveItem& item);
    // A notes round of the vault found `mailboxes` ways to post (none: the items stay stranded).
    void round(const std::string& data_dir, bool mailboxes);
    // What the status shows: one text per item that nothing can carry now.
    std::vector<std::string> problems(const std::string& data_dir) const;

private:
    void vault_of(const std::string& data_dir);

    mutable std::mutex mutex_;
    std::string data_dir_;
    std::set<LiveItem> items_;
    bool no_mailbox_ = false;  // the last round found no way to post
};

}  // namespace ovik::sync
