#pragma once
// A real vault library for the storage tests: a keyed SQLCipher database opened and migrated
// through the database layer, a data root with its blobs folder and an images folder, all in a
// fresh temporary folder.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "db/vault_db_support.hpp"
#include "media/images_dir.hpp"

namespace ovik::test {

struct CardLibrary {
    VaultFolder v;
    db::Db db;
    db::DataRoot root;
    media::ImagesDir images;

    CardLibrary() {
        db.swap(db::open_database(v.db_path(), v.vault, [] {}));
        root.set(v.dir.path());
        images.set(v.dir / "images");
    }

    std::string blobs() const { return v.dir / "blobs"; }
    std::string images_folder() const { return v.dir / "images"; }

    // Runs SQL on the shared connection.
    void exec(const std::string& sql) {
        auto conn = db.lock();
        conn->exec(sql);
    }
    std::int64_t count(const std::string& sql) {
        auto conn = db.lock();
        return query_int(*conn, sql);
    }
    void lock_vault() { v.vault.take_and_wipe(); }
};

}  // namespace ovik::test

#include "storage/cards_save.hpp"
#include "support/manual_clock.hpp"

namespace ovik::test {

// Saves cards with a clock the test moves, starting at 2024-01-01 00:00:00 UTC.
struct CardShelf : CardLibrary {
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'704'067'200))};

    storage::CardMeta save(const nlohmann::json& doc, std::optional<std::string> folder = std::nullopt,
                           bool encrypt_images = true) {
        return storage::card_save_at(root, images, v.vault, db, doc.dump(), encrypt_images, std::move(folder),
                                     clock);
    }
    storage::CardMeta save_text(const std::string& text, std::optional<std::string> folder = std::nullopt) {
        return storage::card_save_at(root, images, v.vault, db, text, true, std::move(folder), clock);
    }
    std::int64_t now_secs() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    }
};

// A small card document.
inline nlohmann::json card(const std::string& id, const std::string& name, nlohmann::json data = nlohmann::json::object()) {
    data["name"] = name;
    return nlohmann::json{{"id", id}, {"spec_version", "1.0"}, {"data", std::move(data)}};
}

}  // namespace ovik::test
