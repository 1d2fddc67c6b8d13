#include "platform/sphinx_recognizer.hpp"

#include <pocketsphinx.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse_capture.hpp"

namespace ovik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSphinxClient = "Qel Vevu";
constexpr auto kChunkWait = 100ms;
constexpr std::size_t kSliceSamples = kCaptureRate / 10;
constexpr auto kConnectDeadline = 5s;

RecognizerError sentence(const char* text) { return RecognizerError(kSentenceFailure, text); }

std::unique_ptr<PulseCapture> open_capture() {
    try {
        return std::make_unique<PulseCapture>(kSphinxClient, kConnectDeadline);
    } catch (const CaptureError& e) {
        switch (e.code()) {
            case PA_ERR_CONNECTIONREFUSED:
            case PA_ERR_INVALIDSERVER:
            case PA_ERR_CONNECTIONTERMINATED: throw sentence(kNoSoundServer);
            case PA_ERR_NOENTITY: throw sentence(kNoMicrophone);
            default: throw RecognizerError(0, std::string("the sound server refused to record: ") + e.what());
        }
    }
}

class SphinxRecognizer final : public Recognizer {
public:
    SphinxRecognizer(core::Runtime& rt, SphinxOptions options) : rt_(rt), options_(std::move(options)) {}
    ~SphinxRecognizer() override {
        stop_session();
        if (ps_ != nullptr) ps_free(ps_);
    }
    SphinxRecognizer(const SphinxRecognizer&) = delete;
    SphinxRecognizer& operator=(const SphinxRecognizer&) = delete;

    void configure(RecognizerHandlers handlers) override {
        const fs::path& dir = options_.model_dir;
        const fs::path hmm = dir / "en-us" / "en-us", lm = dir / "en-us" / "en-us.lm.bin",
                       dict = dir / "en-us" / "cmudict-en-us.dict";
        std::error_code ec;
        if (!fs::is_directory(hmm, ec) || !fs::is_regular_file(lm, ec) || !fs::is_regular_file(dict, ec))
            throw sentence(kNoModel);
        // Its own log goes nowhere: it would fill the program's standard error.
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                       dict.c_str(), "-logfn", "/dev/null", nullptr);
        if (config == nullptr) throw sentence(kNoModel);
        ps_ = ps_init(config);
        cmd_ln_free_r(config);  // the decoder keeps its own reference
        if (ps_ == nullptr) throw sentence(kNoModel);
        handlers_ = std::move(handlers);
    }

    void start_session() override {
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [this] { return !busy_; });
        }
        auto session = std::make_shared<Session>(this, open_capture());
        stop_.store(false);
        {
            std::lock_guard lock(mutex_);
            busy_ = true;
            live_ = session->capture.get();
        }
        // The job owns the session: run or dropped unrun at shutdown, its end frees the capture
        // and lets the next session (or a waiting stop) go on.
        rt_.post_blocking([this, session]() mutable {
            listen_through(*session->capture);
            session.reset();
        });
    }

    void stop_session() override {
        stop_.store(true);
        std::unique_lock lock(mutex_);
        if (live_ != nullptr) live_->wake();
        idle_.wait(lock, [this] { return !busy_; });
    }

