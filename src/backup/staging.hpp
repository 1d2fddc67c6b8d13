#pragma once
// The restore staging folder ".restore-staging" of the data folder: `stage.db` (keyed like the
// vault) with the rows to copy, `files` with the staged files, `old` for what the commit sets
// aside. A restore writes only here until the commit.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/job.hpp"
#include "core/crypto.hpp"
#include "db/connection.hpp"
#include "media/images_dir.hpp"

namespace ovik::backup {

// Settles a journal left by an interrupted commit (on the vault's database), then deletes the
// folder and creates `files` and `old`. Fails with the file system's text, or
// "the previous restore could not be put back; its staging folder is kept" when an undo failed.
std::string restore_staging_dir(db::Db& db, const std::string& data_dir);

// Deletes a staging folder through the journal's recovery (never blindly: a journal needs the
// open database); false when the folder stays. Never throws.
bool restore_staging_remove(db::Db& db, const std::string& data_dir);

std::string stage_db_path(const std::string& staging);

// `stage.db` opened under the data key with the staging script run (one open transaction).
std::unique_ptr<db::Connection> stage_db_open(const std::string& staging, const vault::Vault& vault);

// The same tables in a database of this process's memory alone (sync's batches): nothing of it
// reaches the disk, so it needs no key.
std::unique_ptr<db::Connection> stage_db_open_memory();
// Gives a stage of stage_db_open_memory back once its commit is done: emptied, it serves a later
// batch (opening one cost a small batch more than staging it). One still in a transaction is
// closed instead.
void stage_db_release_memory(std::unique_ptr<db::Connection> stage) noexcept;
// For a stage of stage_db_open_memory: the statement that attaches that same database as `st`
// to another connection of this process (while `stage` stays open). None for `stage.db`.
std::optional<std::string> stage_memory_attach(const db::Connection& stage);

struct StagingContext {
    std::unique_ptr<db::Connection> conn;
    const JobContext& job;
    const media::ImagesDir* images;  // the image store's folders; null: `job.images_dir` alone
    std::string staging;
    std::uint64_t counter = 0;
    bool images_encrypted = true;
    bool in_memory = false;  // files kept as `bytes` rows of `conn` (stage_db_open_memory), none written
};

// Writes the bytes as `files/{n}` (in memory: keeps them in the row) and records the
// destination (a later one replaces it).
void stage_file(StagingContext& s, const std::string& dest, std::span<const std::uint8_t> bytes,
                const std::optional<std::string>& thumb);
// A picture of the image store under `key` (sealed when the vault keeps pictures sealed).
// Returns the staged size.
std::uint64_t stage_picture(StagingContext& s, std::string_view key, std::span<const std::uint8_t> bytes, bool thumb);

}  // namespace ovik::backup
