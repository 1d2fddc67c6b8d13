#pragma once
// Index columns that only the sealed documents can fill: two passes inside every open, and
// background work after db_init or a vault switch that fills the rest in batches of 50.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/hook_list.hpp"
#include "ipc/event_sink.hpp"

namespace ovik::core {
class Runtime;
}
namespace ovik::db {
class Connection;
class Db;
}  // namespace ovik::db
namespace ovik::vault {
class Vault;
}

namespace ovik::library {

using db::Connection;
using db::Db;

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

// What the background work needs, so tests can run it without the whole application.
struct BackfillContext {
    Db& db;
    const vault::Vault& vault;
    std::function<void(const std::string& event, const ipc::EventPayload& payload)> emit;
};

// The background work's passes, in order; the event is raised when extras or the chat columns
// had NULLs.
void run_backfills(const BackfillContext& ctx);

// The background passes started so far, run on the runtime's blocking pool. A managed state:
// db_init starts them, the application's shutdown and tests wait for them.
class Backfills {
public:
    static constexpr std::string_view state_key = "backfills";

    explicit Backfills(core::Runtime& runtime) : runtime_(runtime) {}
    Backfills(const Backfills&) = delete;
    Backfills& operator=(const Backfills&) = delete;

    // Queues run_backfills(ctx) and returns at once; the context's states must outlive it. Work
    // that has not begun when the runtime stops is skipped.
    void start(BackfillContext ctx);

    // Returns once every pass started so far has ended (or, the runtime stopped, was skipped).
    void wait();

    // Run on the pool after each start's passes, as their last act (the sync catch-up of a
    // vault that opened); wait() waits for them too.
    core::HookList& after_passes() { return after_passes_; }

private:
    core::Runtime& runtime_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t queued_ = 0;
    std::size_t running_ = 0;
    core::HookList after_passes_;
};

}  // namespace ovik::library
