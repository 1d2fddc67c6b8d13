#pragma once
// Index columns that only the sealed documents can fill: two passes inside every open, and a
// background thread after db_init or a vault switch that fills the rest in batches of 50.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik::app {
class App;
}
namespace ovik::vault {
class Vault;
}

namespace ovik::db {

class Connection;
class Db;

inline constexpr int kBackfillBatch = 50;

// Open-time fills on the opening connection (the caller holds it). Failures are swallowed:
// a row whose document cannot be used stays NULL.
void backfill_descriptions(Connection& conn, const vault::Vault& vault);
void backfill_search_text(Connection& conn, const vault::Vault& vault);

// How a background pass derives one column: from the opened document, or the value for a
// document that cannot be used.
struct DeriveRule {
    std::function<std::string(const nlohmann::json& doc)> derive;
    std::string unusable;
};

// How a pass ended.
enum class PassEnd {
    Complete,    // no row left with the column NULL
    Stopped,     // vault locked or database closed
    NoProgress,  // a batch changed no row; the rest waits for the next open
};

// Fills `table`.`column` where NULL, batch by batch, taking the Db lock per query and per batch
// of updates and never while reading or decrypting. The names are this program's constants.
PassEnd backfill_column(Db& db, const vault::Vault& vault, std::string_view table, std::string_view column,
                        const DeriveRule& rule);
// The companion-site link columns of cards where ovik_indexed is NULL.
PassEnd backfill_ovik_bg(Db& db, const vault::Vault& vault);

// What the background thread needs, so tests can run it without the whole application.
struct BackfillContext {
    Db& db;
    const vault::Vault& vault;
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
};

// The thread's work, in order; the event is raised when extras or the chat columns had NULLs.
void run_backfills(const BackfillContext& ctx);

// Starts the background thread for the application's Db and Vault and returns at once.
void spawn_backfills(app::App& app);
// Starts the thread for any context (which must outlive it).
void spawn_backfills(BackfillContext ctx);

// Waits for every background thread started so far (shut-down and tests).
void backfills_wait();

}  // namespace ovik::db
