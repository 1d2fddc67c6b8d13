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

std::optional<std::int64_t> decimal_ms(const std::string& text) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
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
    conn->cached("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?1, ?2)")
        ->bind_all(std::string(kAdmittedPrefix) + std::string(device), std::string(admitter))
        .run();
}

void lobby_admission_add(db::Db& db, std::string_view rid, std::int64_t at) {
    auto conn = db.lock();
    conn->cached("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?1, ?2)")
        ->bind_all(std::string(kLobbyFrom) + std::string(rid), std::to_string(at))
        .run();
}

void lobby_admission_drop(db::Db& db, std::string_view rid) {
    auto conn = db.lock();
    conn->cached("DELETE FROM sync_state WHERE key=?1")->bind_all(std::string(kLobbyFrom) + std::string(rid)).run();
}

bool lobby_admission_take(db::Db& db, std::int64_t now) {
    auto conn = db.lock();
    db::Transaction tx(*conn);
    std::vector<std::pair<std::string, std::int64_t>> waiting;
    {
        auto st = conn->cached("SELECT key, value FROM sync_state WHERE key >= ?1 AND key < ?2");
        st->bind_all(kLobbyFrom, kLobbyTo);
        while (st->step()) waiting.emplace_back(st->get_text(0), decimal_ms(st->get_text(1)).value_or(0));
    }
    std::optional<std::pair<std::string, std::int64_t>> oldest;
    auto drop = conn->cached("DELETE FROM sync_state WHERE key=?1");
    for (const auto& [key, at] : waiting) {
        if (now - at >= kLobbyAdmissionMs) {
            drop->reset();
            drop->bind_all(key).run();
            continue;
        }
        if (!oldest || at < oldest->second) oldest.emplace(key, at);
    }
    if (oldest) {
        drop->reset();
        drop->bind_all(oldest->first).run();
    }
    tx.commit();
    return oldest.has_value();
}

}  // namespace ovik::sync
