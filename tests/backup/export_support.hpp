/*
 * Builds a vault account that an export can run on and records what the export reports.
 * BackupAccount gathers the job, database, key, folders and sink into the states the export takes,
 * and to_dir makes a request aimed at the account's own temporary folder. The states hold a
 * pointer to the account's sink, so the account has to outlive them.
 */
#pragma once
// A real vault with a small library, the states the export takes, and what our tests read back
// from an archive.
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "backup/archive_reader.hpp"
#include "backup/export_command.hpp"
#include "core/base64.hpp"
#include "library/vaults/vault_manage.hpp"
#include "library/vaults_startup.hpp"
#include "library/vaults_support.hpp"
#include "vault/crypto.hpp"

namespace ovik::test {

struct RecordingSink : ipc::EventSink {
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::mutex mutex;
    std::function<void(const std::string&, const nlohmann::json&)> on_emit;
    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        {
            std::lock_guard lock(mutex);
            events.emplace_back(event, payload);
        }
        // Called after the lock is released, so a hook may take the mutex or emit again without a
        // deadlock.
        if (on_emit) on_emit(event, payload);
    }
    void emit_to(const std::string&, const std::string& event, const ipc::EventPayload& payload) override {
        emit(event, payload);
    }
};

struct BackupAccount : VaultAccount {
    RecordingSink sink;
    TempFolder out;
    backup::ExportStates states() { return {job, db, v.vault, root, images, registry, &sink, {}}; }
    backup::ExportRequest to_dir(const std::string& filename = "ovik-backup.zcbak") {
        backup::ExportRequest r;
        r.dir = out.path();
        r.filename = filename;
        r.created = "2026-01-01T00:00:00.000Z";
        r.settings = {{"theme", "dark"}};
        return r;
    }
    // The value is sealed with the vault key and stored as base64 text.
    void add_snapshot(const std::string& card_id, std::int64_t ts, const std::string& value) {
        const auto sealed = vault::seal_with_vault_key(v.vault, core::as_bytes(value));
        db.lock()->prepare("INSERT INTO card_snapshots (card_id, ts, blob) VALUES (?1, ?2, ?3)")
            .bind_all(card_id, ts, core::base64_encode(sealed))
            .run();
    }
};

// Returns what the command printed, or an empty string if the pipe could not be opened; the exit
// status is dropped.
inline std::string run_out(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
    return out;
}

}  // namespace ovik::test
