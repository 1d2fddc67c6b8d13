#pragma once
// The extension network broker's memory and its reply: a token bucket per extension, denial
// streaks per (extension, chat), the requests held for the user's review, and the Outcome
// record with its network-log line. Created empty, never saved. The one mutex is held only for
// short work: never with the Db lock, across a name lookup or across a send.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "extensions/net_plan.hpp"

namespace ovik::extensions {

inline constexpr double RATE_CAPACITY = 5;
inline constexpr double RATE_REFILL_PER_SEC = 15.0 / 60.0;
inline constexpr std::uint8_t STREAK_LIMIT = 3;
inline constexpr std::size_t PLANS_MAX = 16;
inline constexpr std::chrono::seconds PLAN_TTL{600};

using SteadyTime = std::chrono::steady_clock::time_point;

struct RateBucket {
    double tokens = RATE_CAPACITY;
    SteadyTime last{};
};

struct HeldPlan {
    std::string ext_id;
    std::string vode_id;
    std::string scope;  // the first grant scope, as the page sent it
    std::string place;  // the scope, or "vode:{vode_id}" for "all"
    RequestPlan plan;
    SteadyTime held_at{};
};

struct NetTables {
    std::map<std::string, RateBucket> buckets;
    std::map<std::pair<std::string, std::string>, std::uint8_t> streaks;
    std::map<std::string, HeldPlan> plans;
};

struct NetLogEntry {
    std::int64_t at_ms = 0;
    std::string method;
    std::string url;
    std::optional<std::string> ip;
    std::optional<long> status;
    std::uint64_t request_bytes = 0;
    std::optional<std::uint64_t> response_bytes;
    std::string decision;
    std::optional<std::string> error;
};

struct NetReply {
    long status = 0;
    HeaderList headers;
    std::string body;
};

struct Review {
    std::string plan_id;
    RequestPlan plan;
    std::string scope;
};

struct Outcome {
    std::optional<Review> review;
    std::optional<NetReply> response;
    std::optional<std::string> error;
    std::optional<NetLogEntry> log;
    bool streak_blocked = false;
};

nlohmann::ordered_json net_log_json(const NetLogEntry& e);
nlohmann::ordered_json outcome_json(const Outcome& o);

// How the sender builds its one-request client. The program uses the defaults; tests give a
// test CA and may shorten the time-outs.
struct SendPolicy {
    std::string ca_pem;  // empty: the system's trust store
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{20000};
};

class NetState {
public:
    static constexpr std::string_view state_key = "net";

    NetState() : NetState(core::system_clock(), {}, {}) {}
    NetState(const core::Clock& clock, PlanPolicy plans, SendPolicy send)
        : clock_(clock), builder_(std::move(plans)), send_(std::move(send)) {}
    NetState(const NetState&) = delete;
    NetState& operator=(const NetState&) = delete;

    // Runs `f` on the tables under the mutex; `f` must not wait.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(tables_);
    }

    SteadyTime now() const { return clock_.steady(); }
    std::int64_t now_ms() const { return static_cast<std::int64_t>(core::unix_millis(clock_.now())); }
    const PlanBuilder& builder() const { return builder_; }
    const SendPolicy& send_policy() const { return send_; }

private:
    const core::Clock& clock_;
    PlanBuilder builder_;
    SendPolicy send_;
    std::mutex mutex_;
    NetTables tables_;
};

bool net_rate_take(NetTables& t, const std::string& ext_id, SteadyTime now);
bool net_streak_blocked(const NetTables& t, const std::string& ext_id, const std::string& vode_id);
// True exactly when this denial completed a streak.
bool net_streak_note(NetTables& t, const std::string& ext_id, const std::string& vode_id, bool denied);
void net_streaks_clear(NetState& state, const std::string& ext_id);
// 32 lower-case hex digits of fresh randomness.
std::string net_plan_id();

NetLogEntry net_log_from_request(std::int64_t at_ms, const ExtRequest& req, std::string decision,
                                 const NetError* failure = nullptr);
NetLogEntry net_log_from_plan(std::int64_t at_ms, const RequestPlan& plan, std::string decision);

}  // namespace ovik::extensions
