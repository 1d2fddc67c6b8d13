// The small steps every part of a live session uses: messages in and out, the vault checks,
// the storage guard, the hooks and the copied mark.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/live/live_state.hpp"

namespace ovik::sync {

namespace {

constexpr auto kGuardPause = std::chrono::milliseconds(100);
// A message past this size is parsed on the blocking pool, off the I/O thread (a 20 MB chat's
// tree takes a fifth of a second to build).
constexpr std::size_t kParseHereBytes = std::size_t{64} << 10;

// An empty result means the library has no sync id, which is a valid answer and takes part in the
// comparison below.
std::optional<std::string> live_vault_uuid(db::Db& db) {
    auto conn = db.lock();
    return sync_vault_uuid(*conn);
}

}  // namespace

core::Task<void> live_send(LivePtr s, std::string kind, nlohmann::ordered_json body) {
    auto send = live_send_text(std::move(s), std::move(kind), body.dump());
    co_await std::move(send);
}

core::Task<void> live_send_text(LivePtr s, std::string kind, std::string body) {
    auto send = record_seal_text(s->link, std::move(kind), std::move(body));
    co_await std::move(send);
}

// Messages already unpacked are returned before the link is read. The limit applies to each
// receive, so a record that completes no message starts a new wait of full length.
core::Task<std::optional<LiveMessage>> live_next_message(LivePtr s, std::chrono::milliseconds limit) {
    PeerSession& link = *s->link;
    while (link.queue.empty()) {
        auto receive = link.link->receive_within(limit);
        PeerLink::Received got = co_await std::move(receive);
        if (got.kind == PeerLink::Received::Kind::NothingYet) co_return std::nullopt;
        if (got.kind == PeerLink::Received::Kind::End) {
            // Records still held when the stream ends are waiting for earlier ones that can no
            // longer come, so this is an error and not a normal end.
            if (!link.held.empty()) throw Error(kLiveMissingText);
            co_return LiveMessage{.kind = {}, .body = nullptr, .end = true};
        }
        auto take = records_receive(s->link, std::move(got.record));
        co_await std::move(take);
    }
    auto [kind, plaintext] = std::move(link.queue.front());
    link.queue.pop_front();
    // The limit is 65,536 bytes: a text of exactly that size is parsed here, and one byte more
    // sends it to the blocking pool.
    if (plaintext.size() <= kParseHereBytes)
        co_return LiveMessage{.kind = std::move(kind), .body = core::json_read_strict(core::json_text(plaintext)), .end = false};
    auto parse = s->sv.rt.run_blocking([text = std::move(plaintext)] { return core::json_read_strict(core::json_text(text)); });
    nlohmann::json body = co_await std::move(parse);
    co_return LiveMessage{.kind = std::move(kind), .body = std::move(body), .end = false};
}

void live_vault_check_here(const LiveSession& s) {
    // Two empty ids count as equal, while an id that appears or disappears during the session
    // counts as a change.
    if (live_vault_uuid(s.sv.db) != s.vault_uuid) throw VaultChanged(kLiveVaultChangedText);
}

core::Task<void> live_vault_check(LivePtr s) {
    auto check = s->sv.rt.run_blocking([s] { live_vault_check_here(*s); });
    co_await std::move(check);
}

// Only a busy slot is tried again. An exception from the operation itself, or from the vault check
// before it, leaves through co_await at once, so the operation is not repeated after it has
// failed.
core::Task<void> live_storage_guard(LivePtr s, std::function<void()> op) {
    const auto deadline = s->sv.clock.steady() + library::BackupJob::sync_wait;
    for (;;) {
        // False: another job holds the slot.
        auto attempt = s->sv.rt.run_blocking([s, op]() -> bool {
            // Marked as sync's own, so a notes round waits for it rather than call it a backup.
            const auto claim = s->sv.job.try_take_sync();
            if (!claim) return false;
            // Checked while the claim is held and right before the operation, because the data
            // directory may have changed during the pauses between attempts.
            if (s->sv.root.get() != s->data_dir) throw VaultChanged(kLiveRootChangedText);
            op();
            return true;
        });
        if (co_await std::move(attempt)) co_return;
        // Tested after an attempt, so the operation gets at least one try even when stop is
        // already set.
        if (s->stop->load() || s->sv.clock.steady() >= deadline) throw Error(kLiveBusyText);
        // Waiting on a timer gives the thread back during the pause, so other sessions and the
        // link keep running.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kGuardPause);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

void live_progress(const LiveSession& s) { live_event(s.sv.events, "sync://progress"); }

void live_applied(const LiveSession& s, const std::vector<LiveItem>& items) {
    changed_here(s.sv.state.live_channels, s.sv.db, items, s.sv.events, s.inbox.get());
}

core::Task<void> live_copied(LivePtr s, bool copied) {
    // The time is cut to whole seconds and written in milliseconds: 12.9 seconds after the epoch
    // is stored as "12000". A clock set before the epoch gives "0".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s->sv.clock.now().time_since_epoch()).count();
    const std::string value = std::to_string(secs < 0 ? 0 : secs * 1000);
    auto write = s->sv.rt.run_blocking([s, copied, value] {
        // The peer's id is part of the key, so each linked device has a mark of its own. Deleting
        // the row, not writing a false value, is what says not copied.
        const std::string key = "copied:" + s->peer;
        if (copied)
            sync_state_set(s->sv.db, key, value);
        else
            sync_state_delete(s->sv.db, key);
    });
    co_await std::move(write);
}

// Unchanged stops here, so the page hears of progress only when something moved. An outcome that
// is neither Unchanged nor Copied sends the event and leaves the mark as it is.
core::Task<void> live_pending_outcome(LivePtr s, LivePending::Outcome outcome) {
    if (outcome == LivePending::Outcome::Unchanged) co_return;
    if (outcome == LivePending::Outcome::Copied) {
        auto mark = live_copied(s, true);
        co_await std::move(mark);
    }
    live_progress(*s);
}

}  // namespace ovik::sync
