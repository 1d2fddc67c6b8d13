/*
 * Keeps two kinds of rows in the key-value table `sync_state`: who admitted a device, keyed by
 * that device, and approvals still to be used, keyed by request id. An approval is added, then
 * either dropped by its request id or used up by lobby_admission_take. As the device stands in the
 * value and not in the key, taking one means scanning the whole key range.
 */
#include "sync/group/admissions.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "db/connection.hpp"

namespace ovik::sync {

namespace {

constexpr std::string_view kAdmittedPrefix = "admitted:";
// Keys from "lobby_admit:" up to, not including, "lobby_admit;" (the next character after ':').
constexpr std::string_view kLobbyFrom = "lobby_admit:";
constexpr std::string_view kLobbyTo = "lobby_admit;";

// A waiting approval is stored as "{at} {device}": when it was given and the device that asked.
struct Waiting {
    std::int64_t at = 0;
    std::string device;
};

std::optional<Waiting> waiting_read(const std::string& text) {
    Waiting w;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), w.at);
    // The end is tested before *end is read. "1700 ab" gives at 1700 and device "ab"; "1700" alone
    // or "17x ab" gives nothing.
    if (ec != std::errc() || end == text.data() + text.size() || *end != ' ') return std::nullopt;
    w.device.assign(end + 1, text.data() + text.size());
    if (w.device.empty()) return std::nullopt;
    return w;
}

}  // namespace

std::optional<std::string> admitted_by(db::Db& db, std::string_view device) {
    auto conn = db.lock();
    auto st = conn->cached("SELECT value FROM sync_state WHERE key=?1");
    st->bind_all(std::string(kAdmittedPrefix) + std::string(device));
    if (!st->step()) return std::nullopt;
    return st->get_text(0);
}

void admitted_by_record(db::Db& db, std::string_view device, std::string_view admitter) {
    auto conn = db.lock();
    // A later record for the same device replaces the earlier admitter.
    conn->cached("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?1, ?2)")
        ->bind_all(std::string(kAdmittedPrefix) + std::string(device), std::string(admitter))
        .run();
}

void lobby_admission_add(db::Db& db, std::string_view rid, std::string_view device, std::int64_t at) {
    auto conn = db.lock();
    conn->cached("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?1, ?2)")
        ->bind_all(std::string(kLobbyFrom) + std::string(rid), std::to_string(at) + " " + std::string(device))
        .run();
}

void lobby_admission_drop(db::Db& db, std::string_view rid) {
    auto conn = db.lock();
    conn->cached("DELETE FROM sync_state WHERE key=?1")->bind_all(std::string(kLobbyFrom) + std::string(rid)).run();
}

bool lobby_admission_take(db::Db& db, std::string_view device, std::int64_t now) {
    auto conn = db.lock();
    // Reading, judging and deleting share one transaction, so the approvals used up go together.
    db::Transaction tx(*conn);
    // Rows are collected first, so that nothing is deleted from the table while the SELECT is
    // still stepping over it.
    std::vector<std::pair<std::string, std::optional<Waiting>>> stored;
    {
        auto st = conn->cached("SELECT key, value FROM sync_state WHERE key >= ?1 AND key < ?2");
        st->bind_all(kLobbyFrom, kLobbyTo);
        while (st->step()) stored.emplace_back(st->get_text(0), waiting_read(st->get_text(1)));
    }
    bool taken = false;
    auto drop = conn->cached("DELETE FROM sync_state WHERE key=?1");
    for (const auto& [key, waiting] : stored) {
        // One that names no device could let in only a device that merely names itself.
        const bool lapsed = !waiting || now - waiting->at >= kLobbyAdmissionMs;
        // An unreadable row counts as lapsed, so `waiting` is dereferenced only when it holds a
        // value. An approval exactly kLobbyAdmissionMs old has lapsed; one millisecond less and it
        // still counts.
        const bool used = !lapsed && waiting->device == device;
        // Live approvals for other devices stay stored.
        if (!lapsed && !used) continue;
        taken = taken || used;
        // The one statement runs for several keys and must be reset before it is bound again.
        drop->reset();
        drop->bind_all(key).run();
    }
    // Commits when nothing was taken too, so that the removal of lapsed rows lasts.
    tx.commit();
    return taken;
}

}  // namespace ovik::sync
