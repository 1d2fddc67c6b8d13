// The store and the install commands on the real SQLCipher database and blob store.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "db/statement.hpp"
#include "vault/vault_registry.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/install.hpp"
#include "extensions/load.hpp"
#include "library/ext_storage.hpp"
#include "extensions/ext_fixture.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::extensions;
using test::failure_of;

// Follows packages through inspection, installation, reinstallation, loading and removal, checking
// that the database rows and the sealed package file agree. Installing pins an extension id to its
// author's key, and later installs and removals are judged against that pin. Further tests force
// the awkward situations: an attached home database, an older table layout, two installs at once,
// and a row write that fails after an earlier package exists.
TEST(ExtStore, InspectThenInstallAndReinstallKeepTheFirstInstallAndThePin) {
    test::ExtLibrary lib;
    const std::string v1 = lib.package("1.0.0");
    const auto shown = ext_inspect_checks(lib.v.vault, lib.db, lib.package_file(v1));
    EXPECT_EQ(shown.sha256, fakes::sha256_hex_of(v1));
    EXPECT_FALSE(shown.replaces);
    EXPECT_EQ(shown.fingerprint, sha256_hex(core::as_bytes(lib.author.public_raw())));
    // The install must be given the digest shown at inspection. Changing just its last character
    // is enough to be refused.
    EXPECT_EQ(failure_of([&] { ext_install_package(lib.store(), lib.package_file(v1), shown.sha256.substr(0, 63) + "A"); }),
              "ext_err:changed");

    const ExtInfo first = lib.install(v1);
    EXPECT_EQ(first.source, "file");
    EXPECT_TRUE(first.unreviewed);
    EXPECT_EQ(lib.opened_blob("test.ext"), v1);
    // Read before the second install, because a reinstall must update the package without renewing
    // the pin.
    const std::string pinned_at = lib.query_text("SELECT pinned_at FROM ext_pins");

    const std::string v2 = lib.package("2.0.0");
    EXPECT_EQ(ext_inspect_checks(lib.v.vault, lib.db, lib.package_file(v2)).replaces, "1.0.0");
    const ExtInfo second = lib.install(v2);
    EXPECT_EQ(second.installed_at, first.installed_at);
    EXPECT_GE(second.updated_at, first.updated_at);
    EXPECT_EQ(second.manifest.version, "2.0.0");
    EXPECT_EQ(lib.query_text("SELECT pinned_at FROM ext_pins"), pinned_at);
    EXPECT_EQ(ext_list_rows(lib.db).size(), 1u);
    // The output keeps a fixed member order with the id first.
    EXPECT_EQ(ext_info_json(second).dump().substr(0, 20), R"({"id":"test.ext","ma)");
}

