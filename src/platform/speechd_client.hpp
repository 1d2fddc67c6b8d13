#pragma once
// Read-aloud through the speech-dispatcher daemon (libspeechd). One connection per client,
// opened on first use (libspeechd starts the daemon when none runs). The library's own
// callback thread reports the end of an utterance; the handler given to say() runs there and
// must only hand the news on (post it to the runtime). Calls block: run them on the blocking
// pool.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
    SpeechdClient() = default;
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

private:
    // The library's connection (its type is an unnamed struct, so it is held untyped here).
    void* connect();  // under mutex_; nullptr with error_ set
    std::mutex mutex_;
    void* conn_ = nullptr;
    std::string error_;
};

}  // namespace ovik::platform
