#pragma once
// The one road every content save takes, in this order and no other:
//   1. its files: each sealed with the vault key (or, where the user chose so, kept plain) and
//      put in place with core::write_atomic;
//   2. its index row, written under the Db lock (a save that indexes nothing skips this).
// Between steps the caller may do work of its own (a card save drops its stale pictures after
// its blob is written).
//
// Sync hears of a save through one corridor, the command's media::SyncSaveGuard (the
// db::SaveHook of db.hpp), not through this class: see there why.
//
// A file that a committed sync batch still owes (its record in `restore_writes`,
// library/restore_journal.hpp) and that a save writes again is owed no more: its record goes in
// the save's row transaction, so no later settling puts the batch's bytes over the save.
//
// Failure texts are those of the steps themselves ("vault is locked", the OS error of the write,
// the database's), unchanged.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "vault/vault.hpp"

namespace ovik::db {

class Connection;
class Db;

// What a save is of; it picks the refusal of an id that cannot name a file.
enum class ContentKind { Card, Chat, Image, Thumbnail, Tags, Lorebook, Extension, Story, Forge };

struct ContentItem {
    ContentKind kind;
    std::string id;
};

// The `dest` texts of the `restore_writes` records that name one of `written` (compared as
// normal paths); none when that table does not exist.
std::vector<std::string> owed_records_of(Connection& conn, const std::vector<std::string>& written);

class ContentWrite {
public:
    ContentWrite(const vault::Vault& vault, const ContentItem& item);
    ContentWrite(const ContentWrite&) = delete;
    ContentWrite& operator=(const ContentWrite&) = delete;

    // Seals `plaintext` with the vault key and writes it at `path`. Creates no folder.
    void seal_file(const std::string& path, std::span<const std::uint8_t> plaintext);
    void seal_file(const std::string& path, std::string_view plaintext);
    // Seals the parts' concatenation (never built as one text); `sink` sees each plaintext piece.
    void seal_file_parts(const std::string& path, std::span<const std::span<const std::uint8_t>> parts,
                         const core::PieceSink& sink);
    // Writes `bytes` as they are: only for content the user asked to keep unencrypted.
    void plain_file(const std::string& path, std::span<const std::uint8_t> bytes);

    // Runs `upsert` on the connection under the Db lock; the lock is released before it returns.
    // After it, no more files.
    void upsert(Db& db, const std::function<void(Connection&)>& upsert);

private:
    enum class Step { Files, Rows };
    void expect(Step allowed_until) const;

    const vault::Vault& vault_;
    Step step_ = Step::Files;
    std::vector<std::string> written_;  // the files this save wrote
};

// The whole road for a save of one sealed file: seal, write, upsert (when given; `db` may be
// null only without one).
void write_sealed(const vault::Vault& vault, Db* db, const std::string& path, std::span<const std::uint8_t> plaintext,
                  const std::function<void(Connection&)>& upsert, const ContentItem& item);

}  // namespace ovik::db
