// The speech server's supervisor: start, watch, stop, status, logs and the voice clips.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "media/image_store.hpp"
#include "models/process_group.hpp"
#include "platform/paths.hpp"
#include "voice/output_reader.hpp"
#include "voice/speech_engine.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace ovik::voice {
namespace {

using SharedPtr = std::shared_ptr<SpeechEngine::Shared>;
using Pipe = asio::posix::stream_descriptor;

// A loopback port the system hands out, released again for the child to bind.
std::optional<std::uint16_t> free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose a free port; getsockname then reads the number back in
    // network byte order, hence ntohs. If either call fails, port stays empty and the socket is
    // still closed.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    std::optional<std::uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

void remove_clips(const fs::path& clips) {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing into start() or the waiter.
    fs::remove_all(clips, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Cleaning needs no shared state, so it runs before the lock. The generation is compared under the
// same lock that start() holds while raising it, so a late line from an earlier run cannot land in
// the new run's state.
void server_take(const SharedPtr& s, std::uint64_t gen, std::string_view raw) {
    std::string line = clean_line(raw);
    if (line.empty()) return;
    std::lock_guard lock(s->server_mutex);
    if (s->server.generation != gen) return;
    apply_server_line(s->server, std::move(line));
}

// Turns the child's exit into server state. It holds its own reference to the shared state and to
// the child, so both last until the exit has been recorded.
core::Task<void> waiter(SharedPtr s, std::uint64_t gen, std::shared_ptr<models::ProcessGroup> child, fs::path clips,
                        std::stop_token stop, asio::any_io_executor executor) {
    // The application closing ends a live server.
    core::CancelOnStop on_stop(std::move(stop), executor, [child] { child->kill_now(); });
    // Awaited without the mutex; holding it here would block stop(), status() and the output
    // readers for the whole run.
    const std::optional<int> code = co_await child->wait();
    std::lock_guard lock(s->server_mutex);
    // A newer run owns the state and the clips folder by now, so neither is touched.
    if (s->server.generation != gen) co_return;
    // The flag set by stop() tells a requested end from a crash; the exit code plays no part in
    // the choice.
    s->server.phase = s->server.stopping ? ServerPhase::Stopped : ServerPhase::Crashed;
    s->server.exit_code = code;
    s->server.loaded = false;
    s->server.pid.reset();
    s->server.job.reset();
    // Done while the lock is held: start() needs the same lock, so no new run can begin and have
    // its clips deleted here.
    remove_clips(clips);
}

// The key becomes a file name, so the allowed characters leave out '/' and '.'. The length limits
// mean 1 to 64 characters after the six of the head: "asset_a1-B" passes, "asset_" is too short
// and "asset_../x" fails at its first dot.
bool clip_key_ok(const std::string& key) {
    static constexpr std::string_view head = "asset_";
    if (key.size() < 7 || key.size() > 70 || !std::string_view(key).starts_with(head)) return false;
    for (std::size_t i = head.size(); i < key.size(); ++i) {
        const char c = key[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> server_args(const EnginePaths& paths, Variant variant, std::uint16_t port,
                                     const std::string& dtype, std::uint32_t idle_minutes) {
    // Interpreter options must come before the script path, or the script would receive them. "-I"
    // makes Python ignore PYTHON* environment variables and the user's site folder; "-u" leaves
    // output unbuffered, so lines reach the pipe as they are written.
    return {"-I",
            "-u",
            paths.server_script().string(),
            "--variant",
            variant_name(variant),
            "--port",
            std::to_string(port),
            "--cache-dir",
            paths.voices().string(),
            "--dtype",
            dtype,
            "--idle-minutes",
            std::to_string(idle_minutes),
            "--preload"};
}

SpeechEngine::SpeechEngine(core::Runtime& runtime, core::HttpEngine& http, SpeechEngineOptions options)
    : runtime_(runtime), http_(http), s_(std::make_shared<Shared>()) {
    // An empty std::function throws when called, and paths() calls this one each time, so the
    // default has to be in place before the options are stored.
    if (!options.app_data) options.app_data = platform::app_data_dir;
    s_->options = std::move(options);
}

SpeechEngine::~SpeechEngine() { shutdown(); }

EnginePaths SpeechEngine::paths() const { return engine_paths(s_->options.app_data()); }

nlohmann::ordered_json SpeechEngine::start(const std::string& variant_text, const std::string& dtype,
                                           std::uint32_t idle_minutes) {
    const Variant variant = variant_parse(variant_text);
    // The limit of 1440 minutes is one day; 0 is accepted and passed on as it is.
    if ((dtype != "fp32" && dtype != "bf16") || idle_minutes > 1440) throw Error("invalid");

    // Held from the live check until the new state is filled in, so of two simultaneous calls only
    // one can spawn and the other sees "running".
    std::unique_lock lock(s_->server_mutex);
    if (s_->server.live()) throw Error("running");
    const EnginePaths p = paths();
    if (!is_file(p.env_marker(variant)) || !is_file(p.weights_marker(variant)) || !is_file(p.python(variant)))
        throw Error("notinstalled");
    write_server_script(p);
    remove_clips(p.clips());
    const auto port = free_loopback_port();
    if (!port) throw Error("noport");
    // 32 random bytes give a token of 64 hex digits, new for each start.
    std::uint8_t raw[32];
    core::random_bytes(raw);
    const std::string token = core::hex(raw);

    models::SpawnSpec spec;
    spec.program = p.python(variant);
    spec.args = server_args(p, variant, *port, dtype, idle_minutes);
    spec.cwd = p.root;
    spec.env = {{"HF_HOME", p.hf().string()},
                {"HF_HUB_DISABLE_TELEMETRY", "1"},
                {"NO_COLOR", "1"},
                {"QEL_CHATTERBOX_TOKEN", token},
                {"HF_HUB_OFFLINE", "1"}};
    // The child, both readers and the waiter share one strand, so their handlers never run at the
    // same time.
    const asio::any_io_executor strand = runtime_.make_strand();
    std::shared_ptr<models::ProcessGroup> child;
    try {
        child = models::ProcessGroup::spawn(spec, strand);
    } catch (const std::exception&) {
        // The server state has not been changed yet, so after a failed spawn status() still shows
        // the previous run.
        throw Error("spawn");
    }

    ServerState& st = s_->server;
    // From here on, lines and the exit of an earlier run no longer match and are ignored.
    const std::uint64_t gen = ++st.generation;
    st.phase = ServerPhase::Starting;
    st.port = *port;
    st.token = token;
    st.variant = variant;
    st.dtype = dtype;
    st.stopping = false;
    st.error.reset();
    st.exit_code.reset();
    st.loaded = false;
    st.idle_unloaded = false;
    st.log.clear();
    st.pid = static_cast<std::uint32_t>(child->pid());
    st.job = child;
    // Taken under the lock, so the answer describes this run before any output or exit can alter
    // it.
    const nlohmann::ordered_json started = server_json(st);

    auto out = std::make_shared<Pipe>(strand, child->take_stdout());
    auto err = std::make_shared<Pipe>(strand, child->take_stderr());
    // Both pipes feed one handler and so one log. It captures the shared state by value, which
    // lets the readers go on after the engine object is gone.
    auto on_line = [s = s_, gen](std::string_view line) { server_take(s, gen, line); };
    // The readers and the waiter take the lock first thing: started once it is released.
    lock.unlock();
    runtime_.spawn_on(strand, "chatterbox output", output_reader(out, on_line));
    runtime_.spawn_on(strand, "chatterbox errors", output_reader(err, on_line));
    runtime_.spawn_on(strand, "chatterbox waiter", waiter(s_, gen, child, p.clips(), runtime_.stop_token(), strand));
    return started;
}

void SpeechEngine::stop() {
    std::lock_guard lock(s_->server_mutex);
    if (!s_->server.live()) return;
    // Set before the kill, so that the waiter finds it when the exit arrives. The phase does not
    // change here: the call returns at once and the waiter records Stopped later.
    s_->server.stopping = true;
    if (s_->server.job) s_->server.job->kill_now();
}

nlohmann::ordered_json SpeechEngine::status() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    {
        // The two mutexes are taken one after the other and never together, which rules out a
        // lock-order deadlock; the two halves may therefore describe slightly different moments.
        std::lock_guard lock(s_->install_mutex);
        j["install"] = install_json(s_->install);
    }
    std::lock_guard lock(s_->server_mutex);
    j["server"] = server_json(s_->server);
    return j;
}

std::vector<std::string> SpeechEngine::logs(const std::string& which) const {
    if (which == "install") {
        std::lock_guard lock(s_->install_mutex);
        return s_->install.log.copy();
    }
    // Any name other than "install" gives the server's log.
    std::lock_guard lock(s_->server_mutex);
    return s_->server.log.copy();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): images, vault outlive the runtime's tasks
core::Task<std::string> SpeechEngine::clip(media::ImagesDir& images, vault::Vault& vault, std::string key,
                                           std::string ext) {
    if (!clip_key_ok(key) || (ext != "wav" && ext != "mp3")) throw Error("invalid");
    const EnginePaths p = paths();
    // The key, extension and paths are copied into the closure because it runs on another thread;
    // only the two long-lived objects go by reference.
    auto work = runtime_.run_blocking([&images, &vault, key, ext, p]() -> std::string {
        const fs::path target = p.clips() / (key + "." + ext);
        // A clip already written during this run is returned without reading the store again. The
        // extension only names the file: the bytes are written as read, so "wav" and "mp3" for one
        // key give two files with the same content.
        if (is_file(target)) return target.string();
        const auto bytes = media::image_read(images, vault, key);
        if (!bytes) throw Error("missing");
        make_engine_root(p);
        std::error_code ec;
        fs::create_directories(p.clips(), ec);
        if (ec) throw_os_error(ec);
        // Creation modes are subject to the umask and an existing folder keeps its own, so the
        // owner-only mode is set explicitly on each write.
        if (::chmod(p.clips().c_str(), 0700) != 0) throw_os_error(errno);
        // A unique temporary file per write: two calls for one key never rename each other's half.
        core::write_atomic(target.string(), std::span<const std::uint8_t>(*bytes), 0600);
        return target.string();
    });
    co_return co_await std::move(work);
}

}  // namespace ovik::voice
