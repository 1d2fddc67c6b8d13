#include "db/content_write.hpp"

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
std::string_view id_refusal(core::ChangeKind kind) {
    switch (kind) {
        case core::ChangeKind::Card:
        case core::ChangeKind::Tags: return "That card id is not allowed.";
        case core::ChangeKind::Chat: return "That chat id is not allowed.";
        case core::ChangeKind::Image:
        case core::ChangeKind::Thumbnail: return "image key cannot name a file";
        case core::ChangeKind::Settings: return "That setting key is not allowed.";
        case core::ChangeKind::Lorebook: return "That worldbook id is not allowed.";
        case core::ChangeKind::Story: return "That story id is not allowed.";
        case core::ChangeKind::Forge: return "That forge session id is not allowed.";
        case core::ChangeKind::Folder: return "That folder id is not allowed.";
        case core::ChangeKind::Extension: return "That extension id is not allowed.";
    }
    return "That id is not allowed.";
}

}  // namespace

ContentWrite::ContentWrite(const vault::Vault& vault, core::ChangeFeed& feed, core::LibraryChange change)
    : vault_(vault), feed_(feed), change_(std::move(change)) {
    core::refuse_nul(change_.id, id_refusal(change_.kind));
}

void ContentWrite::expect(Step allowed_until) const {
    // Out of order is a programming error, never a user's failure.
    if (step_ > allowed_until) throw std::logic_error("content write steps out of order");
}

void ContentWrite::seal_file(const std::string& path, std::span<const std::uint8_t> plaintext) {
    expect(Step::Files);
    const core::Bytes sealed = vault::seal_with_vault_key(vault_, plaintext);
    core::write_atomic(path, std::span<const std::uint8_t>(sealed), kContentFileMode);
}

void ContentWrite::seal_file(const std::string& path, std::string_view plaintext) {
    seal_file(path, core::as_bytes(plaintext));
}

void ContentWrite::seal_file_parts(const std::string& path, std::span<const std::span<const std::uint8_t>> parts,
                                   const core::PieceSink& sink) {
    expect(Step::Files);
    vault::seal_parts_to_file_with_vault_key(vault_, path, parts, sink, kContentFileMode);
}

void ContentWrite::plain_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    expect(Step::Files);
    core::write_atomic(path, bytes, kContentFileMode);
}

void ContentWrite::upsert(Db& db, const std::function<void(Connection&)>& upsert) {
    expect(Step::Rows);
    step_ = Step::Rows;
    auto conn = db.lock();
    upsert(*conn);
}

void ContentWrite::commit() {
    expect(Step::Rows);
    step_ = Step::Committed;
    feed_.publish(change_);
}

void write_sealed(const vault::Vault& vault, Db* db, core::ChangeFeed& feed, const std::string& path,
                  std::span<const std::uint8_t> plaintext, const std::function<void(Connection&)>& upsert,
                  core::LibraryChange change) {
    ContentWrite write(vault, feed, std::move(change));
    write.seal_file(path, plaintext);
    if (upsert) {
        if (db == nullptr) throw std::logic_error("an index row to write without a database");
        write.upsert(*db, upsert);
    }
    write.commit();
}

}  // namespace ovik::db
