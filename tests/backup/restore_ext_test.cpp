// Extension packages and their stored rows in a whole-vault backup: written beside the library,
// installed by the restore after its commit (an installed one reported as "exists"), and the
// rows imported once their extension is there.
#include <gtest/gtest.h>

#include "backup/export_worker.hpp"
#include "backup/restore_worker.hpp"
#include "backup/staging.hpp"
#include "extensions/backup_entries.hpp"
#include "extensions/ext_fixture.hpp"
#include "extensions/storage.hpp"

namespace ovik::backup {
namespace {

// Turns the outcome of an install into the text the restore reports: "installed", "exists", or the
// failure's own text. Exceptions derived from std::exception don't leave it, so one bad package
// can't end the restore. It holds the library by reference, so the library must outlive it.
PackageRestore installer(test::ExtLibrary& lib) {
    return [&lib](const core::Bytes& package, const std::optional<core::Bytes>& attestation) {
        try {
            extensions::ext_restore_package(lib.store(), lib.ext.builtin_keys, package, attestation);
            return std::string("installed");
        } catch (const std::exception& e) {
            const std::string text = e.what();
            return text.find("ext_err:exists") != std::string::npos ? std::string("exists") : text;
        }
    };
}

// Runs a whole restore the way a job does: a context, an opened archive, the staging folder, then
// the clean-up.
BackupRestoreResult restore_into(test::ExtLibrary& lib, const std::string& archive, bool with_packages = true) {
    // The context refers to this flag, so it has to live as long as the context does.
    const std::atomic<bool> never{false};
    const JobContext ctx{lib.v.dir.path(), lib.images_folder(), lib.db, lib.v.vault, never, {}};
    Progress p;
    p.op = "restore";
    // Without packages an empty function is passed, so nothing gets installed and the stored rows
    // find no extension.
    RestoreOptions options{&lib.images, with_packages ? installer(lib) : PackageRestore{}, {}};
    const ArchiveReader zip(archive);
    auto r = restore_archive(ctx, zip, restore_staging_dir(lib.db, ctx.data_dir), p, options);
    // The staging folder is removed here so that a second restore into the same library starts
    // without the first one's leftovers.
    restore_staging_remove(lib.db, ctx.data_dir);
    return r;
}

TEST(BackupExtensions, PackagesTravelAndInstallAfterTheCommit) {
    test::ExtLibrary from;
    from.install(from.package("1.0.0", nlohmann::json::object(), {}, "a.ext"));
    from.install(from.package("1.0.0", nlohmann::json::object(), {}, "b.ext"));
    // Extension, scope, key and value as JSON text. One row has a scope and the others an empty
    // one, so both forms make the trip.
    const std::tuple<std::string, std::string, std::string, std::string> rows[] = {
        {"a.ext", "", "qel:settings", R"({"on":true})"}, {"a.ext", "vode:c1", "k", "\"v\""}, {"b.ext", "", "n", "1"}};
    {
        auto conn = from.db.lock();
        for (const auto& [id, scope, key, value] : rows) extensions::ext_storage_upsert(*conn, from.v.vault, id, scope, key, value);
    }
    const std::atomic<bool> never{false};
    const JobContext ctx{from.v.dir.path(), from.images_folder(), from.db, from.v.vault, never, {}};
    const std::string archive = from.files / "lib.zcbak";
    export_vault_archive(ctx, &from.images, archive, ArchiveInput{"2026-01-01T00:00:00.000Z", {}, nlohmann::json::object(), {}});
    const ArchiveReader zip(archive);
    const auto names = zip.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "extensions/a.ext.qelext"), 1);
    // Without this check, size() - 2 would wrap around on a shorter list and index far out of
    // range.
    ASSERT_GE(names.size(), 2u);
    // The rows come after the packages and the manifest comes last of all.
    EXPECT_EQ(names[names.size() - 2], "extensions/storage.json");
    EXPECT_EQ(names.back(), "manifest.json");
    const auto stored = nlohmann::ordered_json::parse(*zip.read("extensions/storage.json"));
    // Three rows become two records, because the rows are grouped by extension.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["id"], "a.ext");
    // The author key isn't known beforehand, so it is copied from the record itself and the rest
    // is compared exactly. A row without a scope is written as a pair of key and value, with the
    // value still as text: "1" and not 1.
    EXPECT_EQ(stored[1].dump(), R"({"id":"b.ext","author_key":)" + stored[1]["author_key"].dump() + R"(,"entries":[["n","1"]]})");

    test::ExtLibrary to;
    const auto first = restore_into(to, archive);
    // Checked with ASSERT because the next lines index into the list.
    ASSERT_EQ(first.extensions.size(), 2u);
    EXPECT_EQ(first.extensions[0].name, "a.ext");
    EXPECT_EQ(first.extensions[0].outcome, "installed");
    EXPECT_EQ(to.count("SELECT COUNT(*) FROM extensions WHERE id='a.ext'"), 1);
    // Rows can go in only once their extension is installed, so an empty list also shows that the
    // order of the two steps was right.
    EXPECT_TRUE(first.ext_storage_skipped.empty());
    EXPECT_TRUE(first.skipped.empty());
    auto read_back = [&](const std::string& id, const std::string& scope, const std::string& key) {
        auto conn = to.db.lock();
        return extensions::ext_storage_read(*conn, to.v.vault, id, scope, key);
    };
    for (const auto& [id, scope, key, value] : rows) EXPECT_EQ(read_back(id, scope, key), value) << key;

    // Again: the packages are there, the rows written over.
    const auto second = restore_into(to, archive);
    // An extension that is already there is not a failure and doesn't keep its rows from being
    // imported.
    EXPECT_EQ(second.extensions[0].outcome, "exists");
    EXPECT_TRUE(second.ext_storage_skipped.empty());
    EXPECT_EQ(read_back("a.ext", "vode:c1", "k"), "\"v\"");

    // Without the packages the rows have no extension to go to, and each record is named.
    test::ExtLibrary bare;
    // The list names extensions and not rows: a.ext has two rows but appears once.
    EXPECT_EQ(restore_into(bare, archive, false).ext_storage_skipped, (std::vector<std::string>{"a.ext", "b.ext"}));
}

}  // namespace
}  // namespace ovik::backup
