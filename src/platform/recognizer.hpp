#pragma once
// The system's continuous dictation, as the dictation rules see it. Linux has no system
// dictation service, so the default recogniser refuses to be configured; tests script their own.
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

inline constexpr const char* kNoDictation =
    "this system has no dictation service; pick another dictation engine in Settings, Voice Providers";

// This system's recogniser: configure() throws RecognizerError(0, kNoDictation).
std::unique_ptr<Recognizer> system_recognizer();

}  // namespace ovik::platform
