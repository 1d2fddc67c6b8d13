#pragma once
// Read-aloud through the speech-dispatcher daemon (libspeechd). One connection per client,
// opened on first use (libspeechd starts the daemon when none runs). The library's own
// callback thread reports the end of an utterance; the handler given to say() runs there and
// must only hand the news on (post it to the runtime). Calls block: run them through
// run_speechd(), which bounds them.
//
// The library waits for each of the daemon's answers without a limit, and a daemon whose
// output module hangs stops answering altogether. So a library call that has waited past the
// answer wait is cut: its connection's socket is shut for reading, the library's wait ends
// with a broken connection, the call fails with "speech-dispatcher: no answer within N
// seconds" and the connection is dropped (its queued texts get "cancel"). For a while after
// that (the quiet time) calls fail at once with the same text instead of waiting again. The
// library's connect cannot be cut, so a daemon that already listens is first asked once on a
// socket of our own with the same bound.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"

namespace ovik::platform {

struct SpeechdStatus {
    bool installed = false;  // the daemon is on PATH
    bool running = false;    // a connection was made
    std::vector<std::string> modules;
    std::string error;       // "" or the connection's failure text
    std::string os_release;  // /etc/os-release, else /usr/lib/os-release, else ""
};

// speech-dispatcher's rate (-100..100) for a rate factor: 1.0 -> 0, 0.5 -> -100, 6.0 -> 100,
// linear on each side, clamped.
int speechd_rate(double rate);

class SpeechdClient {
public:
    static constexpr std::string_view state_key = "speechd";
    explicit SpeechdClient(std::chrono::milliseconds answer_wait = std::chrono::seconds(10),
                           std::chrono::milliseconds quiet = std::chrono::minutes(1));
    ~SpeechdClient();
    SpeechdClient(const SpeechdClient&) = delete;
    SpeechdClient& operator=(const SpeechdClient&) = delete;

    SpeechdStatus status();
    // "pause", "resume" or "cancel" this connection's speech; another word fails with
    // "speech-dispatcher: unknown action " and the word. No connection: its failure text.
    void control(const std::string& action);
    // Queues the text with the voice (empty: the default) and rate; `on_end` gets "end" or
    // "cancel" once, on the library's thread. Fails with the connection's or the daemon's text.
    void say(const std::string& text, const std::string& voice, double rate, std::function<void(const char*)> on_end);

    // From any thread: cuts the library call in progress when it has waited longer than the
    // answer wait, or at once with `now`.
    void cut_stuck_call(bool now);
    std::chrono::milliseconds answer_wait() const { return answer_wait_; }

private:
    class Watch;
    // Under mutex_.
    std::unique_lock<std::timed_mutex> lock();
    void* connect();  // nullptr with error_ set
    void drop();
    void fail_if_cut();
    std::string no_answer() const;

    const std::chrono::milliseconds answer_wait_;
    const std::chrono::milliseconds quiet_;
    std::timed_mutex mutex_;
    // The library's connection (its type is an unnamed struct, so it is held untyped here).
    void* conn_ = nullptr;
    std::size_t client_id_ = 0;
    std::string error_;
    std::chrono::steady_clock::time_point quiet_until_{};

    // Shared with cut_stuck_call().
    std::mutex watch_mutex_;
    int watch_fd_ = -1;  // a duplicate of the connection's socket
    std::optional<std::chrono::steady_clock::time_point> call_since_;
    bool cut_ = false;
};

// Runs `job` (calls of `client`) on the blocking pool while a timer cuts a call the daemon
// leaves unanswered; the runtime's stop cuts the call at once.
core::Task<void> run_speechd(core::Runtime& rt, SpeechdClient& client, std::function<void()> job);

}  // namespace ovik::platform
