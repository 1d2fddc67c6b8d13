#pragma once
// One device of a library in the test process for the change notes: a real vault library with
// its ledger, this device's record counters, the group's keys and a sync folder it shares with
// the other devices of the test. Devices made with the same library key and group secret
// reach the same boxes and open each other's records, as copies of one library do.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "db/vault_db_support.hpp"
#include "media/images_dir.hpp"
#include "storage/cards_save.hpp"
#include "storage/vode_save.hpp"
#include "support/temp_folder.hpp"
#include "sync/apply/apply.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/notes/record_post.hpp"
#include "sync/transport/folder_mailbox.hpp"

namespace ovik::test {

// A time and three device ids the notes tests share.
inline constexpr std::int64_t kNotesNow = 1'700'000'000'000;
inline const std::string kDevA = "d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string kDevB = "d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline const std::string kDevC = "d3cccccccccccccccccccccccccccccc";

struct NotesDevice {
    TempFolder dir;
    vault::Vault vault;
    db::Db db;
    db::DataRoot root;
    media::ImagesDir images;
    sync::VaultSyncLock lock;
    sync::PicsWritten pics;
    sync::DeviceFiles files;
    sync::DeviceIdentity me;
    sync::FolderMailbox box;
    sync::SyncGroupKeys keys;
    sync::ApplyCtx ctx;

    // `from`: a device folder whose files this one starts with.
    NotesDevice(std::string id, const vault::Key& library, const core::Key& secret, const std::filesystem::path& shared,
                const std::filesystem::path& from = {})
        : me{std::move(id), dir / "sync-device.json", "slot"},
          box(shared / "qel-sync" / "box"),
          ctx{dir.path(), me.id, db, vault, images, lock, &pics} {
        if (!from.empty())
            std::filesystem::copy(from, dir.path(), std::filesystem::copy_options::recursive |
                                                        std::filesystem::copy_options::overwrite_existing);
        vault.install(library);
        db.swap(db::open_database(dir / "ovik.db", vault, [] {}));
        root.set(dir.path());
        images.set(dir / "images");
        keys = sync::derive_group_key(vault, secret, std::nullopt);
        if (!from.empty()) paths_moved(from.string(), dir.path());
    }

    // The library's files are named by full path: a copy's rows name its own.
    void paths_moved(const std::string& old_dir, const std::string& new_dir) {
        auto conn = db.lock();
        for (const char* table : {"cards", "chats", "worldbooks", "forge_sessions", "stories"})
            conn->cached(std::string("UPDATE ") + table +
                         " SET blob_path = ?2 || substr(blob_path, length(?1) + 1) WHERE substr(blob_path, 1, length(?1)) = ?1")
                ->bind_all(old_dir, new_dir)
                .run();
    }

    sync::RecordPoster poster() { return {vault, keys, files, me, box}; }
    std::string content_box() { return box.address_box(vault, sync::BoxSpec::content(keys)); }
    std::string group_box() { return box.address_box(vault, sync::BoxSpec::group(keys)); }

    void save_card(const std::string& id, const std::string& name) {
        const nlohmann::json doc = {{"id", id}, {"spec_version", "1.0"}, {"data", {{"name", name}}}};
        storage::card_save_at(root, images, vault, db, doc.dump(), true, std::nullopt, core::system_clock());
    }
    void save_chat(const std::string& id, const std::vector<std::string>& messages) {
        nlohmann::json m = nlohmann::json::array();
        for (const auto& t : messages) m.push_back({{"role", "user"}, {"content", t}});
        storage::vode_save(root, vault, db,
                           nlohmann::json{{"id", id}, {"card_id", "c1"}, {"title", "Chat"}, {"messages", m}}.dump());
    }
    // Records local changes of every kind, as a save's recording would.
    void scan() {
        auto hold = lock.exclusive();
        sync::ledger_scan_held(ctx, {"card", "vode", "folder", "folder_item", "art"});
    }
    std::optional<nlohmann::json> body(const std::string& kind, const std::string& item) {
        auto loaded = sync::item_body_load(ctx, kind, item);
        if (!loaded) return std::nullopt;
        return loaded->body;
    }
    std::int64_t count(const std::string& sql) {
        auto conn = db.lock();
        return query_int(*conn, sql);
    }
    void exec(const std::string& sql) {
        auto conn = db.lock();
        conn->exec(sql);
    }
    // This device's records in a box, as (kind, seq).
    std::vector<std::pair<std::string, std::uint64_t>> records_in(const std::string& box_id) {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto& r : box.list(box_id))
            if (r.device == me.id) out.emplace_back(r.kind, r.seq);
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        return out;
    }
};

// A library key and group secret that several devices share, with the folder they reach.
struct SharedLibrary {
    TempFolder folder;
    vault::Key library = random_key();
    core::Key secret = [] {
        core::Key k{};
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return k;
    }();
};

}  // namespace ovik::test
