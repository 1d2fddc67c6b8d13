/*
 * Runs at most one live engine process and tracks it from start to end. KcppServer::start spawns
 * the process and four coroutines on one strand: two readers that fill the log, a supervisor that
 * waits for the exit, and a probe that notices when the server answers. They share State through a
 * shared pointer, so they may outlast the KcppServer. Every start raises the generation, and a
 * coroutine whose number no longer matches leaves the state alone. stop and shutdown only signal
 * the process; the supervisor records the end.
 */
#include "models/koboldcpp_server.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "models/gguf_names.hpp"
#include "models/installed_engines.hpp"
#include "models/model_folders.hpp"
#include "models/process_group.hpp"
#include "models/ready_probe.hpp"

namespace fs = std::filesystem;

namespace ovik::models {

// Everything except options is guarded by the mutex; options are set in the constructor and only
// read afterwards.
struct KcppServer::State {
    KcppServerOptions options;
    mutable std::mutex mutex;  // the server lock
    KcppPhase phase = KcppPhase::Idle;
    std::uint16_t port = 0;
    std::string model;
    std::string engine;
    // Empty while the process runs, and also when waiting for it gives no code.
    std::optional<std::int32_t> exit_code;
    std::shared_ptr<ProcessGroup> child;
    std::uint64_t generation = 0;
    // Tells a requested end from a crash when the supervisor sees the process go.
    bool stop_requested = false;
    std::deque<std::string> logs;

