#pragma once
// A client of the headless shell's loopback bridge, for tests, e2e tests and benchmarks:
// one WebSocket connection (/ipc as a web view, or /platform as the desktop) read by a
// background thread, every received message kept in order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"

namespace ovik::test {

// A password the account rules take, for the accounts e2e tests make.
inline const std::string kPassword = "a long enough password";

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The bridge refused the WebSocket upgrade with this HTTP status.
struct BridgeRefused : std::runtime_error {
    explicit BridgeRefused(int s) : std::runtime_error("bridge refused the upgrade: HTTP " + std::to_string(s)), status(s) {}
    int status;
};

// The answer to one invoke.
struct Reply {
    bool ok = false;
    Json value;                                      // resolve with a JSON value
    std::optional<std::vector<std::uint8_t>> bytes;  // resolve with raw bytes
    std::string error;                               // reject
};

// The member names of an event frame's payload, in the order the frame writes them.
inline std::vector<std::string> payload_keys(const std::string& frame) {
    std::vector<std::string> keys;
    const auto parsed = nlohmann::ordered_json::parse(frame);
    for (const auto& item : parsed.at("payload").items()) keys.push_back(item.key());
    return keys;
}

struct HttpResult {
    int status = 0;
    std::string body;
    std::string content_type;
};

// One plain GET on the bridge (scheme requests, refusals).
HttpResult http_get(std::uint16_t port, const std::string& target, const std::optional<std::string>& bearer = std::nullopt);

class BridgeClient {
public:
    // Connects to ws://127.0.0.1:<port><target>; `bearer` goes in the Authorization header.
    // Throws BridgeRefused when the bridge answers the upgrade with an HTTP error.
    BridgeClient(std::uint16_t port, const std::string& target, const std::optional<std::string>& bearer = std::nullopt);

    // A web view of window `label`.
    static std::unique_ptr<BridgeClient> ipc(std::uint16_t port, const std::string& token, const std::string& label = "main") {
        return std::make_unique<BridgeClient>(port, "/ipc?window=" + label, token);
    }
    // The simulated desktop.
    static std::unique_ptr<BridgeClient> platform(std::uint16_t port, const std::string& token) {
        return std::make_unique<BridgeClient>(port, "/platform", token);
    }

    ~BridgeClient();

    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    void send_text(std::string text);
    void send(const Json& msg) { send_text(msg.dump()); }

