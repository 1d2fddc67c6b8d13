/*
 * Serves scripted chat completions through the HTTP fake: the constructor registers the routes,
 * and a chat request passes the key check, then the rate limit, then takes a copy of the current
 * plan before it is answered. One mutex guards the plan, the flags and the list of ended streams.
 * A streaming answer holds that mutex only while it checks for a release or records its end, so a
 * test can call the setters meanwhile. A running stream keeps the plan it copied, but set_plan()
 * also takes back an earlier release().
 */
#include "fakes/openai_server.hpp"

#include <nlohmann/json.hpp>

namespace ovik::fakes {
namespace {

using Json = nlohmann::json;

const Headers kJson{{"Content-Type", "application/json"}};

std::string error_body(const std::string& message, const std::string& type, const std::string& code) {
    return Json{{"error", {{"message", message}, {"type", type}, {"code", code}}}}.dump();
}

// Each token ends in a space, so the joined deltas of three events read "tok0 tok1 tok2 ".
Json chunk(int index) {
    return Json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"choices", Json::array({Json{{"index", 0}, {"delta", {{"content", "tok" + std::to_string(index) + " "}}}}})}};
}

}  // namespace

OpenAiServer::OpenAiServer(std::string api_key) : key_(std::move(api_key)) {
    http_.route("POST", "/v1/chat/completions", [this](const ReceivedRequest& req, HttpReply& reply) { chat(req, reply); });
    http_.route("GET", "/v1/models", [this](const ReceivedRequest& req, HttpReply& reply) {
        if (!authorised(req, reply)) return;
        reply.respond(200, R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})", kJson);
    });
}

void OpenAiServer::set_plan(const ChatStreamPlan& plan) {
    std::lock_guard lock(m_);
    plan_ = plan;
    // A hold in the new plan waits for a release() of its own; one given before this call no
    // longer counts.
    released_ = false;
}

void OpenAiServer::set_rate_limited(bool on) {
    std::lock_guard lock(m_);
    rate_limited_ = on;
}

void OpenAiServer::redirect(const std::string& path, unsigned status, const std::string& location) {
    // The values are captured by copy because the route runs after this call has returned.
    http_.route("*", path, [status, location](const ReceivedRequest&, HttpReply& reply) {
        reply.respond(status, "moved", {{"Location", location}});
    });
}

void OpenAiServer::release() {
    std::lock_guard lock(m_);
    // Stays set until the next set_plan(), so later streams under the same plan pass their hold
    // without waiting.
    released_ = true;
    cv_.notify_all();
}

std::optional<int> OpenAiServer::wait_stream_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    // Each end is handed out once, also one that came before the call: after streams of 3 and 1
    // events, two calls give 3 and 1, and a third waits.
    if (!cv_.wait_for(lock, timeout, [&] { return ended_.size() > ended_seen_; })) return std::nullopt;
    return ended_[ended_seen_++];
}

std::string OpenAiServer::event_text(int index) { return "data: " + chunk(index).dump() + "\n\n"; }

std::string OpenAiServer::stream_body(int events) {
    std::string body;
    for (int i = 0; i < events; ++i) body += event_text(i);
    return body + "data: [DONE]\n\n";
}

// On false the refusal has already been sent, so the caller must return without using the reply
// again.
bool OpenAiServer::authorised(const ReceivedRequest& req, HttpReply& reply) const {
    if (req.header("Authorization") == "Bearer " + key_) return true;
    reply.respond(401, error_body("Incorrect API key provided.", "invalid_request_error", "invalid_api_key"), kJson);
    return false;
}

void OpenAiServer::chat(const ReceivedRequest& req, HttpReply& reply) {
    if (!authorised(req, reply)) return;
    ChatStreamPlan plan;
    {
        std::lock_guard lock(m_);
        if (rate_limited_) {
            Headers h = kJson;
            h.emplace_back("Retry-After", "1");
            return reply.respond(429, error_body("Rate limit reached.", "requests", "rate_limit_exceeded"), h);
        }
        plan = plan_;
    }
    // Parsing does not throw here: a malformed body becomes a non-object and gets the plain JSON
    // answer.
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("stream", false)) {
        const Json answer{{"id", "chatcmpl-fake"},
                          {"object", "chat.completion"},
                          {"choices", Json::array({Json{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "hello"}}}}})}};
        return reply.respond(200, answer.dump(), kJson);
    }

    reply.start(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
    int sent = 0;
    // Each way out after reply.start() runs this once, so one stream adds one entry to `ended_`.
    auto end = [&] {
        std::lock_guard lock(m_);
        ended_.push_back(sent);
        cv_.notify_all();
    };
    for (int i = 0; i < plan.events; ++i) {
        // Checked before the event is written: with reset_after 2, events 0 and 1 go out and the
        // third pass aborts. Zero leaves only the headers, and a reset wins over a hold at the
        // same count.
        if (plan.reset_after && sent == *plan.reset_after) {
            reply.abort();
            return end();
        }
        if (plan.hold_after && sent == *plan.hold_after) {
            std::unique_lock lock(m_);
            // Polled so that a stopping server is noticed too.
            while (!released_) {
                // The lock is let go while sleeping, or release() could not set the flag.
                lock.unlock();
                if (!reply.sleep_for(std::chrono::milliseconds(5))) return end();
                lock.lock();
            }
        }
        if (i > 0 && plan.pacing >= std::chrono::milliseconds(1)) {
            // The cast drops the fraction, so 1500 microseconds sleep for 1 ms.
            if (!reply.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(plan.pacing))) return end();
        } else if (i > 0 && plan.pacing.count() > 0) {
            // Pauses below a millisecond are spun: a timed wait would overshoot them.
            const auto until = std::chrono::steady_clock::now() + plan.pacing;
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        std::string text;
        if (plan.stamp) {
            // Stamped after the hold and the pause, so neither is part of the time a reader
            // measures.
            Json c = chunk(i);
            c["ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
            text = "data: " + c.dump() + "\n\n";
        } else {
            text = event_text(i);
        }
        if (!reply.write(text)) return end();
        ++sent;
    }
    // The loop ends before it can test the full count: with 3 events and reset_after 3, all three
    // go out and the end marker does not.
    if (plan.reset_after && sent == *plan.reset_after) {
        reply.abort();
        return end();
    }
    reply.write("data: [DONE]\n\n");
    reply.finish();
    end();
}

}  // namespace ovik::fakes
