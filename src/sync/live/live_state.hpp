#pragma once
// One running live session's own state and the steps its loop is made of (the session's
// files share them; nothing outside src/sync/live includes this).
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/apply/apply_types.hpp"
#include "sync/live/live_session.hpp"
#include "sync/peer/peer_session.hpp"

namespace ovik::sync {

inline constexpr const char* kLiveVersionText = "The other device runs another version of sync. Update Qel Vevu on both.";
inline constexpr const char* kLiveMissingText = "Records from the other device are missing.";
inline constexpr const char* kLiveVaultChangedText = "The open vault changed; this sync session ended.";
inline constexpr const char* kLiveRootChangedText = "The open vault changed, so this sync session ended.";
inline constexpr const char* kLiveBusyText = "A backup or restore is already running.";
inline constexpr int kLiveProto = 3;
inline constexpr std::size_t kLiveBatch = 64;
inline constexpr std::size_t kLivePicsAsk = 16;

// A message taken from the link and set aside, or the end of the peer's stream.
struct LiveMessage {
    std::string kind;
    nlohmann::json body;
    bool end = false;
};

struct LiveSession {
    LiveSession(LiveServices services, LiveStop stop) : sv(std::move(services)), stop(std::move(stop)) {}

    LiveServices sv;
    LiveStop stop;
    std::shared_ptr<PeerSession> link;
    std::optional<ApplyCtx> apply;  // set once the session knows its vault and device
    std::string data_dir;
    bool has_settings = false;
    std::optional<std::string> vault_uuid;
    std::string peer;
    std::deque<LiveMessage> queue;
    std::vector<Incoming> held;  // pushes of items open on a phone
    std::chrono::steady_clock::time_point retry_at;
    // Pictures: names to ask for, the request out, and failed writes per name.
    std::deque<std::string> pics_queue;
    std::set<std::string> pics_asked;
    std::size_t pics_outstanding = 0;
    std::chrono::steady_clock::time_point pics_asked_at;
    std::map<std::string, int> pics_failures;
    std::vector<std::string> problems;
    // The peer's hash of each item its manifest left wanted here: an item that lands by another
    // road (the change notes, a third device's push) stops waiting once the ledger knows it.
    std::map<LiveItem, std::string> wanted_hashes;
    std::shared_ptr<LiveInbox> inbox;
    bool manifest_sent = false;
};
using LivePtr = std::shared_ptr<LiveSession>;

// Messages and checks.
// Bodies keep their members in the order written.
core::Task<void> live_send(LivePtr s, std::string kind, nlohmann::ordered_json body);
// The same with the body as its JSON text.
core::Task<void> live_send_text(LivePtr s, std::string kind, std::string body);
// The next message within `limit`; none when nothing came yet.
core::Task<std::optional<LiveMessage>> live_next_message(LivePtr s, std::chrono::milliseconds limit);
core::Task<void> live_vault_check(LivePtr s);
// The same check inside a job already on the blocking pool, saving the job a hop of its own.
void live_vault_check_here(const LiveSession& s);
// Runs one library write holding the backup slot, on the vault the session started with.
core::Task<void> live_storage_guard(LivePtr s, std::function<void()> op);
void live_progress(const LiveSession& s);
void live_applied(const LiveSession& s, const std::vector<LiveItem>& items);
// Marks the peer's library copied (or not) in `sync_state`.
core::Task<void> live_copied(LivePtr s, bool copied);
core::Task<void> live_pending_outcome(LivePtr s, LivePending::Outcome outcome);

// Items.
core::Task<void> live_manifest_send(LivePtr s);
core::Task<void> live_manifest_take(LivePtr s, nlohmann::json body);
// Pushes the items in order, those that do not sync here or are not here left out; with
// `vault_check`, the vault is checked first (live_vault_check).
core::Task<void> live_push_items(LivePtr s, std::vector<LiveItem> items, bool vault_check = false);
core::Task<void> live_pushes_take(LivePtr s, nlohmann::json first);
core::Task<void> live_saves_drain(LivePtr s);
void live_held_retry(LiveSession& s);

// Pictures.
core::Task<void> live_pics_offer(LivePtr s);
core::Task<void> live_pics_list_take(LivePtr s, nlohmann::json body);
core::Task<void> live_pics_request(LivePtr s);
core::Task<void> live_pics_serve(LivePtr s, nlohmann::json body);
core::Task<void> live_pic_take(LivePtr s, nlohmann::json body);
// After a merge: the pictures it left wanting in this database join the wanted-picture queue.
void live_pics_written_take(LiveSession& s);

}  // namespace ovik::sync
