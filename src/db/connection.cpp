#include "db/connection.hpp"

#include <sqlite3.h>

namespace ovik::db {

Connection::~Connection() {
    if (handle_) sqlite3_close_v2(handle_);
}

}  // namespace ovik::db
