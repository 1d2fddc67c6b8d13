// Extension packages in a whole-vault backup: written beside the library, installed by the
// restore after its commit, and an installed one reported as "exists".
#include <gtest/gtest.h>

#include "backup/export_worker.hpp"
#include "backup/restore_worker.hpp"
#include "backup/staging.hpp"
#include "extensions/backup_entries.hpp"
#include "extensions/ext_fixture.hpp"

namespace ovik::backup {
namespace {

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

BackupRestoreResult restore_into(test::ExtLibrary& lib, const std::string& archive) {
    const std::atomic<bool> never{false};
    const JobContext ctx{lib.v.dir.path(), lib.images_folder(), lib.db, lib.v.vault, never, {}};
    Progress p;
    p.op = "restore";
    RestoreOptions options{&lib.images, installer(lib), {}};
    const ArchiveReader zip(archive);
    auto r = restore_archive(ctx, zip, restore_staging_dir(lib.db, ctx.data_dir), p, options);
    restore_staging_remove(lib.db, ctx.data_dir);
    return r;
}

TEST(BackupExtensions, PackagesTravelAndInstallAfterTheCommit) {
    test::ExtLibrary from;
    from.install(from.package("1.0.0", nlohmann::json::object(), {}, "a.ext"));
    const std::atomic<bool> never{false};
    const JobContext ctx{from.v.dir.path(), from.images_folder(), from.db, from.v.vault, never, {}};
    const std::string archive = from.files / "lib.zcbak";
    export_vault_archive(ctx, &from.images, archive, ArchiveInput{"2026-01-01T00:00:00.000Z", {}, nlohmann::json::object(), {}});
    const ArchiveReader zip(archive);
    const auto names = zip.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "extensions/a.ext.qelext"), 1);
    EXPECT_EQ(names.back(), "manifest.json");

    test::ExtLibrary to;
    const auto first = restore_into(to, archive);
    ASSERT_EQ(first.extensions.size(), 1u);
    EXPECT_EQ(first.extensions[0].name, "a.ext");
    EXPECT_EQ(first.extensions[0].outcome, "installed");
    EXPECT_EQ(to.count("SELECT COUNT(*) FROM extensions WHERE id='a.ext'"), 1);
    EXPECT_EQ(restore_into(to, archive).extensions[0].outcome, "exists");
}

}  // namespace
}  // namespace ovik::backup
