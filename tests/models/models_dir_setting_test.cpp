// The stored models folder setting: read sealed, absent when never set, and the store's
// failure texts passed on (a locked vault fails koboldcpp_installed).
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "db/connection.hpp"
#include "db/open.hpp"
#include "models/models_dir_setting.hpp"
#include "support.hpp"
#include "vault/crypto.hpp"

namespace ovik::models {
namespace {

using test::failure_of;

TEST(ModelsDirSetting, ReadsTheSealedValue) {
    db::Db db;
    vault::Vault vault;
    vault::Key key{};
    core::random_bytes(key);
    vault.install(key);
    EXPECT_EQ(failure_of([&] { read_models_dir_setting(db, vault); }), "db not initialized");

    db.swap(db::Connection::open(":memory:", db::vault_open_flags()));
    db.lock()->exec("CREATE TABLE settings (key TEXT PRIMARY KEY, blob TEXT NOT NULL)");
    EXPECT_EQ(read_models_dir_setting(db, vault), std::nullopt);

    const auto sealed = vault::seal_with_vault_key(vault, vault::as_bytes("/srv/models"));
    {
        auto conn = db.lock();
        auto stmt = conn->prepare("INSERT INTO settings (key, blob) VALUES ('models_dir', ?1)");
        stmt.bind(1, core::base64_encode(sealed));
        stmt.run();
    }
    EXPECT_EQ(read_models_dir_setting(db, vault), "/srv/models");
    vault.take_and_wipe();
    EXPECT_EQ(failure_of([&] { read_models_dir_setting(db, vault); }), "vault is locked");
}

}  // namespace
}  // namespace ovik::models
