/*
 * Holds the stranded items of one vault at a time, together with the last round's finding on
 * mailboxes. add and round switch to the vault they are given; sent and problems ignore a vault
 * that is not the current one.
 */
#include "sync/state/live_unsent.hpp"

namespace ovik::sync {

// Call with the mutex held. A switch also clears the mailbox flag, so problems stays silent until
// a round for the new vault finds no mailbox.
void LiveUnsent::vault_of(const std::string& data_dir) {
    if (data_dir == data_dir_) return;
    data_dir_ = data_dir;
    items_.clear();
    no_mailbox_ = false;
}

void LiveUnsent::add(const std::string& data_dir, const LiveItem& item) {
    std::lock_guard lock(mutex_);
    vault_of(data_dir);
    items_.insert(item);
}

void LiveUnsent::sent(const std::string& data_dir, const LiveItem& item) {
    std::lock_guard lock(mutex_);
    if (data_dir == data_dir_) items_.erase(item);
}

void LiveUnsent::round(const std::string& data_dir, bool mailboxes) {
    std::lock_guard lock(mutex_);
    vault_of(data_dir);
    no_mailbox_ = !mailboxes;
    // The round's note carries them from here on.
    if (mailboxes) items_.clear();
}

std::vector<std::string> LiveUnsent::problems(const std::string& data_dir) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    if (data_dir != data_dir_ || !no_mailbox_) return out;
    for (const auto& [kind, id] : items_)
        out.push_back(kind + " " + id +
                      " is too large for a live link, and without a sync folder or a signed-in account nothing else can "
                      "carry it.");
    return out;
}

}  // namespace ovik::sync