TEST(ExtStore, PinsSourcesAndTrustDecideWhoMayInstall) {
    test::ExtLibrary lib;
    lib.install(lib.package());
    fakes::SigningKey other;
    // Validly signed by another key but carrying the same id, so only the pin stands against it.
    const std::string foreign = fakes::signed_package(other, fakes::manifest_for(other));
    const auto foreign_pkg = package_validate(core::as_bytes(foreign));
    const auto own_pkg = package_validate(core::as_bytes(lib.package("3.0.0")));

    EXPECT_EQ(failure_of([&] { lib.install(foreign); }), "ext_err:key_changed");
    // Another source under the same key.
    EXPECT_EQ(failure_of([&] { ext_registry_apply(lib.store(), core::as_bytes(lib.package("3.0.0")), own_pkg, "ovik"); }),
              "ext_err:exists");

    // Removal keeping the data keeps the pin: only the same author may come back.
    ext_uninstall(lib.db, "test.ext", true);
    // Keeping the data covers the rows and the pin, but the package file goes.
    EXPECT_FALSE(std::filesystem::exists(lib.blob_of("test.ext")));
    EXPECT_EQ(failure_of([&] { lib.install(foreign); }), "ext_err:key_changed");
    EXPECT_EQ(failure_of([&] { ext_dev_folder_add(lib.v.vault, lib.db, lib.files.path()); }), "ext_err:no_manifest");
    {
        // Each temporary stream closes at the end of its statement, so both files are complete
        // before the folder is added.
        std::ofstream(lib.files / "manifest.json") << fakes::manifest_for(lib.author).dump();
        std::ofstream(lib.files / "main.js") << "1";
    }
    // The pin blocks a development folder too, even one with the pinned author's manifest.
    EXPECT_EQ(failure_of([&] { ext_dev_folder_add(lib.v.vault, lib.db, lib.files.path()); }), "ext_err:pinned");
    // Removal without keeping the data drops the pin, so another author can now take the id.
    ext_uninstall(lib.db, "test.ext", false);
    EXPECT_EQ(lib.install(foreign).fingerprint, sha256_hex(core::as_bytes(other.public_raw())));
    EXPECT_EQ(foreign_pkg.manifest.id, "test.ext");

    // The switch for any source is checked before the one for development mode, so devMode alone
    // still answers any_source_off. Only a real boolean counts: the string "true" leaves the
    // source off.
    struct Case {
        nlohmann::json switches;
        std::string inspect, dev;
    } cases[] = {
        {nlohmann::json::object(), "ext_err:any_source_off", "ext_err:any_source_off"},
        {{{"anySource", true}}, "", "ext_err:dev_mode_off"},
        {{{"devMode", true}}, "ext_err:any_source_off", "ext_err:any_source_off"},
        {{{"anySource", "true"}}, "ext_err:any_source_off", "ext_err:any_source_off"},
    };
    // Signed by the key that now holds the pin and newer than the installed version, so a refusal
    // in the loop comes from the switches.
    const std::string path =
        lib.package_file(fakes::signed_package(other, fakes::manifest_for(other, "test.ext", "9.0.0")), "other.qelext");
    for (const auto& c : cases) {
        lib.trust(c.switches);
        EXPECT_EQ(failure_of([&] { ext_inspect_checks(lib.v.vault, lib.db, path); }), c.inspect)
            << c.switches;
        EXPECT_EQ(failure_of([&] { ext_dev_folder_add(lib.v.vault, lib.db, lib.files.path()); }), c.dev)
            << c.switches;
    }

    // A FIFO or a device named as a package answers at once; a link along the path is not followed.
    lib.trust({{"anySource", true}});
    const std::string fifo = lib.files / "pipe.qelext";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link points to a package that passed inspection above, so it is refused for being a link
    // and not for its content.
    std::filesystem::create_symlink(path, lib.files / "link.qelext");
    for (const std::string& bad : {fifo, std::string("/dev/zero"), lib.files / "link.qelext"})
        EXPECT_EQ(failure_of([&] { ext_inspect_checks(lib.v.vault, lib.db, bad); }), "ext_err:not_found") << bad;
}

TEST(ExtStore, TablesGoToTheHomeSchemaWhileAnExtraVaultIsOpen) {
    test::TempFolder dir;
    auto conn = test::open_plain(dir / "extra.db");
    conn->exec("ATTACH DATABASE '" + (dir / "home.db") + "' AS home; CREATE TABLE home.settings (key TEXT, blob TEXT);");
    ext_tables_ensure(*conn);
    EXPECT_EQ(home_attached(*conn), "home");
    // Counts tables only, whereas the check on main counts every kind of object, so an index left
    // in the wrong schema would show as well.
    EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM home.sqlite_master WHERE type='table' AND name LIKE 'ext%'"), 8);
    EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM main.sqlite_master WHERE name LIKE 'ext%'"), 0);
}

TEST(ExtStore, PackagesLiveInTheHomeFolderWhileAnExtraVaultIsOpen) {
    test::ExtLibrary lib;
    test::TempFolder home;
    vault::VaultRegistry vaults;
    vaults.update([&](vault::VaultRegistryState& s) { s.home_root = home.path(); });
    auto ctx = lib.store();
    // The context holds a plain pointer, so the registry must outlive its use.
    ctx.vaults = &vaults;
    const std::string zip = lib.package();
    const auto info = ext_registry_apply(ctx, core::as_bytes(zip), package_validate(core::as_bytes(zip)), "file");
    EXPECT_TRUE(std::filesystem::exists(home / "blobs/ext_test.ext.blob"));
    EXPECT_FALSE(std::filesystem::exists(lib.blob_of("test.ext")));
    // Loading is given neither ctx nor the registry and still finds the package under the home
    // folder.
    EXPECT_EQ(ext_package_load(lib.ext, lib.v.vault, lib.db, info.id)["manifest"]["id"], "test.ext");
}