private:
    struct Session {
        Session(SphinxRecognizer* o, std::unique_ptr<PulseCapture> c) : owner(o), capture(std::move(c)) {}
        ~Session() {
            {
                std::lock_guard lock(owner->mutex_);
                owner->live_ = nullptr;
            }
            capture.reset();
            std::lock_guard lock(owner->mutex_);
            owner->busy_ = false;
            owner->idle_.notify_all();
        }
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;
        SphinxRecognizer* owner;
        std::unique_ptr<PulseCapture> capture;
    };

    bool stopped() const { return stop_.load() || rt_.stopping(); }

    // The session's task: listens until the session ends, then reports how it ended unless a
    // stop (or the runtime's shutdown) ended it.
    void listen_through(PulseCapture& capture) {
        const std::optional<int> status = listen(capture);
        if (status && !stopped()) handlers_.completed(*status);
    }

    std::optional<int> listen(PulseCapture& capture) {
        if (ps_start_utt(ps_) < 0) return kStatusUnknown;
        Utterance u;
        std::vector<std::int16_t> chunk;
        std::optional<int> status;
        while (!stopped() && !status) {
            chunk.clear();
            if (!capture.read(chunk, kChunkWait)) {
                status = kStatusNoMicrophone;
                break;
            }
            // A read may bring seconds at once (a server catching up): the voice detection is
            // asked after every tenth of a second, or a whole utterance could begin and end
            // unseen inside one call; and a stop waits for no more than that tenth.
            for (std::size_t at = 0; at < chunk.size() && !status && !stopped(); at += kSliceSamples)
                status = hear(u, chunk.data() + at, std::min(kSliceSamples, chunk.size() - at));
            // An input that delivers nothing (suspended, or a silent source) is silence too; an
            // utterance it cut off is finished with what was heard of it.
            if (!status && Clock::now() - u.last_speech >= options_.silence_end) {
                if (u.speaking && (!close_utterance(u) || ps_start_utt(ps_) < 0)) return kStatusUnknown;
                status = kStatusTimeout;
            }
        }
        if (status != kStatusUnknown) ps_end_utt(ps_);
        return status;
    }

    struct Utterance {
        long long quiet = 0;  // samples since the last speech
        Clock::time_point last_speech = Clock::now();
        bool speaking = false;
        std::string shown;  // the last hypothesis sent
    };

    // The utterance ends: its result is sent. False when the decoder failed.
    bool close_utterance(Utterance& u) {
        u.speaking = false;
        u.shown.clear();
        if (ps_end_utt(ps_) < 0) return false;
        const char* hyp = ps_get_hyp(ps_, nullptr);
        handlers_.result(hyp != nullptr ? hyp : "");
        return true;
    }

    // One slice of audio: a hypothesis while speech goes on, the finished utterance when the
    // voice detection says it ended; a status when the session ends here.
    std::optional<int> hear(Utterance& u, const std::int16_t* samples, std::size_t count) {
        if (ps_process_raw(ps_, samples, count, FALSE, FALSE) < 0) return kStatusUnknown;
        if (ps_get_in_speech(ps_) != 0) {
            u.speaking = true;
            u.quiet = 0;
            u.last_speech = Clock::now();
            const char* hyp = ps_get_hyp(ps_, nullptr);
            if (hyp != nullptr && *hyp != '\0' && u.shown != hyp) {
                u.shown = hyp;
                handlers_.hypothesis(u.shown);
            }
            return std::nullopt;
        }
        if (u.speaking) {
            if (!close_utterance(u) || ps_start_utt(ps_) < 0) return kStatusUnknown;
        }
        u.quiet += static_cast<long long>(count);
        if (u.quiet >= options_.silence_end.count() * kCaptureRate / 1000) return kStatusTimeout;
        return std::nullopt;
    }

    core::Runtime& rt_;
    SphinxOptions options_;
    RecognizerHandlers handlers_;
    ps_decoder_t* ps_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
    bool busy_ = false;             // a session's task exists
    PulseCapture* live_ = nullptr;  // its capture, while it lives
};

}  // namespace

fs::path sphinx_model_dir() { return OVIK_SPHINX_MODEL_DIR; }

std::unique_ptr<Recognizer> sphinx_recognizer(core::Runtime& rt, SphinxOptions options) {
    return std::make_unique<SphinxRecognizer>(rt, std::move(options));
}

std::unique_ptr<Recognizer> system_recognizer(core::Runtime& rt) {
    SphinxOptions options;
    options.model_dir = sphinx_model_dir();
    return sphinx_recognizer(rt, std::move(options));
}

}  // namespace ovik::platform
