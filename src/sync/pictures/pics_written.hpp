#pragma once
// The pictures sync itself wrote or cleared, per database: picture exchange consults it so a
// picture another device sent is not offered back as a local change, and a live session asks
// its peer for the pictures its merges left wanting. The newest 1,024.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace ovik::sync {

class PicsWritten {
public:
    // Kept under pics_register_key's form of the name, the newest 1,024 pairs.
    void remember(const db::Db& db, std::string_view card_id);
    bool has(const db::Db& db, std::string_view key) const;
    // Takes out the names kept for `db`, oldest first, leaving the other databases' names.
    std::vector<std::string> drain(const db::Db& db);

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<const db::Db*, std::string>> list_;
};

}  // namespace ovik::sync
