#include "platform/pulse_capture.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstring>

namespace ovik::platform {
namespace {

using Clock = std::chrono::steady_clock;

long long micros(std::chrono::milliseconds ms) { return std::chrono::duration_cast<std::chrono::microseconds>(ms).count(); }

}  // namespace

PulseCapture::PulseCapture(const std::string& client_name, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    };
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) throw CaptureError(PA_ERR_INTERNAL, pa_strerror(PA_ERR_INTERNAL));
    context_ = pa_context_new(pa_mainloop_get_api(loop_), client_name.c_str());
    if (context_ == nullptr) fail();
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail();
    // Runs the loop until `ready()`; fails once `failed()` or the deadline passes.
    auto settle = [&](auto ready, auto failed) {
        while (!ready()) {
            if (failed()) fail();
            if (left().count() == 0) throw_timeout();
            if (!iterate(left())) fail();
        }
    };
    settle([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
           [this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); });

    const pa_sample_spec spec{PA_SAMPLE_S16NE, kCaptureRate, 1};
    stream_ = pa_stream_new(context_, "dictation", &spec, nullptr);
    if (stream_ == nullptr) fail();
    // A tenth of a second per fragment: a stop or a hypothesis waits no longer than that.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = kCaptureRate / 10 * sizeof(std::int16_t);
    if (pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) fail();
    settle([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
           [this] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); });
}

PulseCapture::~PulseCapture() { release(); }

void PulseCapture::release() {
    if (stream_ != nullptr) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (loop_ != nullptr) {
        pa_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

void PulseCapture::fail() {
    const int code = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL;
    release();
    throw CaptureError(code, pa_strerror(code));
}

void PulseCapture::throw_timeout() {
    release();
    throw CaptureError(PA_ERR_TIMEOUT, pa_strerror(PA_ERR_TIMEOUT));
}

bool PulseCapture::iterate(std::chrono::milliseconds wait) {
    if (pa_mainloop_prepare(loop_, static_cast<int>(micros(wait))) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
}

bool PulseCapture::read(std::vector<std::int16_t>& out, std::chrono::milliseconds wait) {
    if (!iterate(wait)) return false;
    if (pa_context_get_state(context_) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
    for (;;) {
        const std::size_t readable = pa_stream_readable_size(stream_);
        if (readable == static_cast<std::size_t>(-1)) return false;
        if (readable == 0) return true;
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0) return false;
        if (bytes == 0) return true;
        // A hole in the record buffer (data is null) holds no samples: it is dropped.
        if (data != nullptr) {
            const std::size_t at = out.size();
            out.resize(at + bytes / sizeof(std::int16_t));
            std::memcpy(out.data() + at, data, (bytes / sizeof(std::int16_t)) * sizeof(std::int16_t));
        }
        if (pa_stream_drop(stream_) < 0) return false;
    }
}

void PulseCapture::wake() { pa_mainloop_wakeup(loop_); }

}  // namespace ovik::platform
