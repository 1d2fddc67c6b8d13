/*
 * Saves one item's content by putting its files in place first and writing its index row after
 * them. The file writers add each path to a shared list once its write has returned, and the row
 * step reads that list to find the restore_writes records the save makes void. The row and the
 * removal of those records then share one transaction. The step value only moves from Files to
 * Rows, so one ContentWrite object serves one save.
 */
#include "db/content_write.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "core/atomic_write.hpp"
#include "core/id_file_name.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "vault/crypto.hpp"

namespace ovik::db {
namespace {

// The library's files are private: their names are card and chat ids.
constexpr mode_t kContentFileMode = 0600;

// The refusal of an item id holding a NUL, by kind: such an id reads back cut short in file
// names and C strings, and then names another item.
std::string_view id_refusal(ContentKind kind) {
    // There is no default case, so a compiler with switch warnings on can point out a new kind
    // that has no text. The return after the switch serves a value outside the enumerators.
    switch (kind) {
        case ContentKind::Card:
        case ContentKind::Tags: return "That card id is not allowed.";
        case ContentKind::Chat: return "That chat id is not allowed.";
        case ContentKind::Image:
        case ContentKind::Thumbnail: return "image key cannot name a file";
        case ContentKind::Lorebook: return "That worldbook id is not allowed.";
        case ContentKind::Story: return "That story id is not allowed.";
        case ContentKind::Forge: return "That forge session id is not allowed.";
        case ContentKind::Extension: return "That extension id is not allowed.";
    }
    return "That id is not allowed.";
}

}  // namespace

// Paths are compared by their text alone, without touching the disk: "/lib/a/../b" matches
// "/lib/b", but links are not resolved and a relative path never matches an absolute one. The
// result holds each dest as stored, not normalised, because the caller deletes records by that
// exact text.
std::vector<std::string> owed_records_of(Connection& conn, const std::vector<std::string>& written) {
    std::vector<std::string> owed;
    // With no written files no query runs at all. The table test keeps the prepare below from
    // failing on a database that has no restore_writes.
    if (written.empty() || !conn.table_exists("restore_writes")) return owed;
    for (auto st = conn.prepare("SELECT dest FROM main.restore_writes"); st.step();) {
        std::string dest = st.get_text(0);
        const auto normal = std::filesystem::path(dest).lexically_normal();
        for (const auto& path : written)
            if (std::filesystem::path(path).lexically_normal() == normal) {
                // The move leaves dest spent, so the break has to follow: a path written twice in
                // one save must not push the record again.
                owed.push_back(std::move(dest));
                break;
            }
    }
    return owed;
}

// The id is checked before any step can run, so a refused id leaves neither file nor row behind.
// The vault is held by reference and must outlive this object.
ContentWrite::ContentWrite(const vault::Vault& vault, const ContentItem& item) : vault_(vault) {
    core::refuse_nul(item.id, id_refusal(item.kind));
}

// Relies on the enumerators' order, Files before Rows. With allowed_until at Files, a step_ of
// Files passes and a step_ of Rows throws.
void ContentWrite::expect(Step allowed_until) const {
    // Out of order is a programming error, never a user's failure.
    if (step_ > allowed_until) throw std::logic_error("content write steps out of order");
}

// The path is recorded only after write_atomic returns. If sealing or writing throws, the path
// stays out of written_, and a restore_writes record for it is not dropped on account of this
// write.
void ContentWrite::seal_file(const std::string& path, std::span<const std::uint8_t> plaintext) {
    expect(Step::Files);
    const core::Bytes sealed = vault::seal_with_vault_key(vault_, plaintext);
    core::write_atomic(path, std::span<const std::uint8_t>(sealed), kContentFileMode);
    written_.push_back(path);
}

void ContentWrite::seal_file(const std::string& path, std::string_view plaintext) {
    seal_file(path, core::as_bytes(plaintext));
}

// The order check comes before the sealing, so a call made after the row step throws before sink
// has seen a piece.
void ContentWrite::seal_file_parts(const std::string& path, std::span<const std::span<const std::uint8_t>> parts,
                                   const core::PieceSink& sink) {
    expect(Step::Files);
    vault::seal_parts_to_file_with_vault_key(vault_, path, parts, sink, kContentFileMode);
    written_.push_back(path);
}

// Recorded like a sealed file, since an owed record is matched by its path, whatever form the
// bytes take.
void ContentWrite::plain_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    expect(Step::Files);
    core::write_atomic(path, bytes, kContentFileMode);
    written_.push_back(path);
}

void ContentWrite::upsert(Db& db, const std::function<void(Connection&)>& upsert) {
    // Set before the lock and the callback, so the file steps stay closed even when either of them
    // throws.
    step_ = Step::Rows;
    auto conn = db.lock();
    const auto owed = owed_records_of(*conn, written_);
    // With nothing owed there is no second write to tie to the row, so the callback runs without a
    // transaction opened here.
    if (owed.empty()) {
        upsert(*conn);
        return;
    }
    // SQLite does not nest BEGIN, so a transaction is opened only when none is running; otherwise
    // the commit is left to whoever opened the outer one. Declared after conn, tx is destroyed
    // first, while the Db lock is still held.
    std::optional<Transaction> tx;
    if (!conn->in_transaction()) tx.emplace(*conn);
    upsert(*conn);
    for (const auto& dest : owed) conn->prepare("DELETE FROM main.restore_writes WHERE dest=?1").bind_all(dest).run();
    if (tx) tx->commit();
}

// Each call has its own ContentWrite and so its own list of paths. A save of several files needs
// one ContentWrite shared by them all, so that their owed records go with the one row.
void write_sealed(const vault::Vault& vault, Db* db, const std::string& path, std::span<const std::uint8_t> plaintext,
                  const std::function<void(Connection&)>& upsert, const ContentItem& item) {
    ContentWrite write(vault, item);
    write.seal_file(path, plaintext);
    if (upsert) {
        if (db == nullptr) throw std::logic_error("an index row to write without a database");
        write.upsert(*db, upsert);
    }
}

}  // namespace ovik::db