    std::int64_t send_invoke(const std::string& cmd, const Json& args = Json::object()) {
        const std::int64_t id = next_id_++;
        send(Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}});
        return id;
    }
    // `args_text` is the arguments' JSON text as it goes on the wire, made by the caller.
    std::int64_t send_invoke_text(const std::string& cmd, const std::string& args_text) {
        const std::int64_t id = next_id_++;
        send_text(R"({"t":"invoke","id":)" + std::to_string(id) + R"(,"cmd":)" + Json(cmd).dump() + R"(,"args":)" + args_text + "}");
        return id;
    }
    std::int64_t send_invoke_bytes(const std::string& cmd, const std::vector<std::uint8_t>& bytes) {
        const std::int64_t id = next_id_++;
        send(Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"bytes", core::base64_encode(bytes)}});
        return id;
    }

    Reply wait_reply(std::int64_t id, std::chrono::milliseconds timeout = 10s) {
        auto reply = try_wait_reply(id, timeout);
        if (!reply) throw std::runtime_error("bridge client: no the answer to call " + std::to_string(id) + " within " +
                                             std::to_string(timeout.count()) + " ms");
        return *std::move(reply);
    }

    // The answer to call `id`, or nothing when none came within `timeout`.
    std::optional<Reply> try_wait_reply(std::int64_t id, std::chrono::milliseconds timeout) {
        const auto msg = try_take(
            [id](const Json& m) {
                const auto t = m.value("t", std::string());
                return (t == "resolve" || t == "reject") && m.contains("id") && m["id"] == id;
            },
            timeout);
        if (!msg) return std::nullopt;
        Reply reply;
        if ((*msg)["t"] == "reject") {
            reply.error = (*msg)["error"].is_string() ? (*msg)["error"].get<std::string>() : (*msg)["error"].dump();
            return reply;
        }
        reply.ok = true;
        if (msg->contains("bytes")) {
            reply.bytes = core::base64_decode((*msg)["bytes"].get<std::string>());
            if (!reply.bytes) throw std::runtime_error("resolve with bytes that are not base64");
        } else {
            reply.value = msg->value("value", Json());
        }
        return reply;
    }

    Reply invoke(const std::string& cmd, const Json& args = Json::object(), std::chrono::milliseconds timeout = 10s) {
        return wait_reply(send_invoke(cmd, args), timeout);
    }
    Reply invoke_bytes(const std::string& cmd, const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout = 10s) {
        return wait_reply(send_invoke_bytes(cmd, bytes), timeout);
    }

    // Takes the first message not taken before that matches; throws after `timeout`. `text`
    // gets the frame as the bridge wrote it.
    Json wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout = 10s,
                  const std::string& what = "a matching message", std::string* text = nullptr) {
        auto found = try_take(match, timeout, text);
        if (!found) throw std::runtime_error("bridge client: no " + what + " within " + std::to_string(timeout.count()) + " ms");
        return *std::move(found);
    }

    // Takes the first message not taken before that matches, or nothing after `timeout`.
    std::optional<Json> try_take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout,
                                 std::string* text = nullptr) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        cv_.wait_for(lock, timeout, [&] {
            for (std::size_t i = 0; i < log_.size(); ++i) {
                if (!taken_[i] && match(log_[i])) {
                    taken_[i] = true;
                    found = log_[i];
                    if (text) *text = texts_[i];
                    if (!keep_log_) {
                        while (!taken_.empty() && taken_.front()) {
                            taken_.pop_front();
                            log_.pop_front();
                            texts_.pop_front();
                        }
                    }
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Drops every message received so far, taken or not (a long run's events and late answers).
    void forget_received() {
        std::lock_guard lock(mutex_);
        log_.clear();
        taken_.clear();
        texts_.clear();
    }

    // The payload of the next event of that name.
    Json wait_event(const std::string& name, std::chrono::milliseconds timeout = 10s) {
        return wait_for([&](const Json& m) { return m.value("t", std::string()) == "event" && m.value("name", std::string()) == name; },
                        timeout, "event " + name)["payload"];
    }

    // The whole frame of the next event of that name as the bridge wrote it (member order kept).
    std::string wait_event_frame(const std::string& name, std::chrono::milliseconds timeout = 10s) {
        std::string text;
        wait_for([&](const Json& m) { return m.value("t", std::string()) == "event" && m.value("name", std::string()) == name; },
                 timeout, "event " + name, &text);
        return text;
    }

    // Long runs (benchmarks) forget the messages they took; received() then lists only the rest.
    void keep_log(bool keep) {
        std::lock_guard lock(mutex_);
        keep_log_ = keep;
    }

    // Every message received so far, in order of arrival.
    std::vector<Json> received() {
        std::lock_guard lock(mutex_);
        return {log_.begin(), log_.end()};
    }

    // The messages received so far on one channel, in order.
    std::vector<Json> channel_messages(std::uint64_t channel) {
        std::vector<Json> out;
        for (const auto& m : received()) {
            if (m.value("t", std::string()) == "channel" && m.value("channel", std::uint64_t{0}) == channel) out.push_back(m["message"]);
        }
        return out;
    }

    // /platform: the window records as the shell holds them now.
    Json windows(std::chrono::milliseconds timeout = 10s) {
        send(Json{{"t", "windows"}});
        return wait_for([](const Json& m) { return m.value("t", std::string()) == "windows"; }, timeout, "window list")["windows"];
    }

    // Sends a WebSocket ping and waits for its pong; false when none came within `timeout`.
    bool ping(std::chrono::milliseconds timeout = 10s);

    // True once the bridge closed this connection.
    bool wait_closed(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return closed_; });
    }

private:
    // The connection and the thread that drives it (bridge_client.cpp): Beast's WebSocket stream
    // is compiled once there, not in every test that talks to the bridge.
    struct Wire;
    void read();
    void pump();

    std::unique_ptr<Wire> wire_;

    std::mutex mutex_;
    std::uint64_t pongs_ = 0;
    std::condition_variable cv_;
    std::deque<Json> log_;
    std::deque<std::string> texts_;  // each message of log_ as it came
    std::deque<bool> taken_;
    bool closed_ = false;
    bool keep_log_ = true;
    std::atomic<std::int64_t> next_id_{1};
};

}  // namespace ovik::test