TEST(ExtStore, StorageWithoutScopeIsMigratedKeepingItsRows) {
    test::TempFolder dir;
    auto conn = test::open_plain(dir / "old.db");
    // The older layout has no scope column and its primary key is only id and key. The existing
    // row must come through with the empty scope.
    conn->exec("CREATE TABLE settings (key TEXT); CREATE TABLE ext_storage (ext_id TEXT NOT NULL, key TEXT NOT NULL, "
               "size INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY (ext_id, key));"
               "INSERT INTO ext_storage VALUES ('a.b', 'k', 1, x'01');");
    ext_tables_ensure(*conn);
    EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM ext_storage WHERE scope=''"), 1);
    // Deleting by the empty scope reaches the migrated row, which shows that it is stored as an
    // ordinary global row.
    library::ext_storage_scope_delete(*conn, {""});
    EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM ext_storage"), 0);
}

TEST(ExtStore, TwoInstallsOfOneIdAtOnceLeaveTheRowAndTheFileOfOneInstall) {
    test::ExtLibrary lib;
    const std::string a = lib.package("1.0.0"), b = lib.package("2.0.0");
    const auto pa = package_validate(core::as_bytes(a)), pb = package_validate(core::as_bytes(b));
    // Several rounds give the threads different chances to interleave. Validation happens
    // beforehand, so the threads do nothing but apply, and either version may win.
    for (int round = 0; round < 8; ++round) {
        std::thread t1([&] { ext_registry_apply(lib.store(), core::as_bytes(a), pa, "file"); });
        std::thread t2([&] { ext_registry_apply(lib.store(), core::as_bytes(b), pb, "file"); });
        t1.join();
        t2.join();
        // A row from one install beside the file of the other would make the two digests differ.
        EXPECT_EQ(fakes::sha256_hex_of(lib.opened_blob("test.ext")), lib.query_text("SELECT sha256 FROM extensions"));
    }
}

TEST(ExtStore, AFailedRowWriteKeepsThePreviousPackage) {
    test::ExtLibrary lib;
    const std::string v1 = lib.package("1.0.0");
    lib.install(v1);
    // Reinstalling updates the existing row, so this trigger fails the install at that point. The
    // error text comes through unchanged, and the old file must still open.
    lib.exec("CREATE TRIGGER refuse BEFORE UPDATE ON extensions BEGIN SELECT RAISE(ABORT, 'row write refused'); END;");
    EXPECT_EQ(failure_of([&] { lib.install(lib.package("2.0.0")); }), "row write refused");
    EXPECT_EQ(lib.opened_blob("test.ext"), v1);
    EXPECT_EQ(ext_package_load(lib.ext, lib.v.vault, lib.db, "test.ext")["manifest"]["version"], "1.0.0");

    // With no previous file, the new one goes again.
    lib.exec("CREATE TRIGGER refuse_new BEFORE INSERT ON extensions BEGIN SELECT RAISE(ABORT, 'no'); END;");
    // A new id is inserted rather than updated, which is why a second trigger is needed to make it
    // fail.
    EXPECT_EQ(failure_of([&] { lib.install(lib.package("1.0.0", nlohmann::json::object(), {}, "other.ext")); }), "no");
    EXPECT_FALSE(std::filesystem::exists(lib.blob_of("other.ext")));
}

TEST(ExtStore, RemovalDeletesEveryRowOfTheIdAndItsFile) {
    test::ExtLibrary lib;
    lib.install(lib.package());
    // Installing has already filled extensions and ext_pins. These inserts add rows to the other
    // tables, so the zero counts below prove a deletion.
    lib.exec("INSERT INTO ext_net_level VALUES ('test.ext', 'open'); INSERT INTO ext_storage VALUES ('test.ext', '', "
             "'k', 1, x'01'); INSERT INTO ext_ovik (id, version, attestation) VALUES ('test.ext', '1.0.0', x'00');");
    ext_uninstall(lib.db, "test.ext", false);
    for (const char* t : {"extensions", "ext_pins", "ext_net_level", "ext_storage", "ext_ovik"})
        EXPECT_EQ(lib.count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
    // Removing an id that was never installed is accepted silently.
    EXPECT_NO_THROW(ext_uninstall(lib.db, "never.installed", false));
}
