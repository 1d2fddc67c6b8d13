#pragma once
// The system's continuous dictation, as the dictation rules see it. Here it is an offline
// English recogniser listening to the default input (sphinx_recognizer.hpp); tests may script
// their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ovik::platform {

// A recogniser's failure: the system's code (0 when it has none) and its message.
class RecognizerError : public std::runtime_error {
public:
    RecognizerError(std::uint32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
    std::uint32_t code() const { return code_; }

private:
    std::uint32_t code_;
};

// The message, then the code in parentheses as "0x" and eight upper-case hex digits; only the
// code when the message is empty; only the message when there is no code.
std::string recognizer_error_text(const RecognizerError& e);

struct RecognizerHandlers {
    std::function<void(const std::string& text)> hypothesis;
    std::function<void(const std::string& text)> result;
    // The completion status, or nothing when it cannot be read.
    std::function<void(std::optional<int> status)> completed;
};

class Recognizer {
public:
    virtual ~Recognizer() = default;
    // Creates the recogniser with its dictation constraint and registers the handlers, which
    // may run on any thread. Throws RecognizerError.
    virtual void configure(RecognizerHandlers handlers) = 0;
    // Starts or stops the continuous session and waits for it. Throw RecognizerError.
    virtual void start_session() = 0;
    virtual void stop_session() = 0;
};

// A failure whose message is the finished sentence for the page.
inline constexpr std::uint32_t kSentenceFailure = 0x80004005;

// Completion statuses a recogniser reports.
inline constexpr int kStatusSuccess = 0;
inline constexpr int kStatusNoModel = 1;
inline constexpr int kStatusUserCanceled = 5;
inline constexpr int kStatusUnknown = 6;
inline constexpr int kStatusTimeout = 7;
inline constexpr int kStatusNoMicrophone = 10;

inline constexpr const char* kNoModel = "no dictation model is installed; install the pocketsphinx-en-us package";
inline constexpr const char* kNoSoundServer = "couldn't reach the sound server; check that PulseAudio or PipeWire is running";
inline constexpr const char* kNoMicrophone = "no microphone available; check the sound input in your system's sound settings";

}  // namespace ovik::platform
