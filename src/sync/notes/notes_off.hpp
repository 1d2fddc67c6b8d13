#pragma once
// Turning sync off on one transport: this device's note, generations, pictures and address
// record taken down and their bookkeeping forgotten. (The sent records and change numbers stay.)
#include <string>

#include "db/db.hpp"
#include "sync/notes/record_post.hpp"

namespace ovik::sync {

// Fails with the text of the first failing box address, read or delete; failed take-downs are
// only written to standard error. Records named by an unfinished post are taken down too.
void sync_off_take_down(const RecordPoster& p, db::Db& db, const std::string& transport_name);

}  // namespace ovik::sync
