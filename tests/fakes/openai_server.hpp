#pragma once
// An OpenAI-compatible provider on 127.0.0.1 for tests: chat completions (a JSON answer, or a
// server-sent-event stream whose pacing, length, hold and mid-stream reset the test sets),
// the model list, refusals (401 for a wrong key, 429 while rate-limited) and redirect routes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace ovik::fakes {

struct ChatStreamPlan {
    int events = 3;                        // content deltas, then "data: [DONE]"
    std::chrono::microseconds pacing{0};   // pause before each event after the first
    std::optional<int> reset_after;        // drop the connection once this many were sent
    std::optional<int> hold_after;         // after this many, wait for release()
    bool stamp = false;                    // each event carries its send time ("ns", steady clock)
};

class OpenAiServer {
public:
    explicit OpenAiServer(std::string api_key = "sk-test");

    std::string origin() const { return http_.base_url(); }  // "http://127.0.0.1:PORT"
    std::string base_url() const { return origin() + "/v1"; }
    std::uint16_t port() const { return http_.port(); }
    HttpServer& http() { return http_; }
    std::vector<ReceivedRequest> requests() const { return http_.requests(); }

    void set_plan(const ChatStreamPlan& plan);
    void set_rate_limited(bool on);
    // A route under the origin answering `status` with `location` (for any method).
    void redirect(const std::string& path, unsigned status, const std::string& location);
    // Lets a stream that waits at hold_after go on.
    void release();
    // Waits until a stream has ended, whether it finished or its client went; the number of
    // events it managed to send, or nothing when none ended in time.
    std::optional<int> wait_stream_end(std::chrono::milliseconds timeout);

    // One event of a stream as sent (without a stamp), and the whole body of `n` events.
    static std::string event_text(int index);
    static std::string stream_body(int events);

private:
    void chat(const ReceivedRequest& req, HttpReply& reply);
    bool authorised(const ReceivedRequest& req, HttpReply& reply) const;

    std::string key_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    ChatStreamPlan plan_;
    bool rate_limited_ = false;
    bool released_ = false;
    std::vector<int> ended_;  // events sent by each stream that ended, oldest first
    std::size_t ended_seen_ = 0;
    HttpServer http_;  // last: its threads stop before the members above go
};

}  // namespace ovik::fakes
