/*
 * Builds archives entry by entry and restores them into a temp account, so that a test can set up
 * damaged or odd input and look at the outcome. A test makes records with card_record, writes them
 * with write_archive and hands the path to the account's restore. The account's fields steer that
 * run, so they are set before it, and its readers then look into the database and the encrypted
 * files.
 */
#pragma once
// A vault to restore into and archives written by hand for the cases an export never makes.
#include <map>
#include <string>

#include "backup/archive_writer.hpp"
#include "backup/export_support.hpp"
#include "backup/restore_command.hpp"

namespace ovik::test {

using Entries = std::vector<std::pair<std::string, std::string>>;

inline void write_archive(const std::string& path, const Entries& entries) {
    backup::ArchiveWriter w(path);
    for (const auto& [name, bytes] : entries) {
        backup::PlannedEntry e;
        e.name = name;
        e.stored = true;  // so a test can find and damage an entry's bytes
        // The bytes are captured by copy, so the function doesn't depend on the loop's variables.
        e.build = [bytes] { return bytes; };
        w.add(std::move(e));
    }
    w.close();
}

inline std::string card_record(const std::string& id, const std::string& name, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json r = {{"card", {{"id", id}, {"spec", "ovik_card"}, {"spec_version", "3.0"}, {"data", {{"name", name}}}}},
                        {"created_at", 10},
                        {"updated_at", 20}};
    // Whole top-level keys are replaced: an extra updated_at of 30 replaces the 20, and an extra
    // card replaces the entire card.
    r.update(extra);
    return r.dump();
}

struct RestoreAccount : BackupAccount {
    std::optional<std::uint64_t> free_bytes;
    backup::CommitHook hook;
    backup::LedgerMark ledger_mark;
    RestoreAccount() {
        if (!images.peek()) images.set(main() + "/images");
    }
    backup::RestoreStates restore_states() {
        // The free space is read when the function is called; no value is the default.
        return {job,  db, v.vault, root, images, &sink, {}, [this](const std::filesystem::path&) { return free_bytes; },
                hook, ledger_mark};
    }
    backup::BackupRestoreResult restore(const std::string& path, bool sync_replace = false) {
        return backup::backup_restore(restore_states(), path, sync_replace);
    }
    std::string blob_doc_name(const std::string& blob) {
        const auto plain = vault::open_with_vault_key(v.vault, core::as_bytes(file_bytes(blob)));
        // A document without this name throws here, since null doesn't convert to a string.
        return nlohmann::json::parse(std::string(plain.begin(), plain.end()))["data"]["name"];
    }
    std::string text(const std::string& sql) {
        auto st = db.lock()->prepare(sql);
        return st.step() ? st.get_text(0) : std::string("<none>");
    }
};

}  // namespace ovik::test