    // While one of these phases holds, a new start is refused. The caller must hold the mutex,
    // here and in status().
    bool live() const {
        return phase == KcppPhase::Starting || phase == KcppPhase::Loading || phase == KcppPhase::Ready;
    }
    KcppStatus status() const { return {phase, port, model, exit_code}; }
};

namespace {

using StatePtr = std::shared_ptr<KcppServer::State>;

// Handles one output line of generation `gen`; false when the reader is to end.
bool take_line(const StatePtr& s, std::uint64_t gen, std::string_view raw) {
    // Cleaned before the lock is taken, to keep the time under it short.
    const std::string line = kcpp_log_line(raw);
    std::lock_guard lock(s->mutex);
    // A late line from an earlier process must not land in the log of the current one.
    if (s->generation != gen) return false;
    // Only Starting moves to Loading, so a line that arrives after the probe has succeeded cannot
    // pull Ready back.
    if (s->phase == KcppPhase::Starting && line.find("Loading Text Model") != std::string::npos)
        s->phase = KcppPhase::Loading;
    if (!line.empty()) {
        // Drops the oldest line first, so the log never exceeds kLogLines.
        if (s->logs.size() >= kLogLines) s->logs.pop_front();
        s->logs.push_back(line);
    }
    return true;
}

namespace asio = boost::asio;
using Pipe = asio::posix::stream_descriptor;

// The application is closing (or the server goes): a live server's whole group is killed.
void kill_live(KcppServer::State& s) {
    std::lock_guard lock(s.mutex);
    // Set before the kill, so the supervisor reports Stopped and not Crashed.
    if (s.live()) s.stop_requested = true;
    if (s.child) s.child->kill_now();
}

core::Task<void> output_reader(StatePtr s, std::uint64_t gen, std::shared_ptr<Pipe> pipe, std::stop_token stop) {
    // The group's death ends the pipe; should anything else hold it open, the stop closes it.
    core::CancelOnStop on_stop(std::move(stop), pipe->get_executor(), [pipe] {
        boost::system::error_code ignored;
        pipe->close(ignored);
    });
    // Holds the unfinished line between reads: "abc\nde" hands on "abc" and keeps "de". Decoding
    // whole lines also keeps a character that was split between two reads intact.
    std::string pending;
    char buf[8192];
    bool go_on = true;
    while (go_on) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await pipe->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // The end of the output arrives as an error code too, so this is also the normal way out.
        if (ec || n == 0) break;
        pending.append(buf, n);
        std::size_t start = 0;
        for (std::size_t nl; go_on && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            go_on = take_line(s, gen, std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
    }
    // Last words without a final newline still reach the log, which matters most after a crash.
    if (go_on && !pending.empty()) take_line(s, gen, pending);
    boost::system::error_code ignored;
    pipe->close(ignored);
}

core::Task<void> supervisor(StatePtr s, std::uint64_t gen, std::shared_ptr<ProcessGroup> child, std::stop_token stop,
                            asio::any_io_executor executor) {
    // Holds the state weakly, so a waiting stop callback does not keep it alive by itself.
    core::CancelOnStop on_stop(std::move(stop), executor, [weak = std::weak_ptr(s)] {
        if (auto s = weak.lock()) kill_live(*s);
    });
    const std::optional<int> code = co_await child->wait();
    std::lock_guard lock(s->mutex);
    if (s->generation != gen) co_return;
    s->phase = s->stop_requested ? KcppPhase::Stopped : KcppPhase::Crashed;
    s->exit_code = code;
    // Dropped together with the change of phase, so a later stop or shutdown finds no process to
    // signal.
    s->child.reset();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http outlive the runtime's tasks
core::Task<void> ready_probe(core::Runtime& rt, core::HttpEngine& http, StatePtr s, std::uint64_t gen, std::uint16_t port,
                             asio::any_io_executor executor) {
    auto timer = std::make_shared<asio::steady_timer>(executor);
    core::CancelOnStop on_stop(rt.stop_token(), executor, [timer] { timer->cancel(); });
    const auto interval = s->options.probe_interval;
    const auto timeout = s->options.probe_timeout;
    for (;;) {
        // Waits before each question, so the first one comes a full interval after the start.
        // There is no limit on the tries, as loading may take long; the loop ends when the phase
        // changes.
        timer->expires_after(interval);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || rt.stopping()) co_return;
        {
            // In its own block because the mutex must not stay locked across the co_await below.
            std::lock_guard lock(s->mutex);
            if (s->generation != gen || (s->phase != KcppPhase::Starting && s->phase != KcppPhase::Loading)) co_return;
        }
        auto probe = models_route_answers(http, port, timeout);
        if (!co_await std::move(probe)) continue;
        std::lock_guard lock(s->mutex);
        // Checked again since the process may have ended while the question was under way; without
        // this, a crashed server could be marked Ready.
        if (s->generation == gen && (s->phase == KcppPhase::Starting || s->phase == KcppPhase::Loading))
            s->phase = KcppPhase::Ready;
        co_return;
    }
}

// An engine file with "nocuda" in its name cannot serve "cuda" and gets "vulkan" instead. Unknown
// backend names end as "cpu".
std::string resolve_backend(const std::string& backend, const std::string& engine_file_name) {
    if (backend == "cuda") return engine_file_name.find("nocuda") != std::string::npos ? "vulkan" : "cuda";
    if (backend == "vulkan") return "vulkan";
    return "cpu";
}

}  // namespace

const char* phase_name(KcppPhase p) {
    switch (p) {
        case KcppPhase::Idle: return "idle";
        case KcppPhase::Starting: return "starting";
        case KcppPhase::Loading: return "loading";
        case KcppPhase::Ready: return "ready";
        case KcppPhase::Stopped: return "stopped";
        case KcppPhase::Crashed: return "crashed";
    }
    // Reached only by a value outside the enum; with no default case, compilers can warn when a
    // new phase is not handled.
    return "idle";
}

void to_json(nlohmann::ordered_json& j, const KcppStatus& s) {
    j = nlohmann::ordered_json::object();
    j["phase"] = phase_name(s.phase);
    j["port"] = s.port;
    j["model"] = s.model;
    if (s.exit_code) j["exitCode"] = *s.exit_code;
}

std::string kcpp_log_line(std::string_view raw) {
    // Decoded first so that the limit counts characters and the cut cannot fall inside a UTF-8
    // sequence. Trimming the end also removes the "\r" of a "\r\n" line.
    std::u32string cps = core::code_points_lossy(raw);
    while (!cps.empty() && core::is_unicode_space(cps.back())) cps.pop_back();
    if (cps.size() > kLogLineChars) cps.resize(kLogLineChars);
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) core::append_utf8(out, cp);
    return out;
}

std::vector<std::string> koboldcpp_args(const std::string& model, std::uint32_t context_size, std::int32_t gpu_layers,
                                        std::uint16_t port, const std::string& backend,
                                        const std::string& engine_file_name) {
    const std::string resolved = resolve_backend(backend, engine_file_name);
    // Zero GPU layers means the processor whatever the backend, while -1 counts as non-zero:
    // "cuda" with -1 gives "--usecuda", with 0 "--usecpu".
    std::string flag = "--usecpu";
    if (gpu_layers != 0 && resolved == "cuda") flag = "--usecuda";
    if (gpu_layers != 0 && resolved == "vulkan") flag = "--usevulkan";
    return {"--model",
            model,
            "--contextsize=" + std::to_string(context_size),
            "--gpulayers=" + std::to_string(gpu_layers),
            "--host",
            "127.0.0.1",
            "--port=" + std::to_string(port),
            "--skiplauncher",
            "--quiet",
            flag};
}

KcppServer::KcppServer(core::Runtime& runtime, core::HttpEngine& http, KcppServerOptions options)
    : runtime_(runtime), http_(http), s_(std::make_shared<State>()) {
    if (!options.engines_dir) options.engines_dir = koboldcpp_engines_dir;
    s_->options = std::move(options);
}

// Does not wait for the coroutines, which still use the runtime and the HTTP engine; both must
// outlive them.
KcppServer::~KcppServer() { shutdown(); }

void koboldcpp_shutdown(KcppServer& server) { server.shutdown(); }

KcppStatus KcppServer::start(const std::string& model_arg, std::uint32_t context_size, std::int32_t gpu_layers,
                             const std::string& backend) {
    // Held from the check until the new state is in place, so two calls cannot both start a
    // process. The state changes only after the spawn has worked, so a failed start leaves the
    // earlier status and log untouched.
    std::unique_lock lock(s_->mutex);
    if (s_->live()) throw Error("running");

    const std::vector<KcppEngine> engines = koboldcpp_engines_list(s_->options.engines_dir());
    if (engines.empty()) throw Error("noengine");
    // The list is sorted newest first.
    const KcppEngine& engine = engines.front();

    const std::string model(core::trim_unicode_space(core::utf8_lossy(model_arg)));
    const fs::path model_path(model);
    std::error_code ec;
    // The path must be absolute because the engine runs in its own folder, where a relative path
    // would mean a different file.
    if (!model_path.is_absolute() || !fs::is_regular_file(model_path, ec) ||
        !has_gguf_extension(model_path.filename().string()))
        throw Error("nomodel");
    if (context_size < 256 || context_size > 524288 || gpu_layers < -1 || gpu_layers > 999) throw Error("invalid");

    const auto port = koboldcpp_port_pick(s_->options.preferred_port);
    if (!port) throw Error("noport");

    const fs::path engine_path(engine.path);
    SpawnSpec spec;
    spec.program = engine_path;
    spec.args = koboldcpp_args(model, context_size, gpu_layers, *port, backend, engine_path.filename().string());
    spec.cwd = engine_path.parent_path();
    spec.env = {{"PYTHONUNBUFFERED", "1"}};
    // One strand per start: its readers, supervisor and probe never run at the same time, and
    // what the stop signal cancels is touched only there.
    const asio::any_io_executor strand = runtime_.make_strand();
    std::shared_ptr<ProcessGroup> child;
    try {
        child = ProcessGroup::spawn(spec, strand);
    } catch (const std::exception&) {
        throw Error("spawn");
    }

    // Raised under the lock before the new coroutines exist, so each of them gets a number that
    // belongs to this process alone.
    const std::uint64_t gen = ++s_->generation;
    s_->phase = KcppPhase::Starting;
    s_->port = *port;
    s_->model = model;
    s_->engine = engine.path;
    s_->exit_code.reset();
    s_->stop_requested = false;
    s_->logs.clear();
    s_->child = child;

    // Copied while the lock is held; once the coroutines run, the phase may already have moved on.
    const KcppStatus started = s_->status();
    // The pipe object takes over the descriptor and closes it.
    auto out = std::make_shared<Pipe>(strand, child->take_stdout());
    auto err = std::make_shared<Pipe>(strand, child->take_stderr());
    // Started outside the server lock, which their first steps take.
    lock.unlock();
    runtime_.spawn_on(strand, "koboldcpp output", output_reader(s_, gen, out, runtime_.stop_token()));
    runtime_.spawn_on(strand, "koboldcpp errors", output_reader(s_, gen, err, runtime_.stop_token()));
    runtime_.spawn_on(strand, "koboldcpp supervisor", supervisor(s_, gen, child, runtime_.stop_token(), strand));
    runtime_.spawn_on(strand, "koboldcpp probe", ready_probe(runtime_, http_, s_, gen, *port, strand));
    return started;
}

// Returns at once; the phase stays live until the supervisor has seen the process end. Does
// nothing when no server is live.
void KcppServer::stop() {
    std::lock_guard lock(s_->mutex);
    if (!s_->live()) return;
    s_->stop_requested = true;
    if (s_->child) s_->child->terminate(s_->options.stop_grace);
}

KcppStatus KcppServer::status() const {
    std::lock_guard lock(s_->mutex);
    return s_->status();
}

std::vector<std::string> KcppServer::logs() const {
    std::lock_guard lock(s_->mutex);
    return {s_->logs.begin(), s_->logs.end()};
}

void KcppServer::shutdown() { kill_live(*s_); }

bool KcppServer::in_use(const std::vector<fs::path>& targets, PathTest test) const {
    std::vector<std::string> running;
    {
        std::lock_guard lock(s_->mutex);
        if (!s_->live()) return false;
        // Copied so that the file system work below runs without the lock and does not hold up
        // status or the readers.
        running = {s_->model, s_->engine};
    }
    for (const auto& r : running) {
        // Only the running paths are resolved here; the targets are compared as given.
        const auto canon = canonical_of(r);
        if (!canon) continue;
        for (const auto& t : targets) {
            const bool hit = test == PathTest::Equals ? path_equals(*canon, t) : path_lies_under(*canon, t);
            if (hit) return true;
        }
    }
    return false;
}

}  // namespace ovik::models
