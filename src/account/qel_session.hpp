#pragma once
// The one account-service session of the open vault: its stored record `Stored` (sealed in the
// settings store under "qel_account"), the token answer `Tokens`, the page's view `QelInfo`,
// and the managed state `QelSession`: the refresh gate (an asynchronous lock held across
// network waits), the restore slot and the live slot (short blocking locks). Lock order: the
// gate, then the live slot, then the Vault and Db mutexes inside the settings store.
//
// The session_* operations read and write the settings store: they block on the Db lock, so
// coroutines call them through the runtime's blocking pool or, for the token's one quick read,
// as a main-strand job. Store failures pass through as the store's own texts (ovik::Error).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/async_gate.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::account {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr const char* kSessionKey = "qel_account";

struct Stored {
    Json account;
    Json tier;  // null when unknown
    std::string access;
    std::int64_t access_exp = 0;  // ms since 1970
    std::int64_t lifetime_ms = 0;
    std::string refresh;
    std::string via;  // "browser", "ovik" or "password"
    std::int64_t signed_in_at = 0;
    std::int64_t refreshed_at = 0;
    std::optional<std::string> ended;  // "signed_out" once the service refused the refresh
};

// Compact JSON, keys in the record's order, `ended` left out while unset.
std::string stored_write(const Stored& s);
// Nothing for a value that does not read as a record.
std::optional<Stored> stored_read(std::string_view text);

struct Tokens {
    std::string access_token;
    std::optional<std::int64_t> expires_in;  // seconds
    std::string refresh_token;
    Json account;  // null when absent
};
std::optional<Tokens> tokens_read(std::string_view body);

struct LiveSession {
    std::string store_refresh;  // the store's refresh token when `record` was derived
    Stored record;
};

// One vault copy kept on the account.
struct VaultCopy {
    std::string vault_id;
    std::optional<std::string> label;
    std::optional<std::string> updated_at;
    std::string blob;
};

struct RestoreFound {
    std::string vault_id;
    std::optional<std::string> label;
    std::optional<std::string> updated_at;
};
OrderedJson restore_found_json(const RestoreFound& f);

struct PendingRestore {
    Stored session;
    RestoreFound found;
    std::vector<VaultCopy> copies;
};

class QelSession {
public:
    static constexpr std::string_view state_key = "session";

    AsyncGate gate;

    std::mutex restore_mutex;
    std::optional<PendingRestore> restore;

    std::mutex live_mutex;
    std::optional<LiveSession> live;
    std::int64_t refresh_failed_at = 0;

    // The record last opened from the store, with what proves it current: the vault key's
    // epoch and the sealed text it opened from (the same text under the same key opens to the
    // same record). A short lock of its own, never held with another.
    struct Opened {
        std::uint64_t key_epoch = 0;
        std::string sealed;
        Stored record;
    };
    std::mutex opened_mutex;
    std::optional<Opened> opened;

    // Set while the background refresh task runs.
    std::atomic<bool> background{false};

    // The clock and the background task's pause; tests move them.
    const core::Clock* clock = &core::system_clock();
    std::chrono::milliseconds background_wait{75'000};

    std::int64_t now_ms() const;
};

std::optional<Stored> session_load(vault::Vault& vault, db::Db& db);
void session_save(vault::Vault& vault, db::Db& db, const Stored& record);
// Writes only while the store still holds `expected` as its refresh token; says whether it did.
bool session_save_if_unchanged(vault::Vault& vault, db::Db& db, const std::string& expected, const Stored& record);
// The current record and the refresh token the store holds when the call ends; writes the
// live record back when it derives from the stored one. The row is read every time; its
// opening is skipped while the row and the key are those of the last one opened.
std::optional<std::pair<Stored, std::string>> session_sync(vault::Vault& vault, db::Db& db, QelSession& session);

Stored session_from_tokens(Json account, Json tier, const std::string& access, const std::string& refresh,
                           std::optional<std::int64_t> lifetime_secs, std::string via, std::int64_t now);
void session_apply_tokens(Stored& record, const std::string& access, const std::string& refresh,
                          std::optional<std::int64_t> lifetime_secs, std::int64_t now);

// The JSON of a token's payload segment, or nothing.
std::optional<Json> token_payload(std::string_view token);
bool token_is_qel(std::string_view token);
bool refresh_refused(long status, std::string_view body);

// QelInfo: account, tier, via, signed_in_at, ended (null while unset). Never a token.
OrderedJson session_view(const Stored& record);

}  // namespace ovik::account
