/*
 * Builds the command lines for the install steps and runs them one at a time as child processes.
 * run_step() logs the command, publishes the child in the install state so that a cancel can reach
 * it, and feeds both output pipes through install_take(). The steps build on each other: Python,
 * then the virtual environment, then the packages, then the model download, which runs on the
 * Python of that environment.
 */
#include "voice/install_steps.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/error.hpp"
#include "models/process_group.hpp"
#include "voice/output_reader.hpp"

namespace asio = boost::asio;

namespace ovik::voice {

// The cache lies in the environment's own folder and is deleted with it, while the Python installs
// lie below the root and serve both environments.
EnvList uv_env(const EnginePaths& p, Variant v) {
    return {{"UV_PYTHON_INSTALL_DIR", p.python_installs().string()},
            {"UV_CACHE_DIR", p.env_cache(v).string()},
            {"UV_NO_CONFIG", "1"},
            {"UV_NO_PROGRESS", "1"},
            {"NO_COLOR", "1"}};
}

EnvList engine_env(const EnginePaths& p) {
    return {{"HF_HOME", p.hf().string()}, {"HF_HUB_DISABLE_TELEMETRY", "1"}, {"NO_COLOR", "1"}};
}

InstallStep python_step(const EnginePaths& p, Variant v) {
    return {p.uv(), {"python", "install", "3.11", "--no-bin", "--no-registry"}, uv_env(p, v)};
}

InstallStep venv_step(const EnginePaths& p, Variant v) {
    return {p.uv(), {"venv", p.venv(v).string(), "--python", "3.11", "--managed-python"}, uv_env(p, v)};
}

// The overrides file must exist before this runs; install() writes it. The index strategy lets uv
// compare versions across all indexes instead of stopping at the first that has the package.
InstallStep packages_step(const EnginePaths& p, Variant v, const std::string& torch_index) {
    return {p.uv(),
            {"pip", "install", "--python", p.python(v).string(), "--override", p.overrides(v).string(),
             "--extra-index-url", torch_index, "--index-strategy", "unsafe-best-match",
             v == Variant::Flash ? "chatterbox-flash" : "chatterbox-tts", "soundfile", "setuptools<81"},
            uv_env(p, v)};
}

// Needs the server script on disk. -I keeps the user's Python variables and site packages out; -u
// turns off output buffering, so progress lines arrive as they are printed.
InstallStep model_step(const EnginePaths& p, Variant v) {
    return {p.python(v),
            {"-I", "-u", p.server_script().string(), "--variant", variant_name(v), "--download"},
            engine_env(p)};
}

void install_take(SpeechEngine::Shared& s, std::string_view raw) {
    std::string line = clean_line(raw);
    // Blank output must not overwrite the last line shown.
    if (line.empty()) return;
    std::lock_guard lock(s.install_mutex);
    apply_install_line(s.install, std::move(line));
}

// Drops the previous phase's figure and last line, but keeps the log, which covers the whole
// install.
void set_phase(SpeechEngine::Shared& s, InstallPhase phase) {
    std::lock_guard lock(s.install_mutex);
    s.install.phase = phase;
    s.install.fraction.reset();
    s.install.last.clear();
}

void set_fraction(SpeechEngine::Shared& s, std::uint64_t total, std::uint64_t done) {
    std::lock_guard lock(s.install_mutex);
    // A total of 0 means no known size, so no fraction is shown. Otherwise 50 of 200 gives 0.25,
    // and a count beyond the total is held at 1.0.
    if (total == 0)
        s.install.fraction.reset();
    else
        s.install.fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<void> run_step(std::shared_ptr<SpeechEngine::Shared> s, core::Runtime& rt, InstallStep step) {
    using namespace asio::experimental::awaitable_operators;
    using Pipe = asio::posix::stream_descriptor;
    models::SpawnSpec spec;
    spec.program = step.program;
    spec.args = step.args;
    spec.cwd = step.program.parent_path();
    spec.env = step.env;
    // An environment the application was started from must not steer uv to the wrong place.
    spec.unset = {"VIRTUAL_ENV"};
    {
        // The command line only: the environment stays out of the log.
        std::string shown = "> " + step.program.string();
        for (const auto& a : step.args) shown += " " + a;
        std::lock_guard lock(s->install_mutex);
        s->install.log.push(std::move(shown));
    }
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<models::ProcessGroup> child;
    try {
        child = models::ProcessGroup::spawn(spec, ex);
    } catch (const std::exception&) {
        throw Error("spawn");
    }
    {
        std::lock_guard lock(s->install_mutex);
        s->install.step_pid = static_cast<std::uint32_t>(child->pid());
        // Published before the cancel flag is read below. install_cancel() sets the flag first and
        // then looks for step_job, so a cancel that misses the child here is still seen by that
        // read.
        s->install.step_job = child;
    }
    // A cancel that came while no child ran.
    if (s->install_cancel.load()) child->kill_now();
    // Also ends the child when the runtime stops; the lambda holds its own reference to it.
    core::CancelOnStop on_stop(rt.stop_token(), ex, [child] { child->kill_now(); });
    auto out = std::make_shared<Pipe>(ex, child->take_stdout());
    auto err = std::make_shared<Pipe>(ex, child->take_stderr());
    LineHandler on_line = [s](std::string_view line) { install_take(*s, line); };
    auto read_out = output_reader(out, on_line);
    auto read_err = output_reader(err, on_line);
    auto wait = child->wait();
    // Both pipes are drained while waiting: a child that fills an unread pipe would block and
    // never exit.
    const std::optional<int> code = co_await (std::move(read_out) && std::move(read_err) && std::move(wait));
    {
        std::lock_guard lock(s->install_mutex);
        s->install.step_pid.reset();
        s->install.step_job.reset();
    }
    // Tested before the exit code, as a killed child would otherwise read as "step". A cancel wins
    // even over exit code 0.
    if (s->install_cancel.load()) throw InstallCancelled();
    if (!code || *code != 0) throw Error("step");
}

}  // namespace ovik::voice
