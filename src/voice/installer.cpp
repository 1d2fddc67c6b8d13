// The speech engine installer: up to four phases, each skipped when its result is on disk,
// cancellable, and ended with the application.
#include <fstream>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/path_facts.hpp"
#include "models/process_group.hpp"
#include "voice/install_steps.hpp"
#include "voice/speech_engine.hpp"
#include "voice/uv_fetch.hpp"

namespace fs = std::filesystem;

namespace ovik::voice {
namespace {

// Markers carry no content; that the file exists is the whole message.
void write_empty(const fs::path& p) { core::write_atomic(p.string(), std::string_view(), 0644); }

// Clears the flag on every way out of the scope, a thrown error included.
class FlagClear {
public:
    explicit FlagClear(std::atomic<bool>& flag) : flag_(flag) {}
    ~FlagClear() { flag_.store(false); }
    FlagClear(const FlagClear&) = delete;
    FlagClear& operator=(const FlagClear&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Does nothing between steps, when step_job is empty; run_step() then finds the cancel flag once
// it has started its child.
void kill_step(SpeechEngine::Shared& s) {
    std::lock_guard lock(s.install_mutex);
    if (s.install.step_job) s.install.step_job->kill_now();
}

}  // namespace

// Gives true when done and false when cancelled; a failure is recorded in the install state and
// then thrown.
core::Task<bool> SpeechEngine::install(std::string variant_text) {
    const Variant v = variant_parse(variant_text);
    // The swap must come before the guard below: a refused second call would otherwise clear the
    // flag of the install that is running.
    if (s_->install_running.exchange(true)) throw Error("busy");
    FlagClear running(s_->install_running);
    {
        std::lock_guard lock(s_->server_mutex);
        const ServerState& srv = s_->server;
        // Packages must not change under a live server. With Original running, Turbo is refused
        // because both use "tts", while Flash may be installed.
        if (srv.live() && srv.variant && std::string_view(variant_env(*srv.variant)) == variant_env(v))
            throw Error("running");
    }
    // A cancel left over from an earlier install would end the first step at once.
    s_->install_cancel.store(false);
    {
        std::lock_guard lock(s_->install_mutex);
        s_->install.variant = v;
        s_->install.error.reset();
        s_->install.log.clear();
    }
    const EnginePaths p = paths();
    std::optional<std::string> failure;
    bool cancelled = false;
    try {
        // Disk work runs on a blocking worker. Capturing p by reference holds because the
        // coroutine keeps it alive while it awaits the result here.
        co_await runtime_.run_blocking([&p] { make_engine_root(p); });
        if (!core::path_exists(p.uv())) {
            set_phase(*s_, InstallPhase::Uv);
            auto fetch = fetch_uv(s_, http_, p);
            co_await std::move(fetch);
        }
        // Without the marker the Python and packages steps run again, but a virtual environment
        // that already has its pyvenv.cfg is kept.
        if (!core::path_exists(p.env_marker(v))) {
            set_phase(*s_, InstallPhase::Python);
            auto python = run_step(s_, runtime_, python_step(p, v));
            co_await std::move(python);
            if (!core::path_exists(p.venv(v) / "pyvenv.cfg")) {
                auto venv = run_step(s_, runtime_, venv_step(p, v));
                co_await std::move(venv);
            }
            set_phase(*s_, InstallPhase::Packages);
            // The packages step reads this file, so it has to be written first.
            co_await runtime_.run_blocking([&p, v] {
                std::error_code ec;
                fs::create_directories(p.env_dir(v), ec);
                if (ec) throw_os_error(ec);
                core::write_atomic(p.overrides(v).string(), kOverrides, 0644);
            });
            auto packages = run_step(s_, runtime_, packages_step(p, v, s_->options.torch_index));
            co_await std::move(packages);
            // Written only after the step has succeeded, since run_step() throws otherwise. An
            // install that breaks off earlier is thus taken up again next time.
            co_await runtime_.run_blocking([&p, v] { write_empty(p.env_marker(v)); });
        }
        // Installing Turbo after Original finds the common environment marker and runs only this
        // phase.
        if (!core::path_exists(p.weights_marker(v))) {
            set_phase(*s_, InstallPhase::Model);
            co_await runtime_.run_blocking([&p] {
                // The model step runs this script, so it is written from the program's own copy
                // before each download.
                write_server_script(p);
                std::error_code ec;
                fs::create_directories(p.hf(), ec);
                if (ec) throw_os_error(ec);
            });
            auto model = run_step(s_, runtime_, model_step(p, v));
            co_await std::move(model);
            co_await runtime_.run_blocking([&p, v] { write_empty(p.weights_marker(v)); });
        }
    } catch (const InstallCancelled&) {
        // A cancel is not a failure: the phase becomes Cancelled and no error is stored.
        cancelled = true;
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    {
        // The final phase is set before the result goes out, so a caller who gets the error finds
        // the state already settled.
        std::lock_guard lock(s_->install_mutex);
        InstallState& st = s_->install;
        st.fraction.reset();
        if (cancelled) {
            st.phase = InstallPhase::Cancelled;
        } else if (!failure) {
            st.phase = InstallPhase::Done;
        } else {
            st.phase = InstallPhase::Failed;
            st.error = *failure;
        }
    }
    if (cancelled) co_return false;
    if (!failure) co_return true;
    throw Error(*failure);
}

void SpeechEngine::install_cancel() {
    // The flag comes first, so a step that starts its child just after the kill still sees the
    // cancel.
    s_->install_cancel.store(true);
    kill_step(*s_);
}

void SpeechEngine::shutdown() {
    // A second call does nothing.
    std::call_once(s_->shut_down, [this] {
        {
            std::lock_guard lock(s_->server_mutex);
            ServerState& srv = s_->server;
            if (srv.live()) {
                // Set under the lock and before the kill, so code that takes this lock after the
                // exit can tell a wanted end from a crash.
                srv.stopping = true;
                if (srv.job) srv.job->kill_now();
            }
        }
        // Called after server_mutex is released, because it takes install_mutex and the two are
        // never held together.
        install_cancel();
    });
}

}  // namespace ovik::voice
