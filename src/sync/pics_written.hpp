#pragma once
// The pictures sync itself wrote or cleared, per database: picture exchange consults it so a
// picture another device sent is not offered back as a local change. The newest 1,024.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.hpp"

namespace ovik::sync {

class PicsWritten {
public:
    // The key is the card id with "/", "\" and ":" made "_"; keys of 1 to 200 characters that
    // start neither with "." nor with "mpg_" are kept.
    void remember(const db::Db& db, std::string_view card_id);
    bool has(const db::Db& db, std::string_view key) const;

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<const db::Db*, std::string>> list_;
};

}  // namespace ovik::sync
