#pragma once
// One device of a library in the test process, with its own database, device file and clock,
// reaching a sync folder that other devices of the test share. Devices made with the same
// library key reach the same join box, as copies of one library do.
#include <chrono>
#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "db/open.hpp"
#include "db/vault_db_support.hpp"
#include "storage/settings_store.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_folder.hpp"
#include "sync/control/control_record.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/transport/folder_mailbox.hpp"

namespace ovik::test {

struct MailDevice {
    TempFolder dir;
    vault::Vault vault;
    db::Db db;
    sync::DeviceFiles files;
    sync::DeviceIdentity me;
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'704'067'200))};
    sync::FolderMailbox box;
    sync::ControlCtx ctx;

    MailDevice(const vault::Key& library, const std::filesystem::path& shared)
        : me(sync::device_file_load(files, dir.path(), "/data/library")),
          box(shared / "qel-sync" / "box"),
          ctx{vault, db, files, me, sync::vault_scope_read(), clock} {
        vault.install(library);
        db.swap(db::open_database(dir / "ovik.db", vault, [] {}));
    }

    void set(const std::string& key, const std::string& value) { storage::settings_write(db, vault, key, value); }
    std::int64_t now_ms() const { return ctx.now_ms(); }
};

}  // namespace ovik::test
