/*
 * Turns recogniser callbacks into the events stt-partial, stt-text and stt-end. start() builds the
 * recogniser on first use, gives it handlers that look up the current sink in events_, and begins
 * a session. Either on_completed() or stop() ends it: whichever first swaps running_ from true to
 * false decides whether stt-end is sent.
 */
#include "voice/dictation.hpp"

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace ovik::voice {
namespace {

constexpr std::uint32_t kPrivacyPolicy = 0x80045509;

// The privacy code is tested first so that its text names the setting to change; a sentence
// failure keeps its own text unless that is empty.
std::string start_failure(const platform::RecognizerError& e) {
    if (e.code() == kPrivacyPolicy)
        return "Windows dictation needs 'Online speech recognition' enabled: Settings → Privacy & security → Speech";
    if (e.code() == platform::kSentenceFailure && *e.what() != '\0') return e.what();
    return "speech recognition failed: " + platform::recognizer_error_text(e);
}

}  // namespace

std::string recognition_status_sentence(int status) {
    switch (status) {
        case platform::kStatusNoModel: return platform::kNoModel;
        case 4: return "the microphone audio was too poor to recognize";
        case 9: return "Windows dictation couldn't reach Microsoft's speech service; check your connection";
        case platform::kStatusNoMicrophone: return platform::kNoMicrophone;
        default: return "speech recognition stopped (status " + std::to_string(status) + ")";
    }
}

void Dictation::start(ipc::EventSink& events) {
    std::lock_guard control(control_);
    // A start during a running session returns quietly and leaves the first caller's sink in
    // place.
    if (running_.exchange(true)) return;
    heard_.store(false);
    events_.store(&events);
    try {
        platform::Recognizer* r = nullptr;
        {
            std::lock_guard slot(slot_mutex_);
            if (!slot_) {
                std::unique_ptr<platform::Recognizer> fresh = factory_();
                platform::RecognizerHandlers h;
                h.hypothesis = [this](const std::string& text) {
                    heard_.store(true);
                    if (auto* sink = events_.load()) sink->emit("stt-partial", {{"text", text}});
                };
                h.result = [this](const std::string& text) {
                    heard_.store(true);
                    // A blank result still counts as heard, which rules out kHeardNothing, but it
                    // is not sent.
                    if (core::trim_unicode_space(text).empty()) return;
                    if (auto* sink = events_.load()) sink->emit("stt-text", {{"text", text}});
                };
                h.completed = [this](std::optional<int> status) { on_completed(status); };
                fresh->configure(std::move(h));
                // Stored only after configure() has returned: if that throws, slot_ stays empty
                // and the next start builds a new recogniser.
                slot_ = std::move(fresh);
            }
            r = slot_.get();
        }
        r->start_session();
    } catch (const platform::RecognizerError& e) {
        // Left set, the flag would make every later start return at the swap above.
        running_.store(false);
        throw Error(start_failure(e));
    } catch (...) {
        running_.store(false);
        throw;
    }
}

void Dictation::on_completed(std::optional<int> status) {
    if (!running_.exchange(false)) return;  // stt_stop ended it: no event
    nlohmann::json error = nullptr;
    // No status leaves the error null. A timeout after speech also gives null; a timeout with
    // nothing heard gives kHeardNothing.
    if (status) {
        const int s = *status;
        const bool quiet_end = s == platform::kStatusUserCanceled || s == platform::kStatusTimeout;
        if (!heard_.load() && quiet_end)
            error = kHeardNothing;
        else if (s != platform::kStatusSuccess && !quiet_end)
            error = recognition_status_sentence(s);
    }
    if (auto* sink = events_.load()) sink->emit("stt-end", {{"error", error}});
}

void Dictation::stop() {
    std::lock_guard control(control_);
    // Cleared before stop_session(), so a completion that follows finds false and sends nothing.
    // It stays clear if the stop fails.
    const bool was = running_.exchange(false);
    if (!was) return;
    std::lock_guard slot(slot_mutex_);
    if (!slot_) return;
    try {
        slot_->stop_session();
    } catch (const platform::RecognizerError& e) {
        throw Error("couldn't stop dictation: " + platform::recognizer_error_text(e));
    }
}

}  // namespace ovik::voice
