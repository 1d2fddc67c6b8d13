#pragma once
// An open vault library for the media tests: a keyed, migrated SQLCipher database and an
// images folder in a fresh temporary folder.
#include <string>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "db/vault_db_support.hpp"
#include "media/images_dir.hpp"

namespace ovik::test {

struct VaultLibrary {
    VaultFolder v;
    db::Db db;
    media::ImagesDir images;

    VaultLibrary() {
        db.swap(db::open_database(v.db_path(), v.vault, [] {}));
        images.set(v.dir / "images");
    }
    std::string images_folder() const { return v.dir / "images"; }
    void exec(const std::string& sql) {
        auto conn = db.lock();
        conn->exec(sql);
    }
    std::int64_t count(const std::string& sql) {
        auto conn = db.lock();
        return query_int(*conn, sql);
    }
};

}  // namespace ovik::test
