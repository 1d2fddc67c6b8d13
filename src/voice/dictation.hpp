#pragma once
// Dictation sessions over the system's recogniser: a start and a stop never interleave (the
// control lock); the recogniser is configured by the first successful start and reused; its
// handlers touch only two atomic flags and send events, so they never wait for a lock; a
// session ends with at most one `stt-end` (the completion and a stop race on one swap).
// A managed state object of the application.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/event_sink.hpp"
#include "platform/recognizer.hpp"

namespace ovik::voice {

inline constexpr const char* kHeardNothing =
    "dictation heard nothing from your microphone; if your system's sound settings don't show it picking up your "
    "voice either, pick another dictation engine in Settings, Voice Providers";

// The sentence of a completion status that is an error.
std::string recognition_status_sentence(int status);

class Dictation {
public:
    static constexpr std::string_view state_key = "dictation";
    using Factory = std::function<std::unique_ptr<platform::Recognizer>()>;

    explicit Dictation(Factory factory) : factory_(std::move(factory)) {}

    // Fails with a sentence; the running flag is then clear. Events go to `events`.
    void start(ipc::EventSink& events);
    // Fails with "couldn't stop dictation: " and the system's text.
    void stop();
    bool running() const { return running_.load(); }

private:
    void on_completed(std::optional<int> status);

    Factory factory_;
    std::mutex control_;
    std::atomic<bool> running_{false};
    std::atomic<bool> heard_{false};
    std::mutex slot_mutex_;
    std::unique_ptr<platform::Recognizer> slot_;
    std::atomic<ipc::EventSink*> events_{nullptr};
};

}  // namespace ovik::voice
