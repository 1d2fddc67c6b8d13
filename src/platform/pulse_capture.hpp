#pragma once
// Recording from the default input through the sound server's client library (libpulse;
// PipeWire serves the same API): 16 kHz mono signed 16-bit samples. The library's main loop
// is the caller's: each read() iterates it for at most the given wait, so the capture runs
// inside one blocking task and libpulse starts no thread of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct pa_mainloop;
struct pa_context;
struct pa_stream;

namespace ovik::platform {

inline constexpr unsigned kCaptureRate = 16000;

// A failure of the connection or of the recording stream: libpulse's error code and text.
class CaptureError : public std::runtime_error {
public:
    CaptureError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class PulseCapture {
public:
    // Connects to the sound server the environment names (PULSE_SERVER, else the user's own;
    // none is started when none runs) and starts recording from its default input, within
    // `deadline`. Throws CaptureError.
    PulseCapture(const std::string& client_name, std::chrono::milliseconds deadline);
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Waits at most `wait` for audio and appends what arrived to `out` (maybe nothing). False
    // once the input or the server is gone.
    bool read(std::vector<std::int16_t>& out, std::chrono::milliseconds wait);
    // From any thread: a read() that is waiting returns at once.
    void wake();

private:
    // One pass of the main loop, waiting at most `wait`; false when the loop failed.
    bool iterate(std::chrono::milliseconds wait);
    // Frees what was made, then throws the context's error (or a timeout).
    [[noreturn]] void fail();
    [[noreturn]] void throw_timeout();
    void release();

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

}  // namespace ovik::platform
