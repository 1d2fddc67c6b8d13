/*
 * Meters extension requests, counts denials, and turns broker results into ordered JSON. The
 * bucket and streak functions work on NetTables without locking, so their caller must already be
 * inside NetState::with. net_streaks_clear takes the state's mutex itself and must not be called
 * from within `with`, because that mutex is not recursive. Log entries start from a raw request or
 * from a finished plan, and the fields known only after a send stay empty until someone fills them
 * in.
 */
#include "extensions/net_state.hpp"

#include <algorithm>
#include <array>

#include "core/hex.hpp"
#include "core/random.hpp"

namespace ovik::extensions {
namespace {

using OJson = nlohmann::ordered_json;

template <class T>
OJson or_null(const std::optional<T>& v) {
    return v ? OJson(*v) : OJson(nullptr);
}

// At most `max` bytes, not splitting a UTF-8 sequence.
std::string cut_at_boundary(const std::string& text, std::size_t max) {
    if (text.size() <= max) return text;
    // text[n] is the first byte left out. While it is a continuation byte, the cut would fall
    // inside a character, so n backs up to the lead byte. With max 4 and a three-byte character at
    // bytes 3 to 5, n goes from 4 to 3 and three bytes are kept.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

OJson net_log_json(const NetLogEntry& e) {
    OJson j;
    j["atMs"] = e.at_ms;
    j["method"] = e.method;
    j["url"] = e.url;
    j["ip"] = or_null(e.ip);
    j["status"] = or_null(e.status);
    j["requestBytes"] = e.request_bytes;
    j["responseBytes"] = or_null(e.response_bytes);
    j["decision"] = e.decision;
    j["error"] = or_null(e.error);
    return j;
}

OJson outcome_json(const Outcome& o) {
    OJson j;
    if (o.review) {
        j["review"] = OJson{{"planId", o.review->plan_id}, {"plan", plan_json(o.review->plan)}, {"scope", o.review->scope}};
    } else {
        j["review"] = nullptr;
    }
    if (o.response) {
        OJson headers = OJson::array();
        for (const auto& [n, v] : o.response->headers) headers.push_back(OJson::array({n, v}));
        j["response"] = OJson{{"status", o.response->status}, {"headers", std::move(headers)}, {"body", o.response->body}};
    } else {
        j["response"] = nullptr;
    }
    j["error"] = or_null(o.error);
    j["log"] = o.log ? net_log_json(*o.log) : OJson(nullptr);
    j["streakBlocked"] = o.streak_blocked;
    return j;
}

bool net_rate_take(NetTables& t, const std::string& ext_id, SteadyTime now) {
    // An extension seen for the first time gets a full bucket; an existing bucket is left as it
    // is.
    auto [it, fresh] = t.buckets.try_emplace(ext_id, RateBucket{RATE_CAPACITY, now});
    RateBucket& b = it->second;
    const double secs = std::chrono::duration<double>(now - b.last).count();
    // Tokens refill lazily, 0.25 per second up to 5, so an emptied bucket allows another request
    // after 4 seconds. Fractions stay in the bucket even when the request is refused, and a `now`
    // earlier than `last` adds nothing.
    b.tokens = std::min(RATE_CAPACITY, b.tokens + std::max(0.0, secs) * RATE_REFILL_PER_SEC);
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

bool net_streak_blocked(const NetTables& t, const std::string& ext_id, const std::string& vode_id) {
    const auto it = t.streaks.find({ext_id, vode_id});
    return it != t.streaks.end() && it->second >= STREAK_LIMIT;
}

bool net_streak_note(NetTables& t, const std::string& ext_id, const std::string& vode_id, bool denied) {
    auto& count = t.streaks[{ext_id, vode_id}];
    // A completed streak latches: later approvals do not reset it, and the counter cannot
    // overflow. net_streaks_clear lifts it by erasing the entry.
    if (count >= STREAK_LIMIT) return false;
    if (!denied) {
        count = 0;
        return false;
    }
    ++count;
    // Three denials in a row return false, false, true; a fourth returns false above, so
    // completion is reported once.
    return count == STREAK_LIMIT;
}

void net_streaks_clear(NetState& state, const std::string& ext_id) {
    state.with([&](NetTables& t) {
        std::erase_if(t.streaks, [&](const auto& entry) { return entry.first.first == ext_id; });
    });
}

std::string net_plan_id() {
    std::array<std::uint8_t, 16> bytes{};
    core::random_bytes(bytes);  // ends the program when the source fails: no weak id
    return core::hex(bytes);
}

NetLogEntry net_log_from_request(std::int64_t at_ms, const ExtRequest& req, std::string decision,
                                 const NetError* failure) {
    NetLogEntry e;
    e.at_ms = std::max<std::int64_t>(0, at_ms);
    e.method = upper(req.method);
    e.url = cut_at_boundary(req.url, NET_URL_MAX);
    e.request_bytes = req.body ? req.body->size() : 0;
    e.decision = std::move(decision);
    if (failure) {
        e.error = net_error_code(*failure);
        // A refused address range overrides the caller's decision and records the address that
        // caused it.
        if (failure->code == "net_refused_range") {
            e.decision = "refused_range";
            e.ip = failure->ip;
        }
    }
    return e;
}

NetLogEntry net_log_from_plan(std::int64_t at_ms, const RequestPlan& plan, std::string decision) {
    NetLogEntry e;
    e.at_ms = std::max<std::int64_t>(0, at_ms);
    e.method = plan.method;
    e.url = plan.url;
    e.request_bytes = plan.body_bytes;
    e.decision = std::move(decision);
    return e;
}

}  // namespace ovik::extensions
