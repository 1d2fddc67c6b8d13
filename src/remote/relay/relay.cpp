/*
 * Carries a phone's command to the desktop page and brings the answer back. rpc_route unpacks and
 * checks the request, then relay_to_page registers a callback under a random id and emits an event
 * with that id. remote_rpc_reply finds the callback by the id and runs it, which fills a shared
 * slot and wakes the waiting coroutine; if nothing comes in time, the trip ends unanswered. The
 * pending map and the leases are guarded by the shared state's mutex, which must not be held
 * across a wait.
 */
#include "remote/relay/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_strict.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "remote/serving/gzip_body.hpp"
#include "remote/leases.hpp"
#include "remote/relay/remote_acl.hpp"
#include "remote/serving/sessions.hpp"

namespace ovik::remote {

namespace net = boost::asio;
using Json = nlohmann::json;

namespace {

// Where the answering side and the waiting coroutine meet. The answer holds the page's ok flag and
// payload, and is set at most once; both the callback and the coroutine keep the slot alive.
struct Slot {
    std::mutex mu;
    std::optional<std::pair<bool, std::string>> answer;
    std::function<void()> wake;
};

HttpReply bad_request() { return error_reply(400, "bad request"); }

}  // namespace

core::Task<RelayOutcome> relay_to_page(std::shared_ptr<RemoteShared> s, std::string cmd, Json args,
                                       std::chrono::steady_clock::duration timeout) {
    auto trip = page_round_trip(std::move(s), &RemoteShared::pending_rpcs, "remote://rpc",
                                ipc::EventPayload{{"cmd", std::move(cmd)}, {"args", std::move(args)}}, timeout);
    co_return co_await std::move(trip);
}

// `pending` picks which map of the shared state holds the callback, so one round trip can serve
// several kinds of request.
core::Task<RelayOutcome> page_round_trip(std::shared_ptr<RemoteShared> s,
                                         std::map<std::string, std::function<void(bool, std::string)>> RemoteShared::*pending,
                                         std::string event, ipc::EventPayload payload, std::chrono::steady_clock::duration timeout) {
    auto executor = co_await net::this_coro::executor;
    auto timer = std::make_shared<net::steady_timer>(executor, timeout);
    auto slot = std::make_shared<Slot>();
    // A timer isn't safe to use from several threads, so the cancel is posted to the coroutine's
    // executor. The weak pointer makes a late wake harmless once the trip is over.
    slot->wake = [executor, weak = std::weak_ptr<net::steady_timer>(timer)] {
        net::post(executor, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    };
    const std::string id = core::random_token(16);
    {
        // Registering and emitting share the lock, and the callback goes in first, so even an
        // instant reply finds its entry.
        std::lock_guard lock(s->mu);
        ((*s).*pending)[id] = [slot](bool ok, std::string payload) {
            std::function<void()> wake;
            {
                std::lock_guard l(slot->mu);
                // A second answer is ignored, so the payload can't change under the coroutine.
                if (slot->answer) return;
                slot->answer.emplace(ok, std::move(payload));
                wake = slot->wake;
            }
            wake();
        };
        payload["req"] = id;
        s->emit(event, payload);
    }
    // An answer that came before the wait began has already cancelled nothing: look first.
    bool early = false;
    {
        std::lock_guard l(slot->mu);
        early = slot->answer.has_value();
    }
    // The wait's error code is ignored: expiry and cancel both end here, and the slot alone tells
    // whether an answer came.
    if (!early) co_await timer->async_wait(net::as_tuple(net::use_awaitable));
    {
        // Needed after a timeout, when the callback is still registered; after a delivered reply
        // the entry is already gone and this does nothing.
        std::lock_guard lock(s->mu);
        ((*s).*pending).erase(id);
    }
    std::lock_guard l(slot->mu);
    // An answer that slipped in right at the deadline still counts, as the slot is read last.
    if (!slot->answer) co_return RelayOutcome{};
    co_return RelayOutcome{true, slot->answer->first, std::move(slot->answer->second)};
}

void remote_rpc_reply(Remote& remote, const std::string& req, bool ok, std::string payload) {
    std::function<void(bool, std::string)> deliver;
    {
        // Lock order is the remote's mutex, then the shared state's. The callback is moved out and
        // its entry erased, so it runs with neither held and a repeated reply for the same id
        // finds nothing.
        std::lock_guard lock(remote.mutex);
        if (!remote.server) return;
        RemoteShared& s = *remote.server->shared;
        std::lock_guard slock(s.mu);
        auto it = s.pending_rpcs.find(req);
        if (it == s.pending_rpcs.end()) return;
        deliver = std::move(it->second);
        s.pending_rpcs.erase(it);
    }
    deliver(ok, std::move(payload));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> rpc_route(core::Runtime& rt, std::shared_ptr<RemoteShared> s, HttpRequest req, RelayTimeouts limits) {

    std::string text = std::move(req.body);
    // Only "gzip", in either case, is unpacked; under any other encoding the body is read as it
    // came.
    if (auto enc = req.header("content-encoding"); enc && enc->size() == 4) {
        std::string lower = *enc;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "gzip") {
            // Inflating runs on a blocking thread, and the shared pointer keeps the packed bytes
            // alive for it.
            auto packed = std::make_shared<std::string>(std::move(text));
            auto task = rt.run_blocking([packed] { return gunzip_capped(*packed, kRemoteBodyLimit + 1); });
            std::optional<std::string> inflated;
            try {
                inflated = co_await std::move(task);
            } catch (const std::exception&) {
                co_return error_reply(500, "bad request");
            }
            if (!inflated) co_return bad_request();
            text = std::move(*inflated);
        }
    }
    // Measured after inflating, so a small packed body can't get past the limit.
    if (text.size() > kRemoteBodyLimit) co_return error_reply(413, "too large");
    if (!core::valid_utf8(text)) co_return bad_request();

    Json body = core::json_read_strict_or_discarded(text);
    if (!body.is_object()) co_return bad_request();
    const auto cmd_it = body.find("cmd");
    if (cmd_it == body.end() || !cmd_it->is_string()) co_return bad_request();
    const std::string cmd = cmd_it->get<std::string>();
    Json args = body.contains("args") ? body["args"] : Json(nullptr);

    // Keys that aren't allowed are dropped, not refused: if only the first of two may be read, the
    // page is asked for that one alone. Entries that aren't strings go too.
    if (cmd == "settings_get_many" && args.is_object())
        if (auto keys = args.find("keys"); keys != args.end() && keys->is_array()) {
            Json kept = Json::array();
            for (auto& k : *keys)
                if (k.is_string() && remote_settings_key_allowed(k.get<std::string>())) kept.push_back(std::move(k));
            *keys = std::move(kept);
        }

    // The gate sees the filtered keys, and runs before the lease check so a refused command can't
    // take a lease.
    switch (rpc_gate(cmd, args)) {
        case Gate::CommandRefused:
            co_return json_store_reply(403, Json{{"error", "This action is only available on the desktop."}, {"code", "command"}});
        case Gate::SettingRefused:
            co_return json_store_reply(403,
                                       Json{{"error", "That setting can't be read or changed remotely."}, {"code", "settings_key"}});
        case Gate::Allowed: break;
    }

    if (remote_cmd_writes(cmd)) {
        const std::string key = lease_key(cmd, args);
        const std::string owner = device_cookie_read(req);
        // The lock ends with this block, before the relay below takes the same mutex. The key was
        // built from args earlier, while they were still intact; the relay moves them away.
        std::lock_guard lock(s->mu);
        const Device* d = device_by_token(*s, owner);
        const std::string name = d ? d->name : "";
        const auto check = rpc_lease_check(s->leases, key, owner, name, s->now());
        if (check.refused_by)
            co_return json_store_reply(409, Json{{"error", *check.refused_by + " is editing right now."},
                                                 {"code", "busy"},
                                                 {"holder", *check.refused_by},
                                                 {"key", key}});
        if (check.changed_hands) s->emit("remote://lease", ipc::EventPayload{{"holder", name}, {"key", key}});
    }

    const auto timeout = cmd == "__web_search_turn" ? limits.web_search : limits.command;
    auto relay = relay_to_page(s, cmd, std::move(args), timeout);
    RelayOutcome outcome = co_await std::move(relay);
    // 503 means the page stayed silent until the timeout; 400 carries the page's own error text.
    if (!outcome.answered) co_return error_reply(503, "the desktop didn't answer");
    if (!outcome.ok) co_return error_reply(400, outcome.payload);

    // An empty payload isn't valid JSON, so it is sent as null.
    std::string payload = outcome.payload.empty() ? std::string("null") : std::move(outcome.payload);
    std::pair<std::string, bool> packed;
    try {
        auto task = gzip_if_accepted(rt, std::move(payload), accepts_gzip(req));
        packed = co_await std::move(task);
    } catch (const std::exception&) {
        co_return empty_reply(500);
    }
    HttpReply reply = json_text_response(std::move(packed.first));
    // The headers follow what was really done: they are added only when the payload came back
    // compressed.
    if (packed.second) {
        reply.headers.emplace_back("content-encoding", "gzip");
        reply.headers.emplace_back("vary", "Accept-Encoding");
    }
    co_return reply;
}

}  // namespace ovik::remote
