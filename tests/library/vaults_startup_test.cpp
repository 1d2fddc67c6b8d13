// The start-of-vault step of db_init: the main vault recorded, the last extra vault reopened.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/vault_db_support.hpp"
#include "media/images_dir.hpp"
#include "vault/vault_registry.hpp"
#include "library/db_init.hpp"
#include "library/vaults_startup.hpp"

using namespace ovik;
using namespace ovik::test;
using Json = nlohmann::json;

namespace {

// An account that can be started more than once: calling init again on the same object plays a
// restart, with the files and settings of the last run still there.
struct Account {
    VaultFolder v;
    db::Db db;
    db::DataRoot root;
    media::ImagesDir images;
    vault::VaultRegistry registry;

    // No data folder is named, so the vault that opens depends on the list stored in the settings.
    void init() { library::db_init_with(db, v.vault, registry, root, images, v.db_path(), std::nullopt, v.dir / "moves", {}); }

    // Stores the list sealed with the vault key and then in base64, under the key "vaults". It
    // writes through the open database, so init must have run first. A second call replaces the
    // earlier list.
    void set_vault_list(const Json& list) {
        const std::string text = list.dump();
        const auto sealed = vault::seal_with_vault_key(v.vault, core::as_bytes(text));
        auto conn = db.lock();
        auto stmt = conn->prepare(
            "INSERT INTO settings (key, blob) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET blob=excluded.blob");
        stmt.bind_all("vaults", core::base64_encode(sealed)).run();
    }

    // 1 while an extra vault is open with the main database attached as `home`, 0 while the main
    // vault itself is open.
    std::int64_t attached_home() {
        return query_int(*db.lock(), "SELECT COUNT(*) FROM pragma_database_list WHERE name='home'");
    }
};

// One extra vault, e1, which is also marked as active, so the next init tries to open it at the
// given root.
Json list_with(const std::string& root) {
    return Json{{"active", "e1"},
                {"home_name", nullptr},
                {"list", {{{"id", "e1"}, {"name", "Extra"}, {"root", root}, {"created_at", 0}}}}};
}

}  // namespace

TEST(VaultsStartup, ReopensTheActiveExtraVault) {
    Account a;
    a.init();
    const std::string extra = a.v.dir / "extra";
    library::vault_open_folder(extra, std::nullopt, a.v.vault);  // adds it: creates its database
    a.set_vault_list(list_with(extra));

    // The second start finds e1 active and opens it in place of the main vault.
    a.init();
    EXPECT_EQ(a.root.peek(), extra);
    EXPECT_EQ(a.images.peek(), extra + "/images");
    EXPECT_EQ(a.attached_home(), 1);
    // Settings resolve to the main vault's table through the attachment.
    EXPECT_EQ(query_int(*a.db.lock(), "SELECT COUNT(*) FROM settings WHERE key='vaults'"), 1);
    EXPECT_EQ(a.images.home(), a.v.dir.path() + "/images");  // account-wide pictures stay home
    const auto reg = a.registry.get();
    EXPECT_EQ(reg.home_root, a.v.dir.path());
    ASSERT_TRUE(reg.open.has_value());
    EXPECT_EQ(reg.open->id, "e1");
    EXPECT_FALSE(reg.fell_back.has_value());
}

TEST(VaultsStartup, AVaultThatDoesNotOpenLeavesTheMainVaultOpen) {
    Account a;
    a.init();
    // Another account's vault in the listed folder.
    const std::string foreign = a.v.dir / "foreign";
    {
        vault::Vault other;
        // A different random key, so the folder holds a well-formed vault that this account's key
        // cannot open.
        other.install(random_key());
        library::vault_open_folder(foreign, std::nullopt, other);
    }
    a.set_vault_list(list_with(foreign));
    // Capturing must begin before init, because the message is written during the start.
    testing::internal::CaptureStderr();
    a.init();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[vaults] " + foreign + " did not open: That folder holds a vault from another account or password."),
              std::string::npos)
        << log;
    EXPECT_EQ(a.root.peek(), a.v.dir.path());
    EXPECT_EQ(a.attached_home(), 0);
    // With the main vault open there is no separate home for pictures; the value is set when an
    // extra vault is open, as in the test above.
    EXPECT_EQ(a.images.home(), std::nullopt);
    const auto reg = a.registry.get();
    EXPECT_FALSE(reg.open.has_value());
    // Keeps the name of the vault that failed, not its id.
    EXPECT_EQ(reg.fell_back, "Extra");

    // A listed folder that is gone falls back too, instead of becoming a new empty vault.
    const std::string gone = a.v.dir / "gone";
    // The last start fell back to the main vault, so this list goes into the main vault's
    // settings.
    a.set_vault_list(list_with(gone));
    testing::internal::CaptureStderr();
    a.init();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("did not open: The folder for \"Extra\" isn't there: " + gone),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST(VaultsStartup, ListWithoutActiveOrUnreadableKeepsTheMainVault) {
    Account a;
    a.init();
    // A valid list with nothing active, then a stored value that is no object at all. Neither may
    // stop the start.
    a.set_vault_list(Json{{"active", nullptr}, {"list", Json::array()}});
    a.init();
    EXPECT_EQ(a.root.peek(), a.v.dir.path());
    a.set_vault_list(Json("not a list"));
    a.init();
    EXPECT_EQ(a.root.peek(), a.v.dir.path());
}

TEST(VaultOpenFolder, RefusesAMainVault) {
    Account a;
    a.init();
    a.set_vault_list(Json{{"active", nullptr}});
    // Takes the open connection out of the Db before the same folder is opened by path.
    a.db.swap(nullptr);
    try {
        library::vault_open_folder(a.v.dir.path(), std::nullopt, a.v.vault);
        // Reached only if nothing was thrown, so a silent success fails the test.
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "That folder holds an account's main vault, not an extra one.");
    }
}
