/*
 * Builds a real account on disk and fills it with cards and chats for the vault tests.
 * VaultAccount starts the main vault when it is constructed; add_card and add_chat then write a
 * sealed document under a vault's folder and insert the row that holds its path. The connection
 * and the root passed to them must belong to the same vault, since the path in the row is built
 * from the root. Rows are written and counted in the `main` schema, which is the vault the
 * connection was opened on.
 */
#pragma once
// An account with a real main vault and extra vault folders, and a small library written the
// way the card and chat saves leave it (sealed files beside their rows).
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/vault_db_support.hpp"
#include "library/backup_job.hpp"
#include "library/db_init.hpp"
#include "library/vaults/vault_hooks.hpp"
#include "library/vaults/vault_switch.hpp"
#include "media/images_dir.hpp"
#include "storage/settings_store.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::test {

// `v` is declared first and so destroyed last: the database and the other states go before the
// folder and key they work on.
struct VaultAccount {
    VaultFolder v;
    db::Db db;
    db::DataRoot root;
    media::ImagesDir images;
    vault::VaultRegistry registry;
    library::BackupJob job;
    library::VaultHooks hooks;

    VaultAccount() { init(); }
    void init() { library::db_init_with(db, v.vault, registry, root, images, v.db_path(), std::nullopt, v.dir / "moves", {}); }
    std::string main() const { return v.dir.path(); }
    std::string folder(const std::string& name) const { return v.dir / name; }
    library::SwitchStates switching() { return {job, hooks, v.vault, db, root, images, registry, {}}; }
};

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// bytes are written out and the file closed when the statement ends.
inline void put_bytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so a test that cares about the difference must also ask
// whether the file exists.
inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A card row with its sealed document and its own picture in `root`.
inline void add_card(db::Connection& conn, const vault::Vault& vault, const std::string& root, const std::string& id,
                     const std::string& name, const nlohmann::json& assets = nlohmann::json::array()) {
    const std::string blob = root + "/blobs/card_" + id + ".blob";
    std::filesystem::create_directories(root + "/blobs");
    write_sealed(vault, blob, {{"spec", "ovik_card"}, {"data", {{"name", name}, {"assets", assets}}}});
    put_bytes(root + "/images/" + id + ".img", "picture of " + id);
    conn.prepare("INSERT INTO main.cards (id, name, blob_path, tags, created_at, updated_at) VALUES (?1,?2,?3,'t',1,2)")
        .bind_all(id, name, blob)
        .run();
}

inline void add_chat(db::Connection& conn, const vault::Vault& vault, const std::string& root, const std::string& id,
                     const std::string& card_id, nlohmann::json doc = nlohmann::json::object()) {
    const std::string blob = root + "/blobs/vode_" + id + ".blob";
    std::filesystem::create_directories(root + "/blobs");
    // The ids overwrite whatever the caller's document held, so the sealed file and its row name
    // the same chat and owner.
    doc["id"] = id;
    doc["card_id"] = card_id;
    write_sealed(vault, blob, doc);
    conn.prepare("INSERT INTO main.chats (id, card_id, blob_path, created_at, updated_at) VALUES (?1,?2,?3,1,2)")
        .bind_all(id, card_id, blob)
        .run();
}

inline std::int64_t count_of(db::Connection& conn, const std::string& table, const std::string& where = "1") {
    // The `main.` prefix keeps the count to this vault even when another database is attached. The
    // default condition 1 is true for every row.
    return query_int(conn, "SELECT COUNT(*) FROM main." + table + " WHERE " + where);
}

}  // namespace ovik::test
